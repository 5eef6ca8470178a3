// The soak: the real game, played by random key states for a while, every game over
// answered Yes. It must keep running, keep its memory flat after the first game, and end
// with every tracked block freed.
//
// VEXIL_SOAK_SECONDS sets the length (120 by default, 30 under the sanitizers);
// VEXIL_SOAK_PACED=1 keeps the display's real pacing (60 frames a second) instead of
// running as fast as the frames can be made. Figures go to the test's output.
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
#include "support/sanitizers.h"
#include "vexil_testing.h"

using namespace prismdrop;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using vx::testing::kSanitized;

struct Soak {
  Clock::time_point start, end;
  uint32_t random = 20261213u;
  uint32_t held = 0;
  long passes = 0, frames = 0;
  int gameOvers = 0;
  long rssAfterFirstGame = -1, rssMaxLater = -1;
  std::vector<long> samples;  // resident set, KiB, every minute (every tenth of a shorter run)
  double sampleSeconds = 60;
  int nextSample = 1;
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
  ++gSoak.passes;
  const auto now = Clock::now();
  if (now >= gSoak.end) return 1u << KeyEscape;
  const double elapsed = std::chrono::duration<double>(now - gSoak.start).count();
  if (elapsed >= gSoak.nextSample * gSoak.sampleSeconds) {
    gSoak.samples.push_back(ResidentKb());
    ++gSoak.nextSample;
  }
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
  const fs::path data = fs::path(VEXIL_BINARY_DIR) / "tests" / "game_data" / "data.KQA";
  if (!fs::exists(data)) GTEST_SKIP() << "the game's data is not built";
  const char* secondsText = std::getenv("VEXIL_SOAK_SECONDS");
  const double seconds = secondsText ? std::atof(secondsText) : (kSanitized ? 30.0 : 120.0);
  const bool paced = std::getenv("VEXIL_SOAK_PACED") && std::strcmp(std::getenv("VEXIL_SOAK_PACED"), "1") == 0;

  const fs::path dir = fs::temp_directory_path() / ("prismdrop-soak-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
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
  gSoak.sampleSeconds = std::min(60.0, seconds / 10);
  gSoak.start = Clock::now();
  gSoak.end = gSoak.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const double cpuStart = CpuSeconds();
  const int code = RunGame(options, FlowInput{RandomKeys, Retry});
  const double cpu = CpuSeconds() - cpuStart;
  SetTestPresentSink(nullptr, nullptr);
  SetTestVBlankClock(nullptr, nullptr);

  // The log's last memory dump: written by EndEngine, it must list no block.
  std::ifstream in(dir / "Log.txt", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string log;  // the ASCII of the UTF-16 log is enough to read the totals
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i + 1] == 0) log += bytes[i];
  fs::current_path(previous);
  fs::remove_all(dir);

  std::printf("soak: %.0f s %s, %ld passes, %ld frames, %d game overs, %.3f ms CPU per frame\n", seconds,
              paced ? "paced" : "unpaced", gSoak.passes, gSoak.frames, gSoak.gameOvers,
              gSoak.frames ? 1000.0 * cpu / gSoak.frames : 0.0);
  std::printf("soak: resident KiB after the first game %ld, highest later %ld, every %.0f s:", gSoak.rssAfterFirstGame,
              gSoak.rssMaxLater, gSoak.sampleSeconds);
  for (long kb : gSoak.samples) std::printf(" %ld", kb);
  std::printf("\n");

  EXPECT_EQ(code, 0);
  EXPECT_GT(gSoak.frames, static_cast<long>(seconds * 30));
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
