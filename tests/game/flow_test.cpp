// The play tick and the controls: key repeat timings, one action per press, the order of
// the checks in a tick, gravity, and the game-over question's two answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "flow.h"
#include "rules.h"
#include "settle.h"

using namespace prismdrop;

namespace {

uint32_t gHeld = 0;
uint32_t gControls = 0;
int gKeyReads = 0;
bool gAnswer = false;
int gAsked = 0;
uint32_t ScriptedKeys() {
  ++gKeyReads;
  return gHeld;
}
uint32_t ScriptedControls() { return gControls; }

// The sound calls the session makes, as (call, handle, play type, from start); a handle is
// "playing" from its play to its stop.
struct SoundCall {
  char call;  // 'p' play, 's' stop
  Handle sound;
  int type, fromStart;
  bool operator==(const SoundCall&) const = default;
};
std::vector<SoundCall> gSoundCalls;
std::vector<Handle> gPlaying;
int FakeIsPlaying(Handle sound) {
  return std::find(gPlaying.begin(), gPlaying.end(), sound) != gPlaying.end() ? 1 : 0;
}
int FakeStop(Handle sound) {
  gSoundCalls.push_back({'s', sound, 0, 0});
  gPlaying.erase(std::remove(gPlaying.begin(), gPlaying.end(), sound), gPlaying.end());
  return 0;
}
int FakePlay(Handle sound, int type, int fromStart) {
  gSoundCalls.push_back({'p', sound, type, fromStart});
  if (!FakeIsPlaying(sound)) gPlaying.push_back(sound);
  return 0;
}
bool ScriptedAnswer() {
  ++gAsked;
  return gAnswer;
}

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRun(session_);
    SetFlowInput(session_, {ScriptedKeys, ScriptedAnswer, ScriptedControls});
    session_.notes = {};
    gHeld = 0;
    gControls = 0;
    gKeyReads = 0;
    gAsked = 0;
    gSoundCalls.clear();
    gPlaying.clear();
    SeedRandom(11);
    game_.current = Square(6, 1);
    game_.next = Square(3, 0);
    session_.flow = FlowState::Playing;
  }

  static Piece Square(int x, int y) {
    Piece p{};
    p.x = x;
    p.y = y;
    p.offsets[0] = {1, 0};
    p.offsets[1] = {0, -1};
    p.offsets[2] = {1, -1};
    for (int32_t& c : p.colours) c = Blue;
    return p;
  }
  // A play pass without its drawing: the tick, then the counters.
  void Pass() {
    GameTick(session_);
    UpdateKeyCounters(session_);
  }
  // Holds keys for n passes (counted from the press) and lists the counter values of the
  // ticks in which `changed` reported a change.
  template <typename Changed>
  std::vector<int> HoldAndWatch(uint32_t keys, int slot, int n, Changed changed) {
    gHeld = keys;
    UpdateKeyCounters(session_);  // the pass in which the key went down
    std::vector<int> at;
    for (int i = 0; i < n; ++i) {
      const int counter = session_.keyCounters[slot];
      const GameState before = game_;
      Pass();
      if (changed(before, game_)) at.push_back(counter);
    }
    return at;
  }
  Session session_;
  GameState& game_ = session_.game;
};

TEST_F(Flow, SidewaysAndDownRepeatOnTheirCounters) {
  auto movedX = [](const GameState& a, const GameState& b) { return a.current.x != b.current.x; };
  EXPECT_EQ(HoldAndWatch(1u << KeyLeft, KeyLeft, 60, movedX), (std::vector<int>{1, 32, 40, 48, 56}));
  EXPECT_EQ(game_.current.x, 1);

  SetUp();
  game_.current = Square(0, 1);
  EXPECT_EQ(HoldAndWatch(1u << KeyRight, KeyRight, 50, movedX), (std::vector<int>{1, 32, 40, 48}));

  SetUp();
  auto movedY = [](const GameState& a, const GameState& b) { return a.current.y != b.current.y; };
  EXPECT_EQ(HoldAndWatch(1u << KeyDown, KeyDown, 50, movedY), (std::vector<int>{1, 30, 36, 42, 48}));
  EXPECT_EQ(game_.score, 5) << "one point per row moved by the down key";
}

