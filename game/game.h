// The program: its command line, engine start-up and the main loop.
#pragma once

#include <cstdint>
#include <string>

#include "flow.h"

namespace prismdrop {

struct GameOptions {
  int scale = 0;           // --scale N: the window shows the 400 x 600 frame N times larger
                           // (0: the largest scale that fits the desktop)
  bool traceStartup = false;  // --trace-startup: print each start-up step's milliseconds
  std::string recordPath;  // --record FILE: write the seed and every pass's keys
  std::string replayPath;  // --replay FILE: play a record back instead of the keyboard
  bool seeded = false;     // --seed N: start the piece generator from N
  uint32_t seed = 0;
  bool logFile = false;    // write the engine's Log.txt (the game itself asks for none)
  bool classic = false;    // --classic: the original picture and sound (no landing preview,
                           // no sound effects, no best score)
};

// Exit codes: 0 ended normally (also when the window is closed), 1 the engine could not
// start, 2 a bad command line or replay file.
constexpr int kExitBadArguments = 2;

// Reads the command line; false with a message for anything it does not know.
bool ParseOptions(int argc, const char* const* argv, GameOptions* options, std::string* error);
// The usage text.
const char* UsageText();
// Starts the engine, runs the loop until the game ends, and returns the exit code. `live`
// replaces the keyboard and the message box (tests and the soak drive the game through it).
// The run's record is `*session` when one is given, so that the caller can watch it during
// the run (from `live`'s calls) and read it afterwards; otherwise it lives in this call.
int RunGame(const GameOptions& options, const FlowInput& live = DefaultFlowInput(), Session* session = nullptr);

}  // namespace prismdrop
