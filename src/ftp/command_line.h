// Pure helpers over the bytes of the FTP control connection: finding a line,
// trimming it and splitting it into command word and argument, in place.
#ifndef ZORVA_FTP_COMMAND_LINE_H
#define ZORVA_FTP_COMMAND_LINE_H

#include <stddef.h>

// The longest line (before its line feed, CR included) a client may send.
constexpr int kMaxCommandLine = 1578;
// A line is complete once at least this many bytes and a line feed are held.
constexpr int kMinLineBytes = 3;

// Index of the first line feed in the first `length` bytes, or -1. Only a
// buffer of at least kMinLineBytes bytes holds a line.
int FindLineEnd(const char* data, int length);

struct KZ_CommandParts {
  char* word = nullptr;
  int word_length = 0;
  char* argument = nullptr;
};

// Trims the line (the bytes before its line feed, already terminated) of
// white space at both ends, in place. Returns the trimmed text, or nullptr
// when fewer than 2 characters remain.
char* TrimCommandLine(char* line);

// Splits a trimmed line: the word ends at the first white space, the
// argument begins after the white space that follows (empty without one).
// The word's first four characters are upper-cased.
void SplitCommandLine(char* line, KZ_CommandParts* parts);

// True for a trimmed line whose word is PASS, PAS6 or PASA (any case): its
// argument is a password or a digest of one.
bool IsPasswordCommand(const char* line);

#endif
