// The service's clocks and its millisecond sleep.
#ifndef ZORVA_BASE_CLOCK_H
#define ZORVA_BASE_CLOCK_H

#include <stdint.h>

// Seconds since the epoch.
int64_t NowSeconds();
// Wall-clock milliseconds truncated to 32 bits; it wraps. Used for ids, seeds
// and short intervals.
uint32_t NowMs32();
// 64-bit milliseconds from the coarse real-time clock.
int64_t CoarseMs64();
// Milliseconds of the monotonic clock: for limits that a change of the
// wall clock must not stretch or cut.
int64_t MonotonicMs64();
// 0 yields the processor once; otherwise sleeps ms milliseconds.
void SleepMs(unsigned int ms);

#endif
