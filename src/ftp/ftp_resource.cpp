#include "ftp/ftp_resource.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "base/clock.h"
#include "fs/file_system.h"
#include "fs/path_rules.h"

namespace {

constexpr size_t kSuffixText = 32;

std::string Trimmed(const char* begin, const char* end) {
  while (begin < end && isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
  return std::string(begin, end);
}

// One "%d" step: blanks skipped, optional sign, decimal digits. The value is
// clamped to 32 bits; *next is left after the digits.
bool ReadNumber(const char* text, int32_t* value, const char** next) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  const char* digits = text;
  if (*digits == '+' || *digits == '-') ++digits;
  if (!isdigit(static_cast<unsigned char>(*digits))) return false;
  char* end = nullptr;
  long long n = strtoll(text, &end, 10);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  *value = static_cast<int32_t>(n);
  *next = end;
  return true;
}

// "%d:%d:%d" over the level field; the third number is read and dropped.
bool ReadLevels(const std::string& field, int32_t* level, int32_t* extra) {
  const char* p = field.c_str();
  if (!ReadNumber(p, level, &p)) return false;
  *extra = 0;
  if (*p != ':') return true;
  int32_t ignored = 0;
  if (ReadNumber(p + 1, extra, &p) && *p == ':') ReadNumber(p + 1, &ignored, &p);
  return true;
}

}  // namespace

bool ParseShareLine(const char* line, KZ_ShareLine* out) {
  if (line == nullptr || out == nullptr) return false;
  switch (line[0]) {
    case '\0':
    case ';':
    case '#':
    case '*':
    case '\r':
    case '\n':
      return false;
    default:
      break;
  }
  const char* first = strchr(line, '*');
  if (first == nullptr) return false;
  const char* second = strchr(first + 1, '*');
  if (second == nullptr) return false;

  KZ_ShareLine share;
  if (!ReadLevels(Trimmed(line, first), &share.level, &share.extra)) {
    return false;
  }
  if (share.level < 0) share.level = -1;

  share.name = Trimmed(first + 1, second);
  if (share.name.empty() || share.name.size() > kMaxShareName) return false;
  if (!IsValidFileName(share.name.c_str(), false)) return false;

  share.path = Trimmed(second + 1, second + strlen(second));
  if (share.path.size() < kMinSharePath || share.path.size() > kMaxSharePath) {
    return false;
  }
  for (char& c : share.path) {
    if (c == '\\') c = '/';
  }
  if (share.path.back() == '/') share.path.pop_back();
  if (!IsSafeAbsolutePathEnd(share.path.c_str())) return false;

  *out = std::move(share);
  return true;
}

KZ_FtpResource::KZ_FtpResource() = default;

KZ_FtpResource::~KZ_FtpResource() = default;

void KZ_FtpResource::Clear() {
  names_.clear();
  paths_.clear();
  levels_.clear();
  extra_.clear();
}

void KZ_FtpResource::AddLine(const char* line, uint32_t* suffix_counter) {
  KZ_ShareLine share;
  if (!ParseShareLine(line, &share)) return;
  if (!DirectoryExists(share.path.c_str())) return;
  // The share's own path may be or hold a link the administrator set up; it
  // is resolved once here, and every client path is then held beneath the
  // resolved directory.
  if (!ResolveConfiguredRoot(&share.path)) return;
  // A repeated name stays reachable under a suffixed name.
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] != share.name) continue;
    char suffix[kSuffixText];
    snprintf(suffix, sizeof(suffix), "__%u_%x",
             static_cast<unsigned>(names_.size()), *suffix_counter);
    ++*suffix_counter;
    share.name += suffix;
  }
  names_.push_back(std::move(share.name));
  paths_.push_back(std::move(share.path));
  levels_.push_back(share.level);
  extra_.push_back(share.extra);
}

bool KZ_FtpResource::Load(const char* file_path) {
  Clear();
  if (file_path == nullptr || file_path[0] == '\0') return false;
  // Checked before opening, so that a pipe or device is never opened.
  struct stat st;
  if (stat(file_path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(file_path, "rb"), fclose);
  if (!file) return false;
  if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  uint32_t suffix_counter = NowMs32() % 1000 + 1;
  std::string line;
  line.reserve(kMaxShareLine + 1);
  bool at_end = false;
  while (!at_end && names_.size() < kMaxShares) {
    // A line longer than the limit is dropped whole; its tail must not be
    // read as a line of its own.
    line.clear();
    bool too_long = false;
    int c;
    while ((c = getc(file.get())) != EOF && c != '\n') {
      if (line.size() < kMaxShareLine) {
        line.push_back(static_cast<char>(c));
      } else {
        too_long = true;
      }
    }
    if (c == EOF) {
      at_end = true;
      if (line.empty()) break;
    } else {
      line.push_back('\n');
    }
    if (!too_long) AddLine(line.c_str(), &suffix_counter);
  }
  return !names_.empty();
}

bool KZ_FtpResource::Lookup(const char* name, int32_t level,
                            std::string* real_path) const {
  if (name == nullptr) return false;
  const size_t length = strlen(name);
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i].size() != length || memcmp(names_[i].data(), name, length) != 0) {
      continue;
    }
    if (level < levels_[i]) return false;
    if (real_path != nullptr) *real_path = paths_[i];
    return true;
  }
  return false;
}

std::vector<size_t> KZ_FtpResource::VisibleShares(int32_t level) const {
  std::vector<size_t> visible;
  for (size_t i = 0; i < levels_.size(); ++i) {
    if (levels_[i] <= level) visible.push_back(i);
  }
  return visible;
}
