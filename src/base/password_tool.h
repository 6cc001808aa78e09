// The administrator's password tool: turns a password into the stored
// hexadecimal form for an account's SPass_Word or the SMTP Mail_spassword.
// The executable only calls RunPasswordTool; everything here runs on the
// tool's single thread.
#ifndef ZORVA_BASE_PASSWORD_TOOL_H
#define ZORVA_BASE_PASSWORD_TOOL_H

#include <stdio.h>

#include <string>

#include "base/password_cipher.h"

enum class StoredPasswordKind { kAccount, kMail };

// Longest password a reader of that kind accepts from a sealed value:
// account 128 characters; mail the longest whose sealed block fits the
// mail reader's 128 bytes.
constexpr int kMaxAccountToolPassword = kMaxStoredPassword;
constexpr int kMaxMailToolPassword = 118;
static_assert(SealedLength(kMaxMailToolPassword) <= kMaxMailBlock &&
                  SealedLength(kMaxMailToolPassword + 1) > kMaxMailBlock,
              "the mail limit must follow the sealed block size");

// Longest line the tool reads from its input.
constexpr int kMaxToolInputLine = 4096;

int MaxToolPassword(StoredPasswordKind kind);

// Seals password into *hex. On refusal returns false and puts a one-line
// reason into *error: empty, holding a NUL byte, or longer than the reader
// of that kind takes.
bool MakeStoredPassword(const std::string& password, StoredPasswordKind kind,
                        std::string* hex, std::string* error);

// The whole tool: options, reading the password (no echo and asked twice
// when in is a terminal), the result on out, messages on err. Returns the
// exit status: 0 done, 1 password refused or unreadable, 2 wrong usage.
int RunPasswordTool(int argc, const char* const* argv, FILE* in, FILE* out,
                    FILE* err);

#endif
