// The clear-and-fall sequence: finding and marking groups, the flash, removal with score
// and notes, and the accelerating fall, advanced one frame at a time.
#include "settle.h"

#include <algorithm>
#include <cstring>

namespace prismdrop {

namespace {

// Chains longer than eight links keep replaying this top note.
constexpr int kTopNote = kNoteCount;

// No hook or no loaded note (0 or -1) counts as not playing; otherwise only a return of exactly 1
// does.
bool NotePlaying(const NoteSounds& notes, const NoteCalls& calls, int note) {
  return calls.isPlaying && notes[note] > 0 && calls.isPlaying(notes[note]) == 1;
}

// The lowest empty row of a column, -1 when the column is full.
int LowestEmpty(const Cells& cells, int column) {
  // Row 0 is the top; scanning up from the bottom finds the gap that blocks above would fall into.
  for (int row = kRows - 1; row >= 0; --row)
    if (cells[row][column] == Empty) return row;
  return -1;
}

// The end of a sequence: the next piece comes in.
bool EndSequence(GameState& game, SettleSequence& settle) {
  SpawnNext(game);
  settle.state = SettleState::Idle;
  settle.chainCount = 0;
  return false;
}

}  // namespace

void StartSettle(SettleSequence& settle, DropResult result) {
  if (result == DropResult::LockedFalling) {
    settle.state = SettleState::Falling;
    settle.period = kFallingPeriod;
  } else if (result == DropResult::LockedClearing) {
    settle.state = SettleState::Clearing;
    settle.period = kClearingPeriod;
  }
}

// Each visited cell is emptied before its neighbours are tried, so none is counted twice; a
// downward neighbour is followed by looping, not recursing.
void CountGroup(Cells& scratch, int row, int column, int32_t& count) {
  const int32_t v = scratch[row][column];
  // Left, right and above recurse; the cells below continue in this loop.
  for (;;) {
    scratch[row][column] = Empty;
    ++count;
    if (column - 1 >= 0 && scratch[row][column - 1] == v) CountGroup(scratch, row, column - 1, count);
    if (column + 1 < kColumns && scratch[row][column + 1] == v) CountGroup(scratch, row, column + 1, count);
    if (row - 1 >= 0 && scratch[row - 1][column] == v) CountGroup(scratch, row - 1, column, count);
    if (row + 1 < kRows && scratch[row + 1][column] == v) {
      ++row;
      continue;
    }
    return;
  }
}

// The marks act as the visited set; the cells stay as they are, so neighbours are compared with v
// in the real field.
void MarkGroup(Field& field, int row, int column) {
  for (;;) {
    if (field.marks[row][column]) return;
    field.marks[row][column] = 1;
    field.fade[row][column] = kFadeFrames;
    const int32_t v = field.cells[row][column];
    if (column - 1 >= 0 && field.cells[row][column - 1] == v) MarkGroup(field, row, column - 1);
    if (column + 1 < kColumns && field.cells[row][column + 1] == v) MarkGroup(field, row, column + 1);
    if (row - 1 >= 0 && field.cells[row - 1][column] == v) MarkGroup(field, row - 1, column);
    if (row + 1 < kRows && field.cells[row + 1][column] == v && !field.marks[row + 1][column]) {
      ++row;
      continue;
    }
    return;
  }
}

int32_t FindClears(Field& field) {
  // CountGroup empties cells of this copy while the real field keeps its colours for MarkGroup.
  Field scratch;
  std::memcpy(&scratch, &field, sizeof scratch);
  int32_t total = 0;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      if (scratch.cells[row][column] == Empty) continue;
      int32_t count = 0;
      CountGroup(scratch.cells, row, column, count);
      // Example: groups of 3, 4 and 6 count 3, 4 and 6; the last two are marked and 10 is
      // returned.
      if (count >= kClearThreshold) {
        MarkGroup(field, row, column);
        total += count;
      }
    }
  }
  return total;
}

int32_t RemoveMarked(Field& field) {
  int32_t removed = 0;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      if (!field.marks[row][column]) continue;
      field.cells[row][column] = Empty;
      field.marks[row][column] = 0;
      ++removed;
    }
  }
  return removed;
}

// A full column gives lowest -1, and its inner loop checks nothing.
bool HasFloatingBlocks(const Cells& cells) {
  for (int column = 0; column < kColumns; ++column) {
    int lowest = LowestEmpty(cells, column);
    for (int row = lowest - 1; row >= 0; --row)
      if (cells[row][column] != Empty) return true;
  }
  return false;
}

void CollapseStep(Cells& cells) {
  for (int column = 0; column < kColumns; ++column) {
    int lowest = LowestEmpty(cells, column);
    bool above = false;
    for (int row = lowest - 1; row >= 0 && !above; --row) above = cells[row][column] != Empty;
    if (!above) continue;
    // The whole stack above the gap drops one row: a column of A, Empty, B (top down) becomes
    // Empty, A, B.
    for (int row = lowest; row >= 1; --row) cells[row][column] = cells[row - 1][column];
    cells[0][column] = Empty;
  }
}

bool UpdateSettle(GameState& game, SettleSequence& settle, const NoteSounds& notes, const NoteCalls& calls) {
  if (settle.state == SettleState::Idle) {
    settle.chainCount = 0;
    settle.timer = 0;
    return false;
  }
  for (auto& row : game.field.fade)
    for (int32_t& f : row)
      if (f > 0) --f;
  // With period 30 the first 29 calls return here; the 30th resets the timer and takes the step.
  if (++settle.timer < settle.period) return true;
  settle.timer = 0;

  if (settle.state == SettleState::Clearing) {
    ++settle.chainCount;
    // Past link eight the top note is stopped so the next line restarts it; for links one to eight
    // a note already playing is not restarted.
    if (settle.chainCount > kTopNote && NotePlaying(notes, calls, kTopNote) && calls.stop) calls.stop(notes[kTopNote]);
    const int note = std::min(settle.chainCount, kTopNote);
    if (!NotePlaying(notes, calls, note) && calls.play && notes[note] > 0) calls.play(notes[note], 1, 1);
    const int32_t removed = RemoveMarked(game.field);
    // Example: 4 blocks on link 2 score 2*2*4*50 = 800.
    game.score += settle.chainCount * settle.chainCount * removed * 50;
    settle.state = SettleState::Falling;
    settle.period = kFallingPeriod;
    return true;
  }

  CollapseStep(game.field.cells);
  // Each fall step shortens the next: periods 15, 12, 9, 6, then 3 until a new clear.
  settle.period = std::max(settle.period - 3, 3);
  if (HasFloatingBlocks(game.field.cells)) return true;
  // Groups formed by the landing become the next link; chainCount is kept, so score and note rise.
  if (FindClears(game.field) != 0) {
    settle.state = SettleState::Clearing;
    settle.period = kClearingPeriod;
    return true;
  }
  return EndSequence(game, settle);
}

}  // namespace prismdrop
