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

// The player's own keys, outside the game's key slots: they steer the program (pause, sound)
// and never the rules, so they are read live and never recorded.
enum PlayerControl : uint32_t {
  ControlPause = 1u << 0,  // P: pause and resume play
  ControlMute = 1u << 1,   // M: all sound off and on
  ControlQuit = 1u << 2,   // Escape, watched while play is paused (the slots are not read then)
};
// The key codes of the player's keys, in the order of their bits.
extern const int32_t controlKeyCodes[3];

// Where the loop's key states and the retry answer come from. The defaults read the keyboard
// and ask with the engine's message box; a test puts its own in.
struct FlowInput {
  // The slots held now, bit n for slot n; called once per pass that plays.
  uint32_t (*readKeys)();
  // The answer to the game-over question: true for Yes.
  bool (*askRetry)();
  // The player's keys held now (PlayerControl bits); called once per pass.
  uint32_t (*readControls)() = nullptr;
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

// What a tick's controls and gravity did, for the sound effects (bits).
enum TickEvent : uint32_t {
  EventMove = 1u << 0,      // a step left, right or down by a key
  EventRotate = 1u << 1,
  EventHold = 1u << 2,
  EventHardDrop = 1u << 3,
  EventLock = 1u << 4,      // gravity locked the piece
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
  NoteCalls notes{};                      // how the notes, the effects and a paused or muted
                                          // game's music are played; none: silent
  bool classic = false;                   // the original picture and sound: no landing preview,
                                          // no effects, no best score
  bool paused = false;                    // play stopped by the player: no tick, counters held
  bool muted = false;                     // every sound off
  int32_t bestScore = 0;                  // the best score of the games this run has ended
  uint32_t events = 0;                    // TickEvent bits of the last tick
  uint32_t controlsHeld = 0;              // the player's keys held in the last pass
  uint32_t soundsHeld = 0;                // the sounds a pause stopped (bit 0 music, n note n)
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
// The end of a loop pass: the key counters (held while play is paused, so that a paused game
// goes on exactly where it stopped and its record holds no paused pass), then the player's
// keys: P pauses or resumes play, M mutes or unmutes, Escape quits a paused game.
void FinishPass(Session& session);
// The best score of this run of the program: its ended games' and the one being played.
int32_t BestScore(const Session& session);
// Pauses (true) or resumes play, with the music and the notes that were sounding.
void SetPaused(Session& session, bool paused);
// Turns every sound off (true) or back on.
void SetMuted(Session& session, bool muted);
// One play frame's rules: the tick and overlay counts, game over, Escape, the settle
// sequence, the controls, gravity.
void GameTick(Session& session);
// Applies the key counters to the falling piece; a lock starts the settle sequence. What
// happened, as TickEvent bits.
uint32_t HandleControls(GameState& game, SettleSequence& settle, const int32_t (&keyCounters)[kKeySlots]);
// Stops the music if it plays and rewinds it.
void RestartMusic(Handle bgm);

// Everything back to the start of a run: flow, counters, rules and settle state, pause, mute
// and the best score; the loaded assets, the installed calls and the classic choice stay.
void ResetRun(Session& session);

}  // namespace prismdrop
