// Fuzz target: the dispatch decision of the session loop without a socket:
// line finding, trimming, splitting, the word lookup and the access gate,
// for a session state taken from the first byte. Running the handlers needs
// a live server and is left to the session tests.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "ftp/command_line.h"
#include "ftp/command_table.h"
#include "fuzz_targets.h"

namespace {

bool WordMatches(const KZ_FtpCommand& entry, const char* word) {
  for (const char* w : entry.words) {
    if (w != nullptr && strcasecmp(w, word) == 0) return true;
  }
  return false;
}

}  // namespace

int FuzzCommandDispatch(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  KZ_AccessHolder holder;
  holder.logged_in = (data[0] & 1) != 0;
  holder.admin = (data[0] & 2) != 0;
  holder.backup_login = (data[0] & 4) != 0;
  holder.account_class = (data[0] & 8) != 0 ? 7 : (data[0] >> 5);
  const bool no_cmdextend = (data[0] & 16) != 0;
  ++data;
  --size;

  constexpr int kInputMax = 1680;
  char buffer[kInputMax + 1];
  int held = static_cast<int>(size < kInputMax ? size : kInputMax);
  memcpy(buffer, data, static_cast<size_t>(held));
  buffer[held] = '\0';
  for (int round = 0; round < 64; ++round) {
    const int end = FindLineEnd(buffer, held);
    if (end <= 0 || end > kMaxCommandLine) break;
    const int pipelined = held - end - 1;
    buffer[end] = '\0';
    char* line = TrimCommandLine(buffer);
    if (line == nullptr) break;
    KZ_CommandParts parts;
    SplitCommandLine(line, &parts);
    FUZZ_CHECK(parts.word == line);
    FUZZ_CHECK(parts.argument != nullptr);
    const int code = Dispatch(parts.word, no_cmdextend);
    if (parts.word_length != 3 && parts.word_length != 4) {
      FUZZ_CHECK(code == kCodeBadLength);
    } else {
      FUZZ_CHECK(code >= 0 && code <= kCodeUnknown);
      char word[5] = {};
      memcpy(word, parts.word, static_cast<size_t>(parts.word_length));
      const KZ_FtpCommand& entry = CommandEntry(code);
      FUZZ_CHECK(entry.code == code);
      if (code != kCodeUnknown) FUZZ_CHECK(WordMatches(entry, word));
      if (no_cmdextend) FUZZ_CHECK(code != kCodeClst && code != kCodeCget && code != kCodeCput);
      if (entry.access.gated) {
        const char* refusal = AccessRefusal(entry.access, holder);
        if (refusal != nullptr) {
          const size_t n = strlen(refusal);
          FUZZ_CHECK(n > 6 && strncmp(refusal, "550 ", 4) == 0 &&
                     strcmp(refusal + n - 2, "\r\n") == 0);
        } else {
          // What may run: nothing that needs a login before it, nothing for
          // administrators or the backup login run by others.
          FUZZ_CHECK(entry.access.login <= 0 || holder.logged_in);
          FUZZ_CHECK(entry.access.login >= 0 || !holder.logged_in);
          if (holder.logged_in) {
            FUZZ_CHECK(!entry.access.admin_only || holder.admin);
            FUZZ_CHECK(entry.access.backup <= 0 || holder.backup_login);
            FUZZ_CHECK(entry.access.backup >= 0 || !holder.backup_login);
            FUZZ_CHECK(!entry.access.class7_denied || holder.account_class != 7);
          }
        }
      }
    }
    memmove(buffer, buffer + end + 1, static_cast<size_t>(pipelined));
    held = pipelined;
    buffer[held] = '\0';
  }
  return 0;
}
