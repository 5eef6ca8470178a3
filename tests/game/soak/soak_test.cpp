// The soak: the real game, played by random key states for a while, every game over
// answered Yes. It must keep running, keep its memory flat after the first game, and end
// with every tracked block freed.
//
// VEXIL_SOAK_FRAMES sets the length in played frames (100000 by default, about two minutes
// here; 2000 under the sanitizers): the run counts work, not time, so a busy machine makes it
// slower but never makes it fail. VEXIL_SOAK_PACED=1 keeps the display's real pacing (60
// frames a second) instead of running as fast as the frames can be made. Figures (CPU per
// frame, resident memory) go to the test's output.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flow.h"
#include "game.h"
#include "support/build_paths.h"
#include "support/file_bytes.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "vexil_testing.h"

using namespace prismdrop;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using vx::testing::kSanitized;

struct Soak {
  long length = 0;  // passes of the game loop to play
  uint32_t random = 20261213u;
  uint32_t held = 0;
  long passes = 0, frames = 0;
  int gameOvers = 0;
  long rssAfterFirstGame = -1, rssMaxLater = -1;
  std::vector<long> samples;  // resident set, KiB, every tenth of the run (at most every 3600 passes)
  long samplePasses = 3600;
} gSoak;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

uint32_t Next() { return gSoak.random = gSoak.random * 1664525u + 1013904223u; }

// Keys flip now and then, so that they are held for a while (repeats) as well as tapped.
uint32_t RandomKeys() {
  if (++gSoak.passes > gSoak.length) return 1u << KeyEscape;
  if (gSoak.passes % gSoak.samplePasses == 0) gSoak.samples.push_back(ResidentKb());
  if (gSoak.gameOvers >= 1) {
    const long rss = ResidentKb();
    if (rss > gSoak.rssMaxLater) gSoak.rssMaxLater = rss;
  }
  for (int slot = 0; slot < KeyEscape; ++slot)
    if ((Next() >> 24) < (slot == KeyUp ? 3u : 12u)) gSoak.held ^= 1u << slot;
  return gSoak.held;
}

bool Retry() {
  if (++gSoak.gameOvers == 1) gSoak.rssAfterFirstGame = ResidentKb();
  return true;
}

int CountFrame(void*, const TestFrame&) {
  ++gSoak.frames;
  return 0;
}

uint64_t gFakeNow = 0;
uint64_t FakeNow() { return gFakeNow += 50; }
void FakeSleep(int ms) { gFakeNow += static_cast<uint64_t>(ms) * 1000; }

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(GameSoak, RandomKeysWithEveryGameOverRetried) {
  const fs::path data = fs::path(vx::testing::BinaryDir()) / "tests" / "game_data" / "data.KQA";
  if (!fs::exists(data)) GTEST_SKIP() << "the game's data is not built";
  const char* framesText = std::getenv("VEXIL_SOAK_FRAMES");
  const long length = framesText ? std::max(1L, std::atol(framesText)) : (kSanitized ? 2000 : 100000);
  const bool paced = std::getenv("VEXIL_SOAK_PACED") && std::strcmp(std::getenv("VEXIL_SOAK_PACED"), "1") == 0;

  const vx::testing::TempDir temp("prismdrop-soak");
  const fs::path dir = temp.path();
  fs::copy_file(data, dir / "data.KQA");
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  const std::string name = "prismdrop-soak-" + std::to_string(::getpid());
  const std::u16string wide(name.begin(), name.end());
  SetMainWindowClassName(wide.c_str());
  SetTestPresentSink(CountFrame, nullptr);
  if (!paced) SetTestVBlankClock(FakeNow, FakeSleep);

  GameOptions options;
  options.seeded = true;
  options.seed = 2026;
  options.logFile = true;
  gSoak.length = length;
  gSoak.samplePasses = std::clamp(length / 10, 1L, 3600L);
  const auto wallStart = Clock::now();
  const double cpuStart = CpuSeconds();
  const int code = RunGame(options, FlowInput{RandomKeys, Retry});
  const double cpu = CpuSeconds() - cpuStart;
  const double seconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
  SetTestPresentSink(nullptr, nullptr);
  SetTestVBlankClock(nullptr, nullptr);

  // The log's last memory dump: written by EndEngine, it must list no block.
  const std::string bytes = vx::testing::ReadFileText(dir / "Log.txt");
  std::string log;  // the ASCII of the UTF-16 log is enough to read the totals
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i + 1] == 0) log += bytes[i];
  fs::current_path(previous);

  std::printf("soak: %.0f s %s, %ld passes, %ld frames, %d game overs, %.3f ms CPU per frame\n", seconds,
              paced ? "paced" : "unpaced", gSoak.passes, gSoak.frames, gSoak.gameOvers,
              gSoak.frames ? 1000.0 * cpu / gSoak.frames : 0.0);
  std::printf("soak: resident KiB after the first game %ld, highest later %ld, every %ld passes:",
              gSoak.rssAfterFirstGame, gSoak.rssMaxLater, gSoak.samplePasses);
  for (long kb : gSoak.samples) std::printf(" %ld", kb);
  std::printf("\n");

  EXPECT_EQ(code, 0);
  // The passes of the loop drew their frames (all but the few around each game over).
  EXPECT_GE(gSoak.frames, length * 9 / 10);
  // Under the sanitizers a short soak may end before random play fills the field.
  if (!kSanitized) {
    EXPECT_GE(gSoak.gameOvers, 1) << "random play never filled the field";
  }
  const size_t dump = log.rfind("Alloc memory dump");
  ASSERT_NE(dump, std::string::npos) << "no memory dump in the log";
  const size_t totals = log.find("Alloc num:", dump);
  ASSERT_NE(totals, std::string::npos);
  EXPECT_EQ(std::atoi(log.c_str() + totals + 10), 0) << log.substr(dump, 2000);
  // Flat after the first game (the sanitizers' quarantine grows by design).
  if (!kSanitized && gSoak.rssAfterFirstGame > 0) {
    EXPECT_LE(gSoak.rssMaxLater, gSoak.rssAfterFirstGame + 8 * 1024) << "resident memory grew after the first game";
  }
}

}  // namespace