TEST_F(Flow, RotationHoldAndHardDropActOncePerPress) {
  Piece clockwise = game_.current;
  RotatePiece(clockwise, game_.field.cells, 0);

  // Z held rotates once; Z and X together rotate clockwise only.
  auto rotated = [](const GameState& a, const GameState& b) {
    return std::memcmp(&a.current.offsets, &b.current.offsets, sizeof a.current.offsets) != 0;
  };
  EXPECT_EQ(HoldAndWatch((1u << KeyZ) | (1u << KeyX), KeyZ, 20, rotated), (std::vector<int>{1}));
  EXPECT_EQ(std::memcmp(&game_.current.offsets, &clockwise.offsets, sizeof clockwise.offsets), 0);
  // Released and pressed again: it turns again.
  gHeld = 0;
  Pass();
  EXPECT_EQ(HoldAndWatch(1u << KeyZ, KeyZ, 5, rotated), (std::vector<int>{1}));

  // Z with C rotates and does not hold.
  SetUp();
  HoldAndWatch((1u << KeyZ) | (1u << KeyC), KeyZ, 3, rotated);
  EXPECT_EQ(game_.hold.colours[0], 0);
  EXPECT_FALSE(game_.holdUsed);

  // C alone holds once until the next lock.
  gHeld = 0;
  Pass();
  HoldAndWatch(1u << KeyC, KeyC, 3, rotated);
  EXPECT_NE(game_.hold.colours[0], 0);
  EXPECT_TRUE(game_.holdUsed);

  // Up: 20 points whatever the distance, once per press.
  SetUp();
  HoldAndWatch(1u << KeyUp, KeyUp, 10, rotated);
  EXPECT_EQ(game_.score, 20);
  EXPECT_EQ(game_.field.cells[kRows - 1][6], Blue) << "the square lands on the floor";
}

TEST_F(Flow, GravityActsOnEveryHundredthTickOfTheRun) {
  std::vector<int> fell;
  for (int tick = 1; tick <= 250; ++tick) {
    const int y = game_.current.y;
    Pass();
    if (game_.current.y != y) fell.push_back(session_.frameCount);
  }
  EXPECT_EQ(fell, (std::vector<int>{100, 200}));
}

TEST_F(Flow, EscapeQuitsAtOnceEvenDuringAClearButGameOverIsAskedFirst) {
  // A group flashing: Escape ends the game in that tick, and the sequence does not advance.
  for (int c = 0; c < 4; ++c) game_.field.cells[kRows - 1][c] = Red;
  ASSERT_EQ(FindClears(game_.field), 4);
  session_.settle.state = SettleState::Clearing;
  session_.settle.period = kClearingPeriod;
  gHeld = 1u << KeyEscape;
  UpdateKeyCounters(session_);
  const int32_t fade = game_.field.fade[kRows - 1][0];
  GameTick(session_);
  EXPECT_EQ(session_.flow, FlowState::QuitRequested);
  EXPECT_EQ(game_.field.fade[kRows - 1][0], fade);

  // A full centre column with Escape held: the game-over test comes first.
  SetUp();
  for (int r = 0; r < kRows; ++r) game_.field.cells[r][3] = Green;
  gHeld = 1u << KeyEscape;
  UpdateKeyCounters(session_);
  GameTick(session_);
  EXPECT_EQ(session_.flow, FlowState::GameOver);
}

TEST_F(Flow, TheGameIsNotOverWhileBlocksSettleAndEveryTickTurnsTheOverlay) {
  for (int r = 0; r < kRows; ++r) game_.field.cells[r][3] = Green;
  session_.settle.state = SettleState::Falling;
  session_.settle.period = kFallingPeriod;
  GameTick(session_);
  EXPECT_EQ(session_.flow, FlowState::Playing);
  EXPECT_EQ(session_.settle.timer, 1) << "the sequence went on";
  session_.settle = SettleSequence{};
  GameTick(session_);
  EXPECT_EQ(session_.flow, FlowState::GameOver);
  // Both ticks were drawn, the one that ended the game too: the overlay turned in each.
  EXPECT_EQ(session_.overlayFrame, 2);
  EXPECT_EQ(session_.frameCount, 2);
}

