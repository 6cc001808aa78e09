// Command protection: a protected command runs only with the signature that
// NEXP announced for it, made with the session key that CINT agreed.
#ifndef ZORVA_FTP_COMMAND_PROTECTION_H
#define ZORVA_FTP_COMMAND_PROTECTION_H

#include <stdint.h>

#include <string>

#include "ftp/command_context.h"

// SHA-512 signature of a protected command (128 hexadecimal characters).
std::string ProtectSignature(const char* argument, const char* key, int kind, uint64_t counter,
                             uint64_t salt);

// The session must pass ProtectCheck before a protected command acts.
bool ProtectRequired(const KZ_FtpSettings& settings, const KZ_FtpSession& s);
// Verifies and consumes the signature NEXP announced for this command.
bool ProtectCheck(KZ_FtpSession& s, const char* argument, int kind);
// For handlers: true to go on; false after replying "550 command protect
// fail" (the session goes on: the handler then returns true unless the
// reply could not be sent, see the session's closing flag).
bool ProtectGate(const KZ_CommandContext& c, const char* argument, int kind);

#endif
