/*
 * Converts between byte buffers and hexadecimal text, in both directions. Each whole group of four
 * bytes is read as a little-endian 32-bit word and written as eight digits, most significant digit
 * first. The one to three bytes left over are written as two digits each. HexTextToBinary reverses
 * this, checking every character with DigitValue.
 */
#include "base/hex_text.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Digit value, or -1. Only plain digits are taken: a sign, blank or "0x"
// inside a group would otherwise slip through a scanf-style reader and yield
// a different value than the one that was stored.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadDigits(const char* text, int count, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    int d = DigitValue(text[i]);
    if (d < 0) return false;
    // Each digit shifts the earlier ones up by four bits, so the first digit ends up most
    // significant. Eight digits fill 32 bits exactly.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

void WriteDigits(uint32_t value, int count, char* out) {
  // Fills from the last position backwards, so the lowest nibble lands rightmost. Bits beyond
  // count digits are dropped, and no NUL is written.
  for (int i = count - 1; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

}  // namespace

int BinaryToHexText(const unsigned char* data, int len, char* out, int out_size) {
  if (data == nullptr || out == nullptr) return 0;
  if (len < 1 || len > kMaxHexBinaryBytes) return 0;
  const int text_len = len * 2;
  // The NUL needs one more byte: 5 bytes give 10 digits, so out_size must be at least 11.
  if (out_size < text_len + 1) return 0;
  int i = 0;
  char* p = out;
  for (; i + 4 <= len; i += 4, p += 8) {
    // For example, bytes 01 02 03 04 form the word 0x04030201, which is written as "04030201".
    uint32_t word = static_cast<uint32_t>(data[i]) |
                    (static_cast<uint32_t>(data[i + 1]) << 8) |
                    (static_cast<uint32_t>(data[i + 2]) << 16) |
                    (static_cast<uint32_t>(data[i + 3]) << 24);
    WriteDigits(word, 8, p);
  }
  for (; i < len; ++i, p += 2) WriteDigits(data[i], 2, p);
  *p = '\0';
  return text_len;
}

int HexTextToBinary(const char* text, unsigned char* out, int out_size) {
  if (text == nullptr || out == nullptr || out_size < 1) return 0;
  const size_t text_len = strlen(text);
  if (text_len == 0 || (text_len & 1) != 0) return 0;
  // out must hold count bytes plus the NUL written after them. For example, "0a0b" gives count 2
  // and needs out_size of at least 3.
  if (text_len / 2 + 1 > static_cast<size_t>(out_size)) return 0;
  const int count = static_cast<int>(text_len / 2);
  const char* p = text;
  int i = 0;
  for (; i + 4 <= count; i += 4, p += 8) {
    uint32_t word;
    // A single bad digit rejects the whole text with 0.
    if (!ReadDigits(p, 8, &word)) return 0;
    out[i] = static_cast<unsigned char>(word);
    out[i + 1] = static_cast<unsigned char>(word >> 8);
    out[i + 2] = static_cast<unsigned char>(word >> 16);
    out[i + 3] = static_cast<unsigned char>(word >> 24);
  }
  for (; i < count; ++i, p += 2) {
    uint32_t byte;
    if (!ReadDigits(p, 2, &byte)) return 0;
    out[i] = static_cast<unsigned char>(byte);
  }
  out[count] = '\0';
  return count;
}