TEST_F(Flow, RetryStartsAnEmptyGameAndNoGoesToShutdown) {
  for (int r = 0; r < kRows; ++r) game_.field.cells[r][4] = Yellow;
  game_.score = 1200;
  game_.hold = Square(3, -1);
  game_.holdUsed = true;
  session_.frameCount = 777;
  GameTick(session_);
  ASSERT_EQ(session_.flow, FlowState::GameOver);

  gAnswer = true;
  EXPECT_EQ(RunFlowPass(session_), kKeepRunning);
  EXPECT_EQ(gAsked, 1);
  EXPECT_EQ(session_.flow, FlowState::Restart);
  EXPECT_EQ(RunFlowPass(session_), kKeepRunning);
  EXPECT_EQ(session_.flow, FlowState::NewGame);
  EXPECT_EQ(RunFlowPass(session_), kKeepRunning);
  EXPECT_EQ(session_.flow, FlowState::Playing);
  EXPECT_EQ(game_.score, 0);
  EXPECT_EQ(game_.hold.colours[0], 0);
  EXPECT_FALSE(game_.holdUsed);
  EXPECT_EQ(session_.frameCount, 778) << "a retry keeps the run's tick count";
  for (const auto& row : game_.field.cells)
    for (int32_t c : row) EXPECT_EQ(c, Empty);
  EXPECT_EQ(game_.current.x, kSpawnX);
  EXPECT_EQ(game_.current.y, kSpawnY);

  for (int r = 0; r < kRows; ++r) game_.field.cells[r][3] = Red;
  GameTick(session_);
  gAnswer = false;
  EXPECT_EQ(RunFlowPass(session_), kKeepRunning);
  EXPECT_EQ(session_.flow, FlowState::Shutdown);
}

TEST_F(Flow, UnnamedStatesDoNothing) {
  for (int value : {4, 7, 12}) {
    session_.flow = static_cast<FlowState>(value);
    const GameState before = game_;
    EXPECT_EQ(RunFlowPass(session_), kKeepRunning);
    EXPECT_EQ(static_cast<int>(session_.flow), value);
    EXPECT_EQ(std::memcmp(&before, &game_, sizeof game_), 0);
  }
}

// ---- The player's keys: pause, mute, and what the session adds to play ----

// The loop's pass as the program runs it: the flow state's pass, then the end of the pass.
void LoopPass(Session& session) {
  RunFlowPass(session);
  FinishPass(session);
}

// A session playing a fixed opening with the sound calls recorded.
void StartPlaying(Session& session, uint32_t seed) {
  ResetRun(session);
  SetFlowInput(session, {ScriptedKeys, ScriptedAnswer, ScriptedControls});
  session.notes = NoteCalls{FakeIsPlaying, FakeStop, FakePlay};
  session.assets.bgmSound = 100;
  for (int note = 1; note <= kNoteCount; ++note) session.assets.noteSounds[note] = 100 + note;
  for (int effect = 0; effect < kEffectCount; ++effect) session.assets.effectSounds[effect] = 200 + effect;
  SeedRandom(seed);
  session.flow = FlowState::NewGame;
  RunFlowPass(session);
}

// The keys of the scripted game, by the pass of the game that reads them (paused passes do not
// count): moves, turns, holds and hard drops enough to clear groups and chain.
uint32_t GameKeys(int pass) {
  uint32_t keys = 0;
  if (pass % 9 == 0) keys |= 1u << KeyUp;
  if (pass % 13 == 3) keys |= 1u << KeyZ;
  if (pass % 17 == 5) keys |= 1u << KeyLeft;
  if (pass % 23 == 7) keys |= 1u << KeyRight;
  if (pass % 41 == 11) keys |= 1u << KeyC;
  return keys;
}

bool SameGame(const Session& a, const Session& b) {
  return std::memcmp(&a.game, &b.game, sizeof a.game) == 0 && a.settle.state == b.settle.state &&
         a.settle.timer == b.settle.timer && a.settle.chainCount == b.settle.chainCount &&
         a.frameCount == b.frameCount && a.overlayFrame == b.overlayFrame &&
         std::equal(std::begin(a.keyCounters), std::end(a.keyCounters), std::begin(b.keyCounters));
}

