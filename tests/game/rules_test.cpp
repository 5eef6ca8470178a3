// The rules of the field and the piece: generation, moves, rotation with its lift and push,
// lock, hold and the game-over test.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "rules.h"
#include "settle.h"
#include "vexil.h"

using namespace prismdrop;

namespace {

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&game_, 0, sizeof game_);
    settle_ = SettleSequence{};
    SeedRandom(2024);
  }
  // A piece of one shape at an anchor, all cells red.
  static Piece Make(int shape, int x, int y) {
    static const Offset shapes[7][3] = {
        {{-1, 0}, {1, 0}, {2, 0}},   {{1, 0}, {0, -1}, {1, -1}},  {{-1, 0}, {0, -1}, {1, -1}},
        {{1, 0}, {0, -1}, {-1, -1}}, {{1, 0}, {-1, 0}, {-1, -1}}, {{-1, 0}, {1, 0}, {1, -1}},
        {{0, -1}, {-1, 0}, {1, 0}}};
    Piece p{};
    p.x = x;
    p.y = y;
    for (int i = 0; i < 3; ++i) p.offsets[i] = shapes[shape][i];
    for (int& c : p.colours) c = Red;
    return p;
  }
  static std::string Offsets(const Piece& p) {
    std::string s;
    for (const auto& o : p.offsets) s += "(" + std::to_string(o.ox) + "," + std::to_string(o.oy) + ")";
    return s;
  }
  int Blocks() const {
    int n = 0;
    for (const auto& row : game_.field.cells)
      for (int32_t c : row) n += c != Empty;
    return n;
  }
  GameState game_;
  SettleSequence settle_;
};

TEST_F(Rules, GeneratedPiecesHaveTwoColoursOnTwoCellsEachAndEveryShape) {
  std::set<std::string> shapes;
  int firstColour[5] = {};
  for (int i = 0; i < 4000; ++i) {
    Piece p = GeneratePiece();
    ASSERT_EQ(p.x, 3);
    ASSERT_EQ(p.y, 0);
    shapes.insert(Offsets(p));
    int count[5] = {};
    for (int c : p.colours) {
      ASSERT_GE(c, 1);
      ASSERT_LE(c, 4);
      ++count[c];
    }
    int used = 0;
    for (int c = 1; c <= 4; ++c) {
      if (count[c] == 0) continue;
      ++used;
      EXPECT_EQ(count[c], 2);
    }
    EXPECT_EQ(used, 2);
    ++firstColour[p.colours[0]];
  }
  EXPECT_EQ(shapes.size(), 7u);
  for (int c = 1; c <= 4; ++c) EXPECT_GT(firstColour[c], 700) << c;  // about 1000 each
}

TEST_F(Rules, GenerationDrawsShapeThenPairingThenColours) {
  // The first three pieces from a few seeds, with their offsets and colours (anchor first),
  // and the generator's next number after them: the order and the count of the draws (the
  // shape, four pairing draws, c1, then c2 until it differs) decide all of it.
  const struct {
    uint32_t seed;
    const char* offsets[3];
    int colours[3][4];
    uint32_t after;
  } cases[] = {
      {1,
       {"(-1,0)(1,0)(1,-1)", "(0,-1)(-1,0)(1,0)", "(0,-1)(-1,0)(1,0)"},
       {{4, 2, 4, 2}, {2, 1, 1, 2}, {1, 1, 2, 2}},
       2524828191u},
      {7,
       {"(-1,0)(1,0)(2,0)", "(1,0)(0,-1)(1,-1)", "(-1,0)(1,0)(2,0)"},
       {{4, 2, 4, 2}, {3, 3, 2, 2}, {2, 2, 1, 1}},
       3464276107u},
      {99,
       {"(1,0)(0,-1)(1,-1)", "(1,0)(-1,0)(-1,-1)", "(-1,0)(0,-1)(1,-1)"},
       {{1, 4, 1, 4}, {2, 3, 3, 2}, {1, 2, 1, 2}},
       440927863u},
      {4357,
       {"(1,0)(-1,0)(-1,-1)", "(-1,0)(1,0)(1,-1)", "(-1,0)(1,0)(1,-1)"},
       {{2, 4, 2, 4}, {2, 4, 4, 2}, {4, 3, 3, 4}},
       28597038u},
  };
  for (const auto& c : cases) {
    SeedRandom(c.seed);
    for (int k = 0; k < 3; ++k) {
      const Piece p = GeneratePiece();
      EXPECT_EQ(p.x, kSpawnX);
      EXPECT_EQ(p.y, kSpawnY);
      EXPECT_EQ(Offsets(p), c.offsets[k]) << "seed " << c.seed << " piece " << k;
      for (int i = 0; i < 4; ++i) EXPECT_EQ(p.colours[i], c.colours[k][i]) << "seed " << c.seed << " piece " << k;
    }
    EXPECT_EQ(RandomNext(), c.after) << "seed " << c.seed << ": a different number of draws";
  }
}

