// One PumpMessages call with an empty queue and the window active: the per-frame cost of
// the pump. SDL's dummy video driver is used unless SDL_VIDEODRIVER names another (run it
// under xvfb-run with SDL_VIDEODRIVER=x11 for a real X server).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "vexil.h"

static void BM_PumpMessagesEmptyQueue(benchmark::State& state) {
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  EnableLogFile(0);
  SetScreenMode(400, 600, 32, 60);
  ChangeWindowMode(1);
  SetWindowTitle(u"Prismdrop");
  std::string name = "VexilBench-" + std::to_string(getpid());
  std::u16string wide(name.begin(), name.end());
  SetMainWindowClassName(wide.c_str());
  if (InitEngine() != 0) {
    state.SkipWithError("InitEngine failed");
    return;
  }
  for (int i = 0; i < 10; ++i) PumpMessages();  // the window's start-up events
  for (auto _ : state) {
    if (PumpMessages() != 0) {
      state.SkipWithError("the pump asked to quit");
      break;
    }
  }
  EndEngine();
}
BENCHMARK(BM_PumpMessagesEmptyQueue)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
