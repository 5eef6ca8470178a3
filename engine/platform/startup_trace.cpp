// The start-up trace's clock, its switch and its lines.
#include "platform/startup_trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace vx::platform {
namespace {

// Scales ticks to milliseconds: ticks times 1000 over ticks per second, so 3,000,000 ticks at
// 1,000,000 per second give 3000.0 ms.
double NowMilliseconds() {
  return static_cast<double>(platform::MonotonicTicks()) * 1000.0 / static_cast<double>(platform::MonotonicFrequency());
}

// The trace starts on when the variable is set, non-empty and not exactly "0"; for example "1"
// switches it on.
bool FromEnvironment() {
  const char* value = std::getenv("VEXIL_TRACE_STARTUP");
  return value && *value && std::strcmp(value, "0") != 0;
}

// Taken while the program's static objects are made, before main: the trace's zero.
const double gProgramStart = NowMilliseconds();
std::atomic<bool> gOn{FromEnvironment()};
// Raised by TraceFirstFrame; after that, SetStartupTrace no longer changes the switch.
bool gEnded = false;
double gLastStep = gProgramStart;
struct LoadSum {
  int count = 0;
  double milliseconds = 0;
};
// Slot 0 sums image loads and slot 1 sound loads; TraceStartupLoad and TraceFirstFrame both index
// it that way.
LoadSum gLoads[2];

void Line(const char* step, double sinceLast, double now) {
  std::fprintf(stderr, "start-up: %-34s %8.1f ms  (at %7.1f ms)\n", step, sinceLast, now - gProgramStart);
}

}  // namespace

void SetStartupTrace(bool on) {
  if (!gEnded) gOn.store(on, std::memory_order_relaxed);
}

bool StartupTraceOn() { return gOn.load(std::memory_order_relaxed); }

double TraceClockMilliseconds() { return NowMilliseconds(); }

void TraceStartupStep(const char* step) {
  if (!StartupTraceOn()) return;
  const double now = NowMilliseconds();
  Line(step, now - gLastStep, now);
  gLastStep = now;
}

void TraceStartupLoad(TraceLoad kind, double milliseconds) {
  if (!StartupTraceOn()) return;
  LoadSum& sum = gLoads[kind == TraceLoad::Image ? 0 : 1];
  ++sum.count;
  sum.milliseconds += milliseconds;
}

void TraceFirstFrame() {
  if (!StartupTraceOn()) return;
  const double now = NowMilliseconds();
  Line("loading, first frame presented", now - gLastStep, now);
  char line[96];
  // Prints one summary line per kind, images first, without moving gLastStep.
  for (int i = 0; i < 2; ++i) {
    std::snprintf(line, sizeof line, "  of which %d %s loaded in", gLoads[i].count, i == 0 ? "images" : "sounds");
    std::fprintf(stderr, "start-up: %-34s %8.1f ms\n", line, gLoads[i].milliseconds);
  }
  gLastStep = now;
  // With gEnded up and gOn down, every later trace call returns at its first test.
  gEnded = true;
  gOn.store(false, std::memory_order_relaxed);
}

}  // namespace vx::platform
