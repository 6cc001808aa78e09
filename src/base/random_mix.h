// Bit helpers shared by the two pseudo-random generators.
#ifndef ZORVA_BASE_RANDOM_MIX_H
#define ZORVA_BASE_RANDOM_MIX_H

#include <stdint.h>

inline uint64_t Rotl64(uint64_t x, unsigned r) {
  r &= 63;
  return r == 0 ? x : (x << r) | (x >> (64 - r));
}

inline uint64_t Rotr64(uint64_t x, unsigned r) {
  r &= 63;
  return r == 0 ? x : (x >> r) | (x << (64 - r));
}

// A bijective scramble: spreads every input bit over the whole word, so that
// neighbouring states give unrelated outputs, without losing any state.
inline uint64_t Scramble64(uint64_t x) {
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 29;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 32;
  return x;
}

// True when one of the four 16-bit parts of x is zero.
inline bool HasZeroPart(uint64_t x) {
  return ((x - 0x0001000100010001ull) & ~x & 0x8000800080008000ull) != 0;
}

// Replaces every zero 16-bit part of x by a nonzero value from fill.
inline uint64_t RefillZeroParts(uint64_t x, uint32_t fill) {
  for (int i = 0; i < 4; ++i) {
    if (((x >> (16 * i)) & 0xFFFF) == 0) {
      uint64_t part = (fill + static_cast<uint32_t>(i) * 40503u) % 0xFFFFu + 1;
      x |= part << (16 * i);
    }
  }
  return x;
}

#endif
