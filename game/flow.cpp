// The loop pass of each flow state, the key counters, the play tick and the controls.
#include "flow.h"

#include <algorithm>
#include <cstring>

#include "screen.h"
#include "settle.h"
#include "vexil.h"

namespace prismdrop {

// Index n holds the key code of KeySlot n, so the bit ReadKeyboard sets for an index is that
// slot's bit; the order has to follow the KeySlot enum.
const int32_t keyCodes[kKeySlots] = {KeyCode::Z,     KeyCode::X,  KeyCode::C,    KeyCode::Left,
                                     KeyCode::Right, KeyCode::Up, KeyCode::Down, KeyCode::Escape};

// Index n is the key for PlayerControl bit n: P is ControlPause, M is ControlMute, Escape is
// ControlQuit. Escape is also key slot 7, which GameTick reads while play runs.
const int32_t controlKeyCodes[3] = {KeyCode::P, KeyCode::M, KeyCode::Escape};

const char16_t kRetryText[] = u"--- GAME OVER ---\nもう一度プレイしますか？";
const char16_t kRetryCaption[] = u"Retry?";

namespace {

// Packs the held slots into a mask; for example, Left and Up held set bits 3 and 5, giving 0x28.
uint32_t ReadKeyboard() {
  uint32_t held = 0;
  for (int slot = 0; slot < kKeySlots; ++slot)
    if (IsKeyPressed(keyCodes[slot]) != 0) held |= 1u << slot;
  return held;
}

uint32_t ReadControlKeys() {
  uint32_t held = 0;
  for (int bit = 0; bit < 3; ++bit)
    if (IsKeyPressed(controlKeyCodes[bit]) != 0) held |= 1u << bit;
  return held;
}

// Only a result of 1 counts as Yes; any other result, a failure included, ends the game.
bool AskWithMessageBox() { return ShowYesNoMessageBox(GetMainWindow(), kRetryText, kRetryCaption) == 1; }

// A sideways or down key acts when pressed and then every `period` passes from `first` on.
bool Repeats(int32_t counter, int32_t first, int32_t period) {
  // With first 32 and period 8 a key acts on its counter values 1, 32, 40, 48 and so on, and not
  // on 2 to 31; down uses 30 and 6, so 1, 30, 36 and so on.
  return counter == 1 || (counter >= first && counter % period == 0);
}

// Any nonzero mark means a clear is under way, and HandleControls then ignores the keys.
bool AnyMarked(const Field& field) {
  for (const auto& row : field.marks)
    for (uint8_t mark : row)
      if (mark) return true;
  return false;
}

// An installed filter (a record played back or written) takes the place of the live input.
uint32_t ReadKeys(Session& session) {
  if (session.filter.readKeys) return session.filter.readKeys(session.filter.context);
  return session.input.readKeys();
}

bool AskRetry(Session& session) {
  if (session.filter.askRetry) return session.filter.askRetry(session.filter.context);
  return session.input.askRetry();
}

// The game-over question; the loop waits inside it.
void AskForRetry(Session& session) {
  // The ending game's score counts towards the best before the question, whatever the answer.
  session.bestScore = std::max(session.bestScore, session.game.score);
  if (AskRetry(session)) {
    // Zeroes the whole rules record, score included; the Restart and NewGame passes then deal
    // fresh pieces.
    std::memset(&session.game, 0, sizeof session.game);
    RestartMusic(session.assets.bgmSound);
    session.flow = FlowState::Restart;
    return;
  }
  // A No leaves the music stopped and ends the program through Shutdown.
  if (IsSoundPlaying(session.assets.bgmSound) == 1) StopSoundHandle(session.assets.bgmSound);
  session.flow = FlowState::Shutdown;
}

}  // namespace

FlowInput DefaultFlowInput() { return FlowInput{ReadKeyboard, AskWithMessageBox, ReadControlKeys}; }

void SetFlowInput(Session& session, const FlowInput& input) {
  // Each call is replaced on its own, so a test may supply only readKeys and keep the message box.
  const FlowInput fallback = DefaultFlowInput();
  session.input.readKeys = input.readKeys ? input.readKeys : fallback.readKeys;
  session.input.askRetry = input.askRetry ? input.askRetry : fallback.askRetry;
  session.input.readControls = input.readControls ? input.readControls : fallback.readControls;
}

void RestartMusic(Handle bgm) {
  if (IsSoundPlaying(bgm) == 1) StopSoundHandle(bgm);
  // Rewinds without playing; the Playing pass starts the music again once IsSoundPlaying reports
  // 0.
  SetSoundPlayPosition(0, bgm);
}

void UpdateKeyCounters(Session& session) {
  const uint32_t held = ReadKeys(session);
  // A held slot counts up and a released one drops to 0, so a counter of 1 marks the pass the key
  // went down.
  for (int slot = 0; slot < kKeySlots; ++slot) {
    if (held & (1u << slot)) ++session.keyCounters[slot];
    else session.keyCounters[slot] = 0;
  }
}

uint32_t HandleControls(GameState& game, SettleSequence& settle, const int32_t (&keyCounters)[kKeySlots]) {
  // While cells are marked or blocks still float, the settle sequence owns the field and no key
  // acts.
  if (AnyMarked(game.field) || HasFloatingBlocks(game.field.cells)) return 0;
  const Cells& cells = game.field.cells;
  uint32_t events = 0;
  // Left and Right are tested separately, so both may move the piece in one tick.
  if (Repeats(keyCounters[KeyLeft], 32, 8) && MoveLeft(game.current, cells)) events |= EventMove;
  if (Repeats(keyCounters[KeyRight], 32, 8) && MoveRight(game.current, cells)) events |= EventMove;
  // A soft drop earns 1 point for each row it moves.
  if (Repeats(keyCounters[KeyDown], 30, 6) && MoveDown(game.current, cells)) {
    game.score += 1;
    events |= EventMove;
  }
  // A hard drop earns 20 points, and its result starts the settle sequence at once.
  if (keyCounters[KeyUp] == 1) {
    game.score += 20;
    StartSettle(settle, HardDrop(game));
    events |= EventHardDrop;
  }
  // Z returns straight after its rotation, so X and C are not looked at in that tick; X likewise
  // keeps C from acting.
  if (keyCounters[KeyZ] == 1) {
    if (RotatePiece(game.current, game.field.cells, 0)) events |= EventRotate;
    return events;
  }
  if (keyCounters[KeyX] == 1) {
    if (RotatePiece(game.current, game.field.cells, 1)) events |= EventRotate;
    return events;
  }
  if (keyCounters[KeyC] == 1 && !game.holdUsed) {
    HoldPiece(game);
    events |= EventHold;
  }
  return events;
}

void GameTick(Session& session) {
  GameState& game = session.game;
  session.events = 0;
  ++session.frameCount;
  // The overlay turns once in every drawn play frame, and every tick is drawn.
  ++session.overlayFrame;
  // Game over is only checked between settle sequences, so a clear that is running finishes first.
  if (session.settle.state == SettleState::Idle && IsGameOver(game.field.cells)) {
    session.flow = FlowState::GameOver;
    return;
  }
  if (session.keyCounters[KeyEscape] != 0) {
    session.flow = FlowState::QuitRequested;
    return;
  }
  const NoteCalls silent{};
  // A muted session hands UpdateSettle empty calls; while it reports the sequence busy, keys and
  // gravity wait.
  if (UpdateSettle(game, session.settle, session.assets.noteSounds, session.muted ? silent : session.notes)) return;
  session.events = HandleControls(game, session.settle, session.keyCounters);
  // frameCount is incremented above and is never reset by a retry, so gravity falls on ticks 100,
  // 200 and so on of the whole run.
  if (session.frameCount % GravityPeriod == 0) {
    const DropResult dropped = DropOrLock(game);
    StartSettle(session.settle, dropped);
    // Any result other than Fell means the piece locked, which picks the lock effect.
    if (dropped != DropResult::Fell) session.events |= EventLock;
  }
}

int32_t BestScore(const Session& session) { return std::max(session.bestScore, session.game.score); }

namespace {

// Stops every sound of the game that plays, where it is; what stopped, as bits (0 the music,
// n note n). The effects just stop.
uint32_t StopSounding(const Session& session) {
  const NoteCalls& calls = session.notes;
  const GameAssets& assets = session.assets;
  uint32_t stopped = 0;
  // Every sound is checked before any is stopped; the mask returned leaves out the effects, which
  // are never resumed.
  if (calls.isPlaying(assets.bgmSound) == 1) stopped |= 1u;
  for (int note = 1; note <= kNoteCount; ++note)
    if (calls.isPlaying(assets.noteSounds[note]) == 1) stopped |= 1u << note;
  if (stopped & 1u) calls.stop(assets.bgmSound);
  for (int note = 1; note <= kNoteCount; ++note)
    if (stopped & (1u << note)) calls.stop(assets.noteSounds[note]);
  for (Handle effect : assets.effectSounds)
    if (calls.isPlaying(effect) == 1) calls.stop(effect);
  return stopped;
}

}  // namespace

void SetPaused(Session& session, bool paused) {
  if (paused == session.paused) return;
  session.paused = paused;
  const NoteCalls& calls = session.notes;
  // Without all three sound calls, only the flag changes.
  if (!calls.isPlaying || !calls.stop || !calls.play) return;
  const GameAssets& assets = session.assets;
  if (paused) {
    // Each sound stops where it is and goes on from there when play resumes.
    session.soundsHeld = StopSounding(session);
    return;
  }
  // The music goes on from where it stopped (also when M brought the sound back during the
  // pause, which leaves the music waiting for play).
  if (!session.muted) calls.play(assets.bgmSound, VX_PLAY_LOOP, 0);
  for (int note = 1; note <= kNoteCount; ++note)
    if (session.soundsHeld & (1u << note)) calls.play(assets.noteSounds[note], VX_PLAY_BACKGROUND, 0);
  session.soundsHeld = 0;
}

void SetMuted(Session& session, bool muted) {
  if (muted == session.muted) return;
  session.muted = muted;
  const NoteCalls& calls = session.notes;
  if (!calls.isPlaying || !calls.stop || !calls.play) return;
  const GameAssets& assets = session.assets;
  if (muted) {
    // The music stops where it is, to go on from there; a pause taken before the mute
    // resumes nothing.
    StopSounding(session);
    // Cleared so that a later resume plays no note the mute silenced.
    session.soundsHeld = 0;
    return;
  }
  // Unmuting while paused leaves the music for SetPaused to resume.
  if (session.flow == FlowState::Playing && !session.paused) calls.play(assets.bgmSound, VX_PLAY_LOOP, 0);
}

void FinishPass(Session& session) {
  // Counters freeze while paused, so a resumed game sees the same hold lengths.
  if (!session.paused) UpdateKeyCounters(session);
  const uint32_t held = session.input.readControls ? session.input.readControls() : 0;
  // Only keys down now and up last pass act; for example, last 0b001 and now 0b011 give 0b010, M.
  const uint32_t pressed = held & ~session.controlsHeld;
  session.controlsHeld = held;
  // Mute works in every flow state; pause and quit only during play.
  if (pressed & ControlMute) SetMuted(session, !session.muted);
  if (session.flow != FlowState::Playing) return;
  if (pressed & ControlPause) SetPaused(session, !session.paused);
  else if (session.paused && (held & ControlQuit)) session.flow = FlowState::QuitRequested;
}

namespace {

// The short sound of what the tick's controls and gravity did: the most telling one only.
void PlayEffects(const Session& session) {
  if (session.classic || session.muted || !session.events || !session.notes.play) return;
  const uint32_t events = session.events;
  // One sound per tick, by priority; for example, Move with Lock plays the lock sound.
  const int effect = events & EventHardDrop ? EffectDropSound
                     : events & EventLock   ? EffectLockSound
                     : events & EventHold   ? EffectHoldSound
                     : events & EventRotate ? EffectRotateSound
                                            : EffectMoveSound;
  session.notes.play(session.assets.effectSounds[effect], VX_PLAY_BACKGROUND, 1);
}

PlayerView ViewOf(const Session& session) {
  PlayerView view;
  view.paused = session.paused;
  // The classic view shows only the pause, without preview or best score.
  if (session.classic) return view;
  view.landingPreview = true;
  view.showBest = true;
  view.best = BestScore(session);
  return view;
}

}  // namespace

int RunFlowPass(Session& session) {
  GameState& game = session.game;
  switch (session.flow) {
    case FlowState::LoadAssets:
      LoadGameImages(session.assets);
      LoadGameSounds(session.assets);
      // Classic mode loads no effects, and PlayEffects never plays them.
      if (!session.classic) LoadEffectSounds(session.assets);
      session.flow = FlowState::Restart;
      break;
    case FlowState::Restart:
      session.flow = FlowState::NewGame;
      break;
    case FlowState::NewGame:
      // The hold is emptied by colour 0 and holdUsed is cleared for the new game.
      game.current = GeneratePiece();
      game.next = GeneratePiece();
      game.holdUsed = false;
      game.hold.colours[0] = 0;
      session.flow = FlowState::Playing;
      break;
    case FlowState::Playing:
      // A paused game neither ticks nor sounds; its frame is drawn still, dimmed.
      if (!session.paused) {
        GameTick(session);
        PlayEffects(session);
      }
      DrawGame(game, session.settle, session.assets, session.overlayFrame, ViewOf(session));
      // Restarts the music whenever it has stopped, for example after RestartMusic's rewind.
      if (!session.paused && !session.muted && IsSoundPlaying(session.assets.bgmSound) == 0)
        PlaySoundHandle(session.assets.bgmSound, VX_PLAY_LOOP, 1);
      break;
    case FlowState::GameOver:
      AskForRetry(session);
      break;
    case FlowState::QuitRequested:
      session.flow = FlowState::Shutdown;
      break;
    case FlowState::Shutdown:
      DeleteAllGraphs(0);
      DeleteAllSounds(0);
      EndEngine();
      // The only path returning an exit code; the engine has ended by then.
      return 0;
  }
  return kKeepRunning;
}

void ResetRun(Session& session) {
  std::memset(&session.game, 0, sizeof session.game);
  // The next pass after a reset runs LoadAssets again.
  session.flow = FlowState::LoadAssets;
  session.frameCount = 0;
  std::memset(session.keyCounters, 0, sizeof session.keyCounters);
  session.settle = SettleSequence{};
  session.overlayFrame = 0;
  session.paused = false;
  session.muted = false;
  session.bestScore = 0;
  session.events = 0;
  session.controlsHeld = 0;
  session.soundsHeld = 0;
}

}  // namespace prismdrop
