// Stand-in for the joint block checksums until their own module is merged:
// the two 64-bit block checksums of the joint transfers, header-only. The
// transfer code only reaches them through KZ_JointChecksums, so replacing
// this header changes nothing else.
//
// Pure functions; any thread.
#ifndef ZORVA_FTP_JOINT_CHECKSUM_SHIM_H
#define ZORVA_FTP_JOINT_CHECKSUM_SHIM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace joint_shim {

constexpr uint64_t kEmptyA = 0x6a2e07c1886012a5ULL;
constexpr uint64_t kEmptyB = 1;

inline uint64_t Rotl(uint64_t x, unsigned n) {
  n &= 63;
  return n == 0 ? x : (x << n) | (x >> (64 - n));
}
inline uint64_t Rotr(uint64_t x, unsigned n) {
  n &= 63;
  return n == 0 ? x : (x >> n) | (x << (64 - n));
}
inline uint64_t LoadLe(const unsigned char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
  return w;
}

inline uint64_t ChecksumA(const void* data, size_t length) {
  if (length == 0) return kEmptyA;
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t e = 0x6a2e07c1886012a5ULL;
  uint64_t d = 0x368a02112ae5cc71ULL;
  uint64_t m = 0x2d1933b6f13d4509ULL;
  uint32_t a = static_cast<uint32_t>(m);
  uint32_t c = static_cast<uint32_t>(m >> 32);
  bool b = true;
  for (size_t at = 0; at < length; at += 8) {
    uint64_t w = LoadLe(p + at, length - at < 8 ? length - at : 8);
    uint32_t a2 = a ^ static_cast<uint32_t>(w >> 32) ^ 0x8d23165cU;
    uint64_t x = w ^ e;
    uint32_t h = static_cast<uint32_t>(x >> 32) ^ 0x7a58471eU;
    uint64_t l = (static_cast<uint64_t>(h) << 32) | (x & 0xffffffffULL);
    uint64_t g = (static_cast<uint64_t>(c ^ static_cast<uint32_t>(w)) << 32) | a2;
    if (b) {
      e = Rotl(l, 27);
      m = Rotr(g, ((a2 >> 24) & 15) + 7);
      d = (m + d) ^ 0xffff000000000000ULL;
    } else {
      e = Rotl(l, ((h >> 24) & 15) + 17);
      m = Rotr(g, 15);
      uint64_t t = e + Rotl(d, static_cast<unsigned>(d & 7) + 3);
      d = (t & ~0xffULL) | ((t + 1) & 0xffULL);
    }
    a = static_cast<uint32_t>(m);
    c = static_cast<uint32_t>(m >> 32);
    b = !b;
  }
  uint64_t r = ~Rotl(d, 25);
  r = (r << 48) | ((r & 0xffff0000ULL) << 16) | ((r >> 16) & 0xffff0000ULL) | (r >> 48);
  uint64_t h = ~(e ^ r);
  uint64_t result = (static_cast<uint64_t>(a ^ static_cast<uint32_t>(h >> 32)) << 32) |
                    (c ^ static_cast<uint32_t>(h));
  return result == 0 ? 1 : result;
}

// Keeps bits 16..31 of the rotated word, inverts bits 0..15 and adds one to
// the high half (modulo 2^32).
inline uint64_t MixB(uint64_t x) {
  uint64_t t = Rotl(x, 31);
  uint64_t high = static_cast<uint64_t>(static_cast<uint32_t>((t >> 32) + 1)) << 32;
  return high | (t & 0xffff0000ULL) | (~t & 0xffffULL);
}

inline uint64_t ChecksumB(const void* data, size_t length) {
  if (length == 0) return kEmptyB;
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t v = 0x02173857a01e556bULL;
  size_t at = 0;
  for (; length - at >= 8; at += 8) v = MixB(v ^ LoadLe(p + at, 8));
  v ^= LoadLe(p + at, length - at);
  v = MixB(v);
  return v == 0 ? 1 : v;
}

}  // namespace joint_shim

#endif
