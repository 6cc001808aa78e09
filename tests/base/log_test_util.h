// Helpers shared by the log tests: a scratch directory, whole-file reads and
// bounded waits for the writer thread.
#ifndef ZORVA_TESTS_BASE_LOG_TEST_UTIL_H
#define ZORVA_TESTS_BASE_LOG_TEST_UTIL_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/clock.h"

// A fresh directory under /tmp, removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/zorva_log_XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    DIR* dir = opendir(path_.c_str());
    if (dir != nullptr) {
      while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        unlink((path_ + "/" + e->d_name).c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  bool ok() const { return !path_.empty(); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  fclose(f);
  return out;
}

// Creates (or replaces) path as a file of size bytes of fill.
inline bool MakeFile(const std::string& path, size_t size, char fill) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::string chunk(65536, fill);
  size_t left = size;
  bool ok = true;
  while (left > 0 && ok) {
    size_t n = left < chunk.size() ? left : chunk.size();
    ok = fwrite(chunk.data(), 1, n, f) == n;
    left -= n;
  }
  return fclose(f) == 0 && ok;
}

// Polls until done() holds or timeout_ms has passed; the result of done().
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms = 10000) {
  int64_t until = CoarseMs64() + timeout_ms;
  while (!done()) {
    if (CoarseMs64() > until) return done();
    SleepMs(1);
  }
  return true;
}

#endif