TEST_F(Rules, MovesStopAtWallsFloorAndBlocksButNotAboveTheField) {
  Piece line = Make(0, 1, 5);  // columns 0 to 3
  EXPECT_FALSE(MoveLeft(line, game_.field.cells));
  line = Make(0, 5, 5);  // columns 4 to 7
  EXPECT_FALSE(MoveRight(line, game_.field.cells));
  line = Make(0, 3, 16);
  EXPECT_FALSE(MoveDown(line, game_.field.cells));
  EXPECT_EQ(line.y, 16);

  game_.field.cells[9][2] = Blue;
  Piece t = Make(6, 4, 9);  // row 9 columns 3 to 5, anchor-column cell in row 8
  EXPECT_FALSE(MoveLeft(t, game_.field.cells));
  EXPECT_EQ(t.x, 4);
  EXPECT_TRUE(MoveRight(t, game_.field.cells));
  EXPECT_EQ(t.x, 5);

  // Only the target cells count, and targets above the field never block: the Z at spawn
  // has a cell in row -1 whose left target lies right above a block in row 0.
  std::memset(&game_.field, 0, sizeof game_.field);
  game_.field.cells[0][1] = Blue;
  Piece z = Make(3, 3, 0);  // (0,3) (0,4) (-1,3) (-1,2)
  EXPECT_TRUE(MoveLeft(z, game_.field.cells));
  EXPECT_EQ(z.x, 2);
  EXPECT_FALSE(MoveLeft(z, game_.field.cells));  // now (0,2) would enter (0,1)
}

TEST_F(Rules, RotationTurnsAboutTheAnchorAndIsLiftedOrPushedInside) {
  struct Case {
    const char* what;
    int shape, x, y, direction;
    const char* offsets;
    int wantX, wantY;
  } cases[] = {
      {"line clockwise at spawn", 0, 3, 0, 0, "(0,-1)(0,1)(0,2)", 3, 0},
      {"square clockwise moves down a row", 1, 3, 0, 0, "(0,1)(1,0)(1,1)", 3, 0},
      {"line on the floor lifted by two", 0, 3, 16, 0, "(0,-1)(0,1)(0,2)", 3, 14},
      {"T counter-clockwise", 6, 3, 5, 1, "(-1,0)(0,1)(0,-1)", 3, 5},
  };
  for (const Case& c : cases) {
    Piece p = Make(c.shape, c.x, c.y);
    ASSERT_TRUE(RotatePiece(p, game_.field.cells, c.direction)) << c.what;
    EXPECT_EQ(Offsets(p), c.offsets) << c.what;
    EXPECT_EQ(p.x, c.wantX) << c.what;
    EXPECT_EQ(p.y, c.wantY) << c.what;
  }
  // Back again restores the horizontal line.
  Piece line = Make(0, 3, 0);
  ASSERT_TRUE(RotatePiece(line, game_.field.cells, 0));
  ASSERT_TRUE(RotatePiece(line, game_.field.cells, 1));
  EXPECT_EQ(Offsets(line), Offsets(Make(0, 3, 0)));

  // A vertical line against either wall, turned counter-clockwise.
  Piece vertical = Make(0, 0, 5);
  ASSERT_TRUE(RotatePiece(vertical, game_.field.cells, 0));  // (0,-1)(0,1)(0,2)
  ASSERT_TRUE(RotatePiece(vertical, game_.field.cells, 1));  // would reach column -1
  EXPECT_EQ(vertical.x, 1);
  vertical = Make(0, 7, 5);
  vertical.offsets[0] = {0, -1};
  vertical.offsets[1] = {0, 1};
  vertical.offsets[2] = {0, 2};
  ASSERT_TRUE(RotatePiece(vertical, game_.field.cells, 1));  // would reach column 9
  EXPECT_EQ(vertical.x, 5);

  // The lifted position collides: refused, nothing changes.
  game_.field.cells[13][3] = Green;
  Piece floor = Make(0, 3, 16);
  Piece before = floor;
  EXPECT_FALSE(RotatePiece(floor, game_.field.cells, 0));
  EXPECT_EQ(std::memcmp(&floor, &before, sizeof floor), 0);
  EXPECT_FALSE(RotatePiece(floor, game_.field.cells, 2));
}

