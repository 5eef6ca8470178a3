// The load queue. Workers are std::threads that "suspend" themselves on a semaphore of
// their own and are "resumed" by a release of it; a release that comes before the wait is
// kept, so a resume always takes effect. One lock guards the request table, the workers,
// the counters and the main-thread list; perform functions run outside it.
#include "files/load_queue.h"
#include "vexil.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "files/files.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "core/engine_state.h"
#include "core/handle.h"
#include "core/text16.h"

namespace vx::files {

namespace {

struct Worker {
  std::thread thread;
  // This is atomic because the worker sets it without the lock while PostToMainThread reads it.
  std::atomic<uint32_t> threadId{0};
  // The worker sets this last, as it leaves its loop. StopLoadWorkers polls it before joining.
  std::atomic<int> ended{0};
  int busy = 0;
  // Set while the worker is paused in PostToMainThread. ResumeOneWorkerLocked skips the worker
  // until ServeMainThread clears it.
  int waitingMain = 0;
  // Set while the worker is blocked, or about to block, on resume; a suspended worker is not
  // counted in g_runningCount.
  int suspended = 0;
  // Among idle workers, the one that suspended earliest is woken first.
  int32_t suspendTime = 0;
  LoadRequest* current = nullptr;
  // The semaphore starts at 0, so the worker's first Acquire blocks until a resume. A Release made
  // before the wait is kept.
  vx::platform::Semaphore resume{0};
  bool started = false;
};

std::recursive_mutex g_lock;
// Slots below g_highWater may hold requests; every slot at or above it is empty.
LoadRequest* g_requests[kLoadRequestSlots];
int g_queued = 0;
int g_highWater = 0;
// The workers live for the whole process and are never destroyed: a program that exits
// without stopping them must not run thread or semaphore destructors under waiting workers.
Worker* const g_workers = new Worker[kLoadWorkerCount];
int g_maxRunning = 1;
// Whoever resumes a worker raises this count. The worker lowers it itself when it suspends or
// ends.
int g_runningCount = 0;
std::atomic<int> g_quit{0};
// Requests posted by workers, kept in posting order and served from index 0.
MainThreadRequest* g_mainList[kMainThreadRequestSlots];
int g_mainCount = 0;

int32_t Now() { return GetTickCountMs(); }

// busyOnly: resume only a worker that is in the middle of a request. A worker that finds
// nothing to do passes it, so idle workers do not wake one another round the pool forever.
void ResumeOneWorkerLocked(int extra, bool busyOnly = false) {
  // extra lets a caller that is about to stop counting as running wake a replacement at the cap.
  // Example: with cap 3, 3 running and extra 1, the check 3 >= 4 fails, so one worker is woken;
  // the count reaches 4 until the caller suspends.
  if (g_runningCount >= g_maxRunning + extra) return;
  int chosen = -1;
  for (int i = 0; i < kLoadWorkerCount; ++i) {
    Worker& w = g_workers[i];
    // The first choice is a worker whose main-thread request has been served and is still in the
    // middle of a load, taking the oldest load first.
    if (!w.started || !w.suspended || w.ended || w.waitingMain || !w.busy || !w.current) continue;
    if (chosen < 0 || w.current->queueTime < g_workers[chosen].current->queueTime) chosen = i;
  }
  // Otherwise the idle worker that has been suspended longest is chosen.
  if (chosen < 0 && !busyOnly) {
    for (int i = 0; i < kLoadWorkerCount; ++i) {
      Worker& w = g_workers[i];
      if (!w.started || !w.suspended || w.ended || w.waitingMain) continue;
      if (chosen < 0 || w.suspendTime < g_workers[chosen].suspendTime) chosen = i;
    }
  }
  if (chosen < 0) return;
  Worker& w = g_workers[chosen];
  // The flag and the count change under the lock, before the worker runs, so two callers never
  // pick the same worker.
  w.suspended = 0;
  ++g_runningCount;
  w.resume.Release();
}

// Call this with the lock held. The lock is released across the wait so other threads can queue,
// serve and resume, and it is retaken before returning. The waker has already cleared suspended
// and raised the count.
void SuspendSelfLocked(Worker& w, std::unique_lock<std::recursive_mutex>& lock) {
  w.suspended = 1;
  w.suspendTime = Now();
  --g_runningCount;
  lock.unlock();
  w.resume.Acquire();
  lock.lock();
}

// Returns -1 for an empty or out-of-range slot, and -2 when onlyIfWaiting is set and the request
// is running. With onlyIfWaiting 0 a running request is freed too; each worker does this to its
// own request after perform returns.
int CancelLocked(int slot, int onlyIfWaiting) {
  if (slot < 0 || slot >= kLoadRequestSlots || !g_requests[slot]) return -1;
  LoadRequest* r = g_requests[slot];
  if (onlyIfWaiting && r->running) return -2;
  --g_queued;
  g_requests[slot] = nullptr;
  // Removing the top slot drops g_highWater past the empty slots below it. Example: with slots 0
  // and 3 used and high water 4, cancelling 3 leaves 1.
  if (slot == g_highWater - 1) {
    while (g_highWater > 0 && !g_requests[g_highWater - 1]) --g_highWater;
  }
  if (g_queued == 0) g_highWater = 0;
  FreeLoadRequest(r);
  return 0;
}

void WorkerMain(int index) {
  Worker& w = g_workers[index];
  w.threadId = vx::platform::CurrentThreadId();
  // The first wait lasts until a resume; StartLoadWorkers has already counted the new worker out
  // as suspended.
  w.resume.Acquire();  // created suspended
  std::unique_lock<std::recursive_mutex> lock(g_lock);
  while (!g_quit) {
    LoadRequest* best = nullptr;
    for (int i = 0; i < g_highWater; ++i) {
      LoadRequest* r = g_requests[i];
      if (!r || r->running) continue;
      if (!best || r->queueTime <= best->queueTime) best = r;  // ties: the higher slot
    }
    if (best) {
      // The request stays in its slot while it runs, so it still counts in g_queued. The running
      // flag, set under the lock, keeps other workers from taking it.
      best->running = 1;
      w.busy = 1;
      w.current = best;
      lock.unlock();
      best->perform(best);
      lock.lock();
      CancelLocked(best->slot, 0);
      w.busy = 0;
      w.current = nullptr;
      continue;
    }
    // With nothing left to do, the worker hands its running place to a worker paused mid-load, if
    // one is ready, before it suspends.
    ResumeOneWorkerLocked(1, true);
    if (g_quit) break;
    SuspendSelfLocked(w, lock);
  }
  // The worker leaves the loop still counted as running, so it lowers the count here while the
  // lock is held.
  w.ended = 1;
  --g_runningCount;
}

// Performs listed main-thread requests for about 2 ms (at least one), then wakes workers
// for queued requests.
void ServeMainThread() {
  uint32_t start = vx::platform::MonotonicMilliseconds();
  bool first = true;
  for (;;) {
    MainThreadRequest* request;
    {
      std::lock_guard<std::recursive_mutex> guard(g_lock);
      if (g_mainCount == 0) break;
      if (!first && vx::platform::MonotonicMilliseconds() - start > 2) break;
      request = g_mainList[0];
      // The rest of the list moves down one place so posting order is kept.
      std::memmove(g_mainList, g_mainList + 1, sizeof(g_mainList[0]) * static_cast<size_t>(g_mainCount - 1));
      --g_mainCount;
    }
    first = false;
    // The request is performed without the lock, so workers can keep queuing and posting
    // meanwhile.
    int result = request->perform(request);
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    request->result = result;
    // Clearing waitingMain makes the posting worker eligible again, and the resume below prefers
    // it as a busy worker.
    if (request->worker >= 0 && request->worker < kLoadWorkerCount) g_workers[request->worker].waitingMain = 0;
    ResumeOneWorkerLocked(0);
  }
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  // Wakes up to g_maxRunning - 1 workers (at least 1), but no more than there are queued requests.
  // Example: cap 3 with 5 queued gives 2. tries bounds the loop when no worker can be woken.
  int n = g_maxRunning - 1;
  if (n == 0) n = 1;
  if (n > g_queued) n = g_queued;
  for (int tries = 0; g_queued > 0 && g_runningCount < n && tries < kLoadWorkerCount; ++tries)
    ResumeOneWorkerLocked(0);
}

// Cancels only a request that is not yet running; the loadId is used as the slot, and any failure
// code becomes -1.
int CancelHook(int32_t loadId) { return CancelLoadRequest(loadId, 1) == 0 ? 0 : -1; }
void StepHook() { ProcessMainThreadRequests(); }

}  // namespace

// One zero-filled allocation holds the request with its parameter bytes after it. Slot -1 marks
// the request as not queued.
LoadRequest* AllocLoadRequest(size_t paramBytes) {
  size_t total = sizeof(LoadRequest) + paramBytes;
  auto* r = static_cast<LoadRequest*>(VX_ALLOC_ZEROED(total));
  if (!r) {
    LogWriteFormat(u"非同期読み込みデータを格納するメモリ領域 %dByte の確保に失敗しました", static_cast<int>(total));
    return nullptr;
  }
  r->slot = -1;
  r->paramSize = paramBytes;
  return r;
}

void FreeLoadRequest(LoadRequest* r) { FreeMemory(r); }

// Each blob is a 16-bit length that counts its own 2 bytes, followed by the data; data over 65533
// bytes is cut so the length fits. With a null out only the size is summed, so one pass can size
// the buffer and a second can fill it.
void PackBlob(LoadPacker* p, const void* data, size_t size) {
  if (size > 65533) size = 65533;
  uint16_t length = static_cast<uint16_t>(size + 2);
  if (p->out) {
    std::memcpy(p->out + p->size, &length, 2);
    if (size) std::memcpy(p->out + p->size + 2, data, size);
  }
  p->size += size + 2;
}

void PackInt(LoadPacker* p, int32_t value) {
  if (p->out) std::memcpy(p->out + p->size, &value, 4);
  p->size += 4;
}

// The string is packed as a blob of its code units plus a zero terminator: "ab" takes 2 + 6 = 8
// bytes. A null text packs as an empty blob, which UnpackString returns as null.
void PackString(LoadPacker* p, const char16_t* text) {
  if (!text) {
    PackBlob(p, nullptr, 0);
    return;
  }
  size_t n = TextLength(text);
  if (n > 32765) n = 32765;  // a longer string is cut to fit the 16-bit length
  if (p->out) {
    uint16_t length = static_cast<uint16_t>((n + 1) * 2 + 2);
    std::memcpy(p->out + p->size, &length, 2);
    std::memcpy(p->out + p->size + 2, text, n * 2);
    std::memset(p->out + p->size + 2 + n * 2, 0, 2);
  }
  p->size += (n + 1) * 2 + 2;
}

LoadUnpacker BeginUnpack(LoadRequest* r) { return LoadUnpacker{r->Params(), r->Params() + r->paramSize}; }

// Returns null with size 0 for a truncated or malformed length, and also for an empty blob. The
// pointer points into the request's parameters.
const void* UnpackBlob(LoadUnpacker* u, size_t* size) {
  *size = 0;
  if (u->end - u->in < 2) return nullptr;
  uint16_t length;
  std::memcpy(&length, u->in, 2);
  if (length < 2 || length > u->end - u->in) return nullptr;
  const void* data = u->in + 2;
  *size = length - 2u;
  u->in += length;
  return *size ? data : nullptr;
}

int32_t UnpackInt(LoadUnpacker* u) {
  // Past the end this returns 0 without advancing.
  if (u->end - u->in < 4) return 0;
  int32_t v;
  std::memcpy(&v, u->in, 4);
  u->in += 4;
  return v;
}

const char16_t* UnpackString(LoadUnpacker* u) {
  size_t size;
  const void* data = UnpackBlob(u, &size);
  // A blob needs at least one code unit, its terminator, to count as a string.
  if (!data || size < 2) return nullptr;
  return static_cast<const char16_t*>(data);
}

int QueueLoadRequest(LoadRequest* r, const char* name) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (g_queued >= kLoadRequestSlots) FatalError(u"非同期読み込みデータの数が許容量を越えました終了します");
  // The slot at the high water mark is used while the table has room; after that, the lowest free
  // slot is used.
  int slot = g_highWater;
  if (slot >= kLoadRequestSlots) {
    slot = 0;
    while (g_requests[slot]) ++slot;
  }
  r->slot = slot;
  r->running = 0;
  // queueTime sets the order: workers take the oldest waiting request first.
  r->queueTime = Now();
  std::memset(r->name, 0, sizeof r->name);
  if (name) std::strncpy(r->name, name, sizeof r->name - 1);
  if (slot == g_highWater) ++g_highWater;
  g_requests[slot] = r;
  ++g_queued;
  ResumeOneWorkerLocked(0);
  return 0;
}

