// Fuzz target: command bytes as the session loop takes them apart:
// line finding, the length rules, trimming, splitting and dispatch, with
// pipelined lines moved to the front as the loop does.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ftp/command_line.h"
#include "ftp/command_table.h"
#include "fuzz_targets.h"

int FuzzCommandLine(const uint8_t* data, size_t size) {
  constexpr int kInputMax = 1680;
  char buffer[kInputMax + 1];
  int held = static_cast<int>(size < kInputMax ? size : kInputMax);
  memcpy(buffer, data, static_cast<size_t>(held));
  buffer[held] = '\0';
  for (int round = 0; round < 64; ++round) {
    int end = FindLineEnd(buffer, held);
    if (end < 0 || end == 0 || end > kMaxCommandLine) break;
    int pipelined = held - end - 1;
    buffer[end] = '\0';
    char* line = TrimCommandLine(buffer);
    if (line == nullptr) break;
    KZ_CommandParts parts;
    SplitCommandLine(line, &parts);
    int code = parts.word_length == 3 || parts.word_length == 4
                   ? Dispatch(parts.word, (round & 1) != 0)
                   : kCodeBadLength;
    const KZ_FtpCommand& entry = CommandEntry(code);
    FUZZ_CHECK(entry.code == code);
    FUZZ_CHECK(strlen(parts.argument) <= static_cast<size_t>(kMaxCommandLine));
    memmove(buffer, buffer + end + 1, static_cast<size_t>(pipelined));
    held = pipelined;
    buffer[held] = '\0';
  }
  return 0;
}
