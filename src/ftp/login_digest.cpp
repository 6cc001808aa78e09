/*
 * Builds the login digests as lower-case hexadecimal text. ShortDigest, LongDigest and
 * LoginResponse each format their inputs into a first text, hash it, format that hash with the
 * session key and id into a second text, and hash again. ShortDigest and LoginResponse use OpenSSL
 * SHA-256, and LongDigest uses SHA-512. StorageDigest and WebToken hash once, through Sha256Text
 * from base/digest_text. Every text is sized by Format before it is written, so no secret or
 * argument is cut short.
 */
#include "ftp/login_digest.h"

#include <openssl/sha.h>
#include <stdio.h>

#include "base/digest_text.h"

namespace {

// Writes two characters per byte, high nibble first: byte 0xa5 becomes "a5", so count bytes give 2
// * count characters.
std::string Hex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return Hex(d, sizeof(d));
}

std::string Sha512Hex(const std::string& text) {
  unsigned char d[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return Hex(d, sizeof(d));
}

// Returns an empty string when Sha256Text fails, and StorageDigest and WebToken pass that on.
// WebToken's substr of an empty string is also empty.
std::string OwnSha256Hex(const std::string& text) {
  char out[kSha256TextSize];
  if (!Sha256Text(text.data(), text.size(), out, sizeof(out))) return std::string();
  return out;
}

// printf into a std::string of any length.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  // A first pass with a null buffer only measures. n excludes the terminator, so the buffer gets n
  // + 1 bytes and is cut back to n after the second pass. A negative n, a formatting error, yields
  // an empty string.
  int n = snprintf(nullptr, 0, format, args...);
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  snprintf(&out[0], out.size(), format, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string StorageDigest(const std::string& password) {
  return OwnSha256Hex(password + kLoginSalt);
}

std::string ShortDigest(const std::string& secret, uint64_t challenge, uint32_t session_id,
                        uint64_t session_key) {
  // A zero challenge selects the second text, which leaves the challenge out entirely.
  std::string t1 =
      challenge != 0
          ? Format("%llx_G_%X%s%llx", static_cast<unsigned long long>(challenge), session_id,
                   secret.c_str(), static_cast<unsigned long long>(session_key))
          : Format("&-P3%X%s%llx", session_id, secret.c_str(),
                   static_cast<unsigned long long>(session_key));
  std::string t2 = Format("%s%llX~%x", Sha256Hex(t1).c_str(),
                          static_cast<unsigned long long>(session_key), session_id);
  std::string result = Sha256Hex(t2);
  // The first two hex characters are overwritten, not prefixed, so the result keeps all 64
  // characters of kShortDigestLength.
  result.replace(0, 2, "=_");
  return result;
}

std::string LongDigest(const std::string& secret, uint64_t challenge, uint32_t session_id,
                       uint64_t session_key) {
  std::string t1 =
      challenge != 0
          ? Format("%llx_D{e(kR_%X%s%llx", static_cast<unsigned long long>(challenge),
                   session_id, secret.c_str(), static_cast<unsigned long long>(session_key))
          : Format("&-T_%X%s_!}qM_%llx", session_id, secret.c_str(),
                   static_cast<unsigned long long>(session_key));
  std::string t2 = Format("%s%llX_B&w%x=Fo", Sha512Hex(t1).c_str(),
                          static_cast<unsigned long long>(session_key), session_id);
  std::string result = Sha512Hex(t2);
  // As in ShortDigest, the marker replaces two of the 128 hex characters, and the length stays
  // kLongDigestLength.
  result.replace(0, 2, "++");
  return result;
}

std::string LoginResponse(const std::string& response_code, uint64_t session_key,
                          uint64_t challenge) {
  std::string t1 = Format("%s_J_r_%llx%llx", response_code.c_str(),
                          static_cast<unsigned long long>(session_key),
                          static_cast<unsigned long long>(challenge));
  std::string h1 = Sha256Hex(t1);
  // The marked h1, not the raw hash, is what the second text hashes, so the marker is part of the
  // computed value.
  h1.replace(0, 2, "W-");
  std::string t2 = Format("%s_%llx", h1.c_str(), static_cast<unsigned long long>(session_key));
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(t2.data()), t2.size(), d);
  // Only the first kResponseLength / 2 = 25 of the 32 digest bytes are encoded, giving the
  // 50-character response.
  return Hex(d, kResponseLength / 2);
}

std::string WebToken(const std::string& storage, uint64_t session_key, uint32_t session_id) {
  std::string t = Format("%llx_H_%s_%x", static_cast<unsigned long long>(session_key),
                         storage.c_str(), session_id);
  // Keeps the first kWebTokenLength = 36 of the 64 hex characters. If Sha256Text fails, the token
  // is empty.
  return OwnSha256Hex(t).substr(0, kWebTokenLength);
}
