// The puzzle's rules: the game record, the field of cells, the falling piece and its random
// generator, and the moves, rotation, hold and lock. Plain data and functions over it; the
// only engine call is the random generator.
#pragma once

#include <cstdint>

namespace prismdrop {

constexpr int kRows = 17;  // row 0 is hidden above the visible field
constexpr int kColumns = 8;
constexpr int kSpawnX = 3, kSpawnY = 0;
constexpr int kHoldX = 3, kHoldY = -1;

enum CellCode : int32_t { Empty = 0, Red = 1, Blue = 2, Green = 3, Yellow = 4 };

// The grid: codes, removal marks and flash counters, one block copied whole by the settle step.
struct Field {
  int32_t cells[kRows][kColumns];
  uint8_t marks[kRows][kColumns];
  int32_t fade[kRows][kColumns];
};

struct Offset {
  int32_t ox, oy;
};

// Four cells: the anchor at (row y, column x) and three cells relative to it.
struct Piece {
  int32_t x, y;
  Offset offsets[3];
  int32_t colours[4];  // the anchor's, then cells 1 to 3
};

struct GameState {
  Piece current;
  Piece next;
  Field field;
  int32_t score;
  bool holdUsed;
  Piece hold;  // empty while hold.colours[0] is 0
};

using Cells = int32_t[kRows][kColumns];

// Whether (row, column) is a cell of the grid.
constexpr bool InField(int row, int column) {
  return row >= 0 && row < kRows && column >= 0 && column < kColumns;
}
// Writes one cell; a cell outside the grid is a fault (asserted in debug builds) and is
// refused: false, nothing written.
bool SetCell(Cells& cells, int row, int column, int32_t code);

// A new piece at the spawn anchor: shape, then the colour pairing, then the two colours.
Piece GeneratePiece();
// current = next, next = a new piece.
void SpawnNext(GameState& game);

// Each moves the piece by one cell when nothing blocks it; true when it moved.
bool MoveLeft(Piece& piece, const Cells& cells);
bool MoveRight(Piece& piece, const Cells& cells);
bool MoveDown(Piece& piece, const Cells& cells);
// Rotates about the anchor (0 clockwise, 1 counter-clockwise), lifted off the floor and
// pushed inside the walls; refused when the result overlaps a block.
bool RotatePiece(Piece& piece, const Cells& cells, int direction);

// What a drop did: the piece fell a row; or it locked and the next piece came in; or it
// locked and blocks now float (the fall starts) or a group formed (the clear starts).
enum class DropResult : int32_t { Fell = 0, Locked = 1, LockedFalling = 2, LockedClearing = 3 };

// Gravity: one row down, or lock the piece and bring in the next one unless blocks must fall
// or clear first (the caller starts that sequence from the result).
DropResult DropOrLock(GameState& game);
// Down as far as it goes, then lock.
DropResult HardDrop(GameState& game);
// Swaps the falling piece with the held one (or parks it and takes the next), once per lock.
// The incoming piece takes the outgoing one's anchor, lifted and pushed inside the field.
void HoldPiece(GameState& game);
// True when column 3 or 4 is full (the game only ends while nothing settles: the caller
// asks only then).
bool IsGameOver(const Cells& cells);

}  // namespace prismdrop
