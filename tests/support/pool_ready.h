// Waiting for the pool of a server in the test process.
//
// StartService waits a bounded time for the pool's first workers, and a
// connection that finds no idle worker is refused at once by design. On a
// slow or instrumented build that wait can end before the workers are up,
// so tests that count connections or need every connection served also wait
// for this first.
#ifndef ZORVA_TESTS_SUPPORT_POOL_READY_H
#define ZORVA_TESTS_SUPPORT_POOL_READY_H

#include <stdint.h>

#include "base/clock.h"
#include "service/server.h"

// True once the pool has at least its low number of idle workers.
inline bool WaitPoolReady(KZ_ZFtpSvr& server, int timeout_ms = 20000) {
  KZ_ZorvaThreadPool& pool = server.ThreadPool();
  return pool.WaitForIdle(pool.Low(), timeout_ms);
}

// True once no worker is inside a task: every session handed to the pool
// has ended, its log lines included. A test whose client saw the server close
// the connection waits for this before it starts the next session, when the
// order of what the sessions leave behind matters.
inline bool WaitSessionsEnded(KZ_ZFtpSvr& server, int timeout_ms = 20000) {
  KZ_ZorvaThreadPool& pool = server.ThreadPool();
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (pool.RunningWorkers() == pool.IdleWorkers()) return true;
    SleepMs(5);
  }
  return false;
}

#endif
