/*
 * Computes the two 64-bit block checksums of joint transfers. Both read the block as little-endian
 * 64-bit words, with a short last word zero-filled at the top. Checksum A feeds each word to
 * StateA::Step, which alternates between two mixing rounds, and folds the state with Finish.
 * Checksum B XORs each word into a running value and scrambles it with MixB. Both turn a result of
 * 0 into 1, which leaves 0 free: the transfer code treats a checksum of 0 as none.
 */
#include "ftp/joint_checksum.h"


#include "base/random_mix.h"

namespace {

constexpr uint64_t kAInitialE = 0x6a2e07c1886012a5ull;
constexpr uint64_t kAInitialD = 0x368a02112ae5cc71ull;
constexpr uint64_t kAInitialM = 0x2d1933b6f13d4509ull;
constexpr uint32_t kAMaskA = 0x8d23165cu;
constexpr uint32_t kAMaskH = 0x7a58471eu;
constexpr uint64_t kBInitial = 0x02173857a01e556bull;
constexpr uint64_t kTop16 = 0xffff000000000000ull;
constexpr uint64_t kLow32 = 0xffffffffull;

// Little-endian, whatever the host order, so that both ends agree.
uint64_t LoadWord(const unsigned char* p, size_t count) {
  // A count below 8 leaves the upper bytes zero, and a count of 0 gives 0; for example bytes 01 02
  // with count 2 load as 0x0201.
  uint64_t w = 0;
  for (size_t i = 0; i < count; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
  return w;
}

// State of checksum A between two words.
struct StateA {
  uint64_t e = kAInitialE;
  uint64_t d = kAInitialD;
  uint32_t a = static_cast<uint32_t>(kAInitialM);
  uint32_t c = static_cast<uint32_t>(kAInitialM >> 32);
  // Toggled by every Step, so words 0, 2, 4… take the first round and words 1, 3, 5… the second.
  bool first_kind = true;

  void Step(uint64_t w) {
    const uint32_t a2 = a ^ static_cast<uint32_t>(w >> 32) ^ kAMaskA;
    const uint64_t x = w ^ e;
    const uint32_t h = static_cast<uint32_t>(x >> 32) ^ kAMaskH;
    const uint64_t l = (static_cast<uint64_t>(h) << 32) | (x & kLow32);
    const uint64_t g =
        (static_cast<uint64_t>(c ^ static_cast<uint32_t>(w)) << 32) | a2;
    uint64_t m;
    if (first_kind) {
      e = Rotl64(l, 27);
      // The rotation comes from bits 24..27 of a2 plus 7, so it lies in 7..22.
      m = Rotr64(g, ((a2 >> 24) & 15) + 7);
      d = (m + d) ^ kTop16;
    } else {
      // Here the rotation is bits 24..27 of h plus 17, in 17..32.
      e = Rotl64(l, ((h >> 24) & 15) + 17);
      m = Rotr64(g, 15);
      // d is rotated by its own low three bits plus 3, that is by 3..10.
      const uint64_t t = e + Rotl64(d, static_cast<unsigned>(d & 7) + 3);
      // One added to the lowest byte alone: no carry into the rest.
      d = (t & ~0xffull) | ((t + 1) & 0xffull);
    }
    a = static_cast<uint32_t>(m);
    c = static_cast<uint32_t>(m >> 32);
    first_kind = !first_kind;
  }

  uint64_t Finish() const {
    const uint64_t r = ~Rotl64(d, 25);
    // Reverses the order of the four 16-bit quarters: 0x1111222233334444 becomes
    // 0x4444333322221111.
    const uint64_t swapped = ((r & 0xffffull) << 48) | ((r & 0xffff0000ull) << 16) |
                             ((r >> 16) & 0xffff0000ull) | (r >> 48);
    const uint64_t h = ~(e ^ swapped);
    const uint64_t result = (static_cast<uint64_t>(a ^ static_cast<uint32_t>(h >> 32)) << 32) |
                            (c ^ static_cast<uint32_t>(h));
    return result == 0 ? 1 : result;
  }
};

uint64_t MixB(uint64_t x) {
  const uint64_t t = Rotl64(x, 31);
  // The cast to 32 bits drops the carry, so a high half of 0xffffffff wraps to 0.
  const uint64_t high = static_cast<uint32_t>((t >> 32) + 1);
  return (high << 32) | (t & 0xffff0000ull) | (~t & 0xffffull);
}

}  // namespace

uint64_t JointChecksumA(const void* data, size_t size) {
  // Null data with a nonzero size also yields the empty value.
  if (size == 0 || data == nullptr) return kJointChecksumAEmpty;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  StateA state;
  const size_t words = size / 8;
  for (size_t i = 0; i < words; ++i) state.Step(LoadWord(p + 8 * i, 8));
  const size_t rest = size % 8;
  // Trailing bytes form one last zero-filled word: a 9-byte block steps one full word, then one
  // word holding byte 8.
  if (rest != 0) state.Step(LoadWord(p + 8 * words, rest));
  return state.Finish();
}

uint64_t JointChecksumB(const void* data, size_t size) {
  if (size == 0 || data == nullptr) return kJointChecksumBEmpty;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t v = kBInitial;
  const size_t words = size / 8;
  for (size_t i = 0; i < words; ++i) v = MixB(v ^ LoadWord(p + 8 * i, 8));
  // When size is a multiple of 8, LoadWord with count 0 gives 0 and the XOR changes nothing, so an
  // 8-byte block gets one MixB in the loop and one more here.
  v ^= LoadWord(p + 8 * words, size % 8);
  v = MixB(v);
  return v == 0 ? 1 : v;
}
