/*
 * Keeps a fixed table of file maps and checks the links that HTTP clients use to fetch those
 * files. Add checks a regular, non-empty file beneath a root and takes the first free slot. Each
 * slot gets three hex numbers: unicode, whose low 16 bits point back to the slot; dir64, from the
 * random generator; and hash, from MapHash. OpenForHttp compares a link's numbers, owner, key and
 * extension with the slot and returns the path to serve. Slots are changed only under lock_, but
 * in_use and the three numbers are atomics so that stale links are turned away without waiting for
 * the lock. Configure and Start must come first; Maintain and the Remove calls free slots, and log
 * text collected under the lock is written after it is released.
 */
#include "http/map_table.h"

#include <stdarg.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <new>
#include <vector>

#include "base/daemon_log.h"
#include "base/log_levels.h"
#include "base/owned_fd.h"
#include "base/random_mix.h"
#include "base/staging_log.h"
#include "base/time_text.h"
#include "fs/beneath.h"

namespace {

// One MIME entry; level is the lowest configured http_mimetype at which MapContentType hands out
// this type.
struct ContentType {
  const char* extension;
  const char* type;
  int level;
};

// "xlm" is listed as text/xml on purpose; "xml" itself gets no type.
constexpr ContentType kContentTypes[] = {
    {"md", "text/plain", 1},
    {"txt", "text/plain", 1},
    {"png", "image/png", 2},
    {"jpg", "image/jpeg", 2},
    {"jpeg", "image/jpeg", 2},
    {"bmp", "image/bmp", 2},
    {"webp", "image/webp", 2},
    {"pdf", "application/pdf", 3},
    {"ppt", "application/vnd.ms-powerpoint", 4},
    {"doc", "application/msword", 4},
    {"ics", "text/calendar", 4},
    {"xls", "application/vnd.ms-excel", 4},
    {"xlm", "text/xml", 4},
    {"htm", "text/html", 4},
    {"html", "text/html", 4},
    {"wps", "application/kswps", 4},
    {"dps", "application/ksdps", 4},
    {"mp3", "audio/mpeg", 5},
    {"mp4", "video/mp4", 5},
    {"aac", "audio/aac", 5},
    {"oga", "audio/ogg", 5},
    {"ogv", "video/ogg", 5},
    {"3gp", "video/3gpp", 5},
    {"wav", "audio/wav", 5},
    {"avi", "video/x-msvideo", 5},
    {"weba", "audio/webm", 5},
    {"webm", "video/webm", 5},
    {"mpeg", "video/mpeg", 5},
    {"flac", "audio/flac", 5},
};

// A match here sets a slot's is_media, and only such maps are searched for a subtitle in Add.
constexpr const char* kVideoExtensions[] = {
    "rm",   "wm",   "ts",   "avi",  "mkv",  "mp4",  "mpg",  "mtv",
    "vob",  "mod",  "264",  "265",  "avc",  "iso",  "3gp",  "wmv",
    "mpeg", "h264", "hevc", "x264", "h265", "x265", "webm", "divx",
    "mk3d", "3gpp", "rmvb", "mpeg4"};

// Subtitle files looked for beside a video, in this order.
constexpr const char* kSubtitleExtensions[] = {"srt", "ass", "ssa"};

// Sixteen hex digits fill 64 bits, so ReadHex rejects a seventeenth rather than lose the top bits.
constexpr size_t kMaxHexDigits = 16;
// The literal text that must follow the slash in a map link.
constexpr char kLinkMarker[] = "fx_";
// Room for one verbose log line without the path; AppendAddLine adds kMapPathMax because it prints
// the path.
constexpr size_t kLogLineMax = 1700;

// The digit's value for 0-9, a-f and A-F, and -1 for any other character, which ends a ReadHex
// run.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 1..16 hexadecimal digits at text; the count read, 0 when none or
// too many.
size_t ReadHex(const char* text, uint64_t* value) {
  // The value is built four bits per digit, so "1aF" gives 0x1af. On a 0 return *value is left
  // untouched.
  uint64_t v = 0;
  size_t n = 0;
  for (; HexValue(text[n]) >= 0; ++n) {
    // The check comes before the shift, so sixteen digits are accepted and a seventeenth makes the
    // whole read fail.
    if (n == kMaxHexDigits) return 0;
    v = (v << 4) | static_cast<uint64_t>(HexValue(text[n]));
  }
  *value = v;
  return n;
}

// Allowed in an extension: ASCII letters, digits and underscore. Anything else makes PathExtension
// report no extension.
bool IsExtensionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// Little-endian split: b[0] holds the lowest byte of v. FromBytes is the exact inverse, and
// MapHash relies on both.
void ToBytes(uint64_t v, uint8_t b[8]) {
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t FromBytes(const uint8_t b[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// A null text becomes an empty string. snprintf truncates to size-1 characters and always
// terminates.
void CopyText(char* out, size_t size, const char* text) {
  snprintf(out, size, "%s", text != nullptr ? text : "");
}

// snprintf that reports a line that does not fit as 0 and leaves an empty
// text then.
int FitPrintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Callers add the result to a running length, so a line that does not fit adds nothing instead of
// snprintf's would-be length.
int FitPrintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return n;
}

// The slot a unicode number names.
uint32_t SlotOf(uint64_t unicode) {
  // Only the low 16 bits of unicode choose the slot. Add builds those bits so that this remainder
  // is the slot index.
  return static_cast<uint32_t>((unicode % 65536) % KZ_MapFiles::kSlotModulus);
}

}  // namespace

// Accepts "<unicode>/fx_<dir64>_<hash>" with an optional ".<ext>", all numbers in hex. For example
// "1a2b/fx_ff_10.mp4" gives unicode 0x1a2b, dir64 0xff, hash 0x10 and extension "mp4" of length 3.
// Returns 0, or -1 for empty text, -3 with no slash, -4 with no marker, -5 when nothing follows
// the marker, -7 for a bad unicode and -8 for a bad dir64, hash or tail.
int ParseMapLink(const char* text, KZ_MapLink* link) {
  if (text == nullptr || text[0] == '\0') return -1;
  KZ_MapLink parsed;
  const char* slash = strchr(text, '/');
  if (slash == nullptr) return -3;
  const char* rest = slash + 1;
  const size_t marker_len = sizeof(kLinkMarker) - 1;
  if (strncmp(rest, kLinkMarker, marker_len) != 0) return -4;
  rest += marker_len;
  if (rest[0] == '\0') return -5;
  // ReadHex stops at the slash. Requiring the digit count to equal the text before the slash turns
  // away prefixes such as "0x" and any stray character.
  const size_t digits = ReadHex(text, &parsed.unicode);
  if (digits == 0 || digits != static_cast<size_t>(slash - text)) return -7;
  size_t n = ReadHex(rest, &parsed.dir64);
  if (n == 0 || rest[n] != '_') return -8;
  rest += n + 1;
  n = ReadHex(rest, &parsed.hash);
  if (n == 0) return -8;
  rest += n;
  if (rest[0] == '.') {
    // The extension is a pointer into text, not a copy, so the link is valid only while text
    // lives. A trailing "." gives an empty extension of length 0.
    parsed.extension = rest + 1;
    parsed.extension_length = strlen(rest + 1);
  } else if (rest[0] != '\0') {
    return -8;
  }
  if (link != nullptr) *link = parsed;
  return 0;
}

// The inverse of ParseMapLink: for example (0x1a2b, 0xff, 0x10, "mp4") writes "1a2b/fx_ff_10.mp4"
// and returns 17. Returns -1 when out is unusable or the link does not fit, and leaves out empty
// in that case.
int FormatMapLink(uint64_t unicode, uint64_t dir64, uint64_t hash,
                  const char* extension, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  int n;
  if (extension != nullptr && extension[0] != '\0') {
    n = FitPrintf(out, size, "%llx/fx_%llx_%llx.%s",
                  static_cast<unsigned long long>(unicode),
                  static_cast<unsigned long long>(dir64),
                  static_cast<unsigned long long>(hash), extension);
  } else {
    n = FitPrintf(out, size, "%llx/fx_%llx_%llx",
                  static_cast<unsigned long long>(unicode),
                  static_cast<unsigned long long>(dir64),
                  static_cast<unsigned long long>(hash));
  }
  return n > 0 ? n : -1;
}

// Looks only at the last path component, so "a.dir/file" has no extension and "x.tar.gz" gives
// "gz". out must hold kMapExtensionMax+1 bytes. Returns 0 with out empty when there is no dot, the
// extension is empty or too long, or it holds a character other than a letter, digit or
// underscore.
size_t PathExtension(const char* path, char* out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (path == nullptr || out == nullptr || size <= kMapExtensionMax) return 0;
  const char* name = strrchr(path, '/');
  name = name != nullptr ? name + 1 : path;
  const char* dot = strrchr(name, '.');
  if (dot == nullptr) return 0;
  const char* ext = dot + 1;
  const size_t len = strlen(ext);
  if (len < 1 || len > kMapExtensionMax) return 0;
  for (size_t i = 0; i < len; ++i) {
    if (!IsExtensionChar(ext[i])) return 0;
  }
  memcpy(out, ext, len + 1);
  return len;
}

// The case-insensitive first match decides. For example "PDF" gets no type at level 2 (pdf needs
// 3) and gets application/pdf at level 3 or above. A level of 0 or below turns every type off.
const char* MapContentType(const char* extension, int level) {
  if (extension == nullptr || level <= 0) return nullptr;
  for (const ContentType& entry : kContentTypes) {
    if (strcasecmp(extension, entry.extension) == 0) {
      return level >= entry.level ? entry.type : nullptr;
    }
  }
  return nullptr;
}

bool IsVideoExtension(const char* extension) {
  if (extension == nullptr) return false;
  for (const char* video : kVideoExtensions) {
    if (strcasecmp(extension, video) == 0) return true;
  }
  return false;
}

// Starts from the 64-bit value (ms << 32 | serial) as bytes, where b[0..3] hold serial and b[4..7]
// hold ms. It then overwrites b[2..3] for an IPv4 owner or b[0..1] otherwise, and b[4..5] for a
// long map.
uint64_t MapHash(const char* path, bool owner_ipv4, bool long_map, uint32_t ms,
                 uint32_t serial, uint64_t* state) {
  uint8_t b[8];
  ToBytes((static_cast<uint64_t>(ms) << 32) | serial, b);
  if (owner_ipv4) {
    const uint16_t mark = static_cast<uint16_t>((serial >> 16) + 1721);
    b[2] = static_cast<uint8_t>(mark);
    b[3] = static_cast<uint8_t>(mark >> 8);
  } else {
    const uint16_t mark = static_cast<uint16_t>(serial + 5833);
    b[0] = static_cast<uint8_t>(mark);
    b[1] = static_cast<uint8_t>(mark >> 8);
  }
  if (long_map) {
    const uint16_t mark = static_cast<uint16_t>(~ms);
    b[4] = static_cast<uint8_t>(mark);
    b[5] = static_cast<uint8_t>(0u - (ms >> 8));
  }
  // Path characters are XORed into the bytes in turn from b[2]. Each time b[7] is used, the whole
  // value is rotated with Rotl64 and b[0] inverted before starting again at b[0].
  int i = 2;
  for (const char* p = path != nullptr ? path : ""; *p != '\0'; ++p) {
    b[i] ^= static_cast<uint8_t>(*p);
    if (i == 7) {
      ToBytes(Rotl64(FromBytes(b), 3), b);
      b[0] = static_cast<uint8_t>(~b[0]);
      i = 0;
    } else {
      ++i;
    }
  }
  uint64_t v = FromBytes(b);
  // The caller's state advances by one step per call, even without a path, so two adds of the same
  // path in the same millisecond still differ.
  uint64_t rolling = state != nullptr ? *state : 0;
  rolling = Rotl64(rolling + 19, 3);
  if (state != nullptr) *state = rolling;
  v ^= rolling;
  // Neither 32-bit half of the result is ever zero, because each is patched from the clock when it
  // comes out zero.
  if ((v & 0xFFFFFFFFull) == 0) v |= (ms % 10000) + 3;
  if ((v >> 32) == 0) v |= static_cast<uint64_t>((ms % 5000) + 207) << 32;
  return v;
}

// Returns 0 with *file open for reading, -2 when the file cannot be opened beneath root as a
// regular file, or -3 when its size is no longer the size recorded at Add.
int OpenMappedFile(const char* root, const char* path, int64_t recorded_size, FILE** file) {
  if (file == nullptr) return -2;
  *file = nullptr;
  if (root == nullptr || path == nullptr) return -2;
  struct stat st;
  KZ_OwnedFd fd = OpenRegularForRead(root, path, &st);
  if (!fd.Valid()) return -2;
  if (static_cast<int64_t>(st.st_size) != recorded_size) return -3;
  FILE* f = fdopen(fd.Get(), "rb");
  if (f == nullptr) return -2;
  // The descriptor passes to the FILE only after fdopen succeeds. Until then it stays with fd.
  fd.Release();
  *file = f;
  return 0;
}

// Takes a clock for tests; with none, the wall clock in seconds is used.
KZ_MapFiles::KZ_MapFiles(ClockFn clock)
    : clock_(clock != nullptr ? clock : NowSeconds) {}

KZ_MapFiles::~KZ_MapFiles() { Stop(); }

// Call before Start, which sizes the table from settings_.max_items. A too-short long-map timeout
// is raised to kLowLongTimeout rather than to the minimum.
void KZ_MapFiles::Configure(const KZ_FileMapSettings& settings, int log_level) {
  settings_ = settings;
  if (settings_.timeout_longmap < kMinLongTimeout) {
    settings_.timeout_longmap = kLowLongTimeout;
  } else if (settings_.timeout_longmap > kMaxLongTimeout) {
    settings_.timeout_longmap = kMaxLongTimeout;
  }
  // The unsigned cast sends a negative level to kMaxMimeLevel as well, so the level is never left
  // negative.
  if (static_cast<uint32_t>(settings_.http_mimetype) > static_cast<uint32_t>(kMaxMimeLevel)) {
    settings_.http_mimetype = kMaxMimeLevel;
  }
  verbose_ = log_level >= kLogVerbose;
}

void KZ_MapFiles::SetServingHook(ServingHook hook, void* context) {
  // Under the lock because IdlePass calls hook_ with lock_ held, so the hook must not take lock_
  // itself.
  KZ_LockGuard guard(lock_);
  hook_ = hook;
  hook_context_ = context;
}

// Builds a fresh table of max_items slots, clamped to kMinSlots..kMaxSlots. Returns false when the
// allocation fails, and the table then stays not started.
bool KZ_MapFiles::Start() {
  int count = settings_.max_items;
  if (count < kMinSlots) count = kMinSlots;
  if (count > kMaxSlots) count = kMaxSlots;
  KZ_LockGuard guard(lock_);
  // Clearing started_ and the count before freeing the old array makes the lock-free checks in
  // OpenForHttp and SlotInUse fail instead of indexing freed slots.
  started_.store(false, std::memory_order_release);
  slot_count_.store(0, std::memory_order_release);
  slots_.reset();
  slots_.reset(new (std::nothrow) Slot[count]);
  if (!slots_) return false;

  // Each slot gets a starting serial derived from the millisecond clock and its index. Add then
  // raises the serial at every use, so a slot's serial changes with each new map.
  const uint32_t ms = NowMs32();
  uint32_t d = ms % 5000 + 17121;
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots_[i];
    slot.slot_number = static_cast<uint16_t>(i);
    slot.serial = d + 27u * static_cast<uint32_t>(i) + 15u;
    uint32_t f = static_cast<uint32_t>(i % 10) * 11505u + d / 3 + slot.serial / 3 + 11505u;
    if (f > 200000) f /= 3;
    d = f;
  }
  ordinary_count_ = 0;
  long_count_ = 0;
  hash_serial_ = ms % 10000 + 1;
  add_counter_ = 0;
  hash_state_ = Rotl64(ms, 21);
  const int64_t now = clock_();
  last_long_check_ = now;
  last_pass_ = now;
  empty_passes_ = 0;
  // The count is published before started_, so a caller that sees the table started also sees its
  // size.
  slot_count_.store(count, std::memory_order_release);
  stopping_.store(false, std::memory_order_release);
  started_.store(true, std::memory_order_release);
  return true;
}

// SetStopping comes first so that a concurrent Maintain returns early. Every in-use slot is freed
// without log text, and the array itself stays allocated until the next Start or destruction.
void KZ_MapFiles::Stop() {
  SetStopping();
  KZ_LockGuard guard(lock_);
  started_.store(false, std::memory_order_release);
  if (!slots_) return;
  const int count = slot_count_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    if (slots_[i].in_use.load(std::memory_order_relaxed)) FreeSlot(slots_[i], "", nullptr);
  }
  ordinary_count_ = 0;
  long_count_ = 0;
}