// Plays `passes` game passes; pauses (with P pressed and released) before the passes listed
// in `pauseAt` for `pauseLength` loop passes each. Returns the session at the end.
void PlayScripted(Session& session, int passes, const std::vector<int>& pauseAt, int pauseLength) {
  StartPlaying(session, 77);
  for (int pass = 0; pass < passes && session.flow == FlowState::Playing; ++pass) {
    if (std::find(pauseAt.begin(), pauseAt.end(), pass) != pauseAt.end()) {
      // P goes down with this pass's keys; the game is paused from the next pass on.
      gHeld = GameKeys(pass);
      gControls = ControlPause;
      LoopPass(session);
      ASSERT_TRUE(session.paused);
      gControls = 0;
      for (int still = 0; still < pauseLength; ++still) {
        // Keys pressed while paused do nothing and are not read.
        gHeld = 1u << (still % kKeySlots == KeyEscape ? KeyUp : still % kKeySlots);
        const int reads = gKeyReads;
        const Session before = session;
        LoopPass(session);
        EXPECT_EQ(gKeyReads, reads);
        EXPECT_TRUE(SameGame(before, session)) << "a paused pass changed the game";
      }
      gControls = ControlPause;
      LoopPass(session);
      ASSERT_FALSE(session.paused);
      gControls = 0;
      continue;
    }
    gHeld = GameKeys(pass);
    LoopPass(session);
  }
}

TEST_F(Flow, APausedGameGoesOnExactlyWhereItStopped) {
  Session plain, paused;
  PlayScripted(plain, 900, {}, 0);
  ASSERT_GT(plain.game.score, 100) << "the script plays a real game";
  ASSERT_GT(plain.frameCount, 600) << "the script's game lasts past the last pause";
  // Pauses mid-move, just before a hard drop, and during a clear or fall.
  PlayScripted(paused, 900, {1, 18, 250, 252, 600}, 40);
  EXPECT_TRUE(SameGame(plain, paused));
  EXPECT_EQ(plain.flow, paused.flow);
}

TEST_F(Flow, PauseStopsTheMusicAndNotesWhereTheyAreAndResumesThem) {
  StartPlaying(session_, 5);
  gPlaying = {100, 103};  // the music and a note sounding
  gControls = ControlPause;
  LoopPass(session_);
  EXPECT_TRUE(session_.paused);
  EXPECT_TRUE(gPlaying.empty());
  // Paused: the loop starts no music.
  gControls = 0;
  gSoundCalls.clear();
  for (int i = 0; i < 5; ++i) LoopPass(session_);
  EXPECT_TRUE(gSoundCalls.empty());
  gControls = ControlPause;
  LoopPass(session_);
  EXPECT_FALSE(session_.paused);
  // Both go on from where they were (not from their start).
  EXPECT_EQ(gSoundCalls.front(), (SoundCall{'p', 100, VX_PLAY_LOOP, 0}));
  EXPECT_NE(std::find(gSoundCalls.begin(), gSoundCalls.end(), SoundCall{'p', 103, VX_PLAY_BACKGROUND, 0}),
            gSoundCalls.end());

  // P held down does not flicker the pause: one press, one change.
  for (int i = 0; i < 10; ++i) LoopPass(session_);
  EXPECT_FALSE(session_.paused);

  // Escape quits a paused game, as it quits a running one.
  gControls = 0;
  LoopPass(session_);
  gControls = ControlPause;
  LoopPass(session_);
  ASSERT_TRUE(session_.paused);
  gControls = ControlPause | ControlQuit;
  LoopPass(session_);
  EXPECT_EQ(session_.flow, FlowState::QuitRequested);

  // M during a pause: the sound comes back with play, the music going on where it stopped.
  StartPlaying(session_, 5);
  gPlaying = {100};
  gControls = ControlPause;
  LoopPass(session_);
  gControls = ControlMute;
  LoopPass(session_);
  gControls = 0;
  LoopPass(session_);
  gControls = ControlMute;
  LoopPass(session_);
  EXPECT_TRUE(gPlaying.empty()) << "unmuted while paused: the music waits for play";
  gSoundCalls.clear();
  gControls = ControlPause;
  LoopPass(session_);
  EXPECT_FALSE(session_.paused);
  EXPECT_EQ(gSoundCalls, (std::vector<SoundCall>{{'p', 100, VX_PLAY_LOOP, 0}}));

  // P outside play does nothing.
  StartPlaying(session_, 5);
  session_.flow = FlowState::GameOver;
  gControls = ControlPause;
  FinishPass(session_);
  EXPECT_FALSE(session_.paused);
}

