// Command protection: a protected command runs only with the signature that
// NEXP announced for it, made with the session key that CINT agreed.
#include "ftp/command_protection.h"

#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>

#include <string>

// The hashed text is a fixed prefix, the argument, the key and a tail holding kind, counter in
// lower-case hex and salt in upper-case hex. The 64-byte digest is returned as 128 lower-case hex
// characters.
std::string ProtectSignature(const char* argument, const char* key, int kind, uint64_t counter,
                             uint64_t salt) {
  char tail[96];
  snprintf(tail, sizeof(tail), "%d=%llx_**_%llX{k}", kind,
           static_cast<unsigned long long>(counter), static_cast<unsigned long long>(salt));
  std::string text = std::string("QZ&:") + argument + key + tail;
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(2 * sizeof(digest), '0');
  for (size_t i = 0; i < sizeof(digest); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return hex;
}

bool ProtectRequired(const KZ_FtpSettings& settings, const KZ_FtpSession& s) {
  // A setting above 1 demands protection of every session, 1 only of sessions where protection is
  // active, and 0 or below never.
  return settings.command_protect > 1 || (settings.command_protect == 1 && s.protect_active);
}

bool ProtectCheck(KZ_FtpSession& s, const char* argument, int kind) {
  // These failures leave the session untouched, so the announced signature stays valid for a later
  // try.
  if (!s.protect_active || s.protect_key[0] == '\0' || s.protect_signature[0] == '\0' ||
      kind != s.protect_kind) {
    return false;
  }
  // A null argument is signed as the empty string.
  std::string expected = ProtectSignature(argument == nullptr ? "" : argument, s.protect_key,
                                          kind, s.protect_counter, s.protect_salt);
  if (expected != s.protect_signature) return false;
  // Advancing the counter and clearing the signature make each announced signature good for one
  // command only; the next needs a new one made with the new counter.
  ++s.protect_counter;
  s.protect_signature[0] = '\0';
  return true;
}

bool ProtectGate(const KZ_CommandContext& c, const char* argument, int kind) {
  // A failed check has already left the counter and signature as they were before the reply.
  if (!ProtectRequired(c.settings, c.session) || ProtectCheck(c.session, argument, kind)) {
    return true;
  }
  c.Reply("550 command protect fail\r\n");
  return false;
}
