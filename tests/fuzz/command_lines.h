// The session loop's way through received command bytes, for the fuzz
// targets: find a line, apply the length rules, trim and split it, then
// move the pipelined rest to the front of the buffer.
#ifndef ZORVA_TESTS_FUZZ_COMMAND_LINES_H
#define ZORVA_TESTS_FUZZ_COMMAND_LINES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ftp/command_line.h"
#include "ftp/command_table.h"

constexpr int kFuzzInputMax = 1680;  // the session's input buffer
constexpr int kFuzzRoundsMax = 64;

// Calls visit(parts, line, round) for each command line, at most kFuzzRoundsMax,
// until the bytes hold no whole line or one breaks the length rules.
template <typename Visit>
void ForEachCommandLine(const uint8_t* data, size_t size, Visit&& visit) {
  char buffer[kFuzzInputMax + 1];
  int held = static_cast<int>(size < kFuzzInputMax ? size : kFuzzInputMax);
  memcpy(buffer, data, static_cast<size_t>(held));
  buffer[held] = '\0';
  for (int round = 0; round < kFuzzRoundsMax; ++round) {
    const int end = FindLineEnd(buffer, held);
    if (end <= 0 || end > kMaxCommandLine) break;
    const int pipelined = held - end - 1;
    buffer[end] = '\0';
    char* line = TrimCommandLine(buffer);
    if (line == nullptr) break;
    KZ_CommandParts parts;
    SplitCommandLine(line, &parts);
    visit(parts, line, round);
    memmove(buffer, buffer + end + 1, static_cast<size_t>(pipelined));
    held = pipelined;
    buffer[held] = '\0';
  }
}

#endif
