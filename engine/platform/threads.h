// Thread primitives standing in for the Windows event and suspend/resume model.
#pragma once
#include <condition_variable>
#include <mutex>

namespace vx::platform {

// An event that stays signalled until reset (manual reset), or that releases one
// waiter and resets itself (auto reset).
class Event {
 public:
  explicit Event(bool manualReset = true, bool signalled = false)
      : manualReset_(manualReset), signalled_(signalled) {}
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    if (manualReset_) cv_.notify_all(); else cv_.notify_one();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
    if (!manualReset_) signalled_ = false;
  }
  // Waits at most ms milliseconds; true when the event was signalled.
  bool WaitFor(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_; });
    if (ok && !manualReset_) signalled_ = false;
    return ok;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool manualReset_;
  bool signalled_;
};

// A counting semaphore: a suspended worker waits on its own, Resume releases it.
class Semaphore {
 public:
  explicit Semaphore(int count = 0) : count_(count) {}
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_one();
  }
  void Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

}  // namespace vx::platform
