// The engine lock: a depth count and an owner guarded by a small mutex, and a queue of
// 4096 waiting slots, each with its own manual-reset event, so that the lock passes to
// waiting threads first come, first served. Threads beyond the 4096th poll every
// millisecond instead of queueing.
#include "core/engine_lock.h"

#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/threads.h"

namespace vx {
namespace {

constexpr int kWaitSlots = 4096;

struct WaitSlot {
  uint32_t thread;
  vx::platform::Event* event;
};

struct EngineLockState {
  std::mutex guard;  // the lock's own critical section
  int32_t depth = 0;
  bool locked = false;
  uint32_t owner = 0;
  int length = 0;
  int polling = 0;  // threads past the last slot, sleeping between looks
  std::unique_ptr<vx::platform::Event[]> events;
  std::unique_ptr<WaitSlot[]> queue;
};

EngineLockState& State() {
  static EngineLockState* state = new EngineLockState;
  return *state;
}

// Under the guard: creates the events and slots on first use after a destruction.
void EnsureCreated(EngineLockState& s) {
  if (s.queue) return;
  s.events.reset(new vx::platform::Event[kWaitSlots]);
  s.queue.reset(new WaitSlot[kWaitSlots]);
  for (int i = 0; i < kWaitSlots; ++i) s.queue[i] = {0, &s.events[i]};
}

}  // namespace

void LockEngine() {
  EngineLockState& s = State();
  uint32_t self = vx::platform::CurrentThreadId();
  bool polling = false;
  for (;;) {
    vx::platform::Event* wait = nullptr;
    {
      std::lock_guard<std::mutex> lock(s.guard);
      EnsureCreated(s);
      if (polling) --s.polling;
      polling = false;
      bool take = false;
      if (s.locked) {
        take = s.owner == self;
      } else if (s.length == 0 || s.owner == self) {
        take = true;
      } else if (s.queue[0].thread == self) {
        // Our turn: leave the queue; the freed event moves to the last slot.
        WaitSlot first = s.queue[0];
        for (int i = 1; i < s.length; ++i) s.queue[i - 1] = s.queue[i];
        s.queue[s.length - 1] = {0, first.event};
        --s.length;
        take = true;
      }
      if (!take) {
        // Already in line (woken before our turn): keep the place and wait again.
        for (int i = 0; i < s.length; ++i)
          if (s.queue[i].thread == self) wait = s.queue[i].event;
      }
      if (take) {
        ++s.depth;
        s.locked = true;
        s.owner = self;
        return;
      }
      if (!wait && s.length < kWaitSlots) {
        s.queue[s.length].thread = self;
        wait = s.queue[s.length].event;
        ++s.length;
      }
      if (!wait) {
        ++s.polling;
        polling = true;
      }
    }
    if (!wait) {
      vx::platform::SleepMilliseconds(1);
      continue;
    }
    wait->Wait();
    wait->Reset();
  }
}

void UnlockEngine() {
  EngineLockState& s = State();
  vx::platform::Event* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.guard);
    if (s.depth <= 0 || s.owner != vx::platform::CurrentThreadId()) return;
    if (s.depth == 1) {
      s.locked = false;
      s.owner = 0;
      if (s.length > 0) wake = s.queue[0].event;
    }
    --s.depth;
  }
  if (wake) {
    wake->Set();
    vx::platform::SleepMilliseconds(0);
  }
}

uint32_t EngineLockOwner() {
  EngineLockState& s = State();
  std::lock_guard<std::mutex> lock(s.guard);
  return s.locked ? s.owner : 0;
}

void CountEngineLockWaiters(int* queued, int* polling) {
  EngineLockState& s = State();
  std::lock_guard<std::mutex> lock(s.guard);
  if (queued) *queued = s.length;
  if (polling) *polling = s.polling;
}

bool EngineLockHeldByCaller() {
  return EngineLockOwner() == platform::CurrentThreadId();
}

void DestroyEngineLock() {
  EngineLockState& s = State();
  std::lock_guard<std::mutex> lock(s.guard);
  if (s.locked || s.length > 0) return;
  s.queue.reset();
  s.events.reset();
}

void ReleaseEngineLockCompletely() {
  while (EngineLockHeldByCaller()) UnlockEngine();
}

}  // namespace vx