TEST_F(Rules, LockWritesTheCellsInTheFieldAndDropsThoseAboveIt) {
  game_.next = GeneratePiece();
  game_.current = Make(1, 3, 0);  // a square at spawn: rows -1 and 0
  game_.field.cells[1][3] = game_.field.cells[1][4] = Blue;
  game_.field.cells[1][2] = Yellow;  // nothing floats, nothing clears
  for (int column : {0, 1, 5, 6, 7}) game_.field.cells[16][column] = Green;
  // Columns 2 to 4 full below, in a checkerboard of red and blue that forms no group.
  for (int row = 2; row <= 16; ++row) {
    game_.field.cells[row][2] = game_.field.cells[row][4] = (row % 2) ? Red : Blue;
    game_.field.cells[row][3] = (row % 2) ? Blue : Red;
  }
  game_.holdUsed = true;
  Piece expectedNext = game_.next;
  int before = Blocks();
  EXPECT_EQ(DropOrLock(game_), DropResult::Locked);
  EXPECT_EQ(Blocks(), before + 2);  // the two cells in row -1 vanished
  EXPECT_EQ(game_.field.cells[0][3], Red);
  EXPECT_EQ(game_.field.cells[0][4], Red);
  EXPECT_FALSE(game_.holdUsed);
  EXPECT_EQ(std::memcmp(&game_.current, &expectedNext, sizeof expectedNext), 0);  // spawned
  EXPECT_TRUE(IsGameOver(game_.field.cells));
}

TEST_F(Rules, HardDropLocksOnTheFloorAndStartsTheFallOrTheClear) {
  game_.next = GeneratePiece();
  game_.current = Make(0, 3, 0);
  game_.current.colours[0] = game_.current.colours[1] = game_.current.colours[2] = game_.current.colours[3] = Blue;
  DropResult result = HardDrop(game_);
  EXPECT_EQ(game_.field.cells[16][2], Blue);
  EXPECT_EQ(game_.field.cells[16][5], Blue);
  EXPECT_EQ(result, DropResult::LockedClearing);  // four blue in a row
  StartSettle(settle_, result);
  EXPECT_EQ(settle_.state, SettleState::Clearing);
  EXPECT_EQ(settle_.period, 30);

  SetUp();
  game_.next = GeneratePiece();
  game_.field.cells[16][3] = Green;
  game_.current = Make(0, 3, 0);  // lands on the green block, columns 2 and 4 and 5 overhang
  result = HardDrop(game_);
  EXPECT_EQ(game_.field.cells[15][2], Red);
  EXPECT_EQ(result, DropResult::LockedFalling);
  StartSettle(settle_, result);
  EXPECT_EQ(settle_.state, SettleState::Falling);
  EXPECT_EQ(settle_.period, 15);

  // A piece that moves down is not locked, and the sequence does not start.
  SetUp();
  game_.next = GeneratePiece();
  game_.current = Make(0, 3, 0);
  EXPECT_EQ(DropOrLock(game_), DropResult::Fell);
  EXPECT_EQ(game_.current.y, 1);
  StartSettle(settle_, DropResult::Fell);
  StartSettle(settle_, DropResult::Locked);
  EXPECT_EQ(settle_.state, SettleState::Idle);
}