TEST_F(Flow, EffectsFollowTheActionsAndMuteSilencesEverySound) {
  StartPlaying(session_, 9);
  session_.game.current.x = 3;
  session_.game.current.y = 5;
  auto played = [](int effect) {
    return std::count(gSoundCalls.begin(), gSoundCalls.end(), SoundCall{'p', 200 + effect, VX_PLAY_BACKGROUND, 1});
  };
  const struct {
    uint32_t keys;
    int effect;
  } actions[] = {
      {1u << KeyLeft, EffectMoveSound}, {1u << KeyRight, EffectMoveSound}, {1u << KeyDown, EffectMoveSound},
      {1u << KeyZ, EffectRotateSound},  {1u << KeyC, EffectHoldSound},     {1u << KeyUp, EffectDropSound},
  };
  for (const auto& action : actions) {
    gSoundCalls.clear();
    gHeld = action.keys;
    LoopPass(session_);  // the key goes down
    gHeld = 0;
    LoopPass(session_);  // its action, and its sound
    EXPECT_EQ(played(action.effect), 1) << "effect " << action.effect;
    EXPECT_EQ(gSoundCalls.size(), 1u) << "effect " << action.effect;
  }
  // A move that is blocked makes no sound.
  StartPlaying(session_, 9);
  session_.game.current.x = 1;
  session_.game.current.y = 5;
  session_.game.current.offsets[0] = {-1, 0};
  Piece blocked = session_.game.current;
  ASSERT_FALSE(MoveLeft(blocked, session_.game.field.cells));
  gSoundCalls.clear();
  gHeld = 1u << KeyLeft;
  LoopPass(session_);
  gHeld = 0;
  LoopPass(session_);
  EXPECT_EQ(played(EffectMoveSound), 0);
  // Gravity's lock.
  gSoundCalls.clear();
  session_.game.current.y = kRows - 1;
  while (session_.frameCount % GravityPeriod != GravityPeriod - 1) ++session_.frameCount;
  LoopPass(session_);
  EXPECT_EQ(played(EffectLockSound), 1);

  // M: the music stops where it is, nothing sounds, and M again brings the music back.
  gPlaying = {100};
  gControls = ControlMute;
  LoopPass(session_);
  EXPECT_TRUE(session_.muted);
  EXPECT_TRUE(gPlaying.empty());
  gControls = 0;
  gSoundCalls.clear();
  gAnswer = true;
  for (int pass = 0; pass < 150; ++pass) {
    gHeld = GameKeys(pass);
    LoopPass(session_);
  }
  EXPECT_TRUE(gSoundCalls.empty()) << "a muted game plays no note, effect or music";
  ASSERT_EQ(session_.flow, FlowState::Playing);
  gControls = ControlMute;
  LoopPass(session_);
  EXPECT_FALSE(session_.muted);
  EXPECT_EQ(gSoundCalls.back(), (SoundCall{'p', 100, VX_PLAY_LOOP, 0}));

  // The classic game plays no effect.
  StartPlaying(session_, 9);
  session_.classic = true;
  gSoundCalls.clear();
  gHeld = 1u << KeyUp;
  LoopPass(session_);
  gHeld = 0;
  LoopPass(session_);
  EXPECT_EQ(played(EffectDropSound), 0);
}

TEST_F(Flow, TheBestScoreOfTheRunOutlivesItsGames) {
  for (int r = 0; r < kRows; ++r) game_.field.cells[r][4] = Yellow;
  game_.score = 1200;
  GameTick(session_);
  ASSERT_EQ(session_.flow, FlowState::GameOver);
  gAnswer = true;
  RunFlowPass(session_);  // the question; the retry empties the game
  EXPECT_EQ(game_.score, 0);
  EXPECT_EQ(BestScore(session_), 1200);
  // A lower game leaves it; a higher one raises it as it is played.
  game_.score = 500;
  GameTick(session_);
  EXPECT_EQ(BestScore(session_), 1200);
  game_.score = 1300;
  GameTick(session_);
  EXPECT_EQ(BestScore(session_), 1300);
}

}  // namespace
