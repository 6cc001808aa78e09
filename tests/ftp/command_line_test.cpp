/*
 * Checks the command table and the helpers that take a received control line apart. Dispatch maps
 * a command word to its code, and CommandEntry returns that code's row with its access rules.
 * FindLineEnd finds where a line ends, TrimCommandLine and SplitCommandLine turn it into an
 * upper-cased word and an argument, and IsPasswordCommand picks out lines whose argument must be
 * masked. A line is split only when its trim returns non-null.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ftp/command_line.h"
#include "ext/command_set.h"

// Aliases share a code, as XCWD with CWD and MKY1 with MKEY. An unlisted word of three or four
// letters gets 127, and any other length gets 128, the empty word included: ABC and CWDX give 127,
// while NO and NOOPX give 128.
TEST(CommandTable, WordsMapToCodes) {
  struct Case {
    const char* word;
    int code;
  } cases[] = {
      {"USER", 0},   {"PASS", 2},   {"CWD", 12},   {"XCWD", 12}, {"QUIT", 24},
      {"EXIT", 24},  {"CDUP", 30},  {"XCUP", 30},  {"MKD", 17},  {"PWD", 33},
      {"RMD", 42},   {"XRMD", 42},  {"MKEY", 34},  {"MKY1", 34}, {"CCC", 11},
      {"CDC", 10},   {"TEMP", 126}, {"ABOU", 125}, {"RNTO", 124}, {"Q256", 50},
      {"NOOP", 23},  {"ABC", 127},  {"ABCD", 127}, {"CWDX", 127}, {"MKDX", 127},
      {"NO", 128},   {"NOOPX", 128}, {"", 128},    {"A", 128},
  };
  // False here means the relay words are not refused, so every listed word gets its own code.
  for (const Case& c : cases) EXPECT_EQ(Dispatch(c.word, false), c.code) << c.word;
}

TEST(CommandTable, RelayCommandsAreUnknownWhenRefused) {
  for (const char* word : {"CLST", "CGET", "CPUT"}) {
    // The second argument refuses the relay words: with it they come back as kCodeUnknown, without
    // it as real codes.
    EXPECT_EQ(Dispatch(word, true), kCodeUnknown) << word;
    EXPECT_NE(Dispatch(word, false), kCodeUnknown) << word;
  }
}

TEST(CommandTable, EveryCodeHasItsRowAndNoWordTwice) {
  // Each row's code must equal its index, and each non-null word must dispatch back to that row,
  // so a word listed in two rows would fail for one of them.
  for (int code = 0; code < kCommandCount; ++code) {
    const KZ_FtpCommand& entry = CommandEntry(code);
    EXPECT_EQ(entry.code, code);
    for (const char* word : entry.words) {
      if (word != nullptr) {
        EXPECT_EQ(Dispatch(word, false), code) << word;
      }
    }
  }
  // Commands that change files are for backup logins only.
  for (const char* word : {"MKD", "RMD", "DELE", "RNAM", "RNFR", "RNTO", "STOR", "APPE",
                           "STOU", "STOM", "MFMT", "SETT", "RCPY", "ADIR"}) {
    const KZ_FtpCommand& entry = CommandEntry(Dispatch(word, false));
    EXPECT_TRUE(entry.access.gated) << word;
    EXPECT_EQ(entry.access.backup, 1) << word;
    EXPECT_EQ(entry.access.login, 1) << word;
  }
}

// The result is the index of the first line feed, but input shorter than three bytes gives -1 even
// when it holds one: "A\n" gives -1, while "AB\n" gives 2.
TEST(CommandLine, FindLineEndNeedsThreeBytes) {
  struct Case {
    const char* bytes;
    int end;
  } cases[] = {
      {"", -1}, {"\n", -1}, {"A\n", -1}, {"AB\n", 2}, {"\nXY", 0},
      {"NOOP\r\nPWD\r\n", 5}, {"NOOP", -1},
  };
  for (const Case& c : cases) {
    int length = static_cast<int>(strlen(c.bytes));
    EXPECT_EQ(FindLineEnd(c.bytes, length), c.end) << c.bytes;
  }
}

// Spaces, tabs and the carriage return go from both ends and between word and argument, while
// inner spaces of the argument stay. Only the first four characters are upper-cased, so stoRx
// becomes STORx. A single character, a blank line or an empty line is refused.
TEST(CommandLine, TrimAndSplit) {
  struct Case {
    const char* line;
    const char* word;  // nullptr: refused
    const char* argument;
  } cases[] = {
      {"noop\r", "NOOP", ""},
      {"  RETR   /docs/a b.txt  \r", "RETR", "/docs/a b.txt"},
      {"cwd\t/x", "CWD", "/x"},
      {"stoRx y", "STORx", "y"},
      {"ab", "AB", ""},
      {"a\r", nullptr, nullptr},
      {" \t\r", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[64];
    // Copies the literal into a writable buffer, since string literals are read-only.
    snprintf(buffer, sizeof(buffer), "%s", c.line);
    char* trimmed = TrimCommandLine(buffer);
    if (c.word == nullptr) {
      EXPECT_EQ(trimmed, nullptr) << c.line;
      continue;
    }
    ASSERT_NE(trimmed, nullptr) << c.line;
    KZ_CommandParts parts;
    SplitCommandLine(trimmed, &parts);
    EXPECT_STREQ(parts.word, c.word);
    EXPECT_EQ(parts.word_length, static_cast<int>(strlen(c.word)));
    EXPECT_STREQ(parts.argument, c.argument);
  }
}

// In these cases a line counts when it starts with PAS in any case, then S, 6 or A, then a space
// or the line's end. PAS5, PASSX and "PAS y" do not count.
TEST(CommandLine, PasswordCommandsAreRecognisedForMasking) {
  struct Case {
    const char* line;
    bool password;
  } cases[] = {
      {"PASS secret", true}, {"pass secret", true}, {"PaS6 =_abc", true}, {"PASA 1|++x", true},
      {"PASS", true},        {"PASSX y", false},    {"PAS y", false},     {"USER x", false},
      {"PAS5 x", false},     {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPasswordCommand(c.line), c.password) << c.line;
}