TEST_F(Rules, HoldParksOncePerLockAndBringsThePieceInAtTheSameAnchor) {
  game_.current = Make(6, 5, 9);
  game_.next = Make(1, 3, 0);
  game_.next.colours[0] = Green;
  HoldPiece(game_);
  EXPECT_TRUE(game_.holdUsed);
  EXPECT_EQ(game_.hold.x, 3);
  EXPECT_EQ(game_.hold.y, -1);
  EXPECT_EQ(Offsets(game_.hold), Offsets(Make(6, 0, 0)));
  EXPECT_EQ(game_.current.colours[0], Green);  // the next piece came in ...
  EXPECT_EQ(game_.current.x, 5);                // ... where the held one was
  EXPECT_EQ(game_.current.y, 9);
  EXPECT_NE(game_.next.colours[0], 0);  // and a new next was made

  Piece held = game_.hold, falling = game_.current;
  HoldPiece(game_);  // refused until the piece locks
  EXPECT_EQ(std::memcmp(&game_.hold, &held, sizeof held), 0);
  EXPECT_EQ(std::memcmp(&game_.current, &falling, sizeof falling), 0);

  game_.holdUsed = false;
  game_.current.x = 2;
  game_.current.y = 12;
  HoldPiece(game_);  // an exchange this time
  EXPECT_EQ(Offsets(game_.current), Offsets(Make(6, 0, 0)));
  EXPECT_EQ(game_.current.x, 2);
  EXPECT_EQ(game_.current.y, 12);
  EXPECT_EQ(game_.hold.colours[0], Green);
  EXPECT_EQ(game_.hold.x, 3);
  EXPECT_EQ(game_.hold.y, -1);
}

