// The clear-and-fall sequence: which groups clear, the score of each link, the notes, the
// fall one row per step and the timing of every step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rules.h"
#include "settle.h"
#include "vexil.h"

using namespace prismdrop;

namespace {

// The note calls, recorded: which note was started or stopped, and which are sounding.
std::vector<std::string> gCalls;
bool gSounding[9];
int NoteOf(Handle h) { return static_cast<int>(h - 100); }
int IsPlaying(Handle h) { return gSounding[NoteOf(h)] ? 1 : 0; }
int Stop(Handle h) {
  gSounding[NoteOf(h)] = false;
  gCalls.push_back("stop " + std::to_string(NoteOf(h)));
  return 0;
}
int Play(Handle h, int type, int fromStart) {
  gSounding[NoteOf(h)] = true;
  gCalls.push_back("play " + std::to_string(NoteOf(h)) + " " + std::to_string(type) + " " + std::to_string(fromStart));
  return 0;
}

class Settle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&game_, 0, sizeof game_);
    settle_ = SettleSequence{};
    gCalls.clear();
    std::memset(gSounding, 0, sizeof gSounding);
    for (int i = 1; i <= 8; ++i) notes_[i] = 100 + i;
    calls_ = {IsPlaying, Stop, Play};
    SeedRandom(5);
    game_.next = GeneratePiece();
  }
  // One frame of the sequence, with the notes and calls of the fixture.
  bool Update() { return UpdateSettle(game_, settle_, notes_, calls_); }
  // Rows of a picture of the bottom of the field: '.' empty, R B G Y blocks.
  void Fill(std::vector<std::string> rows) {
    int row = kRows - static_cast<int>(rows.size());
    for (const auto& line : rows) {
      for (int c = 0; c < kColumns; ++c) {
        const char ch = line[c];
        game_.field.cells[row][c] = ch == 'R' ? Red : ch == 'B' ? Blue : ch == 'G' ? Green : ch == 'Y' ? Yellow : Empty;
      }
      ++row;
    }
  }
  // Runs frames until the sequence ends; the frame numbers of its steps.
  int RunToEnd() {
    int frames = 0;
    while (Update()) ++frames;
    return frames + 1;
  }
  GameState game_;
  SettleSequence settle_;
  NoteSounds notes_ = {};
  NoteCalls calls_{};
};

TEST_F(Settle, GroupsOfFourOrMoreOrthogonalBlocksClear) {
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    int32_t total;
  } cases[] = {
      {"three in a row", {"RRR....."}, 0},
      {"four in a row", {"RRRR...."}, 4},
      {"an L of four", {"R.......", "RRR....."}, 4},
      {"diagonal does not connect", {"..R.....", ".R......", "R.R....."}, 0},
      {"a gap breaks the group", {"RR.RR..."}, 0},
      {"another colour breaks it", {"RRBRR..."}, 0},
      {"two groups of four", {"RRRRBBBB"}, 8},
      {"a winding group of seven", {"GG.G....", ".GGG....", "..G....."}, 7},
  };
  for (const Case& c : cases) {
    std::memset(&game_.field, 0, sizeof game_.field);
    Fill(c.rows);
    EXPECT_EQ(FindClears(game_.field), c.total) << c.what;
    int marked = 0;
    for (int r = 0; r < kRows; ++r)
      for (int col = 0; col < kColumns; ++col) {
        if (!game_.field.marks[r][col]) continue;
        ++marked;
        EXPECT_EQ(game_.field.fade[r][col], 30);
      }
    EXPECT_EQ(marked, c.total) << c.what;
    EXPECT_EQ(RemoveMarked(game_.field), c.total) << c.what;
  }
}

TEST_F(Settle, FloatingAndCollapseCloseTheLowestGapFirst) {
  Fill({"RB......", "GY......"});
  EXPECT_FALSE(HasFloatingBlocks(game_.field.cells));
  Cells before;
  std::memcpy(before, game_.field.cells, sizeof before);
  CollapseStep(game_.field.cells);
  EXPECT_EQ(std::memcmp(before, game_.field.cells, sizeof before), 0);

  std::memset(&game_.field, 0, sizeof game_.field);
  Fill({"R.......", "........", "B.......", "........", "G......."});  // rows 12..16 of column 0
  EXPECT_TRUE(HasFloatingBlocks(game_.field.cells));
  CollapseStep(game_.field.cells);  // the lower gap (row 15) closes first
  EXPECT_EQ(game_.field.cells[15][0], Blue);
  EXPECT_EQ(game_.field.cells[13][0], Red);
  EXPECT_EQ(game_.field.cells[12][0], Empty);
  CollapseStep(game_.field.cells);
  EXPECT_EQ(game_.field.cells[14][0], Red);
  EXPECT_FALSE(HasFloatingBlocks(game_.field.cells));
}

