// The engine lock with more threads waiting than it has slots: the ones in line are let in
// first come, first served, the ones beyond poll until there is room, and every one of them
// gets through alone.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/engine_lock.h"

namespace {

constexpr int kSlots = 4096;  // the lock's waiting slots

struct Crowd {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> through{0};
  std::vector<int> order;  // written only while holding the engine lock
};

struct Waiter {
  Crowd* crowd;
  int index;
};

void* TakeAndRelease(void* argument) {
  auto* w = static_cast<Waiter*>(argument);
  vx::LockEngine();
  if (w->crowd->inside.fetch_add(1) != 0) w->crowd->overlaps.fetch_add(1);
  w->crowd->order.push_back(w->index);
  std::this_thread::yield();  // give an intruder the chance to show up
  w->crowd->inside.fetch_sub(1);
  vx::UnlockEngine();
  w->crowd->through.fetch_add(1);
  return nullptr;
}

// Waits until the lock counts the given waiters; false after a generous minute, so that a
// lost waiter fails the test instead of stalling the suite.
bool AwaitWaiters(int queued, int polling) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    int q = -1, p = -1;
    vx::CountEngineLockWaiters(&q, &p);
    if (q == queued && p == polling) return true;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "waiting for " << queued << " queued and " << polling << " polling, the lock has " << q
                    << " and " << p;
      return false;
    }
    std::this_thread::yield();
  }
}

TEST(EngineLock, WaitersBeyondTheSlotsPollAndEveryWaiterGetsThroughAlone) {
  struct Case {
    const char* name;
    int beyond;  // waiters past the last slot
  } cases[] = {{"the slots exactly full", 0}, {"a crowd polling past the slots", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int total = kSlots + c.beyond;
    // Left to the threads, never freed, should some of them stay stuck in the lock.
    auto* crowdPointer = new Crowd;
    Crowd& crowd = *crowdPointer;
    crowd.order.reserve(total);
    auto* waitersPointer = new std::vector<Waiter>(total);
    std::vector<Waiter>& waiters = *waitersPointer;
    std::vector<pthread_t> threads(total);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);

    vx::LockEngine();
    // One at a time, so that a thread's place in line is its index.
    int started = 0;
    bool counted = true;
    for (; started < total && counted; ++started) {
      waiters[started] = {&crowd, started};
      if (pthread_create(&threads[started], &attributes, TakeAndRelease, &waiters[started]) != 0) {
        ADD_FAILURE() << "could not start waiter " << started;
        break;
      }
      int inLine = started < kSlots ? started + 1 : kSlots;
      counted = AwaitWaiters(inLine, started + 1 - inLine);
    }
    pthread_attr_destroy(&attributes);
    vx::UnlockEngine();
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (crowd.through.load() < started && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (crowd.through.load() < started) {
      for (int i = 0; i < started; ++i) pthread_detach(threads[i]);
      FAIL() << crowd.through.load() << " of " << started << " waiters got through; the others are stuck";
    }
    for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    std::unique_ptr<Crowd> crowdOwner(crowdPointer);  // every thread has ended
    std::unique_ptr<std::vector<Waiter>> waitersOwner(waitersPointer);
    if (started != total) return;

    EXPECT_EQ(crowd.overlaps.load(), 0) << "two threads held the lock at once";
    ASSERT_EQ(static_cast<int>(crowd.order.size()), total) << "a waiter never got the lock";
    // The queued threads go first, in the order they came; pollers join the line behind them.
    std::vector<bool> seen(total, false);
    for (int i = 0; i < total; ++i) {
      int who = crowd.order[i];
      ASSERT_TRUE(who >= 0 && who < total && !seen[who]) << "waiter " << who << " got through twice";
      seen[who] = true;
      if (i < kSlots) {
        ASSERT_EQ(who, i) << "out of turn at place " << i;
      }
    }
    int q = -1, p = -1;
    vx::CountEngineLockWaiters(&q, &p);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(vx::EngineLockOwner(), 0u);
  }
}

}  // namespace
