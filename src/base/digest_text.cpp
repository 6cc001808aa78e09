/*
 * Formats MD5 and SHA-256 digests of a byte range as NUL-terminated hex text: Usable checks the
 * arguments and leaves "-" when it refuses, the digest classes compute the bytes, and WriteHex
 * turns each byte into two digits, high nibble first.
 */
#include "base/digest_text.h"

#include "base/md5.h"
#include "base/sha256.h"

namespace {

void WriteHex(const unsigned char* digest, int size, bool upper, char* out) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int i = 0; i < size; ++i) {
    // Each byte becomes two digits plus one final NUL, so 16 MD5 bytes need 2 * 16 + 1 = 33 bytes,
    // which is kMd5TextSize.
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0xF];
  }
  out[2 * size] = '\0';
}

// True when the arguments allow a digest text of text_size bytes; otherwise
// leaves "-" where it fits.
bool Usable(const void* data, size_t len, char* out, int out_size,
            int text_size) {
  if (out == nullptr) return false;
  // A null pointer with len 0 passes and goes on to the digest; the "-" marker is written only
  // when out has room for two bytes.
  if ((data == nullptr && len > 0) || out_size < text_size) {
    if (out_size >= 2) {
      out[0] = '-';
      out[1] = '\0';
    }
    return false;
  }
  return true;
}

bool Md5TextOf(const void* data, size_t len, char* out, int out_size,
               bool upper) {
  if (!Usable(data, len, out, out_size, kMd5TextSize)) return false;
  unsigned char digest[KZ_Md5::kDigestSize];
  KZ_Md5::Digest(data, len, digest);
  WriteHex(digest, KZ_Md5::kDigestSize, upper, out);
  return true;
}

}  // namespace

bool Md5Text(const void* data, size_t len, char* out, int out_size) {
  return Md5TextOf(data, len, out, out_size, false);
}

bool Md5TextUpper(const void* data, size_t len, char* out, int out_size) {
  return Md5TextOf(data, len, out, out_size, true);
}

bool Sha256Text(const void* data, size_t len, char* out, int out_size) {
  if (!Usable(data, len, out, out_size, kSha256TextSize)) return false;
  unsigned char digest[KZ_Sha256::kDigestSize];
  KZ_Sha256::Digest(data, len, digest);
  WriteHex(digest, KZ_Sha256::kDigestSize, false, out);
  return true;
}
