// The loop pass of each flow state, the key counters, the play tick and the controls.
#include "flow.h"

#include <cstring>

#include "screen.h"
#include "settle.h"
#include "vexil.h"

namespace prismdrop {

const int32_t keyCodes[kKeySlots] = {KeyCode::Z,     KeyCode::X,  KeyCode::C,    KeyCode::Left,
                                     KeyCode::Right, KeyCode::Up, KeyCode::Down, KeyCode::Escape};

const char16_t kRetryText[] = u"--- GAME OVER ---\nもう一度プレイしますか？";
const char16_t kRetryCaption[] = u"Retry?";

namespace {

uint32_t ReadKeyboard() {
  uint32_t held = 0;
  for (int slot = 0; slot < kKeySlots; ++slot)
    if (IsKeyPressed(keyCodes[slot]) != 0) held |= 1u << slot;
  return held;
}

bool AskWithMessageBox() { return ShowYesNoMessageBox(GetMainWindow(), kRetryText, kRetryCaption) == 1; }

// A sideways or down key acts when pressed and then every `period` passes from `first` on.
bool Repeats(int32_t counter, int32_t first, int32_t period) {
  return counter == 1 || (counter >= first && counter % period == 0);
}

bool AnyMarked(const Field& field) {
  for (const auto& row : field.marks)
    for (uint8_t mark : row)
      if (mark) return true;
  return false;
}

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
  if (AskRetry(session)) {
    std::memset(&session.game, 0, sizeof session.game);
    RestartMusic(session.assets.bgmSound);
    session.flow = FlowState::Restart;
    return;
  }
  if (IsSoundPlaying(session.assets.bgmSound) == 1) StopSoundHandle(session.assets.bgmSound);
  session.flow = FlowState::Shutdown;
}

}  // namespace

FlowInput DefaultFlowInput() { return FlowInput{ReadKeyboard, AskWithMessageBox}; }

void SetFlowInput(Session& session, const FlowInput& input) {
  const FlowInput fallback = DefaultFlowInput();
  session.input.readKeys = input.readKeys ? input.readKeys : fallback.readKeys;
  session.input.askRetry = input.askRetry ? input.askRetry : fallback.askRetry;
}

void RestartMusic(Handle bgm) {
  if (IsSoundPlaying(bgm) == 1) StopSoundHandle(bgm);
  SetSoundPlayPosition(0, bgm);
}

void UpdateKeyCounters(Session& session) {
  const uint32_t held = ReadKeys(session);
  for (int slot = 0; slot < kKeySlots; ++slot) {
    if (held & (1u << slot)) ++session.keyCounters[slot];
    else session.keyCounters[slot] = 0;
  }
}

void HandleControls(GameState& game, SettleSequence& settle, const int32_t (&keyCounters)[kKeySlots]) {
  if (AnyMarked(game.field) || HasFloatingBlocks(game.field.cells)) return;
  const Cells& cells = game.field.cells;
  if (Repeats(keyCounters[KeyLeft], 32, 8)) MoveLeft(game.current, cells);
  if (Repeats(keyCounters[KeyRight], 32, 8)) MoveRight(game.current, cells);
  if (Repeats(keyCounters[KeyDown], 30, 6) && MoveDown(game.current, cells)) game.score += 1;
  if (keyCounters[KeyUp] == 1) {
    game.score += 20;
    StartSettle(settle, HardDrop(game));
  }
  if (keyCounters[KeyZ] == 1) {
    RotatePiece(game.current, game.field.cells, 0);
    return;
  }
  if (keyCounters[KeyX] == 1) {
    RotatePiece(game.current, game.field.cells, 1);
    return;
  }
  if (keyCounters[KeyC] == 1 && !game.holdUsed) HoldPiece(game);
}

void GameTick(Session& session) {
  GameState& game = session.game;
  ++session.frameCount;
  // The overlay turns once in every drawn play frame, and every tick is drawn.
  ++session.overlayFrame;
  if (session.settle.state == SettleState::Idle && IsGameOver(game.field.cells)) {
    session.flow = FlowState::GameOver;
    return;
  }
  if (session.keyCounters[KeyEscape] != 0) {
    session.flow = FlowState::QuitRequested;
    return;
  }
  if (UpdateSettle(game, session.settle, session.assets.noteSounds, session.notes)) return;
  HandleControls(game, session.settle, session.keyCounters);
  if (session.frameCount % GravityPeriod == 0) StartSettle(session.settle, DropOrLock(game));
}

int RunFlowPass(Session& session) {
  GameState& game = session.game;
  switch (session.flow) {
    case FlowState::LoadAssets:
      LoadGameImages(session.assets);
      LoadGameSounds(session.assets);
      session.flow = FlowState::Restart;
      break;
    case FlowState::Restart:
      session.flow = FlowState::NewGame;
      break;
    case FlowState::NewGame:
      game.current = GeneratePiece();
      game.next = GeneratePiece();
      game.holdUsed = false;
      game.hold.colours[0] = 0;
      session.flow = FlowState::Playing;
      break;
    case FlowState::Playing:
      GameTick(session);
      DrawGame(game, session.settle, session.assets, session.overlayFrame);
      if (IsSoundPlaying(session.assets.bgmSound) == 0) PlaySoundHandle(session.assets.bgmSound, VX_PLAY_LOOP, 1);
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
      return 0;
  }
  return kKeepRunning;
}

void ResetRun(Session& session) {
  std::memset(&session.game, 0, sizeof session.game);
  session.flow = FlowState::LoadAssets;
  session.frameCount = 0;
  std::memset(session.keyCounters, 0, sizeof session.keyCounters);
  session.settle = SettleSequence{};
  session.overlayFrame = 0;
}

}  // namespace prismdrop
