/*
 * Derives three values from plain numbers. ProtectSalt mixes a drawn number with the time, and
 * ProtectStepFold and ProtectNextStep compute the next step of a counter from a folded 64-bit
 * state. ProtectSessionKey formats the client value, secret, salt and server value into one string
 * and returns its SHA-512 as lowercase hex.
 */
#include "ext/protect_keys.h"

#include <openssl/sha.h>
#include <stdio.h>

#include "base/random_mix.h"

namespace {

constexpr uint64_t kByteLimit = 100;
constexpr uint32_t kStepJitter = 180;
constexpr uint32_t kStepMsJitter = 100;

}  // namespace

uint64_t ProtectSalt(uint64_t drawn, uint64_t now_seconds, int slot, bool ipv6) {
  // A negative slot counts as 0. The rotation is 3..13 bits for IPv6 and 5..16 bits for IPv4.
  const unsigned index = static_cast<unsigned>(slot < 0 ? 0 : slot);
  uint64_t v;
  if (ipv6) {
    v = (drawn ^ now_seconds) ^ (0xffull << 24);
    v = Rotl64(v, index % 11 + 3);
  } else {
    v = (drawn + now_seconds) ^ (0xffull << 40);
    v = Rotr64(v, index % 12 + 5);
  }
  // The top and bottom bytes are forced into 1..99, and the six middle bytes pass unchanged. For
  // example, 250 becomes 50, and 0 or 200 becomes 1.
  uint64_t top = v >> 56;
  if (top >= kByteLimit) top %= kByteLimit;
  if (top == 0) top = 1;
  uint64_t low = v & 0xff;
  if (low >= kByteLimit) low %= kByteLimit;
  if (low == 0) low = 1;
  return (top << 56) | (v & 0x00ffffffffffff00ull) | low;
}

uint32_t ProtectStepFold(uint64_t state, bool phase) {
  const uint64_t folded = phase ? (state >> 16) ^ (state >> 32) : state ^ (state >> 48);
  return static_cast<uint32_t>(folded & 0xffff);
}

uint32_t ProtectNextStep(uint32_t step, uint32_t fold, uint32_t now_ms) {
  const uint32_t next = step + 1 + fold % kStepJitter;
  // The step grows by 1..180. The sum is below 2 only when step is 0 and fold is a multiple of
  // 180, or when the sum wraps. Then 0..99 from now_ms plus next+1 is used, so step 0 with fold
  // 360 at now_ms 1234 gives 36.
  return next < 2 ? now_ms % kStepMsJitter + next + 1 : next;
}

std::string ProtectSessionKey(uint64_t client_value, const char* secret, uint64_t salt,
                              uint64_t server_value) {
  const std::string text_secret = secret == nullptr ? "" : secret;
  const int length = snprintf(nullptr, 0, "&;g+%llx:.:NbQ_%s?_%llX~Ym_%llx",
                              static_cast<unsigned long long>(client_value), text_secret.c_str(),
                              static_cast<unsigned long long>(salt),
                              static_cast<unsigned long long>(server_value));
  // Measuring first sizes the string exactly; a format failure yields an empty key.
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  snprintf(&text[0], text.size(), "&;g+%llx:.:NbQ_%s?_%llX~Ym_%llx",
           static_cast<unsigned long long>(client_value), text_secret.c_str(),
           static_cast<unsigned long long>(salt), static_cast<unsigned long long>(server_value));
  // Drops the extra byte snprintf needed for its NUL, so the hash covers only the text.
  text.resize(static_cast<size_t>(length));
  unsigned char digest[SHA512_DIGEST_LENGTH];
  if (SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest) ==
      nullptr) {
    return std::string();
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(2 * sizeof(digest), '0');
  // Each digest byte becomes two hex digits, high nibble first, so a computed key is always 128
  // characters.
  for (size_t i = 0; i < sizeof(digest); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return hex;
}