// With blank_extension, a map without extension is printed with ". " after the hash. DescribeSlot
// uses this in its status line; the plain form goes through FormatMapLink.
void KZ_MapFiles::FormatSlotLink(const Slot& slot, bool blank_extension,
                                 char* out, size_t size) {
  const uint64_t unicode = slot.unicode.load(std::memory_order_relaxed);
  const uint64_t dir64 = slot.dir64.load(std::memory_order_relaxed);
  const uint64_t hash = slot.hash.load(std::memory_order_relaxed);
  if (blank_extension && slot.extension[0] == '\0') {
    FitPrintf(out, size, "%llx/fx_%llx_%llx. ", static_cast<unsigned long long>(unicode),
              static_cast<unsigned long long>(dir64), static_cast<unsigned long long>(hash));
    return;
  }
  FormatMapLink(unicode, dir64, hash, slot.extension, out, size);
}

// The caller holds lock_. in_use is cleared first, with release ordering, so lock-free readers
// stop matching at once. The ids, serial, root and session are left as they are; Add raises the
// kept serial when it reuses the slot.
void KZ_MapFiles::FreeSlot(Slot& slot, const char* cause, std::string* log_text) {
  if (log_text != nullptr && Verbose()) {
    char line[kLogLineMax];
    int n = KZ_MinMemLog::FormatStamp(clock_(), line, sizeof(line));
    // When the text does not fit, FitPrintf adds 0, and only the time stamp is logged.
    n += FitPrintf(line + n, sizeof(line) - n,
                   "Map file: <%s>  pos=%d serial=%u protocl=%s ssl=%d mode=%d "
                   "dir64= %llx unicode=%llx hash=%llx [%u] play times=%u\r\n",
                   cause, static_cast<int>(slot.slot_number), slot.serial,
                   slot.owner_ipv4 ? "Ipv4" : "Ipv6", slot.ssl ? 1 : 0,
                   slot.long_map ? 1 : 0,
                   static_cast<unsigned long long>(slot.dir64.load(std::memory_order_relaxed)),
                   static_cast<unsigned long long>(slot.unicode.load(std::memory_order_relaxed)),
                   static_cast<unsigned long long>(slot.hash.load(std::memory_order_relaxed)),
                   static_cast<unsigned>(slot.slot_number),
                   static_cast<unsigned>(slot.play_count));
    log_text->append(line, static_cast<size_t>(n));
  }
  slot.in_use.store(false, std::memory_order_release);
  // The counter a slot belongs to never drops below zero. Recount rebuilds both counters if they
  // drift.
  if (slot.long_map) {
    if (long_count_ > 0) --long_count_;
  } else if (ordinary_count_ > 0) {
    --ordinary_count_;
  }
  slot.marked = false;
  slot.owner_ipv4 = false;
  slot.long_map = false;
  slot.has_subtitle = false;
  slot.ssl = false;
  slot.is_media = false;
  slot.last_access = 0;
  slot.added = 0;
  slot.file_size = 0;
  slot.subtitle_size = 0;
  memset(slot.owner_address, 0, sizeof(slot.owner_address));
  slot.access_key[0] = '\0';
  slot.extension[0] = '\0';
  slot.subtitle_extension[0] = '\0';
  slot.mime[0] = '\0';
  slot.path[0] = '\0';
}

