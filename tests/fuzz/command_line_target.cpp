// Fuzz target: command bytes as the session loop takes them apart:
// line finding, the length rules, trimming, splitting and dispatch, with
// pipelined lines moved to the front as the loop does.
//
// The oracle is a reference model written from the rules the production
// headers state (command_line.h, command_table.h), not from their code: it
// finds, trims and splits the lines of a copy of the bytes itself, looks
// each word up in the command table by plain string comparison, and must
// agree with the real functions on every line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "command_lines.h"
#include "ftp/command_line.h"
#include "ext/command_set.h"
#include "fuzz_targets.h"

namespace {

// The characters the C locale calls white space.
bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr size_t kUpperCasedChars = 4;

struct ModelLine {
  std::string trimmed;
  std::string word;  // its first four characters upper-cased
  std::string argument;
};

// The lines the session loop acts on, in order: a line is complete when at
// least kMinLineBytes bytes and a line feed are held; an empty line or one
// longer than kMaxCommandLine ends the session; the text is what comes
// before the line feed, up to any NUL (it is handled as a C string); fewer
// than 2 characters left after trimming end the session; the word ends at
// the first white space and the argument starts after the white space
// behind it.
std::vector<ModelLine> ModelLines(const uint8_t* data, size_t size) {
  std::string held(reinterpret_cast<const char*>(data),
                   size < static_cast<size_t>(kFuzzInputMax) ? size : kFuzzInputMax);
  std::vector<ModelLine> lines;
  for (int round = 0; round < kFuzzRoundsMax; ++round) {
    if (held.size() < static_cast<size_t>(kMinLineBytes)) break;
    const size_t end = held.find('\n');
    if (end == std::string::npos || end == 0 || end > static_cast<size_t>(kMaxCommandLine)) break;
    std::string text = held.substr(0, end);
    text = text.substr(0, text.find('\0'));
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsWhite(text[first])) ++first;
    while (last > first && IsWhite(text[last - 1])) --last;
    if (last - first < 2) break;
    ModelLine line;
    line.trimmed = text.substr(first, last - first);
    size_t word_end = 0;
    while (word_end < line.trimmed.size() && !IsWhite(line.trimmed[word_end])) ++word_end;
    size_t argument = word_end;
    while (argument < line.trimmed.size() && IsWhite(line.trimmed[argument])) ++argument;
    line.word = line.trimmed.substr(0, word_end);
    for (size_t i = 0; i < line.word.size() && i < kUpperCasedChars; ++i) {
      line.word[i] = Upper(line.word[i]);
    }
    line.argument = line.trimmed.substr(argument);
    lines.push_back(line);
    held.erase(0, end + 1);
  }
  return lines;
}

// The code of an upper-cased word: 128 unless it has 3 or 4 characters,
// the code of the one table row that lists it, 127 when none does, and 127
// for the extended relay commands when they are refused.
int ModelCode(const std::string& word, bool no_cmdextend) {
  if (word.size() != 3 && word.size() != 4) return kCodeBadLength;
  int found = kCodeUnknown;
  for (int code = 0; code < kCodeUnknown; ++code) {
    for (const char* listed : CommandEntry(code).words) {
      if (listed == nullptr || word != listed) continue;
      FUZZ_CHECK(found == kCodeUnknown);  // a word names one command only
      found = code;
    }
  }
  if (no_cmdextend && (found == kCodeClst || found == kCodeCget || found == kCodeCput)) {
    return kCodeUnknown;
  }
  return found;
}

// Words whose codes the session loop and the handlers test by number: the
// table must give them exactly these.
void CheckNumberedWords() {
  const struct {
    const char* word;
    int code;
  } numbered[] = {
      {"ABOR", 22}, {"NOOP", 23}, {"QUIT", 24}, {"EXIT", 24}, {"NLST", 26}, {"MLSD", 27},
      {"APPE", 35}, {"CLST", kCodeClst}, {"CGET", kCodeCget}, {"CPUT", kCodeCput},
  };
  for (const auto& n : numbered) {
    FUZZ_CHECK(ModelCode(n.word, false) == n.code);
    FUZZ_CHECK(Dispatch(n.word, false) == n.code);
  }
}

// Every word of the table, as sent in lower case and cut to its first three
// characters, whatever bytes an input holds: a stored corpus names only
// some of the commands.
void CheckEveryTableWord() {
  for (int code = 0; code < kCodeUnknown; ++code) {
    for (const char* listed : CommandEntry(code).words) {
      if (listed == nullptr) continue;
      std::string lower(listed);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      const std::string text = "  " + lower + " arg ument\r\n";
      const std::string prefix = std::string(listed, 3) + "\r\n";
      for (const std::string& bytes : {text, prefix}) {
        const std::vector<ModelLine> expected =
            ModelLines(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        FUZZ_CHECK(expected.size() == 1);
        int visits = 0;
        ForEachCommandLine(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                           [&](const KZ_CommandParts& parts, const char*, int) {
                             ++visits;
                             FUZZ_CHECK(expected[0].word == parts.word);
                             for (bool no_cmdextend : {false, true}) {
                               FUZZ_CHECK(Dispatch(parts.word, no_cmdextend) ==
                                          ModelCode(expected[0].word, no_cmdextend));
                             }
                           });
        FUZZ_CHECK(visits == 1);
      }
    }
  }
}

// Password arguments never reach a log: the loop asks this of the trimmed
// line before it splits it.
bool ModelIsPassword(const ModelLine& line) {
  return line.word == "PASS" || line.word == "PAS6" || line.word == "PASA";
}

}  // namespace

int FuzzCommandLine(const uint8_t* data, size_t size) {
  static const bool table_checked = (CheckNumberedWords(), CheckEveryTableWord(), true);
  (void)table_checked;
  const std::vector<ModelLine> expected = ModelLines(data, size);
  size_t seen = 0;
  ForEachCommandLine(data, size, [&](const KZ_CommandParts& parts, const char* line, int) {
    FUZZ_CHECK(seen < expected.size());
    const ModelLine& want = expected[seen++];
    FUZZ_CHECK(parts.word == line);
    FUZZ_CHECK(parts.word_length == static_cast<int>(want.word.size()));
    FUZZ_CHECK(want.word == parts.word);
    FUZZ_CHECK(parts.argument != nullptr && want.argument == parts.argument);
    FUZZ_CHECK(IsPasswordCommand(want.trimmed.c_str()) == ModelIsPassword(want));
    for (bool no_cmdextend : {false, true}) {
      FUZZ_CHECK(Dispatch(parts.word, no_cmdextend) == ModelCode(want.word, no_cmdextend));
    }
  });
  FUZZ_CHECK(seen == expected.size());
  return 0;
}
