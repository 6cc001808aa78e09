/*
 * Converts bytes to Base64 text and back, writing the result into an output buffer the object
 * keeps between calls. Each entry point checks its input against kMaxInput, and every failure
 * leaves the output length at 0. Prepare grows and zeroes a buffer before each use. Decode first
 * copies the text without whitespace into the input buffer, then turns each group of four
 * characters into up to three bytes.
 */
#include "base/base64.h"

#include <string.h>

#include <new>

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet; any other byte, '=' included, yields 0 rather than an error.
int SextetOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

KZ_Base64::KZ_Base64()
    : input_capacity_(0), input_len_(0), output_capacity_(0), output_len_(0) {}

KZ_Base64::~KZ_Base64() = default;

// Reallocates only when need exceeds the capacity, rounding up to a multiple of kBufferStep, for
// example need 5000 becomes 8192. The old contents are lost, and the whole buffer is zeroed on
// every call. When the allocation fails, the old buffer and capacity stay.
bool KZ_Base64::Prepare(std::unique_ptr<char[]>* buf, int* capacity, int need) {
  if (need > *capacity) {
    long long rounded = (static_cast<long long>(need) + kBufferStep - 1) /
                        kBufferStep * kBufferStep;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[rounded]);
    if (!grown) return false;
    *buf = std::move(grown);
    *capacity = static_cast<int>(rounded);
  }
  memset(buf->get(), 0, static_cast<size_t>(*capacity));
  return true;
}

bool KZ_Base64::Encode(const char* text) {
  if (text == nullptr) {
    output_len_ = 0;
    return false;
  }
  size_t len = strlen(text);
  // Checked as size_t before narrowing to int, so a text too long for int is refused, not wrapped.
  if (len > static_cast<size_t>(kMaxInput)) {
    output_len_ = 0;
    return false;
  }
  return Encode(reinterpret_cast<const unsigned char*>(text),
                static_cast<int>(len));
}

bool KZ_Base64::Encode(const unsigned char* data, int len) {
  output_len_ = 0;
  if ((data == nullptr && len > 0) || len < 0 || len > kMaxInput) return false;
  // Four characters for each started group of three bytes, plus the NUL: len 5 needs (5+2)/3*4+1 =
  // 9.
  const int need = (len + 2) / 3 * 4 + 1;
  if (!Prepare(&output_, &output_capacity_, need)) return false;
  char* out = output_.get();
  int o = 0;
  int i = 0;
  // Packs three bytes big-endian into 24 bits and emits four 6-bit indexes, high first.
  for (; i + 3 <= len; i += 3) {
    unsigned v = (static_cast<unsigned>(data[i]) << 16) |
                 (static_cast<unsigned>(data[i + 1]) << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
  if (len - i == 1) {
    unsigned v = static_cast<unsigned>(data[i]) << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (len - i == 2) {
    unsigned v = (static_cast<unsigned>(data[i]) << 16) |
                 (static_cast<unsigned>(data[i + 1]) << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  output_len_ = o;
  return true;
}

bool KZ_Base64::Decode(const char* text) {
  if (text == nullptr) {
    output_len_ = 0;
    return false;
  }
  size_t len = strlen(text);
  if (len > static_cast<size_t>(kMaxInput)) {
    output_len_ = 0;
    return false;
  }
  return Decode(text, static_cast<int>(len));
}

bool KZ_Base64::Decode(const char* text, int len) {
  output_len_ = 0;
  input_len_ = 0;
  // Rejected before either buffer is touched, with both lengths already zeroed.
  if ((text == nullptr && len > 0) || len < 0 || len > kMaxInput) return false;
  if (!Prepare(&input_, &input_capacity_, len + 1)) return false;
  char* in = input_.get();
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Whitespace is dropped anywhere in the text, even inside a group, before grouping starts.
    if ((c >= 7 && c <= 13) || c == ' ') continue;
    in[input_len_++] = static_cast<char>(c);
  }
  // At most three bytes per four kept characters, plus three for a short last group and one for
  // the NUL.
  if (!Prepare(&output_, &output_capacity_, input_len_ / 4 * 3 + 3 + 1)) {
    return false;
  }
  unsigned char* out = reinterpret_cast<unsigned char*>(output_.get());
  int o = 0;
  for (int i = 0; i < input_len_; i += 4) {
    // Characters of this group up to the first "=".
    int data_chars = 0;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      v <<= 6;
      // Every position still shifts, so the value stays aligned in 24 bits. A character counts
      // only while no gap has occurred, and anything after the first '=' in the group is ignored.
      if (i + k < input_len_ && in[i + k] != '=' && data_chars == k) {
        v |= static_cast<unsigned>(
            SextetOf(static_cast<unsigned char>(in[i + k])));
        ++data_chars;
      }
    }
    // Two characters carry one byte, three carry two, four carry three.
    if (data_chars >= 2) out[o++] = static_cast<unsigned char>(v >> 16);
    if (data_chars >= 3) out[o++] = static_cast<unsigned char>(v >> 8);
    if (data_chars == 4) out[o++] = static_cast<unsigned char>(v);
  }
  // The NUL lets Output() be read as text; OutputLength does not include it.
  out[o] = 0;
  output_len_ = o;
  return true;
}