void KZ_MapFiles::AppendAddLine(const Slot& slot, std::string* log_text) const {
  char line[kLogLineMax + kMapPathMax];
  int n = KZ_MinMemLog::FormatStamp(clock_(), line, sizeof(line));
  n += FitPrintf(line + n, sizeof(line) - n,
                 "Map file: <add>  pos=%d serial=%u protocl=%s ssl=%d mode=%d "
                 "file=%s dir64= %llx unicode=%llx hash=%llx [%u] ext=%s mime=%s\r\n",
                 static_cast<int>(slot.slot_number), slot.serial,
                 slot.owner_ipv4 ? "Ipv4" : "Ipv6", slot.ssl ? 1 : 0,
                 slot.long_map ? 1 : 0, slot.path,
                 static_cast<unsigned long long>(slot.dir64.load(std::memory_order_relaxed)),
                 static_cast<unsigned long long>(slot.unicode.load(std::memory_order_relaxed)),
                 static_cast<unsigned long long>(slot.hash.load(std::memory_order_relaxed)),
                 static_cast<unsigned>(slot.slot_number),
                 slot.extension[0] != '\0' ? slot.extension : "Null",
                 slot.mime[0] != '\0' ? slot.mime : "Null");
  log_text->append(line, static_cast<size_t>(n));
}

