// Appends of ~100-byte lines to a running file log from 1 and 8 producer
// threads. The log's writer thread runs alongside and writes to /tmp.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/daemon_log.h"
#include "base/staging_log.h"

namespace {

KZ_DaemonLog* g_log = nullptr;
std::string g_dir;

void StartLog(const benchmark::State&) {
  char tmpl[] = "/tmp/zorva_log_bench_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) abort();
  g_dir = dir;
  g_log = new KZ_DaemonLog();
  // Wrapping keeps the file from growing without bound during long runs.
  g_log->Configure(64u * 1024u * 1024u, 600, (g_dir + "/zlog.txt").c_str());
  if (!g_log->Start()) abort();
}

void StopLog(const benchmark::State&) {
  g_log->Stop();
  delete g_log;
  g_log = nullptr;
  unlink((g_dir + "/zlog.txt").c_str());
  rmdir(g_dir.c_str());
}

std::string MakeLine(int thread) {
  char head[48];
  snprintf(head, sizeof head, "2024-01-01 12:00:00  thread %02d ", thread);
  std::string line(head);
  line.resize(98, 'x');
  line += "\r\n";
  return line;
}

void BM_DaemonLogAppend(benchmark::State& state) {
  const std::string line = MakeLine(state.thread_index());
  int64_t refused = 0;
  for (auto _ : state) {
    if (!g_log->Append(line.data(), static_cast<int64_t>(line.size()))) ++refused;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(refused),
                                                 benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_DaemonLogAppend)
    ->Setup(StartLog)
    ->Teardown(StopLog)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The usual path of a session: lines staged with a time stamp in the
// producer's own buffer and handed to the file log in blocks.
void BM_StagedWrite(benchmark::State& state) {
  const std::string line = MakeLine(state.thread_index()).substr(21, 77);
  KZ_MinMemLog stage;
  stage.SetTarget(g_log);
  if (!stage.Start()) abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(stage.Write(line.c_str(), static_cast<int>(line.size()), true, true));
  }
  stage.Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StagedWrite)
    ->Setup(StartLog)
    ->Teardown(StopLog)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
