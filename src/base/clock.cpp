/*
 * Reads the wall clock, coarse wall clock and monotonic clock in seconds or milliseconds, and
 * sleeps in milliseconds using select.
 */
#include "base/clock.h"

#include <sched.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

uint32_t NowMs32() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000u +
                static_cast<uint64_t>(tv.tv_usec) / 1000u;
  // Cut to 32 bits, so it wraps about every 49.7 days; unsigned differences stay right across one
  // wrap.
  return static_cast<uint32_t>(ms);
}

int64_t CoarseMs64() {
  struct timespec ts;
  // The coarse clock is cheaper but ticks in coarser steps; gettimeofday is the fallback when it
  // fails.
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0) {
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t MonotonicMs64() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(unsigned int ms) {
  struct timeval tv;
  // Zero only yields the processor, and select then returns at once with its zero timeout.
  if (ms == 0) {
    sched_yield();
    tv.tv_sec = 0;
    tv.tv_usec = 0;
  } else {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  select(0, nullptr, nullptr, nullptr, &tv);
}
