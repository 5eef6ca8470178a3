// The program's top level: the flow states a loop pass runs, the per-key hold counters,
// the play tick and the controls with their repeat timings.
#pragma once

#include <cstdint>

#include "rules.h"

namespace prismdrop {

enum class FlowState : int32_t {
  LoadAssets = 0,
  Restart = 1,
  NewGame = 2,
  Playing = 3,
  GameOver = 5,
  QuitRequested = 6,
  Shutdown = 13,
};

enum KeySlot : int32_t {
  KeyZ = 0,
  KeyX = 1,
  KeyC = 2,
  KeyLeft = 3,
  KeyRight = 4,
  KeyUp = 5,
  KeyDown = 6,
  KeyEscape = 7,
  kKeySlots = 8,
};

extern FlowState flowState;
// Game ticks over the whole run (a retry keeps it); gravity acts on its multiples of GravityPeriod.
extern int32_t frameCount;
extern const int32_t GravityPeriod;
// The key codes watched, by slot, and how many passes in a row each has been seen held.
extern const int32_t keyCodes[kKeySlots];
extern int32_t keyCounters[kKeySlots];

// Where the loop's key states and the retry answer come from. The defaults read the keyboard
// and ask with the engine's message box; a replay or a test puts its own in.
struct FlowInput {
  // The slots held now, bit n for slot n; called once per pass.
  uint32_t (*readKeys)();
  // The answer to the game-over question: true for Yes.
  bool (*askRetry)();
};
void SetFlowInput(const FlowInput& input);
FlowInput DefaultFlowInput();

// The text and caption of the game-over question.
extern const char16_t kRetryText[];
extern const char16_t kRetryCaption[];

// A pass's result: go on, or end the program with this exit code.
constexpr int kKeepRunning = -1;

// One pass of the current flow state; kKeepRunning or the exit code.
int RunFlowPass(GameState& game);
// Counts each slot's held passes (after every pass, in every state).
void UpdateKeyCounters();
// One play frame's rules: game over, Escape, the settle sequence, the controls, gravity.
void GameTick(GameState& game);
// Applies the key counters to the falling piece.
void HandleControls(GameState& game);
// Stops the music if it plays and rewinds it.
void RestartMusic();

// Everything back to the start of a run: flow, counters, rules and settle state (tests and
// the replay harness run several games in one process).
void ResetRun(GameState& game);

}  // namespace prismdrop