int CancelLoadRequest(int slot, int onlyIfWaiting) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return CancelLocked(slot, onlyIfWaiting);
}

int PendingLoadCount() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return g_queued;
}

int ResumeOneWorker(int extra) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  ResumeOneWorkerLocked(extra);
  return 0;
}

int LoadMaxRunning() { return g_maxRunning; }

int LoadRunningCount() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return g_runningCount;
}

// Only a started worker thread may post. It is marked waitingMain and suspended until
// ServeMainThread stores the result and wakes it, and extra 1 lets another worker take its running
// place meanwhile.
int PostToMainThread(MainThreadRequest* request) {
  std::unique_lock<std::recursive_mutex> lock(g_lock);
  if (g_mainCount >= kMainThreadRequestSlots)
    FatalError(u"非同期読み込みスレッドからメインスレッドへの処理依頼数が許容量を越えました終了します");
  uint32_t self = vx::platform::CurrentThreadId();
  int index = -1;
  for (int i = 0; i < kLoadWorkerCount; ++i)
    if (g_workers[i].started && g_workers[i].threadId == self) index = i;
  if (index < 0) FatalError(u"非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました");
  request->result = 0;
  request->worker = index;
  g_mainList[g_mainCount++] = request;
  Worker& w = g_workers[index];
  w.waitingMain = 1;
  ResumeOneWorkerLocked(1);
  SuspendSelfLocked(w, lock);
  return request->result;
}