// Every shown caller calls this after releasing lock_, so the daemon log is never written while
// the table is locked.
void KZ_MapFiles::WriteLog(const std::string& text) const {
  if (log_ != nullptr && !text.empty()) {
    log_->Append(text.data(), static_cast<int64_t>(text.size()));
  }
}

// The caller holds lock_. Returns how many long maps were freed.
int KZ_MapFiles::FreeAllLong(std::string* log_text) {
  const int count = slot_count_.load(std::memory_order_relaxed);
  int freed = 0;
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots_[i];
    if (slot.in_use.load(std::memory_order_relaxed) && slot.long_map) {
      FreeSlot(slot, "remove long", log_text);
      ++freed;
    }
  }
  return freed;
}

// Returns the slot index on success, or a negative kAdd code. result is filled only on success.
// Ordinary maps are bound to owner_address; long maps are shared and limited by timeout_longmap.
int KZ_MapFiles::Add(const char* root, const char* path, bool owner_ipv4, bool ssl,
                     bool long_map, const uint8_t* owner_address, bool want_subtitle,
                     KZ_MapAddResult* result) {
  if (result != nullptr) *result = KZ_MapAddResult();
  if (!IsStarted() || path == nullptr) return kAddNotStarted;
  // strnlen with one more than the limit tells a path exactly kMapPathMax long from a longer one
  // without reading past the limit.
  const size_t path_len = strnlen(path, kMapPathMax + 1);
  if (path_len < 1 || path_len > kMapPathMax) return kAddBadPathLength;
  const size_t root_len = root != nullptr ? strnlen(root, kMapPathMax + 1) : 0;
  if (root_len < 1 || root_len > kMapPathMax) return kAddBadPathLength;
  // A directory or device would be "served" as an endless or empty read.
  struct stat st;
  if (!StatBeneath(root, path, &st) || !S_ISREG(st.st_mode)) return kAddNoStatus;
  const int64_t file_size = static_cast<int64_t>(st.st_size);
  if (file_size < 1) return kAddEmptyFile;

  // Asked before the table's lock: the generator has a lock of its own.
  uint64_t dir64 = 0;
  uint64_t random = 0;
  random_.NextPair(&dir64, &random);

  char extension[kMapExtensionMax + 1];
  const size_t ext_len = PathExtension(path, extension, sizeof(extension));
  const char* mime = ext_len > 0 ? MapContentType(extension, settings_.http_mimetype) : nullptr;
  const bool is_media = ext_len > 0 && IsVideoExtension(extension);

  bool has_subtitle = false;
  const char* subtitle_extension = "";
  int64_t subtitle_size = 0;
  // Looks for "<name>.srt", then ".ass", then ".ssa". For "v/film.mkv", base is 10-3=7, which
  // keeps the dot, giving "v/film.srt". The first regular file of 1..kMaxSubtitleSize bytes wins.
  if (!long_map && is_media && want_subtitle) {
    const size_t base = path_len - ext_len;
    char candidate[kMapPathMax + 1];
    for (const char* sub : kSubtitleExtensions) {
      if (base + strlen(sub) > kMapPathMax) break;
      memcpy(candidate, path, base);
      strcpy(candidate + base, sub);
      struct stat sub_st;
      const int64_t size = StatBeneath(root, candidate, &sub_st) && S_ISREG(sub_st.st_mode)
                               ? static_cast<int64_t>(sub_st.st_size)
                               : 0;
      if (size >= 1 && size <= kMaxSubtitleSize) {
        has_subtitle = true;
        subtitle_extension = sub;
        subtitle_size = size;
        break;
      }
    }
  }

  std::string log_text;
  int code = kAddTableFull;
  KZ_MapAddResult added;
  {
    KZ_LockGuard guard(lock_);
    // Start or Stop may have run since the lock-free check, so started_ is read again under the
    // lock.
    if (!started_.load(std::memory_order_relaxed) || !slots_) return kAddNotStarted;
    const int count = slot_count_.load(std::memory_order_relaxed);
    if (long_map) {
      int longs = 0;
      bool duplicate = false;
      for (int i = 0; i < count; ++i) {
        const Slot& slot = slots_[i];
        if (!slot.in_use.load(std::memory_order_relaxed) || !slot.long_map) continue;
        ++longs;
        // The same path with a different size counts as a different long map.
        if (slot.file_size == file_size && strcmp(slot.path, path) == 0) duplicate = true;
      }
      if (duplicate) return kAddLongDuplicate;
      // At most count/4+1 long maps: a 64-slot table turns away the long add that would be the
      // eighteenth.
      if (longs >= count / 4 + 1) return kAddTooManyLong;
    }
    int index = -1;
    for (int i = 0; i < count; ++i) {
      if (!slots_[i].in_use.load(std::memory_order_relaxed)) {
        index = i;
        break;
      }
    }
    // A full table frees every long map but still fails this add with kAddTableFull. The next add
    // can then take one of the freed slots.
    if (index < 0) {
      full_warnings_.fetch_add(1, std::memory_order_relaxed);
      FreeAllLong(&log_text);
    } else {
      Slot& slot = slots_[index];
      const uint64_t hash = MapHash(path, owner_ipv4, long_map, NowMs32(), hash_serial_++,
                                    &hash_state_);
      const uint32_t ms = NowMs32();
      // The serial always moves on between two maps in one slot. If it wraps to 0 it is set to a
      // small nonzero value, so it is never 0.
      slot.serial += ms % 100 + 3;
      if (slot.serial == 0) slot.serial = ms % 200 + 17;
      const uint8_t c = add_counter_++;
      // The low 16 bits become (c%10+1)*kSlotModulus+index over the random high bits. SlotOf gets
      // index back as long as index is below kSlotModulus and the sum fits in 16 bits. The counter
      // c then overwrites the top byte.
      uint64_t unicode = (random & ~0xFFFFull) |
                         (static_cast<uint64_t>(c % 10) * kSlotModulus +
                          static_cast<uint64_t>(index) + kSlotModulus);
      unicode = (unicode & 0x00FFFFFFFFFFFFFFull) | (static_cast<uint64_t>(c) << 56);
      // Sets bit 48 only when the top 16 bits came out zero, so they are never zero.
      if ((unicode >> 48) == 0) unicode |= 1ull << 48;

      slot.unicode.store(unicode, std::memory_order_relaxed);
      slot.dir64.store(dir64, std::memory_order_relaxed);
      slot.hash.store(hash, std::memory_order_relaxed);
      memcpy(slot.path, path, path_len + 1);
      memcpy(slot.root, root, root_len + 1);
      slot.file_size = file_size;
      slot.owner_ipv4 = owner_ipv4;
      slot.ssl = ssl;
      slot.long_map = long_map;
      slot.added = clock_();
      slot.last_access = slot.added;
      slot.session = -1;
      slot.marked = false;
      slot.idle_passes = 0;
      slot.play_count = 0;
      slot.type = 0;
      CopyText(slot.mime, sizeof(slot.mime), mime);
      slot.is_media = is_media;
      CopyText(slot.extension, sizeof(slot.extension), extension);
      slot.has_subtitle = has_subtitle;
      CopyText(slot.subtitle_extension, sizeof(slot.subtitle_extension), subtitle_extension);
      slot.subtitle_size = subtitle_size;
      memset(slot.owner_address, 0, sizeof(slot.owner_address));
      // Long maps keep a zero owner, since OpenForHttp skips the owner check for them. An IPv4
      // owner fills only the first four bytes.
      if (!long_map && owner_address != nullptr) {
        memcpy(slot.owner_address, owner_address, owner_ipv4 ? 4 : kMapAddressBytes);
      }
      slot.access_key[0] = '\0';
      // Published last with release ordering, after every field is filled, so a lock-free reader
      // that sees in_use also sees this map's ids.
      slot.in_use.store(true, std::memory_order_release);
      if (long_map) {
        ++long_count_;
      } else {
        ++ordinary_count_;
      }
      if (Verbose()) AppendAddLine(slot, &log_text);

      code = index;
      added.slot = index;
      added.unicode = unicode;
      added.dir64 = dir64;
      added.hash = hash;
      CopyText(added.extension, sizeof(added.extension), extension);
      CopyText(added.subtitle_extension, sizeof(added.subtitle_extension), subtitle_extension);
    }
  }
  WriteLog(log_text);
  if (result != nullptr && code >= 0) *result = added;
  return code;
}

