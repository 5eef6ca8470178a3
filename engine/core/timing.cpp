// The millisecond and microsecond clocks over the platform's monotonic clock, and the
// start-up test that picks the finer of the two sources.
#include "core/timing.h"

#include "platform/clock.h"
#include "core/engine_state.h"
#include "vexil.h"

namespace {

struct TimerState {
  bool usePerformanceCounter = true;
  uint64_t frequency = 0;
  int period = 1;
};

TimerState& State() {
  static TimerState state;
  return state;
}

}  // namespace

int32_t GetTickCountMs() {
  if (!vx::TimerLibraryLoaded()) return -1;
  // Masking to 31 bits keeps the result non-negative, so -1 can only mean the timer library is not
  // loaded.
  return static_cast<int32_t>(vx::platform::MonotonicMilliseconds() & 0x7fffffffu);
}

uint64_t GetMicroseconds(int useTimeStampCounter) {
  // This platform has no time-stamp counter, so the argument never changes the source.
  TimerState& s = State();
  // Until ChooseTimer runs, frequency is 0, so the millisecond clock is used and the result
  // advances in steps of 1000.
  if (!s.usePerformanceCounter || s.frequency == 0) {
    if (!vx::TimerLibraryLoaded()) return static_cast<uint64_t>(-1);
    return static_cast<uint64_t>(vx::platform::MonotonicMilliseconds()) * 1000u;
  }
  unsigned __int128 ticks = vx::platform::MonotonicTicks();
  // The 128-bit product keeps ticks * 1000000 from overflowing before the division.
  return static_cast<uint64_t>(ticks * 1000000u / s.frequency);
}

namespace vx {

void ChooseTimer() {
  TimerState& s = State();
  s.frequency = platform::MonotonicFrequency();
  s.usePerformanceCounter = s.frequency != 0;
  s.period = platform::MillisecondClockPeriod();

  if (s.usePerformanceCounter) {
    LogWrite(u"タイマーの精度を検査します\n");
    uint64_t lastCounter = platform::MonotonicTicks();
    uint32_t lastMs = platform::MonotonicMilliseconds();
    uint32_t start = lastMs;
    int counterChanges = 0, msChanges = 0;
    // Counts how often each clock changes within at most one second, and stops early once either
    // clock reaches 60 changes.
    while (counterChanges < 60 && msChanges < 60 && platform::MonotonicMilliseconds() - start < 1000) {
      uint64_t c = platform::MonotonicTicks();
      if (c != lastCounter) ++counterChanges, lastCounter = c;
      uint32_t m = platform::MonotonicMilliseconds();
      if (m != lastMs) ++msChanges, lastMs = m;
    }
    LogWriteFormat(u"精度結果 更新回数 マルチメディアタイマー：%d  パフォーマンスカウンター：%d", msChanges, counterChanges);
    LogWrite(u" ");
    // The clock that changed more often is the finer one; on a tie the counter is kept.
    if (msChanges > counterChanges) {
      LogWriteFormat(u"Multi Media Timer を使用します Timer 精度 : %d.00 ms ", s.period);
      s.usePerformanceCounter = false;
    } else {
      LogWriteFormat(u"パフォーマンスカウンターを使用します タイマー精度 : %lf KHz ", static_cast<double>(s.frequency) / 1000.0);
    }
    LogWrite(u" ");
  }
  // Seeded from the millisecond clock, so the sequence depends on the start-up time; this runs
  // whether or not the counter was tested.
  SeedRandom(static_cast<uint32_t>(GetTickCountMs()));
}

int TimerPeriod() { return State().period; }
bool UsingPerformanceCounter() { return State().usePerformanceCounter; }

}  // namespace vx
