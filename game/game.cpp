// Start-up in the order the engine wants its settings, then one flow pass per loop until
// the game or the window ends.
#include "game.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "replay.h"
#include "settle.h"
#include "vexil.h"

namespace prismdrop {

namespace {

bool ParseNumber(const char* text, long low, long high, long* out) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || value < low || value > high) return false;
  *out = value;
  return true;
}

// SIGTERM and SIGINT are watched for the whole run: before the engine starts (while a record is
// checked) as much as after, when the engine's pump takes them as a close of the window. Watching
// ends with the engine, or here when the run ends without it.
class QuitSignalWatch {
 public:
  QuitSignalWatch() { WatchQuitSignals(1); }
  ~QuitSignalWatch() { WatchQuitSignals(0); }
  QuitSignalWatch(const QuitSignalWatch&) = delete;
  QuitSignalWatch& operator=(const QuitSignalWatch&) = delete;
};

bool QuitSignalled() { return QuitSignalArrived() != 0; }

// The window's scale: the one asked for, but no larger than fits the desktop; the largest that
// fits when none was asked for.
int ChooseWindowScale(int asked) {
  const int fits = GetFittingWindowScale();
  if (asked <= 0) return fits;
  if (asked > fits) std::fprintf(stderr, "prismdrop: --scale %d does not fit the desktop; using %d\n", asked, fits);
  return asked > fits ? fits : asked;
}

// F11 and Alt+Enter switch desktop full screen, once per press. Presentation only: the keys are
// read live and reach neither the game nor a record.
class FullScreenKeys {
 public:
  void Check() {
    const bool alt = IsKeyPressed(KeyCode::LeftAlt) || IsKeyPressed(KeyCode::RightAlt);
    const bool down = IsKeyPressed(KeyCode::F11) || (alt && (IsKeyPressed(KeyCode::Enter) || IsKeyPressed(KeyCode::NumPadEnter)));
    if (down && !held_) SetDesktopFullScreen(GetDesktopFullScreen() ? 0 : 1);
    held_ = down;
  }

 private:
  bool held_ = false;
};

}  // namespace

const char* UsageText() {
  return "usage: prismdrop [--scale N] [--record FILE | --replay FILE] [--seed N] [--classic] [--trace-startup]\n"
         "  --scale N        show the game N times larger (1 to 8; at most what fits the desktop)\n"
         "  --record FILE    write the game's keys and seed to FILE when it ends\n"
         "  --replay FILE    play a recorded game back; the keyboard takes over at its end\n"
         "  --seed N         start the pieces from seed N (0 to 4294967295)\n"
         "  --classic        the original picture and sound: no landing preview, effects or best score\n"
         "  --trace-startup  print the milliseconds of each start-up step\n"
         "  F11 or Alt+Enter switches full screen; the window may be resized\n";
}

bool ParseOptions(int argc, const char* const* argv, GameOptions* options, std::string* error) {
  GameOptions parsed;
  // Each step reads an option and, for one that takes it, its value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The options without a value.
    if (arg == "--classic") {
      parsed.classic = true;
      continue;
    }
    if (arg == "--trace-startup") {
      parsed.traceStartup = true;
      continue;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    ++i;
    auto need = [&](const char* what) {
      if (value) return true;
      *error = arg + " needs " + what;
      return false;
    };
    long number = 0;
    if (arg == "--scale") {
      if (!need("a number")) return false;
      if (!ParseNumber(value, 1, kMaxWindowScale, &number)) {
        *error = std::string("--scale takes 1 to ") + std::to_string(kMaxWindowScale) + ", not " + value;
        return false;
      }
      parsed.scale = static_cast<int>(number);
    } else if (arg == "--record") {
      if (!need("a file name")) return false;
      parsed.recordPath = value;
    } else if (arg == "--replay") {
      if (!need("a file name")) return false;
      parsed.replayPath = value;
    } else if (arg == "--seed") {
      if (!need("a number")) return false;
      if (!ParseNumber(value, 0, 4294967295L, &number)) {
        *error = std::string("--seed takes 0 to 4294967295, not ") + value;
        return false;
      }
      parsed.seeded = true;
      parsed.seed = static_cast<uint32_t>(number);
    } else {
      *error = "unknown argument " + arg;
      return false;
    }
  }
  if (!parsed.recordPath.empty() && parsed.recordPath == parsed.replayPath) {
    *error = "--record and --replay name the same file";
    return false;
  }
  *options = parsed;
  return true;
}

int RunGame(const GameOptions& options, const FlowInput& live, Session* observed) {
  const QuitSignalWatch signals;
  // The record is checked before the engine starts and read again as it is played, so a
  // record of any length (and one claiming more than its file holds) costs little memory.
  ReplayReader playback;
  Replay recording;
  if (!options.replayPath.empty()) {
    std::string error;
    if (!playback.Open(options.replayPath, &error, QuitSignalled)) {
      // Asked to end while the record was being checked: the game ends as a close ends it.
      if (QuitSignalled()) return 0;
      std::fprintf(stderr, "prismdrop: %s\n", error.c_str());
      return kExitBadArguments;
    }
  }
  if (QuitSignalled()) return 0;

  SetScreenMode(400, 600, 32, 60);
  ChangeWindowMode(1);
  SetWindowTitle(u"Prismdrop");
  EnableLogFile(options.logFile ? 1 : 0);
  if (options.traceStartup) EnableStartupTrace(1);
  const int scale = ChooseWindowScale(options.scale);
  if (scale > 1) SetWindowScale(scale);
  SetWindowResizable(1);
  if (InitEngine() != 0) return 1;
  if (SelectDrawTarget(kDrawTargetBack) != 0) {
    EndEngine();
    return 1;
  }

  Session local;
  Session& session = observed ? *observed : local;
  session = Session{};
  // The engine seeded the generator from its clock; a record keeps the seed it starts from.
  const uint32_t seed = !options.replayPath.empty() ? playback.seed() : options.seeded ? options.seed : RandomNext();
  SeedRandom(seed);
  recording.seed = seed;
  const bool record = !options.recordPath.empty();
  ReplayFeed feed;
  StartReplayInputFromFile(session, feed, options.replayPath.empty() ? nullptr : &playback,
                           record ? &recording : nullptr, live);
  session.notes = NoteCalls{IsSoundPlaying, StopSoundHandle, PlaySoundHandle};

  ResetRun(session);
  FullScreenKeys fullScreenKeys;
  session.classic = options.classic;
  int exitCode = kKeepRunning;
  while (exitCode == kKeepRunning) {
    // The engine ends the game on a close of its window, and on a signal (one that came before
    // it started too) as on a close.
    if (PumpMessages() != 0) {
      EndEngine();
      exitCode = 0;
      break;
    }
    exitCode = RunFlowPass(session);
    if (exitCode == kKeepRunning) {
      FinishPass(session);
      fullScreenKeys.Check();
    }
  }
  // The feed and the engine end with this call: the caller's record keeps no call into them.
  session.filter = InputFilter{};
  session.notes = NoteCalls{};

  if (record) {
    std::string error;
    if (!WriteReplay(options.recordPath, recording, &error)) std::fprintf(stderr, "prismdrop: %s\n", error.c_str());
    else std::fprintf(stderr, "prismdrop: recorded %zu passes to %s\n", recording.passes.size(), options.recordPath.c_str());
  }
  return exitCode;
}

}  // namespace prismdrop