// Matches the three ids of an ordinary map; long maps are never removed here. remove_now frees the
// slot at once, otherwise it is only marked and IdlePass or Maintain drop it later. Returns true
// on a match.
bool KZ_MapFiles::RemoveByIds(int slot_index, uint64_t unicode, uint64_t dir64,
                              uint64_t hash, bool remove_now) {
  if (!IsStarted() || slot_index < 0 || slot_index >= SlotCount()) return false;
  std::string log_text;
  {
    KZ_LockGuard guard(lock_);
    if (!started_.load(std::memory_order_relaxed)) return false;
    Slot& slot = slots_[slot_index];
    if (!slot.in_use.load(std::memory_order_relaxed) || slot.long_map ||
        slot.unicode.load(std::memory_order_relaxed) != unicode ||
        slot.dir64.load(std::memory_order_relaxed) != dir64 ||
        slot.hash.load(std::memory_order_relaxed) != hash) {
      return false;
    }
    if (remove_now) {
      FreeSlot(slot, "remove by para 2", &log_text);
    } else {
      slot.marked = true;
    }
  }
  WriteLog(log_text);
  return true;
}

// Returns the slot index, or a negative code naming the first check that failed. The lock-free
// checks come first and give specific codes for a free slot or different numbers. Everything is
// checked again under the lock, since the slot may have been reused in between.
int KZ_MapFiles::RemoveByUrl(const char* url, bool owner_ipv4, bool remove_now,
                             const uint8_t* owner) {
  if (url == nullptr || url[0] == '\0') return -1;
  if (!IsStarted()) return kUrlNotStarted;
  KZ_MapLink link;
  const int parsed = ParseMapLink(url, &link);
  if (parsed != 0) return parsed;
  const int index = static_cast<int>(SlotOf(link.unicode));
  if (index >= SlotCount()) return kUrlSlotOutOfRange;
  Slot& slot = slots_[index];
  if (!slot.in_use.load(std::memory_order_acquire)) return kUrlSlotFree;
  if (slot.hash.load(std::memory_order_relaxed) != link.hash) return kUrlHashDiffers;
  if (slot.dir64.load(std::memory_order_relaxed) != link.dir64) return kUrlDirDiffers;

  std::string log_text;
  {
    KZ_LockGuard guard(lock_);
    if (!started_.load(std::memory_order_relaxed) ||
        !slot.in_use.load(std::memory_order_relaxed) || slot.long_map ||
        slot.unicode.load(std::memory_order_relaxed) != link.unicode ||
        slot.dir64.load(std::memory_order_relaxed) != link.dir64 ||
        slot.hash.load(std::memory_order_relaxed) != link.hash) {
      return kUrlNoMatch;
    }
    // The extension counts only when the map has one. A link whose extension is kUrlExtensionCap
    // or longer is turned away before any compare.
    if (link.extension != nullptr) {
      if (slot.extension[0] != '\0') {
        if (link.extension_length >= kUrlExtensionCap) return kUrlLongExtension;
        if (link.extension_length != strlen(slot.extension)) return kUrlExtensionLength;
        if (memcmp(link.extension, slot.extension, link.extension_length) != 0) {
          return kUrlExtensionDiffers;
        }
      }
    } else if (slot.extension[0] != '\0') {
      return kUrlExtensionMissing;
    }
    // The owner is checked only when the caller passes one, so a null owner removes the map for
    // any client.
    if (owner != nullptr &&
        (owner_ipv4 != slot.owner_ipv4 ||
         memcmp(owner, slot.owner_address, owner_ipv4 ? 4 : kMapAddressBytes) != 0)) {
      return kUrlOwnerDiffers;
    }
    if (remove_now) {
      FreeSlot(slot, "remove by url", &log_text);
    } else {
      slot.marked = true;
    }
  }
  WriteLog(log_text);
  return index;
}

