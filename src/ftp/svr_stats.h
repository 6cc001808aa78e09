// KZ_SvrStats: the service's counters. Sessions of every family add to them
// from their worker threads; the status commands read them without locks.
// The two byte sums are added under the server's service lock, as a session
// ends, and read together under it.
#ifndef ZORVA_FTP_SVR_STATS_H
#define ZORVA_FTP_SVR_STATS_H

#include <stdint.h>

#include <atomic>

struct KZ_SvrStats {
  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> refused_full_v4{0};
  std::atomic<int64_t> refused_full_v6{0};
  std::atomic<int64_t> refused_no_worker{0};
  // Sessions whose hand-over no worker took in time (closed unserved).
  std::atomic<int64_t> lost_handovers{0};
  std::atomic<int64_t> fatal_errors{0};
  std::atomic<int64_t> logins{0};
  std::atomic<int64_t> login_failures{0};
  std::atomic<int64_t> security_errors{0};
  std::atomic<int64_t> hash_runs{0};  // file digests started (F256)
  // Files that could not be read or written (transfers, backups, copy
  // jobs).
  std::atomic<int64_t> read_failures{0};
  std::atomic<int64_t> write_failures{0};
  std::atomic<int64_t> joint_failures{0};  // joint block checksum mismatches
  int64_t bytes_down = 0;  // sent to clients; under service_lock
  int64_t bytes_up = 0;    // received from clients; under service_lock
};

#endif
