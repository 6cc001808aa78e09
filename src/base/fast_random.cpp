/*
 * A lock-free 64-bit generator that treats its state as two 32-bit halves: Seed builds it from the
 * clocks and the thread id, Next alternates two mixing steps by phase, and Stir and Advance fold
 * caller values in.
 */
#include "base/fast_random.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/random_mix.h"

KZ_NoLockRandom64::KZ_NoLockRandom64()
    : state_(0), steps_(0), stir_(0), phase_(false) {
  Seed();
}

void KZ_NoLockRandom64::SetHalves(uint32_t hi, uint32_t lo) {
  state_ = (static_cast<uint64_t>(hi) << 32) | lo;
}

void KZ_NoLockRandom64::Seed() {
  state_ = Rotl64(static_cast<uint64_t>(NowSeconds()), 33) ^ NowMs32();
  uint32_t hi = Hi() ^ static_cast<uint32_t>(::syscall(SYS_gettid));
  // Zero halves are replaced (upper by 1, lower by 3), so neither half starts out zero; stir_ then
  // lies in 3..602.
  if (hi == 0) hi = 1;
  uint32_t lo = Lo();
  if (lo == 0) lo = 3;
  SetHalves(hi, lo);
  stir_ = static_cast<uint16_t>(lo % 600 + 3);
  steps_ = 0;
  phase_ = false;
}

uint32_t KZ_NoLockRandom64::Advance(uint32_t n) {
  state_ += static_cast<uint64_t>(n) + 1;
  uint32_t hi = Hi();
  if (hi == 0) {
    hi = NowMs32() % 33 + 1;
    SetHalves(hi, Lo());
  }
  return hi;
}

uint64_t KZ_NoLockRandom64::Next() {
  const uint64_t before = state_;
  ++steps_;
  phase_ = !phase_;
  uint32_t hi = Hi();
  uint32_t lo = Lo();
  if (phase_) {
    hi += 17;
    lo ^= (static_cast<uint32_t>(steps_) << 16) | stir_;
    SetHalves(hi, lo);
    state_ = Rotl64(state_, 23);
  } else {
    hi += static_cast<uint32_t>(stir_) + 71;
    lo += static_cast<uint32_t>(steps_) * 0x9e3779b9u;
    SetHalves(hi, lo);
    state_ = Rotl64(state_, 5);
  }
  state_ = Scramble64(state_);
  if (HasZeroPart(state_)) state_ = RefillZeroParts(state_, NowMs32());
  // If mixing gave back the old state, it is offset and rotated, and at worst one bit is flipped,
  // so Next never repeats the previous value.
  if (state_ == before) {
    state_ = Rotl64(state_ + 1725, 5);
    if (state_ == before) state_ ^= 1;
  }
  return state_;
}

void KZ_NoLockRandom64::Stir(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  SetHalves(Hi() + b, Lo() ^ a);
  // Keeps the rotation in 1..63; for example c = 70 gives 70 % 63 + 1 = 8.
  const uint32_t bits = (c >= 1 && c <= 63) ? c : c % 63 + 1;
  state_ = Rotl64(state_, bits);
  state_ ^= static_cast<uint64_t>(0xFF) << (8 * (d % 8));
  stir_ = static_cast<uint16_t>((static_cast<uint64_t>(a) + b + d) % 500 + 1);
}

uint32_t KZ_NoLockRandom64::Half(int which) const {
  return which != 0 ? Hi() : Lo();
}
