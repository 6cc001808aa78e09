// Latency from AddTask to the start of the task body on an idle pool worker:
// the caller takes a monotonic stamp just before AddTask, the task reads the
// clock as its first act. For comparison, the same latency when a thread is
// created per task instead.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/clock.h"
#include "service/worker_pool.h"

namespace {

int64_t MonoNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Written by the task, polled by the benchmark thread.
struct Probe {
  std::atomic<int64_t> started_ns{0};
};

void ProbeEntry(int, bool, int, const std::atomic<bool>*, void* data) {
  static_cast<Probe*>(data)->started_ns.store(MonoNs(), std::memory_order_release);
}

// yield 0 spins on the probe, 1 yields the processor between looks (the
// listener, which goes back to its select, is closer to the latter).
int64_t WaitStarted(const Probe& probe, int64_t yield) {
  int64_t at;
  while ((at = probe.started_ns.load(std::memory_order_acquire)) == 0) {
    if (yield != 0) SleepMs(0);
  }
  return at;
}

void ReportPercentiles(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

KZ_ZorvaThreadPool* g_pool = nullptr;

void StartPool(const benchmark::State&) {
  g_pool = new KZ_ZorvaThreadPool();
  g_pool->SetEntries(ProbeEntry, ProbeEntry);
  g_pool->SetSettings(128, 5, 16);
  if (!g_pool->Start()) abort();
  g_pool->Kick();
  while (g_pool->IdleWorkers() < 11) SleepMs(1);
}

void StopPool(const benchmark::State&) {
  g_pool->Stop(true);
  delete g_pool;
  g_pool = nullptr;
}

void BM_PoolAddTaskToStart(benchmark::State& state) {
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  int64_t refused = 0;
  int64_t add_ns = 0;
  int slot = 0;
  for (auto _ : state) {
    Probe probe;
    int64_t before = MonoNs();
    // A refusal only happens when every worker is still busy with the
    // previous task; it is counted and the task is offered again.
    while (!g_pool->AddTask(slot, KZ_ZorvaThreadPool::kTaskFtp, false, false, &probe)) {
      ++refused;
      SleepMs(0);
      before = MonoNs();
    }
    add_ns += MonoNs() - before;
    const int64_t latency = WaitStarted(probe, state.range(0)) - before;
    latencies.push_back(latency);
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
    slot = (slot + 1) % 64;
  }
  state.counters["addtask_us"] = benchmark::Counter(
      static_cast<double>(add_ns) / 1000.0 / static_cast<double>(state.iterations()));
  state.counters["refused"] = static_cast<double>(refused);
  ReportPercentiles(state, latencies);
}
BENCHMARK(BM_PoolAddTaskToStart)
    ->Setup(StartPool)
    ->Teardown(StopPool)
    ->ArgName("yield")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime();

void* ThreadBody(void* data) {
  ProbeEntry(0, false, 0, nullptr, data);
  return nullptr;
}

void BM_ThreadPerTaskToStart(benchmark::State& state) {
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 4u * 1024u * 1024u);
  for (auto _ : state) {
    Probe probe;
    const int64_t before = MonoNs();
    pthread_t tid;
    if (pthread_create(&tid, &attr, ThreadBody, &probe) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    const int64_t latency = WaitStarted(probe, state.range(0)) - before;
    latencies.push_back(latency);
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
  }
  pthread_attr_destroy(&attr);
  ReportPercentiles(state, latencies);
  // Let the detached threads finish before the next benchmark.
  SleepMs(50);
}
BENCHMARK(BM_ThreadPerTaskToStart)->ArgName("yield")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
