// Fuzz target: command bytes as the session loop takes them apart:
// line finding, the length rules, trimming, splitting and dispatch, with
// pipelined lines moved to the front as the loop does.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "command_lines.h"
#include "ftp/command_table.h"
#include "fuzz_targets.h"

int FuzzCommandLine(const uint8_t* data, size_t size) {
  ForEachCommandLine(data, size, [](const KZ_CommandParts& parts, const char*, int round) {
    int code = parts.word_length == 3 || parts.word_length == 4
                   ? Dispatch(parts.word, (round & 1) != 0)
                   : kCodeBadLength;
    const KZ_FtpCommand& entry = CommandEntry(code);
    FUZZ_CHECK(entry.code == code);
    FUZZ_CHECK(strlen(parts.argument) <= static_cast<size_t>(kMaxCommandLine));
  });
  return 0;
}
