/*
 * Computes SHA-256. KZ_DigestBlocks buffers the input and hands runs of whole blocks to Blocks,
 * which runs the compression rounds and adds the result into state_. Final has the remaining input
 * compressed, writes the eight state words big-endian and resets, so the same object can start a
 * new digest. The round macros rely on the locals a..h, w, j and bc that Blocks declares.
 */
#include "base/sha256.h"

#include <string.h>

namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu,
    0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u, 0xd807aa98u, 0x12835b01u,
    0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u,
    0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu,
    0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u,
    0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u,
    0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u,
    0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u, 0x1e376c08u,
    0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu,
    0x682e6ff3u, 0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u,
    0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

// s is always a literal from 2 to 25 here, so neither shift reaches 32.
inline uint32_t Rotr(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

inline uint32_t LoadBe32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

#define SHA_S0(x) (Rotr((x), 2) ^ Rotr((x), 13) ^ Rotr((x), 22))
#define SHA_S1(x) (Rotr((x), 6) ^ Rotr((x), 11) ^ Rotr((x), 25))
#define SHA_G0(x) (Rotr((x), 7) ^ Rotr((x), 18) ^ ((x) >> 3))
#define SHA_G1(x) (Rotr((x), 17) ^ Rotr((x), 19) ^ ((x) >> 10))
// Takes each bit from y where x is 1 and from z where x is 0, in three operations.
#define SHA_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// One round; the eight working words rotate through the macro arguments
// instead of being moved, so the compiler keeps them in registers. The
// majority function is written as ((a ^ b) & (b ^ c)) ^ b, and this round's
// a ^ b is the next round's b ^ c, carried in bc.
#define SHA_ROUND(a, b, c, d, e, f, g, h, i)                             \
  do {                                                                   \
    uint32_t t1 = (h) + SHA_S1(e) + SHA_CH((e), (f), (g)) +              \
                  kRoundConstants[j + (i)] + w[(i)];                     \
    uint32_t ab = (a) ^ (b);                                             \
    (d) += t1;                                                           \
    (h) = t1 + SHA_S0(a) + ((ab & bc) ^ (b));                            \
    bc = ab;                                                             \
  } while (0)

// Extends the message schedule in place in its 16-word window.
#define SHA_EXPAND(i)                                                    \
  w[(i)] += SHA_G1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] +             \
            SHA_G0(w[((i) + 1) & 15])

// Each round's arguments are the previous ones moved one place, so after eight rounds the names
// are back in place; sixteen rounds leave a..h holding the right working values and use w[0..15]
// once.
#define SHA_SIXTEEN_ROUNDS()                     \
  SHA_ROUND(a, b, c, d, e, f, g, h, 0);          \
  SHA_ROUND(h, a, b, c, d, e, f, g, 1);          \
  SHA_ROUND(g, h, a, b, c, d, e, f, 2);          \
  SHA_ROUND(f, g, h, a, b, c, d, e, 3);          \
  SHA_ROUND(e, f, g, h, a, b, c, d, 4);          \
  SHA_ROUND(d, e, f, g, h, a, b, c, 5);          \
  SHA_ROUND(c, d, e, f, g, h, a, b, 6);          \
  SHA_ROUND(b, c, d, e, f, g, h, a, 7);          \
  SHA_ROUND(a, b, c, d, e, f, g, h, 8);          \
  SHA_ROUND(h, a, b, c, d, e, f, g, 9);          \
  SHA_ROUND(g, h, a, b, c, d, e, f, 10);         \
  SHA_ROUND(f, g, h, a, b, c, d, e, 11);         \
  SHA_ROUND(e, f, g, h, a, b, c, d, 12);         \
  SHA_ROUND(d, e, f, g, h, a, b, c, 13);         \
  SHA_ROUND(c, d, e, f, g, h, a, b, 14);         \
  SHA_ROUND(b, c, d, e, f, g, h, a, 15)

}  // namespace

void KZ_Sha256::Reset() {
  state_[0] = 0x6a09e667u;
  state_[1] = 0xbb67ae85u;
  state_[2] = 0x3c6ef372u;
  state_[3] = 0xa54ff53au;
  state_[4] = 0x510e527fu;
  state_[5] = 0x9b05688cu;
  state_[6] = 0x1f83d9abu;
  state_[7] = 0x5be0cd19u;
  blocks_.Reset();
}

// count is in whole blocks. The working words stay in locals across all blocks and go back to
// state_ only at the end.
void KZ_Sha256::Blocks(const unsigned char* data, size_t count) {
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (; count > 0; --count, data += kBlockSize) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    const uint32_t e0 = e, f0 = f, g0 = g, h0 = h;
    // Primes the majority trick: the first round needs b ^ c of the incoming words.
    uint32_t bc = b ^ c;
    // Offset SHA_ROUND adds to the round-constant index: 0, then 16, 32 and 48.
    int j = 0;
    SHA_SIXTEEN_ROUNDS();
    for (j = 16; j < 64; j += 16) {
      // SHA_EXPAND(i) overwrites w[i], which holds W[t-16], with W[t] for t = j + i. For example,
      // j 16 and i 0 read w[14], w[9], w[1] and w[0] (W14, W9, W1, W0) to make W16. The order
      // 0..15 matters, because later ones read words just written: W18 reads the new w[0].
      SHA_EXPAND(0); SHA_EXPAND(1); SHA_EXPAND(2); SHA_EXPAND(3);
      SHA_EXPAND(4); SHA_EXPAND(5); SHA_EXPAND(6); SHA_EXPAND(7);
      SHA_EXPAND(8); SHA_EXPAND(9); SHA_EXPAND(10); SHA_EXPAND(11);
      SHA_EXPAND(12); SHA_EXPAND(13); SHA_EXPAND(14); SHA_EXPAND(15);
      SHA_SIXTEEN_ROUNDS();
    }
    // Feed-forward: the block's starting values are added back after the 64 rounds.
    a += a0; b += b0; c += c0; d += d0;
    e += e0; f += f0; g += g0; h += h0;
  }
  state_[0] = a; state_[1] = b; state_[2] = c; state_[3] = d;
  state_[4] = e; state_[5] = f; state_[6] = g; state_[7] = h;
}

void KZ_Sha256::Update(const void* data, size_t len) {
  // Blocks is the callback that blocks_ uses for runs of whole blocks.
  blocks_.Feed(data, len, [this](const unsigned char* p, size_t count) { Blocks(p, count); });
}

void KZ_Sha256::Final(unsigned char digest[kDigestSize]) {
  blocks_.Finish(true, [this](const unsigned char* p, size_t count) { Blocks(p, count); });
  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, state_[i]);
  // Resetting means a second Final without new input gives the digest of empty input.
  Reset();
}

void KZ_Sha256::Digest(const void* data, size_t len,
                       unsigned char digest[kDigestSize]) {
  // A fresh object per call, so this static helper shares no state between callers.
  KZ_Sha256 sha;
  sha.Update(data, len);
  sha.Final(digest);
}
