// What a client computes from the login and protection formulas, done here
// with OpenSSL directly so that tests never check the server's digest code
// against itself.
#ifndef ZORVA_TESTS_SUPPORT_CLIENT_DIGESTS_H
#define ZORVA_TESTS_SUPPORT_CLIENT_DIGESTS_H

#include <openssl/sha.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>

// The format attribute lets the compiler check each call's arguments against its format string;
// vsnprintf stops at 1023 characters plus the terminator.
inline std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Printf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// Two lowercase digits per byte, high nibble first, so byte 0xA7 becomes "a7" and n bytes give 2n
// characters.
inline std::string Hex(const unsigned char* d, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

// The 32-byte digest as 64 lowercase hexadecimal characters.
inline std::string Sha256(const std::string& t) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(t.data()), t.size(), d);
  return Hex(d, sizeof(d));
}

// The 64-byte digest as 128 lowercase hexadecimal characters.
inline std::string Sha512(const std::string& t) {
  unsigned char d[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(t.data()), t.size(), d);
  return Hex(d, sizeof(d));
}

// The short login digest (PASS, PAS6).
inline std::string D256(const std::string& secret, unsigned long long challenge, unsigned id,
                        unsigned long long key) {
  // A zero challenge selects the second format, which also leaves the challenge out of the text.
  std::string t1 = challenge ? Printf("%llx_G_%X%s%llx", challenge, id, secret.c_str(), key)
                             : Printf("&-P3%X%s%llx", id, secret.c_str(), key);
  // The inner digest goes in as its hexadecimal text, not as raw bytes.
  std::string r = Sha256(Printf("%s%llX~%x", Sha256(t1).c_str(), key, id));
  // The first two digest characters give way to the prefix, so the result stays 64 characters
  // long.
  return "=_" + r.substr(2);
}

// The long login digest (PASA).
inline std::string D512(const std::string& secret, unsigned long long challenge, unsigned id,
                        unsigned long long key) {
  // As in D256, a zero challenge picks the format without the challenge.
  std::string t1 = challenge ? Printf("%llx_D{e(kR_%X%s%llx", challenge, id, secret.c_str(), key)
                             : Printf("&-T_%X%s_!}qM_%llx", id, secret.c_str(), key);
  std::string r = Sha512(Printf("%s%llX_B&w%x=Fo", Sha512(t1).c_str(), key, id));
  // 128 characters in total: the prefix plus the last 126 digest characters.
  return "++" + r.substr(2);
}

// Command protection: the session key (CINT) and a command's signature.
inline std::string ProtectKey(unsigned long long x, const std::string& secret,
                              unsigned long long salt, unsigned long long c) {
  return Sha512(Printf("&;g+%llx:.:NbQ_%s?_%llX~Ym_%llx", x, secret.c_str(), salt, c));
}
inline std::string Signature(const std::string& argument, const std::string& key, int kind,
                             unsigned long long counter, unsigned long long salt) {
  // kind is printed in decimal, counter in lowercase hexadecimal and salt in uppercase
  // hexadecimal, after the argument and key.
  return Sha512("QZ&:" + argument + key + Printf("%d=%llx_**_%llX{k}", kind, counter, salt));
}

#endif
