// The load queue: how many workers run, the order requests are taken in, cancelling,
// hand-over to the main thread, parameter packing, and DeleteHandle's wait for a load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "files/files.h"
#include "files/load_queue.h"
#include "platform/clock.h"
#include "core/engine_state.h"
#include "core/handle.h"

using namespace vx;
using namespace vx::files;

namespace {

// Shared by the callbacks and the tests: active counts requests inside Record, peak holds its
// highest value, done counts finished requests, and order lists ids as they finished.
struct Probe {
  std::atomic<int> active{0}, peak{0}, done{0};
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::vector<int> order;
};
// Set in SetUp; callbacks running on worker threads reach the probe only through this pointer.
Probe* g_probe;

// Unpacks the id and the sleep time in the order MakeRequest packed them, so the two functions
// must stay in step.
void Record(LoadRequest* r) {
  LoadUnpacker u = BeginUnpack(r);
  int id = UnpackInt(&u);
  int sleepMs = UnpackInt(&u);
  int now = ++g_probe->active;
  int peak = g_probe->peak;
  // Raises peak to now unless another thread already stored a higher value; compare_exchange_weak
  // reloads peak on failure, so the loop ends once peak >= now.
  while (now > peak && !g_probe->peak.compare_exchange_weak(peak, now)) {
  }
  // A negative id holds its worker until the test sets release, which keeps one request running
  // while the others wait.
  if (id < 0) {
    while (!g_probe->release) std::this_thread::yield();  // a blocker
  } else if (sleepMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  }
  {
    std::lock_guard<std::mutex> guard(g_probe->mutex);
    g_probe->order.push_back(id);
  }
  --g_probe->active;
  ++g_probe->done;
}

// Packs twice, first with a null buffer only to measure the size and then into the request's
// parameter area; both passes must pack the same values.
LoadRequest* MakeRequest(int id, int sleepMs = 0, LoadPerform perform = Record) {
  LoadPacker sizing{nullptr, 0};
  PackInt(&sizing, id);
  PackInt(&sizing, sleepMs);
  LoadRequest* r = AllocLoadRequest(sizing.size);
  LoadPacker packer{r->Params(), 0};
  PackInt(&packer, id);
  PackInt(&packer, sleepMs);
  r->perform = perform;
  return r;
}

// Pumps main-thread requests while waiting, so a worker that posts to the main thread can finish.
void WaitUntil(const std::function<bool()>& condition) {
  while (!condition()) {
    ProcessMainThreadRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class LoadQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &probe_;
    vx::SetMainThreadId(vx::platform::CurrentThreadId());
  }
  void TearDown() override {
    // Frees any blocker still spinning before the workers are stopped.
    probe_.release = true;
    StopLoadWorkers();
    vx::SetMainThreadId(0);
  }
  Probe probe_;
};

TEST_F(LoadQueueTest, WorkersRunAtMostProcessorsLessOne) {
  struct Case {
    int processors, maxRunning;
  } cases[] = {{4, 3}, {2, 1}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processors);
    probe_.peak = 0;
    probe_.done = 0;
    ASSERT_EQ(StartLoadWorkers(c.processors), 0);
    EXPECT_EQ(LoadMaxRunning(), c.maxRunning);
    // Twelve 15 ms requests overlap long enough for the peak to pass 1 when more than one worker
    // may run.
    for (int i = 0; i < 12; ++i) QueueLoadRequest(MakeRequest(i, 15), "Test");
    WaitUntil([&] { return probe_.done == 12; });
    EXPECT_EQ(PendingLoadCount(), 0);
    EXPECT_LE(probe_.peak, c.maxRunning);
    if (c.maxRunning > 1) {
      EXPECT_GT(probe_.peak, 1);
    }
    // With the queue empty every worker suspends itself and stays suspended (idle workers
    // must not keep waking one another).
    int zeroSamples = 0;
    // Passes after 20 consecutive 1 ms samples with no worker running; a nonzero sample restarts
    // the count, and 2000 samples is the limit.
    for (int i = 0; i < 2000 && zeroSamples < 20; ++i) {
      zeroSamples = LoadRunningCount() == 0 ? zeroSamples + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(zeroSamples, 20);
    StopLoadWorkers();
  }
}

TEST_F(LoadQueueTest, SameTickTakesHigherSlotFirstAndCancelRules) {
  vx::SetTimerLibraryLoaded(false);  // every request is queued at the same tick (-1)
  ASSERT_EQ(StartLoadWorkers(1), 0);
  LoadRequest* blocker = MakeRequest(-1);
  // The blocker occupies the only worker, so the four requests that follow stay queued and the
  // queue alone decides their order.
  QueueLoadRequest(blocker, "Blocker");
  WaitUntil([&] { return probe_.active == 1; });
  int blockerSlot = blocker->slot;
  std::vector<int> slots;
  for (int id = 1; id <= 4; ++id) {
    LoadRequest* r = MakeRequest(id);
    QueueLoadRequest(r, "CreateGraphFromAVeryLongRequesterName");
    // The requester name is cut to 31 characters.
    EXPECT_EQ(std::string(r->name).size(), 31u);
    slots.push_back(r->slot);
  }
  EXPECT_EQ(PendingLoadCount(), 5);
  // Cancel returns -2 for a running request, 0 for a waiting one it withdraws, and -1 for an empty
  // or unknown slot such as 40000.
  EXPECT_EQ(CancelLoadRequest(blockerSlot, 1), -2);  // running: left alone
  EXPECT_EQ(CancelLoadRequest(slots[1], 1), 0);      // waiting: withdrawn (id 2)
  EXPECT_EQ(CancelLoadRequest(slots[1], 0), -1);     // now empty
  EXPECT_EQ(CancelLoadRequest(40000, 0), -1);
  EXPECT_EQ(PendingLoadCount(), 4);
  probe_.release = true;
  WaitUntil([&] { return PendingLoadCount() == 0; });
  // The blocker comes first, then the waiting requests from the highest slot down with id 2 gone:
  // 4, 3, 1.
  EXPECT_EQ(probe_.order, (std::vector<int>{-1, 4, 3, 1}));
}

std::atomic<uint32_t> g_mainThreadRan{0};
std::atomic<int> g_workerSawResult{0};
std::atomic<int> g_serviceFromWorker{0};

int OnMainThread(MainThreadRequest* request) {
  g_mainThreadRan = vx::platform::CurrentThreadId();
  return *static_cast<int*>(request->arguments) * 2;
}

void PostingPerform(LoadRequest*) {
  // Called from a worker, ProcessMainThreadRequests returns -1.
  g_serviceFromWorker = ProcessMainThreadRequests();
  int value = 21;
  MainThreadRequest request{OnMainThread, -1, 0, &value};
  // The worker gets back OnMainThread's result, 21 * 2 = 42, computed on the main thread while
  // WaitUntil pumped requests.
  g_workerSawResult = PostToMainThread(&request);
  ++g_probe->done;
}

TEST_F(LoadQueueTest, WorkersHandMainThreadWorkOver) {
  ASSERT_EQ(StartLoadWorkers(2), 0);
  QueueLoadRequest(MakeRequest(0, 0, PostingPerform), "LoadSoundMemBase");
  WaitUntil([&] { return probe_.done == 1; });
  EXPECT_EQ(g_workerSawResult, 42);
  EXPECT_EQ(g_mainThreadRan, vx::platform::CurrentThreadId());
  EXPECT_EQ(g_serviceFromWorker, -1);
  EXPECT_EQ(ProcessMainThreadRequests(), 0);  // nothing listed: returns at once
}

TEST_F(LoadQueueTest, PackingRoundTrip) {
  const unsigned char blob[] = {1, 2, 3};
  auto pack = [&](LoadPacker* p) {
    PackInt(p, -7);
    PackString(p, u"data/red.png");
    PackString(p, nullptr);
    PackBlob(p, blob, 3);
    PackInt(p, 99);
  };
  LoadPacker sizing{nullptr, 0};
  pack(&sizing);
  // Each int takes 4 bytes. The string takes a 2-byte prefix plus 26 bytes for 12 UTF-16 units and
  // a terminator, the null string takes 2, and the blob 2 + 3: 43 in all.
  EXPECT_EQ(sizing.size, 4u + (2 + 26) + 2 + (2 + 3) + 4);
  LoadRequest* r = AllocLoadRequest(sizing.size);
  ASSERT_NE(r, nullptr);
  LoadPacker packer{r->Params(), 0};
  pack(&packer);
  EXPECT_EQ(packer.size, sizing.size);
  LoadUnpacker u = BeginUnpack(r);
  EXPECT_EQ(UnpackInt(&u), -7);
  EXPECT_EQ(std::u16string(UnpackString(&u)), u"data/red.png");
  EXPECT_EQ(UnpackString(&u), nullptr);
  size_t size;
  const void* data = UnpackBlob(&u, &size);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(data, blob, 3), 0);
  EXPECT_EQ(UnpackInt(&u), 99);
  // Reading past the packed data gives 0 for an int and nullptr for a blob.
  EXPECT_EQ(UnpackInt(&u), 0);  // past the end
  EXPECT_EQ(UnpackBlob(&u, &size), nullptr);
  FreeLoadRequest(r);
}

