/*
 * Compares secrets in a time that depends only on their lengths. SecretEquals hands equal-length
 * texts to OpenSSL's CRYPTO_memcmp, and SecretEqualsIgnoreCase folds ASCII letters without
 * branches and ORs the byte differences over the whole length.
 */
#include "base/secret_compare.h"

#include <openssl/crypto.h>

namespace {

// Bytes below 'A' wrap to large unsigned values, so only 'A'..'Z' pass; e.g. 'C' (67) gives 2 and
// becomes 'c', '[' gives 26 and stays.
unsigned char Lower(unsigned char c) {
  // Branch-free: adds 32 to 'A'..'Z' only.
  const unsigned char upper = static_cast<unsigned char>(static_cast<unsigned>(c - 'A') < 26u);
  return static_cast<unsigned char>(c + (upper << 5));
}

}  // namespace

bool SecretEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool SecretEqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(Lower(static_cast<unsigned char>(a[i])) ^
                                         Lower(static_cast<unsigned char>(b[i])));
  }
  return differ == 0;
}
