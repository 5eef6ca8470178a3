// The play tick and the controls: key repeat timings, one action per press, the order of
// the checks in a tick, gravity, and the game-over question's two answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "flow.h"
#include "rules.h"
#include "settle.h"

using namespace prismdrop;

namespace {

uint32_t gHeld = 0;
bool gAnswer = false;
int gAsked = 0;
uint32_t ScriptedKeys() { return gHeld; }
bool ScriptedAnswer() {
  ++gAsked;
  return gAnswer;
}

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRun(session_);
    SetFlowInput(session_, {ScriptedKeys, ScriptedAnswer});
    session_.notes = {};
    gHeld = 0;
    gAsked = 0;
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

}  // namespace
