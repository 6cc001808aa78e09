/*
 * Maps FTP command words to codes through rows indexed by code, and picks the refusal the access
 * gate gives for a command's access arguments and the session's holder state. KZ_CommandSet packs
 * both words of every row once at construction, so Dispatch only compares 32-bit values in a
 * linear scan. Entry clamps out-of-range codes to the unknown row.
 */
#include "ftp/command_table.h"

#include <string.h>


namespace {

// A word packed into 32 bits (up to four characters) for quick comparison.
uint32_t PackWord(const char* word, int length) {
  // The first character goes in the lowest byte, so "ABC" packs to 0x00434241; a three-letter word
  // keeps its top byte zero and so never equals a four-letter word.
  uint32_t packed = 0;
  for (int i = 0; i < length; ++i) {
    packed |= static_cast<uint32_t>(static_cast<unsigned char>(word[i])) << (8 * i);
  }
  return packed;
}

}  // namespace

KZ_CommandSet::KZ_CommandSet(const KZ_FtpCommand* rows) : rows_(rows) {
  for (int code = 0; code < kCommandCount; ++code) {
    for (int k = 0; k < 2; ++k) {
      const char* w = rows_[code].words[k];
      // A missing second word packs to 0, which Dispatch never produces, because it only packs
      // words of 3 or 4 non-zero characters.
      packed_[code][k] = w == nullptr ? 0 : PackWord(w, static_cast<int>(strlen(w)));
    }
  }
}

const KZ_FtpCommand& KZ_CommandSet::Entry(int code) const {
  if (code < 0 || code >= kCommandCount) code = kCodeUnknown;
  return rows_[code];
}

int KZ_CommandSet::Dispatch(const char* word, bool no_cmdextend) const {
  if (word == nullptr) return kCodeBadLength;
  // Bounding the scan at 5 lets any longer word come back as 5 and be rejected without reading the
  // rest of it.
  size_t length = strnlen(word, 5);
  if (length != 3 && length != 4) return kCodeBadLength;
  uint32_t packed = PackWord(word, static_cast<int>(length));
  for (int code = 0; code < kCommandCount; ++code) {
    // The first row whose first or second word matches decides the code.
    if (packed_[code][0] == packed || packed_[code][1] == packed) {
      if (no_cmdextend && (code == kCodeClst || code == kCodeCget || code == kCodeCput)) {
        return kCodeUnknown;
      }
      return code;
    }
  }
  return kCodeUnknown;
}

const char* AccessRefusal(const KZ_CommandAccess& access, const KZ_AccessHolder& holder) {
  // A negative login value refuses the command once logged in; a positive one refuses it before
  // login.
  if (access.login < 0) {
    if (holder.logged_in) return "550 unkonwn command\r\n";
  } else if (access.login > 0 && !holder.logged_in) {
    return "550 login first\r\n";
  }
  // Before login, commands that allow it pass without the admin, backup and class checks, which
  // only describe a logged-in account.
  if (access.login <= 0 && !holder.logged_in) return nullptr;
  if (access.admin_only && !holder.admin) return "550 unknown command\r\n";
  if (access.backup > 0 && !holder.backup_login) return "550 must be in backup mode\r\n";
  if (access.backup < 0 && holder.backup_login) return "550 must not be backup mode\r\n";
  if (access.class7_denied && holder.account_class == 7) return "550 unknown command\r\n";
  return nullptr;
}