TEST_F(Rules, APieceSwappedInAtAWallOrTheFloorStaysInsideTheFieldToTheLock) {
  // Every shape in every rotation, held, then swapped in at every anchor of the field, then
  // moved, turned and dropped: the field ends with exactly the piece's four cells (those
  // above row 0 aside), and nothing else of the record changes.
  int checked = 0;
  for (int shape = 0; shape < 7; ++shape) {
    for (int turns = 0; turns < 4; ++turns) {
      Piece incoming = Make(shape, 3, 8);
      for (int t = 0; t < turns; ++t) ASSERT_TRUE(RotatePiece(incoming, game_.field.cells, 0));
      incoming.colours[0] = incoming.colours[1] = Blue;
      incoming.colours[2] = incoming.colours[3] = Yellow;  // no group of four: nothing clears
      for (int y = 0; y < kRows; ++y) {
        for (int x = 0; x < kColumns; ++x) {
          for (int moves = 0; moves < 3; ++moves) {
            SetUp();
            game_.next = Make(2, 3, 0);
            game_.hold = incoming;
            game_.hold.x = kHoldX;
            game_.hold.y = kHoldY;
            game_.current = Make(5, x, y);  // the outgoing piece's anchor is all that counts
            game_.score = 1234;
            HoldPiece(game_);
            const std::string where = "shape " + std::to_string(shape) + " turned " +
                                      std::to_string(turns) + " at " + std::to_string(x) + "," +
                                      std::to_string(y) + " moves " + std::to_string(moves);
            for (int i = 0; i < 4; ++i) {
              const int column = i == 0 ? game_.current.x : game_.current.x + game_.current.offsets[i - 1].ox;
              const int row = i == 0 ? game_.current.y : game_.current.y + game_.current.offsets[i - 1].oy;
              ASSERT_TRUE(column >= 0 && column < kColumns && row < kRows) << where << " cell " << i;
            }
            // Against each wall, turned, or straight down.
            if (moves == 0)
              while (MoveLeft(game_.current, game_.field.cells)) {}
            if (moves == 1) {
              RotatePiece(game_.current, game_.field.cells, 1);
              while (MoveRight(game_.current, game_.field.cells)) {}
            }
            const Piece beforeDrop = game_.current;
            const Piece next = game_.next, hold = game_.hold;  // what the lock must leave alone
            for (int i = 0; i < kRows; ++i) MoveDown(game_.current, game_.field.cells);
            const Piece landed = game_.current;
            game_.current = beforeDrop;
            const DropResult result = HardDrop(game_);
            EXPECT_NE(result, DropResult::Fell) << where;

            Cells expected{};
            for (int i = 0; i < 4; ++i) {
              const int column = i == 0 ? landed.x : landed.x + landed.offsets[i - 1].ox;
              const int row = i == 0 ? landed.y : landed.y + landed.offsets[i - 1].oy;
              if (row >= 0) expected[row][column] = landed.colours[i];
            }
            ASSERT_EQ(std::memcmp(game_.field.cells, expected, sizeof expected), 0) << where;
            const Field clean{};
            EXPECT_EQ(std::memcmp(game_.field.marks, clean.marks, sizeof clean.marks), 0) << where;
            EXPECT_EQ(std::memcmp(game_.field.fade, clean.fade, sizeof clean.fade), 0) << where;
            EXPECT_EQ(game_.score, 1234) << where;
            // Either the blocks settle first or the next piece comes in at once.
            const Piece& after = result == DropResult::Locked ? game_.current : game_.next;
            EXPECT_EQ(std::memcmp(&after, &next, sizeof next), 0) << where;
            EXPECT_EQ(std::memcmp(&game_.hold, &hold, sizeof hold), 0) << where;
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 7 * 4 * kRows * kColumns * 3);
}

TEST_F(Rules, CellsOutsideTheGridAreRefused) {
  const struct {
    int row, column;
    bool inside;
  } cases[] = {{0, 0, true}, {16, 7, true}, {17, 0, false}, {-1, 3, false}, {5, 8, false}, {5, -1, false}};
  for (const auto& c : cases) EXPECT_EQ(InField(c.row, c.column), c.inside) << c.row << "," << c.column;
#ifdef NDEBUG
  // Release builds refuse the write and leave the record as it was.
  GameState before = game_;
  EXPECT_FALSE(SetCell(game_.field.cells, kRows, 0, Red));
  EXPECT_FALSE(SetCell(game_.field.cells, 3, kColumns, Red));
  EXPECT_EQ(std::memcmp(&game_, &before, sizeof before), 0);
#else
  EXPECT_DEATH(SetCell(game_.field.cells, kRows, 0, Red), "InField");
  EXPECT_DEATH(SetCell(game_.field.cells, 3, kColumns, Red), "InField");
#endif
  EXPECT_TRUE(SetCell(game_.field.cells, 16, 7, Red));
  EXPECT_EQ(game_.field.cells[16][7], Red);
}

// The test of the cells; that the game only ends while nothing settles is the tick's part
// (tests/game/flow_test.cpp).
TEST_F(Rules, GameIsOverOnlyWhenColumnThreeOrFourIsFull) {
  for (int row = 1; row < kRows; ++row) game_.field.cells[row][3] = Blue;
  EXPECT_FALSE(IsGameOver(game_.field.cells));
  game_.field.cells[0][3] = Red;
  EXPECT_TRUE(IsGameOver(game_.field.cells));
  std::memset(&game_.field, 0, sizeof game_.field);
  for (int row = 0; row < kRows; ++row) game_.field.cells[row][4] = Yellow;
  EXPECT_TRUE(IsGameOver(game_.field.cells));
  std::memset(&game_.field, 0, sizeof game_.field);
  for (int row = 0; row < kRows; ++row) game_.field.cells[row][5] = Yellow;
  EXPECT_FALSE(IsGameOver(game_.field.cells));
}

}  // namespace
