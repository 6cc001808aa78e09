// Block pool against the system allocator: one Alloc/Free pair per
// iteration, the block touched once, from 1 and 8 threads, at the block size
// of each class.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "base/block_pool.h"

namespace {

// One pool is shared by every benchmark and thread, and main starts it before any run.
KZ_MMemXPool g_pool;

// Gives one run per class, sized exactly to that class's block so that Alloc picks it as the first
// choice; each size runs with 1 and 8 threads, timed on wall clock.
void SizesOfEachClass(benchmark::internal::Benchmark* b) {
  for (int c = 0; c < KZ_MMemXPool::kClassCount; ++c) {
    b->Arg(static_cast<int64_t>(KZ_MMemXPool::BlockSize(c)));
  }
  b->Threads(1)->Threads(8)->UseRealTime();
}

void BM_PoolAllocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char* block = static_cast<char*>(g_pool.Alloc(size));
    // The one write makes the block really used, the same way for the pool and for malloc.
    block[0] = 1;
    benchmark::DoNotOptimize(block);
    g_pool.Free(block);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolAllocFree)->Apply(SizesOfEachClass);

void BM_MallocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char* block = static_cast<char*>(malloc(size));
    block[0] = 1;
    benchmark::DoNotOptimize(block);
    free(block);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->Apply(SizesOfEachClass);

}  // namespace

int main(int argc, char** argv) {
  // The counts go large, big, middle, small in that order; true touches the first page of each
  // block now, so first-touch page faults stay out of the timings.
  if (!g_pool.Start(KZ_MMemXPool::kDefaultLarge, KZ_MMemXPool::kDefaultBig,
                    KZ_MMemXPool::kDefaultMiddle, KZ_MMemXPool::kDefaultSmall,
                    true)) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