int KZ_MapFiles::RemoveAllLong() {
  if (!IsStarted()) return 0;
  std::string log_text;
  int freed = 0;
  {
    KZ_LockGuard guard(lock_);
    if (!started_.load(std::memory_order_relaxed)) return 0;
    freed = FreeAllLong(&log_text);
  }
  WriteLog(log_text);
  return freed;
}

// Frees only the first in-use long map with this path, in slot order. Returns whether one was
// found.
bool KZ_MapFiles::RemoveLongByPath(const char* path) {
  if (!IsStarted() || path == nullptr) return false;
  std::string log_text;
  bool found = false;
  {
    KZ_LockGuard guard(lock_);
    if (!started_.load(std::memory_order_relaxed)) return false;
    const int count = slot_count_.load(std::memory_order_relaxed);
    for (int i = 0; i < count && !found; ++i) {
      Slot& slot = slots_[i];
      if (slot.in_use.load(std::memory_order_relaxed) && slot.long_map &&
          strcmp(slot.path, path) == 0) {
        FreeSlot(slot, "remove long 2", &log_text);
        found = true;
      }
    }
  }
  WriteLog(log_text);
  return found;
}

// Returns the slot index with result filled, or a negative kOpen code. The ids are checked once
// without the lock, and all is checked again after taking it, because the slot may be freed or
// refilled between the two checks.
int KZ_MapFiles::OpenForHttp(uint64_t unicode, uint64_t dir64, uint64_t hash,
                             const char* key, const char* extension, int session,
                             bool client_ipv4, const uint8_t* client_address,
                             KZ_MapOpenResult* result) {
  if (result != nullptr) {
    result->slot = -1;
    result->serial = 0;
    result->size = 0;
    result->path[0] = '\0';
    result->mime[0] = '\0';
  }
  const int index = static_cast<int>(SlotOf(unicode));
  if (!IsStarted() || index >= SlotCount()) return kOpenSlotOutOfRange;
  Slot& slot = slots_[index];
  // Turned away here, a guessed or stale link never waits for the lock.
  if (!slot.in_use.load(std::memory_order_acquire)) return kOpenSlotFree;
  if (slot.unicode.load(std::memory_order_relaxed) != unicode ||
      slot.dir64.load(std::memory_order_relaxed) != dir64 ||
      slot.hash.load(std::memory_order_relaxed) != hash) {
    return kOpenNumbersDiffer;
  }

  KZ_LockGuard guard(lock_);
  if (!started_.load(std::memory_order_relaxed) ||
      !slot.in_use.load(std::memory_order_relaxed) ||
      slot.unicode.load(std::memory_order_relaxed) != unicode ||
      slot.dir64.load(std::memory_order_relaxed) != dir64 ||
      slot.hash.load(std::memory_order_relaxed) != hash) {
    return kOpenChanged;
  }
  // An ordinary map opens only for its owner's family and address, plus the access key when one is
  // set. The key is compared without regard to case. Long maps skip all of these checks.
  if (!slot.long_map) {
    if (client_ipv4 != slot.owner_ipv4) return kOpenFamilyDiffers;
    const size_t bytes = client_ipv4 ? 4 : kMapAddressBytes;
    if (client_address == nullptr ||
        memcmp(client_address, slot.owner_address, bytes) != 0) {
      return client_ipv4 ? kOpenIPv4Differs : kOpenIPv6Differs;
    }
    if (slot.access_key[0] != '\0') {
      if (key == nullptr || key[0] == '\0') return kOpenNoKey;
      if (strlen(key) != strlen(slot.access_key)) return kOpenKeyLength;
      if (strcasecmp(key, slot.access_key) != 0) return kOpenKeyDiffers;
    }
  }

  bool own_extension = false;
  bool subtitle = false;
  // A map without an extension ignores the request's. When it has one, a request whose extension
  // matches neither the map's nor its subtitle's still opens the file itself, but without a MIME
  // type.
  if (slot.extension[0] != '\0') {
    if (extension == nullptr) return kOpenNoExtension;
    if (extension[0] == '\0') return kOpenEmptyExtension;
    if (strcmp(extension, slot.extension) == 0) {
      own_extension = true;
    } else if (slot.subtitle_extension[0] != '\0' &&
               strcmp(extension, slot.subtitle_extension) == 0) {
      subtitle = true;
    }
  }

  char* out_path = result != nullptr ? result->path : nullptr;
  int64_t size = slot.file_size;
  if (subtitle) {
    // The subtitle path is the map's path up to and including its last dot, followed by the
    // subtitle extension. Its size is the size recorded at Add.
    const char* name = strrchr(slot.path, '/');
    const char* dot = strrchr(name != nullptr ? name : slot.path, '.');
    if (dot == nullptr) return kOpenNoSubtitlePath;
    const size_t base = static_cast<size_t>(dot + 1 - slot.path);
    const size_t sub_len = strlen(slot.subtitle_extension);
    if (base + sub_len > kMapPathMax) return kOpenSubtitlePathLong;
    if (out_path != nullptr) {
      memcpy(out_path, slot.path, base);
      memcpy(out_path + base, slot.subtitle_extension, sub_len + 1);
    }
    size = slot.subtitle_size;
  } else if (out_path != nullptr) {
    CopyText(out_path, kMapPathMax + 1, slot.path);
  }
  if (result != nullptr) CopyText(result->root, sizeof(result->root), slot.root);

  // Serving counts as use: last_access and the capped play count feed IdlePass, and a reset
  // idle_passes plus the recorded session keep the map from being freed while it is served.
  slot.last_access = clock_();
  if (slot.play_count < kMaxPlayCount) ++slot.play_count;
  slot.idle_passes = 0;
  slot.session = session;
  if (result != nullptr) {
    result->slot = index;
    result->serial = slot.serial;
    result->size = size;
    if (own_extension) CopyText(result->mime, sizeof(result->mime), slot.mime);
  }
  return index;
}

