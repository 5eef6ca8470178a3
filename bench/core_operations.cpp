// The runtime core's hot operations beside their standard counterparts, in one run:
// RandomNext against std::mt19937, GetHandleRecord per call, and an allocator pair
// against malloc + free.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <random>

#include "core/handle.h"
#include "vexil.h"

using namespace vx;

static void BM_RandomNext(benchmark::State& state) {
  SeedRandom(4357);
  for (auto _ : state) benchmark::DoNotOptimize(RandomNext());
}
BENCHMARK(BM_RandomNext);

static void BM_StdMt19937(benchmark::State& state) {
  std::mt19937 engine(4357);
  for (auto _ : state) benchmark::DoNotOptimize(engine());
}
BENCHMARK(BM_StdMt19937);

static void BM_GetHandleRecord(benchmark::State& state) {
  static HandleManager manager;
  InitHandleType(&manager, 1 << kHandleTypeShift, sizeof(HandleRecord) + 16, 32768, nullptr, nullptr, u"bench");
  Handle handles[64];
  for (Handle& h : handles) h = AddHandle(&manager, -1);
  unsigned i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetHandleRecord(&manager, handles[i++ & 63]));
  }
  TermHandleType(&manager);
}
BENCHMARK(BM_GetHandleRecord);

static void BM_AllocFree(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = AllocMemory(size, "bench.cpp", 1);
    benchmark::DoNotOptimize(p);
    FreeMemory(p);
  }
}
BENCHMARK(BM_AllocFree)->Arg(64)->Arg(256)->Arg(4096);

static void BM_MallocFree(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(256)->Arg(4096);

// One take and release of a re-entrant lock like the allocator's: every allocator call
// takes it once, so two of these are the floor of an AllocMemory + FreeMemory pair.
static void BM_RecursiveLockPair(benchmark::State& state) {
  static std::recursive_mutex lock;
  for (auto _ : state) {
    lock.lock();
    lock.unlock();
  }
}
BENCHMARK(BM_RecursiveLockPair);

BENCHMARK_MAIN();
