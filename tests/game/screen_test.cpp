// The drawing's rules, apart from the pixels: which flash image a fading cell shows, the
// overlay's turn, when the falling piece and the held piece are shown, and where the landing
// outlines go (always where a hard drop would lock the piece, without touching the game).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "rules.h"
#include "screen.h"
#include "settle.h"

using namespace prismdrop;

namespace {

TEST(DrawingRules, AFadingCellShowsTheFlashImageOfItsThirdOfTheFlash) {
  const struct {
    int32_t fade;
    int image;
  } cases[] = {
      {30, 0}, {29, 0}, {28, 0}, {27, 1}, {25, 1}, {24, 2}, {16, 4}, {15, 5},
      {4, 8},  {3, 9},  {2, 9},  {1, 9},  {0, -1},  // fade 0: marked, but past its last image
  };
  for (const auto& c : cases) EXPECT_EQ(FlashImageIndex(c.fade), c.image) << "fade " << c.fade;
}

TEST(DrawingRules, TheOverlayTurnsOnceIn320FramesWithItsCopyHalfATurnBehind) {
  constexpr double kTwoPi = 6.283185307179586;
  EXPECT_DOUBLE_EQ(OverlayAngle(0, 0), 0.0);
  EXPECT_NEAR(OverlayAngle(320, 0), kTwoPi, 1e-12);
  EXPECT_NEAR(OverlayAngle(160, 0), kTwoPi / 2, 1e-12);
  for (int32_t frame : {0, 1, 159, 160, 320, 1000, 123457})
    EXPECT_NEAR(OverlayAngle(frame, 0) - OverlayAngle(frame, 1), kTwoPi / 2, 1e-9) << frame;
  // The step is the long-known constant, so that every frame turns by the same double.
  EXPECT_EQ(OverlayAngle(7, 0), 7 * 0.019634954084936207);
}

TEST(DrawingRules, ThePieceHidesWhileBlocksSettleAndAnEmptyHoldShowsOnlyItsLabel) {
  SettleSequence settle;
  EXPECT_TRUE(PieceShown(settle));
  settle.state = SettleState::Clearing;
  EXPECT_FALSE(PieceShown(settle));
  settle.state = SettleState::Falling;
  EXPECT_FALSE(PieceShown(settle));

  Piece hold{};
  EXPECT_FALSE(HoldPreviewShown(hold));
  hold.colours[0] = Green;
  EXPECT_TRUE(HoldPreviewShown(hold));
}

// A field of random columns of random heights (no floating block), a random piece placed
// where it fits, turned at random.
bool RandomPosition(GameState& game) {
  std::memset(&game, 0, sizeof game);
  for (int column = 0; column < kColumns; ++column) {
    const int height = RandomUpTo(10);
    for (int row = kRows - height; row < kRows; ++row) game.field.cells[row][column] = 1 + RandomUpTo(3);
  }
  game.current = GeneratePiece();
  game.next = GeneratePiece();
  for (int turns = RandomUpTo(3); turns > 0; --turns) RotatePiece(game.current, game.field.cells, 0);
  for (int steps = RandomUpTo(7) - 3; steps < 0; ++steps) MoveLeft(game.current, game.field.cells);
  for (int steps = RandomUpTo(7) - 3; steps > 0; --steps) MoveRight(game.current, game.field.cells);
  for (int steps = RandomUpTo(4); steps > 0; --steps) MoveDown(game.current, game.field.cells);
  return true;
}

TEST(DrawingRules, TheLandingOutlinesAreWhereAHardDropLocks) {
  SeedRandom(2024);
  int alreadyResting = 0, droppedFar = 0;
  for (int trial = 0; trial < 500; ++trial) {
    GameState game;
    RandomPosition(game);
    const GameState before = game;
    const Piece landing = LandingPlace(game.current, game.field.cells);
    EXPECT_EQ(std::memcmp(&before, &game, sizeof game), 0) << "the preview changed the game";

    // The hard drop, on a copy: its lock writes exactly the preview's cells (those in the field).
    GameState dropped = game;
    HardDrop(dropped);
    int cells = 0;
    for (int row = 0; row < kRows; ++row)
      for (int column = 0; column < kColumns; ++column)
        if (dropped.field.cells[row][column] != game.field.cells[row][column]) ++cells;
    int inField = 0;
    auto check = [&](int column, int row, int32_t colour) {
      if (row < 0) return;
      ++inField;
      EXPECT_EQ(dropped.field.cells[row][column], colour) << "trial " << trial << " at " << row << "," << column;
    };
    check(landing.x, landing.y, landing.colours[0]);
    for (int i = 0; i < 3; ++i)
      check(landing.x + landing.offsets[i].ox, landing.y + landing.offsets[i].oy, landing.colours[i + 1]);
    // A lock may write over the cells the piece overlapped (after a hold), never elsewhere.
    EXPECT_LE(cells, inField) << "trial " << trial;
    alreadyResting += landing.y == game.current.y;
    droppedFar += landing.y - game.current.y >= 5;
  }
  // The positions cover both a piece already resting and long drops.
  EXPECT_GT(alreadyResting, 0);
  EXPECT_GT(droppedFar, 50);
}

}  // namespace
