// KZ_NRandom128: a pair of 64-bit pseudo-random words per call, used for the
// numbers in mapped-file links; not for cryptography. Shared by all threads:
// every operation takes the object's own lock.
#ifndef ZORVA_BASE_LINK_RANDOM_H
#define ZORVA_BASE_LINK_RANDOM_H

#include <stdint.h>

#include "base/lock.h"

class KZ_NRandom128 {
 public:
  static constexpr uint64_t kStartA = 0x3027321ac3e275ull;
  static constexpr uint64_t kStartB = 0x5044d201790bull;

  KZ_NRandom128();
  KZ_NRandom128(const KZ_NRandom128&) = delete;
  KZ_NRandom128& operator=(const KZ_NRandom128&) = delete;

  // Mixes a and b into the state and rotates it by amounts taken from c.
  void Seed(uint32_t a, uint32_t b, int c);
  // One step; then the two words. Neither word repeats the one the previous
  // call returned. Either pointer may be null.
  void NextPair(uint64_t* a, uint64_t* b);

 private:
  KZ_Lock lock_;
  bool phase_;
  uint16_t counter_;
  uint16_t steps_;
  uint64_t a_;
  uint64_t b_;
};

#endif