// Record layout for the handle manager, whose size is passed to InitHandleType.
struct TestRecord {
  HandleRecord header;
  int value;
};

TEST_F(LoadQueueTest, DeleteHandleCancelsAWaitingLoad) {
  ASSERT_EQ(StartLoadWorkers(1), 0);
  HandleManager manager;
  ASSERT_EQ(InitHandleType(&manager, 30 << 26, sizeof(TestRecord), 16, nullptr, nullptr, u"test"), 0);
  QueueLoadRequest(MakeRequest(-1), "Blocker");
  WaitUntil([&] { return probe_.active == 1; });
  Handle h = AddHandle(&manager, -1);
  ASSERT_NE(h, -1);
  LoadRequest* r = MakeRequest(5);
  QueueLoadRequest(r, "CreateGraph");
  int slot = r->slot;
  // Ties the handle to the waiting load's slot, so deleting the handle can withdraw that load.
  ASSERT_EQ(BeginRecordLoad(&manager, h, slot), 0);
  EXPECT_EQ(DeleteHandle(&manager, h), 0);
  EXPECT_EQ(CancelLoadRequest(slot, 0), -1);  // already withdrawn
  probe_.release = true;
  WaitUntil([&] { return PendingLoadCount() == 0; });
  // Only the blocker ran; id 5 was withdrawn before a worker took it.
  EXPECT_EQ(probe_.order, (std::vector<int>{-1}));
  TermHandleType(&manager);
}

}  // namespace
