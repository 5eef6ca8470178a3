// The piece generator, the moves and rotation with their collision rule, lock, hard drop,
// hold and the game-over test.
#include "rules.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "settle.h"
#include "vexil.h"

namespace prismdrop {
namespace {

constexpr Offset kShapes[7][3] = {
    {{-1, 0}, {1, 0}, {2, 0}},    // straight line, anchor second from the left
    {{1, 0}, {0, -1}, {1, -1}},   // square, anchor bottom left
    {{-1, 0}, {0, -1}, {1, -1}},  // S
    {{1, 0}, {0, -1}, {-1, -1}},  // Z
    {{1, 0}, {-1, 0}, {-1, -1}},  // J
    {{-1, 0}, {1, 0}, {1, -1}},   // L
    {{0, -1}, {-1, 0}, {1, 0}},   // T
};

struct Extent {
  int left, right, bottom;
};

Extent ExtentOf(int x, int y, const Offset offsets[3]) {
  Extent e{x, x, y};
  for (int i = 0; i < 3; ++i) {
    e.left = std::min(e.left, x + offsets[i].ox);
    e.right = std::max(e.right, x + offsets[i].ox);
    e.bottom = std::max(e.bottom, y + offsets[i].oy);
  }
  return e;
}

// A target cell blocks when it is inside the field and holds a block; rows above the
// field never block. The moves test the walls and the floor before they ask, so a cell
// beside or below the grid is a fault: it is refused (it blocks) rather than read.
bool Blocked(const Cells& cells, int row, int column) {
  if (row < 0) return false;
  assert(InField(row, column));
  if (!InField(row, column)) return true;
  return cells[row][column] != Empty;
}

// Lifts the anchor (x, y) until the lowest cell is on the floor at most, then pushes it
// sideways until every cell is between the walls.
void FitInsideField(int& x, int& y, const Offset offsets[3]) {
  Extent e = ExtentOf(x, y, offsets);
  if (e.bottom >= kRows) y += (kRows - 1) - e.bottom;
  e = ExtentOf(x, y, offsets);
  if (e.left < 0)
    x -= e.left;
  else if (e.right >= kColumns)
    x += (kColumns - 1) - e.right;
}

// Whether the piece's four cells, moved by (dx, dy), touch a block.
bool Collides(const Cells& cells, int x, int y, const Offset offsets[3]) {
  if (Blocked(cells, y, x)) return true;
  for (int i = 0; i < 3; ++i)
    if (Blocked(cells, y + offsets[i].oy, x + offsets[i].ox)) return true;
  return false;
}

}  // namespace

Piece GeneratePiece() {
  Piece piece{};
  piece.x = kSpawnX;
  piece.y = kSpawnY;
  int shape = RandomUpTo(6);
  for (int i = 0; i < 3; ++i) piece.offsets[i] = kShapes[shape][i];

  int order[4] = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i) std::swap(order[i], order[i + RandomUpTo(3 - i)]);
  int32_t c1 = RandomUpTo(3) + 1;
  piece.colours[order[0]] = piece.colours[order[1]] = c1;
  int32_t c2;
  do {
    c2 = RandomUpTo(3) + 1;
    piece.colours[order[2]] = piece.colours[order[3]] = c2;
  } while (c2 == c1);
  return piece;
}

bool SetCell(Cells& cells, int row, int column, int32_t code) {
  assert(InField(row, column));
  if (!InField(row, column)) return false;
  cells[row][column] = code;
  return true;
}

void SpawnNext(GameState& game) {
  game.current = game.next;
  game.next = GeneratePiece();
}

bool MoveLeft(Piece& piece, const Cells& cells) {
  if (ExtentOf(piece.x, piece.y, piece.offsets).left <= 0) return false;
  if (Collides(cells, piece.x - 1, piece.y, piece.offsets)) return false;
  --piece.x;
  return true;
}

bool MoveRight(Piece& piece, const Cells& cells) {
  if (ExtentOf(piece.x, piece.y, piece.offsets).right >= kColumns - 1) return false;
  if (Collides(cells, piece.x + 1, piece.y, piece.offsets)) return false;
  ++piece.x;
  return true;
}

bool MoveDown(Piece& piece, const Cells& cells) {
  if (ExtentOf(piece.x, piece.y, piece.offsets).bottom >= kRows - 1) return false;
  if (Collides(cells, piece.x, piece.y + 1, piece.offsets)) return false;
  ++piece.y;
  return true;
}

bool RotatePiece(Piece& piece, const Cells& cells, int direction) {
  if (direction != 0 && direction != 1) return false;
  Offset turned[3];
  for (int i = 0; i < 3; ++i) {
    const Offset o = piece.offsets[i];
    turned[i] = direction == 0 ? Offset{-o.oy, o.ox} : Offset{o.oy, -o.ox};
  }
  int x = piece.x, y = piece.y;
  FitInsideField(x, y, turned);
  if (Collides(cells, x, y, turned)) return false;
  piece.x = x;
  piece.y = y;
  std::memcpy(piece.offsets, turned, sizeof turned);
  return true;
}

DropResult DropOrLock(GameState& game) {
  if (MoveDown(game.current, game.field.cells)) return DropResult::Fell;
  const Piece& p = game.current;
  for (int i = 0; i < 4; ++i) {
    int column = i == 0 ? p.x : p.x + p.offsets[i - 1].ox;
    int row = i == 0 ? p.y : p.y + p.offsets[i - 1].oy;
    if (row >= 0) SetCell(game.field.cells, row, column, p.colours[i]);
  }
  game.holdUsed = false;
  if (HasFloatingBlocks(game.field.cells)) return DropResult::LockedFalling;
  if (FindClears(game.field) != 0) return DropResult::LockedClearing;
  SpawnNext(game);
  return DropResult::Locked;
}

DropResult HardDrop(GameState& game) {
  for (int i = 0; i < kRows - 1; ++i) MoveDown(game.current, game.field.cells);
  return DropOrLock(game);
}

void HoldPiece(GameState& game) {
  if (game.holdUsed) return;
  int x = game.current.x, y = game.current.y;
  game.holdUsed = true;
  if (game.hold.colours[0] == 0) {
    game.hold = game.current;
    SpawnNext(game);
  } else {
    std::swap(game.current, game.hold);
  }
  // The incoming piece takes the outgoing one's anchor, lifted off the floor and pushed
  // inside the walls as a rotation is, so that none of its cells lies outside the field.
  FitInsideField(x, y, game.current.offsets);
  game.current.x = x;
  game.current.y = y;
  game.hold.x = kHoldX;
  game.hold.y = kHoldY;
}

bool IsGameOver(const Cells& cells) {
  for (int column : {3, 4}) {
    bool hasEmpty = false;
    for (int row = 0; row < kRows; ++row) hasEmpty = hasEmpty || cells[row][column] == Empty;
    if (!hasEmpty) return true;
  }
  return false;
}

}  // namespace prismdrop