// Writes one "200" line about a slot and returns its length, or 0. multi_line switches the prefix
// to "200-" for a reply that goes on.
int KZ_MapFiles::DescribeSlot(int slot_index, char* buffer, size_t size,
                              bool multi_line) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  // The non-map answers end a reply, so they are only given on their own.
  if (!IsStarted()) {
    return multi_line ? 0 : FitPrintf(buffer, size, "200 map file not ready.\r\n");
  }
  const unsigned count = static_cast<unsigned>(SlotCount());
  if (slot_index < 0 || static_cast<unsigned>(slot_index) >= count) {
    return multi_line ? 0 : FitPrintf(buffer, size, "200 out of range [max:%u]\r\n", count);
  }
  KZ_LockGuard guard(lock_);
  const Slot& slot = slots_[slot_index];
  if (!started_.load(std::memory_order_relaxed) ||
      !slot.in_use.load(std::memory_order_relaxed)) {
    return multi_line ? 0
                      : FitPrintf(buffer, size, "200 %d [max:%u] item not active\r\n",
                                  slot_index, count);
  }
  char link[kMapLinkSize];
  FormatSlotLink(slot, true, link, sizeof(link));
  const std::string start = TimeText(slot.added, 0);
  const std::string last = TimeText(slot.last_access, 0);
  return FitPrintf(buffer, size,
                   "%s%d [max:%u] serial=%x ssl=%d ip=%d long map=%d start=%s type=%u "
                   "sub=%d out-times:%u  play-times:%u mark:%d last used=%d time=%s "
                   "filesize=%lld url=%s \r\n",
                   multi_line ? "200-" : "200 ", slot_index, count, slot.serial,
                   slot.ssl ? 1 : 0, slot.owner_ipv4 ? 4 : 6, slot.long_map ? 1 : 0,
                   start.c_str(), static_cast<unsigned>(slot.type),
                   slot.has_subtitle ? 1 : 0, static_cast<unsigned>(slot.idle_passes),
                   static_cast<unsigned>(slot.play_count), slot.marked ? 1 : 0,
                   static_cast<int>(slot.session), last.c_str(),
                   static_cast<long long>(slot.file_size), link);
}

// Gives the link of the first in-use long map in slot order, with its extension; returns 0 when
// there is none.
int KZ_MapFiles::FirstLongUrl(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (!IsStarted()) return 0;
  KZ_LockGuard guard(lock_);
  const int count = slot_count_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    const Slot& slot = slots_[i];
    if (slot.in_use.load(std::memory_order_relaxed) && slot.long_map) {
      char link[kMapLinkSize];
      FormatSlotLink(slot, false, link, sizeof(link));
      return FitPrintf(buffer, size, "%s", link);
    }
  }
  return 0;
}

int KZ_MapFiles::FirstLongUrlSeen(char* buffer, size_t size,
                                  const std::function<bool(const char* path)>& may_see) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (!IsStarted()) return 0;
  // Copied out under the lock, judged after it: may_see may look at the
  // share table or the accounts, and no other lock is taken while this one
  // is held.
  struct LongMap {
    std::string path;
    char link[kMapLinkSize];
  };
  std::vector<LongMap> longs;
  {
    KZ_LockGuard guard(lock_);
    const int count = slot_count_.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      const Slot& slot = slots_[i];
      if (!slot.in_use.load(std::memory_order_relaxed) || !slot.long_map) continue;
      longs.emplace_back();
      longs.back().path = slot.path;
      FormatSlotLink(slot, false, longs.back().link, sizeof(longs.back().link));
    }
  }
  // The first long map, in slot order, whose path may_see accepts supplies the link.
  for (const LongMap& map : longs) {
    if (may_see(map.path.c_str())) return FitPrintf(buffer, size, "%s", map.link);
  }
  return 0;
}

// Lock-free, so the answer may already be out of date when the caller uses it.
bool KZ_MapFiles::SlotInUse(int slot_index) {
  if (!IsStarted() || slot_index < 0 || slot_index >= SlotCount()) return false;
  return slots_[slot_index].in_use.load(std::memory_order_acquire);
}

int KZ_MapFiles::OrdinaryCount() {
  KZ_LockGuard guard(lock_);
  return ordinary_count_;
}

int KZ_MapFiles::LongCount() {
  KZ_LockGuard guard(lock_);
  return long_count_;
}

