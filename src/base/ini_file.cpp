#include "base/ini_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "base/clock.h"
#include "base/stdio_file.h"

namespace {

// Attempts at finding an unused temporary name before a save gives up.
constexpr int kTempNameAttempts = 16;
// Characters of the file name kept in the temporary name, so that the
// temporary name stays within the file system's name limit.
constexpr size_t kTempNameKeep = 200;

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// White space as the C library's isspace sees it in the C locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

const char* SkipSpace(const char* p) {
  while (IsSpace(*p)) ++p;
  return p;
}

bool HasLineBreak(const char* s) {
  return strpbrk(s, "\r\n") != nullptr;
}

// Like fgets into buf (at most cap - 1 characters, ending after a line feed),
// except that a carriage return also ends the read (a following line feed
// is taken with it), so a file with CR-only line ends keeps all its lines.
// Returns the number of characters stored; 0 at end of file or on an error.
size_t ReadPiece(FILE* f, char* buf, size_t cap) {
  size_t n = 0;
  while (n + 1 < cap) {
    int c = getc_unlocked(f);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
    if (c == '\r') {
      int next = getc_unlocked(f);
      if (next != '\n' && next != EOF) ungetc(next, f);
      break;
    }
  }
  return n;
}

// A distinct tag per temporary name, also across threads and processes.
uint32_t TempTag() {
  static std::atomic<uint32_t> counter{0};
  uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return (static_cast<uint32_t>(getpid()) * 2654435761u) ^ NowMs32() ^
         (n * 0x9E3779B9u);
}

}  // namespace

uint64_t IniFingerprint(const char* text, size_t n) {
  if (text == nullptr || n == 0 || n > kIniMaxFingerprintText) return 0;
  uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  bytes[0] = static_cast<uint8_t>(AsciiLower(text[0]));
  for (size_t i = 1; i < n; ++i) {
    bytes[i % 7] ^= static_cast<uint8_t>(AsciiLower(text[i]));
  }
  bytes[7] = static_cast<uint8_t>(n % 255);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return v;
}

std::string TrimIniRead(const char* read, size_t n) {
  size_t end = 0;
  while (end < n && read[end] != '\r' && read[end] != '\n') ++end;
  size_t start = 0;
  while (start < end && IsSpace(read[start])) ++start;
  while (end > start && IsSpace(read[end - 1])) --end;
  return std::string(read + start, end - start);
}

IniLineKind ClassifyIniLine(const char* text, size_t n, uint64_t* fingerprint) {
  if (fingerprint != nullptr) *fingerprint = 0;
  if (n < 2) return IniLineKind::kOther;
  if (text[0] == '[' && text[n - 1] == ']' && n > 2) {
    if (fingerprint != nullptr) *fingerprint = IniFingerprint(text, n);
    return IniLineKind::kSection;
  }
  if (text[0] == '#' || text[0] == '/' || text[0] == ';') {
    return IniLineKind::kOther;
  }
  const char* eq = static_cast<const char*>(memchr(text + 1, '=', n - 1));
  if (eq == nullptr) return IniLineKind::kOther;
  if (fingerprint != nullptr) {
    *fingerprint = IniFingerprint(text, static_cast<size_t>(eq - text));
  }
  return IniLineKind::kKey;
}

KZ_IniRW::KZ_IniRW() = default;

KZ_IniRW::~KZ_IniRW() { Close(); }

bool KZ_IniRW::Open(const char* path) {
  Close();
  path_ = path != nullptr ? path : "";
  return Load() == 1;
}

