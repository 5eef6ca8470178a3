// The program's top level: the session record that holds a run's whole state, the flow
// states a loop pass runs, the per-key hold counters, the play tick and the controls with
// their repeat timings.
#pragma once

#include <cstdint>

#include "rules.h"
#include "screen.h"
#include "settle.h"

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

// Gravity acts on the multiples of GravityPeriod of the run's tick count.
constexpr int32_t GravityPeriod = 100;
// The key codes watched, by slot.
extern const int32_t keyCodes[kKeySlots];

// Where the loop's key states and the retry answer come from. The defaults read the keyboard
// and ask with the engine's message box; a test puts its own in.
struct FlowInput {
  // The slots held now, bit n for slot n; called once per pass.
  uint32_t (*readKeys)();
  // The answer to the game-over question: true for Yes.
  bool (*askRetry)();
};
FlowInput DefaultFlowInput();

// An input placed between the loop and its FlowInput that keeps state of its own (a record
// played back or written): the calls get `context` back. Empty (null calls) when the
// FlowInput is read directly.
struct InputFilter {
  uint32_t (*readKeys)(void* context);
  bool (*askRetry)(void* context);
  void* context;
};

// Everything a run of the game keeps, handed to the functions that use its parts.
struct Session {
  GameState game{};                       // the rules' record
  SettleSequence settle{};                // the clear-and-fall sequence
  FlowState flow = FlowState::LoadAssets;
  int32_t frameCount = 0;                 // game ticks over the whole run (a retry keeps it)
  int32_t keyCounters[kKeySlots] = {};    // passes in a row each slot has been seen held
  int32_t overlayFrame = 0;               // turns the field's light overlay, one step a tick
  GameAssets assets;                      // images, music and notes, loaded once
  FlowInput input = DefaultFlowInput();   // the keyboard and the question, or a test's
  InputFilter filter{};                   // a record between the loop and `input`, if any
  NoteCalls notes{};                      // how the chain's notes are played; none: silent
};

// Puts an input in place; a null call keeps the default one.
void SetFlowInput(Session& session, const FlowInput& input);

// The text and caption of the game-over question.
extern const char16_t kRetryText[];
extern const char16_t kRetryCaption[];

// A pass's result: go on, or end the program with this exit code.
constexpr int kKeepRunning = -1;

// One pass of the current flow state; kKeepRunning or the exit code.
int RunFlowPass(Session& session);
// Counts each slot's held passes (after every pass, in every state).
void UpdateKeyCounters(Session& session);
// One play frame's rules: the tick and overlay counts, game over, Escape, the settle
// sequence, the controls, gravity.
void GameTick(Session& session);
// Applies the key counters to the falling piece; a lock starts the settle sequence.
void HandleControls(GameState& game, SettleSequence& settle, const int32_t (&keyCounters)[kKeySlots]);
// Stops the music if it plays and rewinds it.
void RestartMusic(Handle bgm);

// Everything back to the start of a run: flow, counters, rules and settle state; the
// loaded assets and the installed calls stay.
void ResetRun(Session& session);

}  // namespace prismdrop
