// One backup pass of a directory tree with the service's mirror, timed from
// inside; bench/backup-bench.sh runs it next to cp and rsync on the same
// trees.
//
//   backup_bench SOURCE DEST
//
// DEST must exist. Prints "seconds copies failures bytes".
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "ext/backup_runner.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SOURCE DEST\n", argv[0]);
    return 2;
  }
  KZ_BackupSettings settings;  // the defaults of set.ini
  settings.enabled = true;
  KZ_BackupRunner runner;
  std::atomic<int64_t> read_failures{0}, write_failures{0};
  runner.Configure(settings);
  runner.SetDiskFailureCounters(&read_failures, &write_failures);
  std::vector<char> block(KZ_BackupRunner::kCopyBlock);

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool ok = runner.SyncTree(argv[1], argv[2], block.data(), nullptr);
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                   static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("%.6f %lld %lld %lld\n", seconds, static_cast<long long>(runner.Successes()),
         static_cast<long long>(runner.Failures()),
         static_cast<long long>(runner.BackupBytes()));
  return ok && runner.Failures() == 0 ? 0 : 1;
}