int KZ_IniRW::Load() {
  Close();
  loaded_ = true;
  dirty_ = false;
  partial_ = false;
  try {
    lines_.reserve(kIniReservedLines);
    kinds_.reserve(kIniReservedLines);
    fingerprints_.reserve(kIniReservedLines);
  } catch (const std::bad_alloc&) {
    partial_ = true;
    return 0;
  }
  if (path_.empty()) return 0;

  FILE* f = fopen(path_.c_str(), "re");
  if (f == nullptr) {
    // Only a file that is not there may be created by a later save; one
    // that exists but cannot be read must not be replaced by the edits
    // alone.
    if (errno != ENOENT) partial_ = true;
    return 0;
  }

  int result = 1;
  char buf[kIniReadBuffer];
  try {
    int reads = 0;
    while (reads < kIniMaxReads && !feof(f)) {
      ++reads;
      size_t n = ReadPiece(f, buf, sizeof buf);
      if (ferror(f)) {
        partial_ = true;
        result = 0;
        break;
      }
      if (n == 0) {
        lines_.emplace_back();
        kinds_.push_back(static_cast<uint32_t>(IniLineKind::kEmptyRead));
        fingerprints_.push_back(0);
        continue;
      }
      std::string text = TrimIniRead(buf, n);
      uint64_t fp = 0;
      IniLineKind kind = ClassifyIniLine(text.data(), text.size(), &fp);
      lines_.push_back(std::move(text));
      kinds_.push_back(static_cast<uint32_t>(kind));
      fingerprints_.push_back(fp);
    }
    // The read limit ends the load; if the file goes on, what is held is
    // only its head.
    if (result == 1 && reads >= kIniMaxReads && !feof(f)) {
      if (getc_unlocked(f) != EOF) {
        partial_ = true;
      } else if (ferror(f)) {
        partial_ = true;
        result = 0;
      }
    }
  } catch (const std::bad_alloc&) {
    // The vectors may differ in length now; keep none of them.
    lines_.clear();
    kinds_.clear();
    fingerprints_.clear();
    partial_ = true;
    result = 0;
  }
  fclose(f);

  size_t keep = lines_.size();
  while (keep > 0 && lines_[keep - 1].empty()) --keep;
  lines_.resize(keep);
  kinds_.resize(keep);
  fingerprints_.resize(keep);
  return result;
}

int KZ_IniRW::Save() {
  if (path_.empty() || !loaded_ || partial_) return 0;

  // Replace the file a symbolic link points to, not the link.
  std::string target = path_;
  if (char* real = realpath(path_.c_str(), nullptr)) {
    target = real;
    free(real);
  }
  struct stat st;
  bool exists = stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return 0;

  // The temporary file lives beside the target so that the rename stays on
  // one file system and is atomic.
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base =
      slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > kTempNameKeep) base.resize(kTempNameKeep);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".~%08x", TempTag());
    temp = dir + base + suffix;
    // Mode 0666 lets the umask decide for a new file, as for any file the
    // service creates; an owner-only file is never wider than 0600, not
    // even for the moment before it is complete.
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
              owner_only_ ? kOwnerOnlyFileMode : 0666);
    if (fd < 0 && errno != EEXIST) return 0;
  }
  if (fd < 0) return 0;

  bool ok = true;
  if (exists) {
    // Owner first: changing it clears set-id bits that the mode restores.
    // Only a privileged process can give the file to another owner; without
    // that the saver owns it, with the original mode kept.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not fatal; see above.
    }
    if (fchmod(fd, owner_only_ ? kOwnerOnlyFileMode : st.st_mode & 07777) != 0) ok = false;
  } else if (owner_only_ && fchmod(fd, kOwnerOnlyFileMode) != 0) {
    ok = false;  // exactly 0600, whatever the umask left of it
  }
  FILE* f = ok ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    close(fd);
    unlink(temp.c_str());
    return 0;
  }
  if (leading_newline_ && fputc('\n', f) == EOF) ok = false;
  for (size_t i = 0; ok && i < lines_.size(); ++i) {
    const std::string& text = lines_[i];
    if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size()) {
      ok = false;
    } else if (fputc('\n', f) == EOF) {
      ok = false;
    }
  }
  if (ok && fflush(f) != 0) ok = false;
  if (ok && fsync(fileno(f)) != 0) ok = false;
  if (fclose(f) != 0) ok = false;
  if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    return 0;
  }
  dirty_ = false;
  return 1;
}

void KZ_IniRW::Close() {
  if (dirty_ && loaded_ && auto_save_) Save();
  Discard();
}

void KZ_IniRW::Discard() {
  lines_.clear();
  kinds_.clear();
  fingerprints_.clear();
  loaded_ = false;
  dirty_ = false;
  partial_ = false;
}

