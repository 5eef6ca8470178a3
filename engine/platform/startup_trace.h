// The start-up trace: when switched on (VEXIL_TRACE_STARTUP=1 in the environment, or
// EnableStartupTrace), each step of the way from the program's start to its first presented
// frame prints its milliseconds on standard error, so that a slower start shows where it
// went. Image and sound loads before the first frame are summed per kind. The trace ends
// with the first frame; afterwards every call costs one flag test.
#pragma once

namespace vx::platform {

enum class TraceLoad { Image, Sound };

// Switched on by the environment at the program's start, or here (before InitEngine).
void SetStartupTrace(bool on);
bool StartupTraceOn();
// Ends a step: prints its name, the milliseconds since the previous step ended and the
// milliseconds since the program started. Only the engine's thread calls it.
void TraceStartupStep(const char* step);
// Counts one load of the kind and its milliseconds (between steps).
void TraceStartupLoad(TraceLoad kind, double milliseconds);
// Milliseconds on the trace's clock, for measuring a load.
double TraceClockMilliseconds();
// The first frame was presented: prints the loads summed and the total, and ends the trace.
void TraceFirstFrame();

// Measures a load from its construction to its destruction while the trace runs.
class TraceLoadScope {
 public:
  explicit TraceLoadScope(TraceLoad kind) : kind_(kind), start_(StartupTraceOn() ? TraceClockMilliseconds() : -1) {}
  ~TraceLoadScope() {
    if (start_ >= 0) TraceStartupLoad(kind_, TraceClockMilliseconds() - start_);
  }
  TraceLoadScope(const TraceLoadScope&) = delete;
  TraceLoadScope& operator=(const TraceLoadScope&) = delete;

 private:
  TraceLoad kind_;
  double start_;
};

}  // namespace vx::platform
