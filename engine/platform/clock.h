// Monotonic clocks and sleeping. The engine's millisecond and microsecond clocks
// (engine/runtime/timing.cpp) are built on these.
#pragma once
#include <cstdint>

namespace vx::platform {

// Milliseconds since an arbitrary fixed point (the multimedia timer's role).
uint32_t MonotonicMilliseconds();
// Nanosecond ticks of the monotonic clock (the performance counter's role).
uint64_t MonotonicTicks();
// Ticks per second of MonotonicTicks: 1 000 000 000.
uint64_t MonotonicFrequency();
// Finest step of the millisecond clock, in milliseconds (at least 1).
int MillisecondClockPeriod();

void SleepMilliseconds(int ms);  // 0 yields the processor
void SleepMicroseconds(int us);  // the system's timer slack (tens of microseconds) may add to it
uint32_t CurrentThreadId();      // a small nonzero number unique per live thread
int ProcessorCount();
// Gives the calling thread the highest scheduling priority the process may grant it (the
// time-critical level); false when the system refuses, and the thread then runs as it was.
bool RaiseThreadToTimeCritical();

}  // namespace vx::platform
