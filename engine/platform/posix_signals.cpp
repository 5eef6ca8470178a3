// SIGTERM and SIGINT over sigaction. The handler may run on any thread at any moment, in the
// middle of an allocation or under a lock, so it only stores the signal's number into a
// lock-free atomic; everything else happens where the flag is read.
#include "platform/signals.h"

#include <signal.h>

#include <atomic>

namespace vx::platform {
namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal flag must be safe to set from a handler");

constexpr int kWatched[] = {SIGTERM, SIGINT};
constexpr int kWatchedCount = sizeof kWatched / sizeof kWatched[0];

std::atomic<int> gArrived{0};
bool gWatching = false;
struct sigaction gKept[kWatchedCount];
bool gReplaced[kWatchedCount];

void OnQuitSignal(int signal) {
  int none = 0;
  gArrived.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

}  // namespace

void WatchQuitSignals() {
  if (gWatching) return;
  gArrived.store(0, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: the code they belong to does not expect EINTR.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kWatchedCount; ++i) {
    // A signal the program was started with ignored (a job in the background of a script,
    // nohup-like starters) stays ignored, as the starter asked.
    gReplaced[i] = sigaction(kWatched[i], nullptr, &gKept[i]) == 0 && gKept[i].sa_handler != SIG_IGN &&
                   sigaction(kWatched[i], &action, nullptr) == 0;
  }
  gWatching = true;
}

void StopWatchingQuitSignals() {
  if (!gWatching) return;
  for (int i = 0; i < kWatchedCount; ++i)
    if (gReplaced[i]) sigaction(kWatched[i], &gKept[i], nullptr);
  gWatching = false;
  gArrived.store(0, std::memory_order_relaxed);
}

bool QuitSignalArrived() { return gArrived.load(std::memory_order_relaxed) != 0; }

int QuitSignalNumber() { return gArrived.load(std::memory_order_relaxed); }

}  // namespace vx::platform
