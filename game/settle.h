// What happens between a lock and the next piece: groups of four or more blocks of one
// colour flash and vanish with score and a note, the blocks above fall a row per step, and
// each group the fall forms is one more link of the chain.
#pragma once

#include <cstdint>

#include "rules.h"
#include "vexil.h"

namespace prismdrop {

enum class SettleState : int32_t { Idle = 0, Clearing = 1, Falling = 2 };

constexpr int32_t kClearThreshold = 4;
constexpr int32_t kFadeFrames = 30;
constexpr int32_t kClearingPeriod = 30;
constexpr int32_t kFallingPeriod = 15;

constexpr int kNoteCount = 8;

// The sequence's state; kept across retries (a game only ends while it is idle).
struct SettleSequence {
  SettleState state = SettleState::Idle;
  int32_t period = 0;  // frames per step
  int32_t timer = 0;   // frames into the current step
  int32_t chainCount = 0;
};

// The rising notes of a chain, links 1 to 8 (index 0 unused); 0 or -1 where none is loaded.
using NoteSounds = Handle[kNoteCount + 1];

// The sound operations the notes are played with; the game sets them to the engine's, and
// with none set the sequence runs silently (tests record the calls instead).
struct NoteCalls {
  int (*isPlaying)(Handle sound);
  int (*stop)(Handle sound);
  int (*play)(Handle sound, int playType, int fromStart);
};

// Starts the fall or the clear a lock asked for; nothing for a piece that fell or locked
// with nothing to settle.
void StartSettle(SettleSequence& settle, DropResult result);
// Advances the sequence by one frame, playing each link's note; true while it is busy.
bool UpdateSettle(GameState& game, SettleSequence& settle, const NoteSounds& notes, const NoteCalls& calls);
// Marks every group of at least kClearThreshold blocks; their total size, 0 for none.
int32_t FindClears(Field& field);
// Adds the size of the group at (row, column) to count, emptying it in the scratch cells.
void CountGroup(Cells& scratch, int row, int column, int32_t& count);
// Marks the group at (row, column) and starts its flash.
void MarkGroup(Field& field, int row, int column);
// Empties the marked cells; how many there were.
int32_t RemoveMarked(Field& field);
// True when some column has a block above an empty cell.
bool HasFloatingBlocks(const Cells& cells);
// Closes the lowest gap of every column by one row.
void CollapseStep(Cells& cells);

}  // namespace prismdrop
