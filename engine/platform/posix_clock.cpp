// Clocks, sleeping and thread identity over CLOCK_MONOTONIC and POSIX.
#include "platform/clock.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace vx::platform {

uint32_t MonotonicMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t MonotonicTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t MonotonicFrequency() { return 1000000000ull; }

int MillisecondClockPeriod() { return 1; }

void SleepMilliseconds(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void SleepMicroseconds(int us) {
  if (us <= 0) {
    sched_yield();
    return;
  }
  timespec ts{us / 1000000, static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

uint32_t CurrentThreadId() {
  static std::atomic<uint32_t> next{1};
  thread_local uint32_t id = next.fetch_add(1);
  return id;
}

int ProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// A raised nice level of this thread only (Linux keeps one per thread): the thread gets the
// processor first without a real-time policy that could starve the rest of the system.
bool RaiseThreadToTimeCritical() {
  auto self = static_cast<id_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, self, -15) == 0;
}

}  // namespace vx::platform
