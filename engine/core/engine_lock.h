// The engine lock around InitEngine, PumpMessages and EndEngine: re-entrant for its owner,
// handed to waiting threads in the order they arrived.
#pragma once

#include <cstdint>

namespace vx {

// Takes the lock, waiting in line behind the threads that came first.
void LockEngine();
// Releases one level; the last release wakes the first waiting thread.
void UnlockEngine();

// The thread holding the lock, or 0 when it is free.
uint32_t EngineLockOwner();
// How many threads wait in line for the lock and how many, finding every slot taken, poll
// for it instead (for tests). Either pointer may be null.
void CountEngineLockWaiters(int* queued, int* polling);
// Whether the calling thread holds the lock.
bool EngineLockHeldByCaller();
// Frees the lock's waiting slots (EndEngine); the next use creates them anew. Slots that a
// waiting thread still uses are kept until the lock is idle.
void DestroyEngineLock();
// Drops every level the calling thread holds (the fatal-error path).
void ReleaseEngineLockCompletely();

}  // namespace vx
