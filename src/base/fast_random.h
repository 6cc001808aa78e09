// KZ_NoLockRandom64: a fast 64-bit pseudo-random generator for ids, names and
// jitter; not for cryptography. It takes no lock: each thread (session, web
// server, report mail) owns its own object.
#ifndef ZORVA_BASE_FAST_RANDOM_H
#define ZORVA_BASE_FAST_RANDOM_H

#include <stdint.h>

class KZ_NoLockRandom64 {
 public:
  // Seeds from the clocks and the calling thread.
  KZ_NoLockRandom64();

  // State from the seconds, the millisecond clock and the thread id.
  void Seed();
  // Adds n + 1 to the state and returns its upper half (never 0).
  uint32_t Advance(uint32_t n);
  // One mixing step; returns the new state, which always differs from the
  // one before.
  uint64_t Next();
  // Mixes caller values into the state: a into the lower half, b into the
  // upper half, a rotation by c bits (taken into 1..63), a complemented byte
  // chosen by d.
  void Stir(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  // which != 0: the upper 32-bit half; 0: the lower one.
  uint32_t Half(int which) const;
  uint64_t State() const { return state_; }
  // The phase bit that alternates the mixing steps.
  bool Phase() const { return phase_; }

 private:
  uint32_t Lo() const { return static_cast<uint32_t>(state_); }
  uint32_t Hi() const { return static_cast<uint32_t>(state_ >> 32); }
  void SetHalves(uint32_t hi, uint32_t lo);

  uint64_t state_;
  uint16_t steps_;
  uint16_t stir_;
  bool phase_;
};

#endif