int StartLoadWorkers(int processorCount) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  // The cap is one less than the processor count, and at least 1: 4 processors give 3, while 1 or
  // 2 give 1.
  g_maxRunning = processorCount - 1 > 1 ? processorCount - 1 : 1;
  g_quit = 0;
  g_runningCount = 0;
  for (int i = 0; i < kLoadWorkerCount; ++i) {
    Worker& w = g_workers[i];
    if (w.started) continue;
    w.ended = 0;
    w.busy = 0;
    w.waitingMain = 0;
    // Each new worker is marked suspended and not counted, which matches its first wait on the
    // semaphore.
    w.suspended = 1;
    w.suspendTime = Now();
    w.current = nullptr;
    try {
      w.thread = std::thread(WorkerMain, i);
    } catch (...) {
      // On failure, the workers created so far stay started and the hooks are not installed.
      return -1;
    }
    w.started = true;
  }
  vx::SetPendingLoadHooks(vx::PendingLoadHooks{CancelHook, StepHook});
  return 0;
}

int StopLoadWorkers() {
  {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    g_quit = 1;
  }
  for (int i = 0; i < kLoadWorkerCount; ++i) {
    Worker& w = g_workers[i];
    if (!w.started) continue;
    // Each pass serves main-thread requests, so posting workers get their answers, and wakes
    // workers so they see g_quit and end.
    while (!w.ended) {
      ServeMainThread();
      {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        if (g_runningCount == 0) ResumeOneWorkerLocked(0);
        // A worker not yet counted out keeps the count up: wake it directly.
        if (w.suspended && !w.ended && !w.waitingMain) {
          w.suspended = 0;
          ++g_runningCount;
          w.resume.Release();
        }
      }
      vx::platform::SleepMilliseconds(1);
    }
    w.thread.join();
    w.started = false;
  }
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  g_runningCount = 0;
  vx::SetPendingLoadHooks(vx::PendingLoadHooks{});
  return 0;
}

int ProcessMainThreadRequests() {
  // Main-thread requests are served only on the main thread; any other thread gets -1.
  if (vx::platform::CurrentThreadId() != vx::MainThreadId()) return -1;
  ServeMainThread();
  return 0;
}

int CompletePendingLoads(int sleepMs) {
  if (vx::platform::CurrentThreadId() != vx::MainThreadId()) return -1;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> guard(g_lock);
      if (g_queued == 0) return 0;
      // Stopped (or stopping) workers perform nothing: waiting for them would never end.
      bool workerLives = false;
      for (int i = 0; i < kLoadWorkerCount; ++i) workerLives = workerLives || (g_workers[i].started && !g_workers[i].ended);
      if (g_quit || !workerLives) return -1;
    }
    // Serving lets workers that wait on the main thread finish their loads, so g_queued can fall.
    ServeMainThread();
    vx::platform::SleepMilliseconds(sleepMs);
  }
}

}  // namespace vx::files
