// Bounded polling waits for the stop paths: every wait of the service for
// another thread has a limit, after which the caller reports what it still
// waited for and goes on instead of hanging the process.
#ifndef ZORVA_BASE_BOUNDED_WAIT_H
#define ZORVA_BASE_BOUNDED_WAIT_H

#include <stdint.h>

#include "base/clock.h"

// Passes that only yield before each pass sleeps 1 ms: a thread that is
// about to finish is seen at once, a slow one costs no spinning core.
constexpr int kBoundedWaitYields = 2000;

// Polls done() until it holds (true) or limit_ms have passed (false). poke
// is called before every pass, for waits that must keep waking the other
// side; a limit of 0 or below checks once.
template <typename Done, typename Poke>
bool WaitUntil(Done done, int limit_ms, Poke poke) {
  const int64_t until = MonotonicMs64() + (limit_ms > 0 ? limit_ms : 0);
  for (int pass = 0;; ++pass) {
    poke(pass);
    if (done()) return true;
    if (MonotonicMs64() >= until) return false;
    SleepMs(pass < kBoundedWaitYields ? 0 : 1);
  }
}

template <typename Done>
bool WaitUntil(Done done, int limit_ms) {
  return WaitUntil(done, limit_ms, [](int) {});
}

template <typename Busy>
bool WaitWhile(Busy busy, int limit_ms) {
  return WaitUntil([&busy] { return !busy(); }, limit_ms);
}

#endif
