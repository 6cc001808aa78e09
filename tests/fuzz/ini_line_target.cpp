// Fuzz target: INI text. Every line is trimmed and classified as the loader
// does; then the whole text is loaded from a file, a value is set, saved
// and loaded again: what was set reads back and the other lines survive.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdio.h>
#include <string>

#include "base/ini_file.h"
#include "fuzz_targets.h"

namespace {

bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// One file per process, removed at exit.
const std::string& ScratchFile() {
  static std::string* path = [] {
    char name[] = "/tmp/zorva_fuzz_ini_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) abort();
    close(fd);
    auto* p = new std::string(name);
    atexit([] { unlink(ScratchFile().c_str()); });
    return p;
  }();
  return *path;
}

void CheckLine(const char* text, size_t n) {
  const std::string trimmed = TrimIniRead(text, n);
  FUZZ_CHECK(trimmed.size() <= n);
  FUZZ_CHECK(trimmed.find('\r') == std::string::npos && trimmed.find('\n') == std::string::npos);
  if (!trimmed.empty()) {
    FUZZ_CHECK(!IsTrimSpace(trimmed.front()) && !IsTrimSpace(trimmed.back()));
  }
  uint64_t fingerprint = 1;
  const IniLineKind kind = ClassifyIniLine(trimmed.data(), trimmed.size(), &fingerprint);
  switch (kind) {
    case IniLineKind::kSection:
      FUZZ_CHECK(trimmed.size() >= 2 && trimmed.front() == '[');
      FUZZ_CHECK(fingerprint == IniFingerprint(trimmed.data(), trimmed.size()));
      break;
    case IniLineKind::kKey: {
      // A key name is never empty: the first byte is part of it even when "=".
      const size_t equal = trimmed.find('=', 1);
      FUZZ_CHECK(equal != std::string::npos);
      FUZZ_CHECK(fingerprint == IniFingerprint(trimmed.data(), equal));
      break;
    }
    default:
      FUZZ_CHECK(fingerprint == 0);
      break;
  }
}

}  // namespace

int FuzzIniLine(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t begin = 0;
  while (begin < size) {
    const void* lf = memchr(text + begin, '\n', size - begin);
    const size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - text) + 1
                                     : size;
    CheckLine(text + begin, end - begin);
    begin = end;
  }

  const std::string& path = ScratchFile();
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) return 0;
  const bool written = fwrite(data, 1, size, f) == size;
  if (fclose(f) != 0 || !written) return 0;

  KZ_IniRW ini;
  ini.SetAutoSave(false);
  if (!ini.Open(path.c_str())) return 0;
  std::string value;
  ini.GetString("Fz", "Key", value);
  ini.GetInt64("Fz", "Key");
  const size_t before = ini.LineCount();
  if (!ini.SetValue("FuzzSet", "Mark", "v 1")) return 0;
  FUZZ_CHECK(ini.LineCount() >= before);
  FUZZ_CHECK(ini.GetString("FuzzSet", "Mark", value) && value == "v 1");
  if (ini.Save() != 1) return 0;

  KZ_IniRW again;
  again.SetAutoSave(false);
  FUZZ_CHECK(again.Open(path.c_str()));
  FUZZ_CHECK(again.GetString("FuzzSet", "Mark", value) && value == "v 1");
  return 0;
}
