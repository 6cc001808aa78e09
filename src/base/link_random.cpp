/*
 * Keeps two 64-bit state words, a 16-bit counter, a 16-bit step count and a phase flag. Seed folds
 * caller values into them and NextPair advances them, each under the object's lock. The
 * constructor already sets nonzero start words, so NextPair works without a prior Seed.
 */
#include "base/link_random.h"

#include "base/clock.h"
#include "base/random_mix.h"

KZ_NRandom128::KZ_NRandom128()
    : phase_(false), counter_(0), steps_(0), a_(kStartA), b_(kStartB) {}

void KZ_NRandom128::Seed(uint32_t a, uint32_t b, int c) {
  KZ_LockGuard guard(lock_);
  counter_ = static_cast<uint16_t>(counter_ + a);
  steps_ = static_cast<uint16_t>(steps_ ^ b);
  a_ ^= (static_cast<uint64_t>(b) << 32) | a;
  b_ += (static_cast<uint64_t>(a) << 32) | b;
  // The rotation amounts come from c. For c = 45, left = 45 % 40 + 2 = 7 and right = 45 % 37 + 1 =
  // 9. Any c below 1 gives 2 and 1, so left stays in 2..41 and right in 1..37.
  const unsigned left = c < 1 ? 2u : static_cast<unsigned>(c % 40) + 2;
  const unsigned right = c < 1 ? 1u : static_cast<unsigned>(c % 37) + 1;
  a_ = Rotl64(a_, left);
  b_ = Rotr64(b_, right);
  if (a_ == 0) a_ = NowMs32() % 1000 + 1;
  if (b_ == 0) b_ = NowMs32() % 1000 + 3;
}

void KZ_NRandom128::NextPair(uint64_t* a, uint64_t* b) {
  KZ_LockGuard guard(lock_);
  const uint64_t a_before = a_;
  const uint64_t b_before = b_;
  ++counter_;
  b_ ^= 0xFFFFFFFFull;
  const uint32_t ms = NowMs32();
  a_ ^= ms;
  b_ += ms;
  // The phase flips on each call, so the two branches alternate, and steps_ counts only the calls
  // that take the second branch.
  phase_ = !phase_;
  if (phase_) {
    a_ += static_cast<uint64_t>(3u + counter_) << 32;
    a_ ^= b_ >> 48;
    a_ = Rotl64(a_, 11);
    b_ = Rotr64(b_, 15);
  } else {
    ++steps_;
    a_ += static_cast<uint64_t>(181u + steps_) << 32;
    a_ ^= (b_ >> 40) & 0xFFFF0000ull;
    a_ = Rotl64(a_, 5);
    b_ = Rotr64(b_, 7);
  }
  a_ = Scramble64(a_);
  b_ = Scramble64(b_ ^ a_);
  // A state word that has become zero is replaced by a small nonzero value: at least 7 for a_ and
  // 3 for b_.
  if (a_ == 0) a_ = a_ + counter_ + ms % 120 + 7;
  if (b_ == 0) b_ = static_cast<uint64_t>(counter_) + 3;
  a_ = RefillZeroParts(a_, ms);
  b_ = RefillZeroParts(b_, ms >> 3);
  // If the step left a word equal to its previous value, the word is offset and rotated. If even
  // that gives the same value, the low bit flips, so a returned word never equals the one before
  // it.
  if (a_ == a_before) {
    a_ = Rotl64(a_ + 101, 31);
    if (a_ == a_before) a_ ^= 1;
  }
  if (b_ == b_before) {
    b_ = Rotl64(b_ + 3017, 11);
    if (b_ == b_before) b_ ^= 1;
  }
  if (a != nullptr) *a = a_;
  if (b != nullptr) *b = b_;
}