TEST_F(Settle, AGroupFlashesThirtyFramesThenTheFallStepsSpeedUp) {
  // A lock forming a group: removed in the 30th frame, the first fall step 15 frames later
  // finds nothing and the next piece comes in.
  Fill({"........", "BBBB...."});
  ASSERT_NE(FindClears(game_.field), 0);
  settle_.state = SettleState::Clearing;
  settle_.period = 30;
  int frame = 0;
  while (game_.field.cells[16][0] != Empty) {
    ASSERT_TRUE(Update());
    ++frame;
    if (game_.field.cells[16][0] != Empty) {
      EXPECT_EQ(game_.field.fade[16][0], 30 - frame);
    }
  }
  EXPECT_EQ(frame, 30);
  EXPECT_EQ(game_.score, 200);
  EXPECT_EQ(RunToEnd(), 15);
  EXPECT_EQ(settle_.state, SettleState::Idle);

  // A block over a four-row gap falls after 15, 12, 9 and 6 frames.
  SetUp();
  Fill({"Y.......", "........", "........", "........", "........", "G......."});
  settle_.state = SettleState::Falling;
  settle_.period = 15;
  std::vector<int> steps;
  int since = 0;
  while (true) {
    const int32_t before = game_.field.cells[11][0] + game_.field.cells[12][0] * 2 + game_.field.cells[13][0] * 3 +
                           game_.field.cells[14][0] * 5 + game_.field.cells[15][0] * 7;
    bool busy = Update();
    ++since;
    const int32_t after = game_.field.cells[11][0] + game_.field.cells[12][0] * 2 + game_.field.cells[13][0] * 3 +
                          game_.field.cells[14][0] * 5 + game_.field.cells[15][0] * 7;
    if (after != before || !busy) {
      steps.push_back(since);
      since = 0;
    }
    if (!busy) break;
  }
  EXPECT_EQ(steps, (std::vector<int>{15, 12, 9, 6}));
  EXPECT_EQ(game_.field.cells[15][0], Yellow);
}

TEST_F(Settle, EachLinkOfAChainScoresMoreAndPlaysAHigherNote) {
  // Four blue clear; the three reds above fall beside the two below and five clear as the
  // second link.
  Fill({"RRR.....", "BBBB....", "RR......"});
  ASSERT_EQ(FindClears(game_.field), 4);
  settle_.state = SettleState::Clearing;
  settle_.period = 30;
  RunToEnd();
  EXPECT_EQ(game_.score, 200 + 4 * 5 * 50);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"play 1 1 1", "play 2 1 1"}));
  EXPECT_EQ(settle_.chainCount, 0);

  // Links 1 to 8 play their notes; from the ninth on the top note is stopped and restarted.
  auto clearOne = [&] {
    game_.field.marks[16][0] = 1;
    game_.field.cells[16][0] = Red;
    settle_.state = SettleState::Clearing;
    settle_.period = 1;
    settle_.timer = 0;
    Update();
  };
  gCalls.clear();
  std::memset(gSounding, 0, sizeof gSounding);
  settle_.chainCount = 0;
  for (int link = 1; link <= 10; ++link) clearOne();
  EXPECT_EQ(gCalls, (std::vector<std::string>{"play 1 1 1", "play 2 1 1", "play 3 1 1", "play 4 1 1",
                                              "play 5 1 1", "play 6 1 1", "play 7 1 1", "play 8 1 1",
                                              "stop 8", "play 8 1 1", "stop 8", "play 8 1 1"}));
  // A note still sounding from an earlier chain is not restarted.
  gCalls.clear();
  settle_.chainCount = 0;
  clearOne();
  EXPECT_TRUE(gCalls.empty());
  gSounding[1] = false;
  settle_.chainCount = 0;
  clearOne();
  EXPECT_EQ(gCalls, (std::vector<std::string>{"play 1 1 1"}));
}

TEST_F(Settle, IdleResetsTheChainAndSilentWithoutNoteCalls) {
  calls_ = {};
  settle_.chainCount = 5;
  settle_.timer = 9;
  EXPECT_FALSE(Update());
  EXPECT_EQ(settle_.chainCount, 0);
  EXPECT_EQ(settle_.timer, 0);
  Fill({"YYYY...."});
  FindClears(game_.field);
  settle_.state = SettleState::Clearing;
  settle_.period = 30;
  RunToEnd();  // plays nothing and does not crash
  EXPECT_EQ(game_.score, 200);
}

}  // namespace
