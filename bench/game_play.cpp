// The real game, played by a script from data.KQA: start-up time, CPU per frame and memory.
//
//   bench_game_play DATA_DIR [FRAMES]
//     DATA_DIR holds data.KQA (build/tests/game_data after a build). The script hard-drops
//     every fourth frame, turns and steps now and then, and answers Yes to every game over;
//     after FRAMES (3600) presented frames it holds Escape. Run it on a display (under
//     xvfb-run for the figures of the notes) to include the real presentation and the
//     display's pacing; with SDL_VIDEODRIVER=dummy it measures the frame work alone.
//
// Reported: the start-up trace's steps (each step's milliseconds, on standard error), time from
// the start of the process to the first frame the game draws, CPU time
// (user + system) per presented frame over the play, of all threads and of the game's own
// thread (the sound threads apart), wall time per frame, the
// resident set in play (at its last frame) and its peak, and the game overs met.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "flow.h"
#include "game.h"
#include "vexil_testing.h"

using namespace prismdrop;
using Clock = std::chrono::steady_clock;

namespace {

Clock::time_point gStart;
double gFirstFrameMs = -1;
long gFrames = 0, gTargetFrames = 3600;
long gPass = 0;
int gGameOvers = 0;
double gPlayCpuStart = 0, gPlayMainCpuStart = 0;
Clock::time_point gPlayWallStart;
long gPlayFramesStart = 0;
long gRssInPlay = -1;

double CpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

int CountFrame(void*, const TestFrame&) {
  ++gFrames;
  return 0;
}

uint32_t ScriptKeys() {
  const long pass = gPass++;
  // The device's first presents are its start-up clears; the game's frames follow the
  // three passes of loading and dealing.
  if (gFirstFrameMs < 0 && pass == 4)
    gFirstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - gStart).count();
  if (pass == 120) {  // measure the play from here, past loading and the first frames
    gPlayCpuStart = CpuSeconds();
    gPlayMainCpuStart = CpuSeconds(RUSAGE_THREAD);
    gPlayWallStart = Clock::now();
    gPlayFramesStart = gFrames;
  }
  if (gFrames >= gTargetFrames) {
    if (gRssInPlay < 0) gRssInPlay = StatusKb("VmRSS:");
    return 1u << KeyEscape;
  }
  uint32_t keys = 0;
  if (pass % 4 == 0) keys |= 1u << KeyUp;
  if (pass % 12 == 2) keys |= 1u << KeyZ;
  if (pass % 24 == 1) keys |= 1u << KeyLeft;
  return keys;
}

bool AlwaysRetry() {
  ++gGameOvers;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gStart = Clock::now();
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_game_play DATA_DIR [FRAMES]\n");
    return 2;
  }
  if (argc > 2) gTargetFrames = std::atol(argv[2]);
  std::error_code ec;
  std::filesystem::current_path(argv[1], ec);
  if (ec || !std::filesystem::exists("data.KQA")) {
    std::fprintf(stderr, "bench_game_play: no data.KQA in %s\n", argv[1]);
    return 2;
  }
  const std::string name = "prismdrop-bench-" + std::to_string(::getpid());
  const std::u16string wide(name.begin(), name.end());
  SetMainWindowClassName(wide.c_str());
  SetTestPresentSink(CountFrame, nullptr);
  EnableStartupTrace(1);
  GameOptions options;
  options.seeded = true;
  options.seed = 4242;
  const int code = RunGame(options, FlowInput{ScriptKeys, AlwaysRetry});
  const double cpu = CpuSeconds() - gPlayCpuStart;
  const double mainCpu = CpuSeconds(RUSAGE_THREAD) - gPlayMainCpuStart;
  const double wall = std::chrono::duration<double>(Clock::now() - gPlayWallStart).count();
  const long frames = gFrames - gPlayFramesStart;
  std::printf("exit code %d, %ld frames presented, %d game overs answered Yes\n", code, gFrames, gGameOvers);
  std::printf("first game frame %.1f ms after the process started\n", gFirstFrameMs);
  std::printf("play: %.3f ms CPU per frame (all threads), %.3f ms on the game's thread (drawing and "
              "presentation), %.3f ms wall per frame over %ld frames\n",
              1000.0 * cpu / frames, 1000.0 * mainCpu / frames, 1000.0 * wall / frames, frames);
  std::printf("resident set in play %ld KiB, peak %ld KiB\n", gRssInPlay, StatusKb("VmHWM:"));
  return code;
}