long KZ_IniRW::FindSection(const char* section, size_t section_len) const {
  std::string header;
  header.reserve(section_len + 2);
  header += '[';
  header.append(section, section_len);
  header += ']';
  uint64_t fp = IniFingerprint(header.data(), header.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (kinds_[i] == static_cast<uint32_t>(IniLineKind::kSection) &&
        fingerprints_[i] == fp && lines_[i].size() == header.size() &&
        EqualNoCase(lines_[i].data(), header.data(), header.size())) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

long KZ_IniRW::FindKey(long header, const char* key, size_t key_len,
                       size_t* end) const {
  uint64_t fp = IniFingerprint(key, key_len);
  size_t i = static_cast<size_t>(header) + 1;
  for (; i < lines_.size(); ++i) {
    uint32_t kind = kinds_[i];
    if (kind == static_cast<uint32_t>(IniLineKind::kSection)) break;
    if (kind != static_cast<uint32_t>(IniLineKind::kKey) ||
        fingerprints_[i] != fp) {
      continue;
    }
    const std::string& text = lines_[i];
    if (text.find('=') == key_len && EqualNoCase(text.data(), key, key_len)) {
      return static_cast<long>(i);
    }
  }
  if (end != nullptr) *end = i;
  return -1;
}

const char* KZ_IniRW::FindValue(const char* section, const char* key) const {
  if (section == nullptr || key == nullptr || *section == '\0' ||
      *key == '\0' || !loaded_) {
    return nullptr;
  }
  size_t section_len = strlen(section);
  size_t key_len = strlen(key);
  if (section_len > kIniMaxSectionName || key_len > kIniMaxKeyName) {
    return nullptr;
  }
  long header = FindSection(section, section_len);
  if (header < 0) return nullptr;
  long line = FindKey(header, key, key_len, nullptr);
  if (line < 0) return nullptr;
  return lines_[static_cast<size_t>(line)].c_str() + key_len + 1;
}

namespace {

bool ParseInt64(const char* value, int64_t* out) {
  const char* p = SkipSpace(value);
  char* end = nullptr;
  long long v = strtoll(p, &end, 10);
  if (end == p) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool ParseUInt64(const char* value, uint64_t* out) {
  const char* p = SkipSpace(value);
  char* end = nullptr;
  unsigned long long v = strtoull(p, &end, 10);
  if (end == p) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

bool ParseInt(const char* value, int* out) {
  int64_t v = 0;
  if (!ParseInt64(value, &v)) return false;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *out = static_cast<int>(v);
  return true;
}

bool ParseUInt(const char* value, unsigned int* out) {
  uint64_t v = 0;
  if (!ParseUInt64(value, &v)) return false;
  if (v > UINT_MAX) {
    // '-5' reads as the unsigned number with the same low bits, as C reads
    // it; any magnitude beyond 32 bits saturates.
    bool negative = *SkipSpace(value) == '-';
    if (!negative || v < ~static_cast<uint64_t>(0) - UINT_MAX) v = UINT_MAX;
  }
  *out = static_cast<unsigned int>(v);
  return true;
}

bool ParseFloat(const char* value, float* out) {
  const char* p = SkipSpace(value);
  char* end = nullptr;
  float v = strtof(p, &end);
  if (end == p) return false;
  *out = v;
  return true;
}

// The value of key read by parse, or def when the key is missing or its
// value does not read as a number.
template <typename T>
T ParsedOr(const char* value, bool (*parse)(const char*, T*), T def) {
  T out{};
  return (value != nullptr && parse(value, &out)) ? out : def;
}

}  // namespace

int KZ_IniRW::GetInt(const char* section, const char* key) const {
  return GetInt(section, key, 0);
}

int KZ_IniRW::GetInt(const char* section, const char* key, int def) const {
  return ParsedOr(FindValue(section, key), ParseInt, def);
}

unsigned int KZ_IniRW::GetUInt(const char* section, const char* key) const {
  return GetUInt(section, key, 0u);
}

unsigned int KZ_IniRW::GetUInt(const char* section, const char* key,
                               unsigned int def) const {
  return ParsedOr(FindValue(section, key), ParseUInt, def);
}

int64_t KZ_IniRW::GetInt64(const char* section, const char* key) const {
  return GetInt64(section, key, 0);
}

int64_t KZ_IniRW::GetInt64(const char* section, const char* key,
                           int64_t def) const {
  return ParsedOr(FindValue(section, key), ParseInt64, def);
}

uint64_t KZ_IniRW::GetUInt64(const char* section, const char* key) const {
  return GetUInt64(section, key, 0);
}

uint64_t KZ_IniRW::GetUInt64(const char* section, const char* key,
                             uint64_t def) const {
  return ParsedOr(FindValue(section, key), ParseUInt64, def);
}

float KZ_IniRW::GetFloat(const char* section, const char* key) const {
  return GetFloat(section, key, 0.0f);
}

float KZ_IniRW::GetFloat(const char* section, const char* key,
                         float def) const {
  return ParsedOr(FindValue(section, key), ParseFloat, def);
}

namespace {

// Copies value (leading white space already skipped, length n < size) into
// buffer without its trailing white space.
void CopyTrimmed(const char* value, size_t n, char* buffer) {
  while (n > 0 && IsSpace(value[n - 1])) --n;
  memcpy(buffer, value, n);
  buffer[n] = '\0';
}

}  // namespace

int KZ_IniRW::GetString(const char* section, const char* key, char* buffer,
                        int size) const {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  const char* v = FindValue(section, key);
  if (v == nullptr) return 0;
  v = SkipSpace(v);
  size_t n = strlen(v);
  if (n == 0) return 1;
  if (n >= static_cast<size_t>(size)) return 0;
  CopyTrimmed(v, n, buffer);
  return 1;
}

int KZ_IniRW::GetStringDef(const char* section, const char* key, char* buffer,
                           int size, const char* def) const {
  if (buffer == nullptr || size <= 0) return 0;
  size_t def_len = def != nullptr ? strlen(def) : 0;
  if (def_len > static_cast<size_t>(size) - 1) {
    def_len = static_cast<size_t>(size) - 1;
  }
  if (def_len > 0) memcpy(buffer, def, def_len);
  buffer[def_len] = '\0';
  const char* v = FindValue(section, key);
  if (v == nullptr) return 1;
  v = SkipSpace(v);
  size_t n = strlen(v);
  if (n == 0) return 1;
  if (n >= static_cast<size_t>(size)) return 0;
  CopyTrimmed(v, n, buffer);
  return 1;
}

bool KZ_IniRW::GetString(const char* section, const char* key,
                         std::string& out) const {
  static constexpr char kTrimmed[] = " \t\n\r\v\f\b";
  out.clear();
  const char* v = FindValue(section, key);
  if (v == nullptr) return false;
  out.assign(v);
  size_t last = out.find_last_not_of(kTrimmed);
  if (last == std::string::npos) {
    out.clear();
    return true;
  }
  out.erase(last + 1);
  out.erase(0, out.find_first_not_of(kTrimmed));
  return true;
}

bool KZ_IniRW::KeyExists(const char* section, const char* key) const {
  return FindValue(section, key) != nullptr;
}

bool KZ_IniRW::BeginEdit(const char* section, const char* key, bool need_key,
                         size_t* section_len, size_t* key_len) {
  if (section == nullptr || *section == '\0' || !loaded_) return false;
  if (need_key && (key == nullptr || *key == '\0')) return false;
  dirty_ = true;
  *section_len = strlen(section);
  *key_len = need_key ? strlen(key) : 0;
  return *section_len <= kIniMaxSectionName && *key_len <= kIniMaxKeyName;
}

bool KZ_IniRW::InsertLine(size_t at, std::string text, IniLineKind kind,
                          uint64_t fingerprint) {
  try {
    lines_.insert(lines_.begin() + static_cast<long>(at), std::move(text));
    kinds_.insert(kinds_.begin() + static_cast<long>(at),
                  static_cast<uint32_t>(kind));
    fingerprints_.insert(fingerprints_.begin() + static_cast<long>(at),
                         fingerprint);
  } catch (const std::bad_alloc&) {
    // The vectors may now differ in length; nothing held can be trusted.
    Discard();
    return false;
  }
  return true;
}

void KZ_IniRW::EraseLines(size_t from, size_t to) {
  lines_.erase(lines_.begin() + static_cast<long>(from),
               lines_.begin() + static_cast<long>(to));
  kinds_.erase(kinds_.begin() + static_cast<long>(from),
               kinds_.begin() + static_cast<long>(to));
  fingerprints_.erase(fingerprints_.begin() + static_cast<long>(from),
                      fingerprints_.begin() + static_cast<long>(to));
}

bool KZ_IniRW::SetValue(const char* section, const char* key,
                        const char* value) {
  size_t section_len = 0;
  size_t key_len = 0;
  if (!BeginEdit(section, key, true, &section_len, &key_len)) return false;
  // A line break would end the line early and let the rest read as lines
  // of its own; an '=' in the key would move the split between key and
  // value. Neither line could be found again after a reload.
  if (HasLineBreak(section) || HasLineBreak(key) || strchr(key, '=') ||
      (value != nullptr && HasLineBreak(value))) {
    return false;
  }
  try {
    std::string text(key, key_len);
    text += '=';
    if (value != nullptr) text += value;

    long header = FindSection(section, section_len);
    if (header >= 0) {
      size_t end = 0;
      long line = FindKey(header, key, key_len, &end);
      if (line >= 0) {
        lines_[static_cast<size_t>(line)] = std::move(text);
        return true;
      }
      // Before the line that directly precedes the next header (usually the
      // blank separator), but never before the section's own header.
      size_t first = static_cast<size_t>(header) + 1;
      size_t at = end < lines_.size() ? std::max(end - 1, first) : first;
      return InsertLine(at, std::move(text), IniLineKind::kKey,
                        IniFingerprint(key, key_len));
    }

    std::string head;
    head.reserve(section_len + 2);
    head += '[';
    head.append(section, section_len);
    head += ']';
    uint64_t head_fp = IniFingerprint(head.data(), head.size());
    if (!InsertLine(lines_.size(), std::move(head), IniLineKind::kSection,
                    head_fp)) {
      return false;
    }
    return InsertLine(lines_.size(), std::move(text), IniLineKind::kKey,
                      IniFingerprint(key, key_len));
  } catch (const std::bad_alloc&) {
    Discard();
    return false;
  }
}

bool KZ_IniRW::SetInt(const char* section, const char* key, int value) {
  char text[kIniNumberText];
  snprintf(text, sizeof text, "%d", value);
  return SetValue(section, key, text);
}

bool KZ_IniRW::SetUInt(const char* section, const char* key,
                       unsigned int value) {
  char text[kIniNumberText];
  snprintf(text, sizeof text, "%u", value);
  return SetValue(section, key, text);
}

bool KZ_IniRW::SetInt64(const char* section, const char* key, int64_t value) {
  char text[kIniNumberText];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return SetValue(section, key, text);
}

bool KZ_IniRW::SetUInt64(const char* section, const char* key,
                         uint64_t value) {
  char text[kIniNumberText];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return SetValue(section, key, text);
}

bool KZ_IniRW::SetFloat(const char* section, const char* key, float value) {
  char text[kIniNumberText];
  snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return SetValue(section, key, text);
}

bool KZ_IniRW::DeleteSection(const char* section) {
  size_t section_len = 0;
  size_t key_len = 0;
  if (!BeginEdit(section, nullptr, false, &section_len, &key_len)) {
    return false;
  }
  long header = FindSection(section, section_len);
  if (header < 0) return false;
  size_t end = static_cast<size_t>(header) + 1;
  while (end < lines_.size() &&
         kinds_[end] != static_cast<uint32_t>(IniLineKind::kSection)) {
    ++end;
  }
  EraseLines(static_cast<size_t>(header), end);
  return true;
}

bool KZ_IniRW::DeleteKey(const char* section, const char* key) {
  size_t section_len = 0;
  size_t key_len = 0;
  if (!BeginEdit(section, key, true, &section_len, &key_len)) return false;
  long header = FindSection(section, section_len);
  if (header < 0) return false;
  long line = FindKey(header, key, key_len, nullptr);
  if (line >= 0) {
    EraseLines(static_cast<size_t>(line), static_cast<size_t>(line) + 1);
  }
  return true;
}

const std::string& KZ_IniRW::LineText(size_t i) const {
  static const std::string kNone;
  return i < lines_.size() ? lines_[i] : kNone;
}

IniLineKind KZ_IniRW::LineKind(size_t i) const {
  return i < kinds_.size() ? static_cast<IniLineKind>(kinds_[i])
                           : IniLineKind::kOther;
}

uint64_t KZ_IniRW::LineFingerprint(size_t i) const {
  return i < fingerprints_.size() ? fingerprints_[i] : 0;
}
