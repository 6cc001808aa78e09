/*
 * Parses the control connection's bytes in place. FindLineEnd locates a line feed; once the line
 * is terminated, TrimCommandLine strips blanks and SplitCommandLine cuts it into word and argument
 * by writing NUL bytes into the caller's buffer.
 */
#include "ftp/command_line.h"

#include <ctype.h>
#include <string.h>

namespace {

bool IsBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

constexpr int kUpperCasedChars = 4;

}  // namespace

int FindLineEnd(const char* data, int length) {
  // Fewer than kMinLineBytes bytes never count as a line, even with a line feed among them.
  if (data == nullptr || length < kMinLineBytes) return -1;
  const void* lf = memchr(data, '\n', static_cast<size_t>(length));
  return lf == nullptr ? -1 : static_cast<int>(static_cast<const char*>(lf) - data);
}

char* TrimCommandLine(char* line) {
  char* start = line;
  while (*start != '\0' && IsBlank(*start)) ++start;
  size_t length = strlen(start);
  while (length > 0 && IsBlank(start[length - 1])) start[--length] = '\0';
  // One character or none left after trimming yields nullptr.
  return length < 2 ? nullptr : start;
}

void SplitCommandLine(char* start, KZ_CommandParts* parts) {
  char* word_end = start;
  while (*word_end != '\0' && !IsBlank(*word_end)) ++word_end;
  char* argument = word_end;
  if (*word_end != '\0') {
    *word_end = '\0';
    argument = word_end + 1;
    while (*argument != '\0' && IsBlank(*argument)) ++argument;
  }
  int word_length = static_cast<int>(word_end - start);
  // Only the first four characters are upper-cased, so "stor" becomes "STOR" while any later
  // characters of a longer word keep their case.
  for (int i = 0; i < word_length && i < kUpperCasedChars; ++i) {
    start[i] = static_cast<char>(toupper(static_cast<unsigned char>(start[i])));
  }
  parts->word = start;
  parts->word_length = word_length;
  parts->argument = argument;
}

bool IsPasswordCommand(const char* line) {
  // Requires four characters followed by the end or a blank, so "PASS x" and "pass" match but
  // "PASSWORD" does not.
  if (line == nullptr || strlen(line) < 4 || (line[4] != '\0' && !IsBlank(line[4]))) {
    return false;
  }
  char word[5];
  for (int i = 0; i < 4; ++i) {
    word[i] = static_cast<char>(toupper(static_cast<unsigned char>(line[i])));
  }
  word[4] = '\0';
  return strcmp(word, "PASS") == 0 || strcmp(word, "PAS6") == 0 || strcmp(word, "PASA") == 0;
}
