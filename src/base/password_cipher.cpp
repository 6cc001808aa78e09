/*
 * Reversibly scrambles a byte block with a key and an optional salt, and seals passwords into hex
 * text for storage. Derive turns the key, salt and block length into one 64-bit schedule word and
 * the step parameters. CipherBlock runs six steps on a zero-padded working copy, in one order to
 * encipher and the reverse order to decipher. SealPassword appends a zero and clock-dependent
 * filler before enciphering, and the two readers undo hex and cipher through DecipherStored and
 * then apply their own limits.
 */
#include "base/password_cipher.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "base/clock.h"
#include "base/hex_text.h"
#include "base/random_mix.h"

namespace {

// The working copy is a little larger than the block so that no step can
// touch memory outside it, whatever its parameters.
constexpr int kWorkSlack = 16;
constexpr int kSwapPairs = 16;
constexpr int kPoolMax = 255;

uint32_t Lo(uint64_t h) { return static_cast<uint32_t>(h); }
uint32_t Hi(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
uint64_t Join(uint32_t hi, uint32_t lo) {
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
// Byte i of h, counted from the least significant byte, for i in 0..7.
unsigned char ByteOf(uint64_t h, int i) {
  return static_cast<unsigned char>(h >> (8 * i));
}

// |w| of a 32-bit word read as signed, in 64 bits so that the most negative
// value has an absolute value too (2^31); both directions use this rule.
int64_t Abs32(uint32_t w) {
  int64_t s = static_cast<int32_t>(w);
  return s < 0 ? -s : s;
}

// All values Derive computes for one block length, key and salt. Both directions derive the same
// values, and that is what lets deciphering undo enciphering.
struct Params {
  uint64_t h;  // final schedule word; w0 = Lo(h), w1 = Hi(h)
  int ks;
  int size1, start1;
  int k0, g;
  int size2, start2;
  int pair, start3;
  unsigned char subst[256];
};

// Folds the key into h eight bytes at a time, complementing and rotating h after each full eight,
// while odd-position bytes sum into c and even ones into d. These sums and a rotated complement of
// h form the two halves. h is then rotated by 1..21 bits chosen by len, so one key gives other
// parameters for other lengths. The salt is folded in the same way, and each salt byte is also
// added to the high half when its index is a multiple of 3, else to the low half.
uint64_t KeySchedule(int len, const unsigned char* key, int key_len,
                     const unsigned char* salt, int salt_len) {
  uint64_t h = 0;
  uint32_t c = 1975;
  uint32_t d = 2008;
  int i = 0;
  for (int j = 0; j < key_len; ++j) {
    if (j & 1) {
      c += key[j];
    } else {
      d += key[j];
    }
    h ^= static_cast<uint64_t>(key[j]) << (8 * i);
    if (i == 7) {
      h = Rotl64(~h, 3);
      i = 0;
    } else {
      ++i;
    }
  }
  const uint64_t f = Rotl64(~h, 5);
  h = Join(d + (c ^ Hi(f)), c + (d ^ Lo(f)));
  h = Rotl64(h, static_cast<unsigned>(len % 21) + 1);
  if (salt_len > 0) {
    int j = 0;
    for (int k = 0; k < salt_len; ++k) {
      h ^= static_cast<uint64_t>(salt[k]) << (8 * j);
      if (k % 3 == 0) {
        h = Join(Hi(h) + salt[k], Lo(h));
      } else {
        h = Join(Hi(h), Lo(h) + salt[k]);
      }
      if (j == 7) {
        h = Rotl64(~h, 7);
        j = 0;
      } else {
        ++j;
      }
    }
    h = Rotl64(~h, 5);
  }
  if (Lo(h) == 0) h = Join(Hi(h), 2008);
  if (Hi(h) == 0) h = Join(12345678, Lo(h));
  return h;
}

// Smallest value still in the pool that is not below threshold, or the
// smallest one at all; removes it.
int Pick(bool* taken, int threshold) {
  // For threshold 40 with 40 and 41 taken, Pick returns 42. When every value from the threshold up
  // is taken, the lowest free value from 1 is used.
  for (int v = threshold < 1 ? 1 : threshold; v <= kPoolMax; ++v) {
    if (!taken[v]) {
      taken[v] = true;
      return v;
    }
  }
  for (int v = 1; v <= kPoolMax; ++v) {
    if (!taken[v]) {
      taken[v] = true;
      return v;
    }
  }
  return 0;  // not reached: 32 picks from 255 values
}

// Chooses 16 disjoint pairs of byte values from 1..255 and makes subst swap each pair. So subst
// applied twice is the identity, and byte 0, like every unpicked value, maps to itself.
void BuildSwapTables(uint64_t h, unsigned char* subst) {
  const uint32_t x = Lo(h) % 125;
  uint32_t y = Hi(h) % 31;
  if (y < 2) y = 2;
  // The first pair is x+1 and o, which never coincide, since o becomes b+2 when x equals b.
  // Example: Lo(h) = 250 and Hi(h) = 0x10005 give x = 0, y = 7 and b = (5 + 0 + 7 + 1) % 252 = 13,
  // so o = 14. The first pair is then 1 and 14, and the following picks start from 1 and from 7.
  uint32_t b = ((Hi(h) & 0xFFFF) % 117 + x + y + 1) % 252;
  if (b == 0) b = 1;
  const uint32_t o = (x == b) ? b + 2 : b + 1;
  int t1[kSwapPairs];
  int t2[kSwapPairs];
  bool taken[kPoolMax + 1] = {};
  t1[0] = static_cast<int>(x + 1);
  t2[0] = static_cast<int>(o);
  taken[t1[0]] = true;
  taken[t2[0]] = true;
  for (int i = 1; i < kSwapPairs; ++i) {
    t1[i] = Pick(taken, static_cast<int>((x + 1) / 3));
    t2[i] = Pick(taken, static_cast<int>(o / 2));
  }
  for (int v = 0; v < 256; ++v) subst[v] = static_cast<unsigned char>(v);
  for (int i = 0; i < kSwapPairs; ++i) {
    subst[t1[i]] = static_cast<unsigned char>(t2[i]);
    subst[t2[i]] = static_cast<unsigned char>(t1[i]);
  }
}

void Derive(int len, const unsigned char* key, int key_len,
            const unsigned char* salt, int salt_len, Params* p) {
  p->h = KeySchedule(len, key, key_len, salt, salt_len);
  const uint32_t w0 = Lo(p->h);
  const uint32_t w1 = Hi(p->h);
  p->ks = static_cast<int>(Abs32(w0) % key_len);
  // Example for len = 40: size1 = 13, k0 = 10 % 3 = 1, g = (w0 >> 16) % 10 (or 2 when that is 0),
  // size2 = 40 / 8 = 5 and pair = 40 / 15 = 2.
  p->size1 = len / 3;
  const int r = static_cast<int>(Abs32(w1) % p->size1);
  // r lies in 0..size1-1, so start1 lies in 0..size1-2, or is 0.
  p->start1 = r > 0 ? r - 1 : 0;
  if (len <= 11) {
    p->k0 = 2;
    // Short blocks start at position 2 with stride 1 or 2, chosen by bit 16 of w0.
    p->g = (w0 & 0x10000u) ? 1 : 2;
  } else if (len <= 67) {
    p->g = static_cast<int>((w0 >> 16) % static_cast<uint32_t>(len / 4));
    if (p->g == 0) p->g = 2;
    p->k0 = (len / 4) % 3;
  } else {
    p->k0 = 1;
    p->g = static_cast<int>((w0 >> 16) & 15);
    // In every band g ends up nonzero, which lets the StrideSwap loop end.
    if (p->g == 0) p->g = 2;
  }
  p->size2 = len <= 32 ? len / 4 : len / 8;
  p->start2 = static_cast<int>((w1 >> 16) % static_cast<uint32_t>(p->size2));
  if (len <= 9) {
    p->pair = 2;
  } else if (len <= 31) {
    p->pair = len / 5;
  } else {
    // Long blocks cap pair at 15; for example, len 300 gives 20, which is cut to 15.
    p->pair = len / 15 < 15 ? len / 15 : 15;
  }
  p->start3 = static_cast<int>(w0 % static_cast<uint32_t>(p->pair));
  BuildSwapTables(p->h, p->subst);
}

// Each step below is its own inverse.

void KeyStream(unsigned char* b, int len, const unsigned char* key,
               int key_len, const Params& p) {
  // Byte i is XORed with the key byte at (ks + i) mod key_len and with the complement of byte i
  // mod 8 of h.
  for (int i = 0; i < len; ++i) {
    b[i] ^= key[(p.ks + i) % key_len] ^
            static_cast<unsigned char>(~ByteOf(p.h, i % 8));
  }
}

void SwapBlocks(unsigned char* b, int len, int n, int a) {
  if ((a > 7 ? a : 7) >= len || n < 1 || n > len / 2) return;
  if (a < 0) a = 0;
  for (int q = a; q + 2 * n < len; q += 2 * n) {
    std::swap_ranges(b + q, b + q + n, b + q + n);
  }
}

// Swaps byte q of the first half with byte e + q, for q = k0, k0 + g and so on below e. Example:
// len 40, k0 1 and g 3 swap 1 with 21, 4 with 24, and so on up to 19 with 39.
void StrideSwap(unsigned char* b, int len, const Params& p) {
  const int e = len / 2;
  int q = p.k0;
  do {
    unsigned char t = b[q];
    b[q] = b[e + q];
    b[e + q] = t;
    q += p.g;
  } while (q < e);
}

void Substitute(unsigned char* b, int len, const Params& p) {
  for (int i = 0; i < len; ++i) b[i] = p.subst[b[i]];
}

// Swaps byte q with byte q + pair + 1, then moves on by pair + 2. With pair 2, a 0 and 10 bytes, 0
// swaps with 3 and 4 with 7, and the loop stops at q = 8.
void SwapPairs(unsigned char* b, int len, int pair, int a) {
  if (a >= len || pair >= len || a + pair + 1 >= len) return;
  for (int q = a; q + pair + 1 < len; q += pair + 2) {
    unsigned char t = b[q];
    b[q] = b[q + pair + 1];
    b[q + pair + 1] = t;
  }
}

// Decodes and deciphers a stored value; false when either step fails.
bool DecipherStored(const char* stored, std::string* text, int* block_len) {
  // Hex text of fewer than 8 digits is refused before any decoding.
  if (stored == nullptr) return false;
  const size_t digits = strlen(stored);
  if (digits < 8) return false;
  std::vector<unsigned char> block(digits / 2 + 1);
  const int m = HexTextToBinary(stored, block.data(),
                                static_cast<int>(block.size()));
  if (m < 1) return false;
  // CipherBlock also writes a zero at block[m], one past the deciphered bytes.
  if (!CipherBlock(block.data(), m,
                   reinterpret_cast<const unsigned char*>(kStoredKeyPhrase),
                   kStoredKeyPhraseLen,
                   reinterpret_cast<const unsigned char*>(kStoredSalt),
                   kStoredSaltLen, false)) {
    return false;
  }
  const char* plain = reinterpret_cast<const char*>(block.data());
  // The text ends at the first zero byte, the one SealPassword puts right after the password, so
  // the filler is dropped. strnlen keeps the read within the m bytes.
  text->assign(plain, strnlen(plain, static_cast<size_t>(m)));
  *block_len = m;
  return true;
}

}  // namespace

bool CipherBlock(unsigned char* block, int len, const unsigned char* key,
                 int key_len, const unsigned char* salt, int salt_len,
                 bool encipher, int* len_out) {
  // On success a zero is written at block[len], so block must have room for len + 1 bytes.
  if (block == nullptr || len < kMinCipherBlock || key == nullptr ||
      key_len < kMinCipherKey || salt_len < 0 ||
      (salt == nullptr && salt_len > 0)) {
    return false;
  }
  const size_t work_size = static_cast<size_t>(len) + kWorkSlack;
  std::unique_ptr<unsigned char[]> work(new (std::nothrow)
                                            unsigned char[work_size]);
  if (!work) return false;
  memset(work.get(), 0, work_size);
  memcpy(work.get(), block, static_cast<size_t>(len));

  Params p;
  Derive(len, key, key_len, salt, salt_len, &p);
  unsigned char* b = work.get();
  // Deciphering runs the same steps in the reverse order, each with the same parameters, so it
  // restores the block.
  if (encipher) {
    KeyStream(b, len, key, key_len, p);
    SwapBlocks(b, len, p.size1, p.start1);
    Substitute(b, len, p);
    StrideSwap(b, len, p);
    SwapBlocks(b, len, p.size2, p.start2);
    SwapPairs(b, len, p.pair, p.start3);
  } else {
    SwapPairs(b, len, p.pair, p.start3);
    SwapBlocks(b, len, p.size2, p.start2);
    StrideSwap(b, len, p);
    Substitute(b, len, p);
    SwapBlocks(b, len, p.size1, p.start1);
    KeyStream(b, len, key, key_len, p);
  }
  memcpy(block, b, static_cast<size_t>(len));
  block[len] = 0;
  if (len_out != nullptr) *len_out = len;
  return true;
}

int SealPassword(unsigned char* buf, int n, const unsigned char* key,
                 int key_len, const unsigned char* salt, int salt_len) {
  if (buf == nullptr || n < 1 || key == nullptr || key_len < kMinCipherKey ||
      salt_len < 0 || (salt == nullptr && salt_len > 0)) {
    return 0;
  }
  // buf holds the password in its first n bytes and needs room up to buf[len]. The zero at buf[n]
  // marks where the password ends when it is read back.
  const int len = SealedLength(n);
  buf[n] = 0;
  const uint32_t t1 = NowMs32();
  const uint32_t t2 = NowMs32();
  // Example: n = 8, key_len = 20 and t1 = 100 give s = (28 % 60 + 16) % 5 + 9 % 6 + 100 % 31 + 2 =
  // 4 + 3 + 7 + 2 = 16.
  const uint32_t s = ((static_cast<uint32_t>(n + key_len) % 60 + 16) % 5) +
                     static_cast<uint32_t>((n + 1) % 6) + t1 % 31 + 2;
  buf[n + 1] = static_cast<unsigned char>(len % 100 + t2 % 120 + 23);
  // Each filler byte comes from the one before it: plus s, XORed with the index mod 211, plus 101,
  // kept to 8 bits. A zero result becomes 1, so buf[n] stays the only zero after the password.
  for (int i = n + 1; i + 1 < len; ++i) {
    uint32_t v = (((buf[i] + s) ^ static_cast<uint32_t>(i % 211)) + 101) & 0xFF;
    buf[i + 1] = static_cast<unsigned char>(v == 0 ? 1 : v);
  }
  if (!CipherBlock(buf, len, key, key_len, salt, salt_len, true)) return 0;
  return len;
}

bool SealPasswordToHex(const std::string& password, std::string* hex) {
  const int n = static_cast<int>(password.size());
  // A password holding a zero byte is refused because reading it back would stop at that byte.
  // Sizes over kMaxHexBinaryBytes are refused before padding and again after it.
  if (n < 1 || password.size() > static_cast<size_t>(kMaxHexBinaryBytes) ||
      password.find('\0') != std::string::npos) {
    return false;
  }
  const int len = SealedLength(n);
  if (len > kMaxHexBinaryBytes) return false;
  std::vector<unsigned char> block(static_cast<size_t>(n) + kSealRoom);
  memcpy(block.data(), password.data(), password.size());
  if (SealPassword(block.data(), n,
                   reinterpret_cast<const unsigned char*>(kStoredKeyPhrase),
                   kStoredKeyPhraseLen,
                   reinterpret_cast<const unsigned char*>(kStoredSalt),
                   kStoredSaltLen) != len) {
    return false;
  }
  // The buffer holds two hex digits per byte plus a terminator; any other digit count from
  // BinaryToHexText counts as failure.
  std::vector<char> text(static_cast<size_t>(len) * 2 + 1);
  if (BinaryToHexText(block.data(), len, text.data(),
                      static_cast<int>(text.size())) != len * 2) {
    return false;
  }
  hex->assign(text.data(), static_cast<size_t>(len) * 2);
  return true;
}

bool ReadStoredMailPassword(const char* stored, std::string* password) {
  std::string text;
  int block_len = 0;
  if (!DecipherStored(stored, &text, &block_len)) return false;
  // Mail passwords also bound the deciphered block length by kMaxMailBlock and refuse an empty
  // text.
  if (block_len < 1 || block_len > kMaxMailBlock || text.empty()) return false;
  *password = text;
  return true;
}

bool ReadStoredAccountPassword(const char* stored, std::string* password) {
  std::string text;
  int block_len = 0;
  if (!DecipherStored(stored, &text, &block_len)) return false;
  // Account passwords instead bound the recovered text length by kMaxStoredPassword.
  if (text.empty() || text.size() > static_cast<size_t>(kMaxStoredPassword)) {
    return false;
  }
  *password = text;
  return true;
}