int KZ_MapFiles::PlayedAtLeast(unsigned n) {
  KZ_LockGuard guard(lock_);
  if (!started_.load(std::memory_order_relaxed)) return 0;
  const int count = slot_count_.load(std::memory_order_relaxed);
  int played = 0;
  for (int i = 0; i < count; ++i) {
    const Slot& slot = slots_[i];
    if (slot.in_use.load(std::memory_order_relaxed) && slot.play_count >= n) ++played;
  }
  return played;
}

// True when lock_ was free at this moment; the lock is released again at once.
bool KZ_MapFiles::LockProbe() {
  if (!lock_.TryLock()) return false;
  lock_.Unlock();
  return true;
}

// The caller holds lock_. With a timeout of 3600, a long map added at 1000 is freed at 4600. One
// whose added time lies more than kLongFutureSlack ahead, after the clock went back, is freed as
// well.
void KZ_MapFiles::ExpireLong(int64_t now, std::string* log_text) {
  const int count = slot_count_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots_[i];
    if (!slot.in_use.load(std::memory_order_relaxed) || !slot.long_map) continue;
    if (slot.added - now > kLongFutureSlack ||
        now - slot.added >= settings_.timeout_longmap) {
      FreeSlot(slot, "delete", log_text);
    }
  }
}

// Rebuilds both counters from the in_use flags, in case FreeSlot's floor at zero let them drift.
void KZ_MapFiles::Recount() {
  const int count = slot_count_.load(std::memory_order_relaxed);
  ordinary_count_ = 0;
  long_count_ = 0;
  for (int i = 0; i < count; ++i) {
    const Slot& slot = slots_[i];
    if (!slot.in_use.load(std::memory_order_relaxed)) continue;
    if (slot.long_map) {
      ++long_count_;
    } else {
      ++ordinary_count_;
    }
  }
}

// Ordinary maps only. A map is due when it is marked, has been played, has been idle longer than
// kIdleAge, or has a last access in the future. A due map with idle_passes 0 or a known session
// asks hook_ which session serves it: none (or no hook) sets idle_passes to 1, and a new session
// resets it to 0. A map already idle with no session just counts up, for example 1, 2, 3, ... up
// to the limit.
void KZ_MapFiles::IdlePass(int64_t now, std::string* log_text) {
  const int count = slot_count_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots_[i];
    if (!slot.in_use.load(std::memory_order_relaxed) || slot.long_map) continue;
    const bool due = slot.marked || slot.play_count > 0 ||
                     now - slot.last_access > kIdleAge ||
                     slot.last_access - now > kIdleFutureSlack;
    if (!due) continue;
    if (slot.idle_passes != 0 && slot.session == -1) {
      if (slot.idle_passes < UINT16_MAX) ++slot.idle_passes;
    } else {
      const int serving = hook_ != nullptr
                              ? hook_(hook_context_, slot.session, i, slot.serial,
                                      slot.owner_ipv4)
                              : -1;
      if (serving < 0) {
        slot.session = -1;
        slot.idle_passes = 1;
      } else if (serving != slot.session) {
        slot.session = serving;
        slot.idle_passes = 0;
      }
    }
    // Files above kLargeFileSize get their own pass limits. Marked maps are freed once they exceed
    // their limit, others once they reach theirs.
    const bool large = slot.file_size > kLargeFileSize;
    if (slot.marked) {
      if (slot.idle_passes > (large ? kMarkedIdlePassesLarge : kMarkedIdlePasses)) {
        FreeSlot(slot, "remove marked", log_text);
      }
    } else if (slot.idle_passes >= (large ? kIdlePassesLarge : kIdlePasses)) {
      FreeSlot(slot, "delete", log_text);
    }
  }
}

// Call regularly from one maintenance thread. Long maps are expired at most once per
// kLongCheckSpacing. A full pass runs at most once per kPassSpacing unless the table is crowded,
// in which case it runs on every call.
void KZ_MapFiles::Maintain() {
  if (IsStopping() || !IsStarted()) return;
  std::string log_text;
  {
    KZ_LockGuard guard(lock_);
    if (!started_.load(std::memory_order_relaxed) || IsStopping()) return;
    const int64_t now = clock_();
    if (now - last_long_check_ > kLongCheckSpacing || now < last_long_check_) {
      last_long_check_ = now;
      ExpireLong(now, &log_text);
    }
    const int count = slot_count_.load(std::memory_order_relaxed);
    // Crowded means at least three quarters of the slots are in use: 48 of 64 gives 192 >= 192.
    const bool crowded = (ordinary_count_ + long_count_) * 4 >= count * 3;
    // A clock that went back counts as a pass long ago.
    const bool recent = now >= last_pass_ && now - last_pass_ < kPassSpacing;
    if (!(recent && !crowded)) {
      last_pass_ = now;
      if (!crowded) {
        if (ordinary_count_ == 0) {
          // Only after more than kRecountAfterEmptyPasses passes in a row with no ordinary map are
          // the counters rebuilt.
          if (++empty_passes_ > kRecountAfterEmptyPasses) {
            empty_passes_ = 0;
            Recount();
          }
        } else {
          empty_passes_ = 0;
        }
      } else {
        ExpireLong(now, &log_text);
        // Each step reads the counters after the previous step's frees, so a step that freed
        // enough can keep a later one from running.
        if (long_count_ * 4 >= count) FreeAllLong(&log_text);
        if (ordinary_count_ * 2 >= count) {
          for (int i = 0; i < count; ++i) {
            Slot& slot = slots_[i];
            if (slot.in_use.load(std::memory_order_relaxed) && !slot.long_map &&
                slot.marked && slot.idle_passes >= 1) {
              FreeSlot(slot, "remove marked", &log_text);
            }
          }
        }
        if (ordinary_count_ * 3 >= count * 2) {
          for (int i = 0; i < count; ++i) {
            Slot& slot = slots_[i];
            // This sweep does not test long_map, so a long map that was never opened is freed here
            // too once it is older than kNeverOpenedAge.
            if (slot.in_use.load(std::memory_order_relaxed) && slot.play_count == 0 &&
                (now - slot.added > kNeverOpenedAge ||
                 slot.added - now > kNeverOpenedFutureSlack)) {
              FreeSlot(slot, "delete 2", &log_text);
            }
          }
        }
      }
      IdlePass(now, &log_text);
    }
  }
  WriteLog(log_text);
}
