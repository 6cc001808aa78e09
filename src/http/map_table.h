// KZ_MapFiles: the table of files that FTP users published for download over
// HTTP (mapped files), and the pure helpers of its links.
//
// A link "<unicode>/fx_<dir64>_<hash>[.<ext>]" carries three numbers that
// only the table knows; unicode also names the slot, so a request finds its
// entry without a search. Ordinary maps belong to the address that made
// them and go a few minutes after their last download; long maps are shared
// links that live for Timeout_longmap seconds.
//
// Owns the slot array and everything in it. One mutex guards every slot
// field and the table's counters; the in-use flag and the three link
// numbers of a slot are also atomics so that a request can be turned away
// before it queues for the mutex, and every such early check is repeated
// under it. Threads: FTP session workers add, remove and list; HTTP workers
// open; the timer thread runs Maintain; administrator sessions read the
// status lines. Configure, SetLog, SetServingHook and Start run on the start
// thread before those threads use the table, Stop on the stop thread after
// they ended (a straggler then only finds an empty table). The table's lock
// is never held while another lock is taken: the random generator is asked
// before it, and log lines are written after it.
#ifndef ZORVA_HTTP_MAP_TABLE_H
#define ZORVA_HTTP_MAP_TABLE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/link_random.h"
#include "base/lock.h"
#include "http/file_map_settings.h"

class KZ_DaemonLog;

// Longest texts of a slot, without the terminator.
constexpr size_t kMapPathMax = 1279;
constexpr size_t kMapExtensionMax = 6;
constexpr size_t kMapSubtitleExtensionMax = 7;
constexpr size_t kMapMimeMax = 36;
constexpr size_t kMapAccessKeyMax = 10;
// Bytes of an owner or client address: IPv6 in network order, or the IPv4
// number (host order) in the first four bytes, as the firewall keys it.
constexpr size_t kMapAddressBytes = 16;
// Longest link text, with its terminator.
constexpr size_t kMapLinkSize = 72;

// The numbers and extension of a link text. extension points into the
// parsed text (null when the link has none).
struct KZ_MapLink {
  uint64_t unicode = 0;
  uint64_t dir64 = 0;
  uint64_t hash = 0;
  const char* extension = nullptr;
  size_t extension_length = 0;
};

// Parses "<hex>/fx_<hex>_<hex>[.<extension>]"; each number is 1..16
// hexadecimal digits and nothing may follow the hash but "." and the
// extension. 0, or the code of KZ_MapFiles::RemoveByUrl: -1 no text, -3 no
// "/", -4 no "fx_" after it, -5 nothing after "fx_", -7 the first number is
// not hexadecimal, -8 the "<dir64>_<hash>" part does not read.
int ParseMapLink(const char* text, KZ_MapLink* link);
// The link text; without "." when the extension is null or empty. Returns
// the length, or -1 when it does not fit (out then holds an empty text).
int FormatMapLink(uint64_t unicode, uint64_t dir64, uint64_t hash,
                  const char* extension, char* out, size_t size);
// The extension of a path: the text after the last "." of its last "/"
// part, when that is 1..kMapExtensionMax letters, digits or "_". Copies it
// into out (size > kMapExtensionMax) and returns its length; 0 and an empty
// text when the path has none.
size_t PathExtension(const char* path, char* out, size_t size);
// Content type of an extension at Http_mimetype level; null when the level
// gives none. Case-insensitive.
const char* MapContentType(const char* extension, int level);
// True for the video extensions that may have a subtitle file beside them.
bool IsVideoExtension(const char* extension);
// The third link number of a new map. ms: the millisecond clock; serial:
// the table's running serial; state: the table's rolling state, advanced.
// Neither 32-bit half of the result is 0.
uint64_t MapHash(const char* path, bool owner_ipv4, bool long_map, uint32_t ms,
                 uint32_t serial, uint64_t* state);
// Opens a file that OpenForHttp handed out, for reading, beneath the root
// the map was made from (a path that now leaves it through a link does not
// open). 0 with *file open (the caller then owns and closes it); -2 when it
// cannot be opened as a regular file; -3 when its size is no longer the
// size the map recorded.
int OpenMappedFile(const char* root, const char* path, int64_t recorded_size, FILE** file);

// What Add hands back besides the slot.
struct KZ_MapAddResult {
  int slot = -1;
  uint64_t unicode = 0;
  uint64_t dir64 = 0;
  uint64_t hash = 0;
  char extension[kMapExtensionMax + 1] = {};
  // Empty unless a subtitle file was found.
  char subtitle_extension[kMapSubtitleExtensionMax + 1] = {};
};

// What OpenForHttp hands to the HTTP session.
struct KZ_MapOpenResult {
  int slot = -1;
  uint32_t serial = 0;
  int64_t size = 0;
  // The share or backup directory the file must stay beneath.
  char root[kMapPathMax + 1] = {};
  char path[kMapPathMax + 1] = {};
  // Only when the request's extension was the map's own; may be empty.
  char mime[kMapMimeMax + 1] = {};
};

class KZ_MapFiles {
 public:
  using ClockFn = int64_t (*)();
  // Asks the HTTP server which of its sessions serves slot with serial to a
  // client of that family, trying session_hint first: the session index, or
  // a negative value when none does or the server is not running. Called
  // with the table's lock held, so it must take no lock and must not call
  // back into the table.
  using ServingHook = int (*)(void* context, int session_hint, int slot,
                              uint32_t serial, bool is_ipv4);

  // Table size whatever the settings say.
  static constexpr int kMinSlots = 64;
  static constexpr int kMaxSlots = 1024;
  // unicode mod 65536 mod kSlotModulus is the slot.
  static constexpr uint32_t kSlotModulus = 2000;
  static constexpr int32_t kMaxMimeLevel = 10;
  static constexpr int64_t kMinLongTimeout = 3601;
  static constexpr int64_t kLowLongTimeout = 129600;
  static constexpr int64_t kMaxLongTimeout = 432000;
  static constexpr uint16_t kMaxPlayCount = 60001;
  static constexpr int64_t kMaxSubtitleSize = 67108864;

  // Maintain spacing and thresholds.
  static constexpr int64_t kPassSpacing = 15;
  static constexpr int64_t kLongCheckSpacing = 61439;
  static constexpr int64_t kLongFutureSlack = 100;
  static constexpr int kRecountAfterEmptyPasses = 10;
  static constexpr int64_t kNeverOpenedAge = 59;
  static constexpr int64_t kNeverOpenedFutureSlack = 120;
  static constexpr int64_t kIdleAge = 90;
  static constexpr int64_t kIdleFutureSlack = 60;
  static constexpr int64_t kLargeFileSize = 37748736;
  static constexpr unsigned kMarkedIdlePasses = 8;
  static constexpr unsigned kMarkedIdlePassesLarge = 10;
  static constexpr unsigned kIdlePasses = 12;
  static constexpr unsigned kIdlePassesLarge = 21;

  // Add codes.
  static constexpr int kAddNotStarted = -100;
  static constexpr int kAddBadPathLength = -95;
  static constexpr int kAddNoStatus = -99;
  static constexpr int kAddEmptyFile = -98;
  static constexpr int kAddLongDuplicate = -10;
  static constexpr int kAddTooManyLong = -11;
  static constexpr int kAddTableFull = -1;

  // RemoveByUrl codes beyond those of ParseMapLink.
  static constexpr int kUrlNotStarted = -2;
  static constexpr int kUrlSlotOutOfRange = -10;
  static constexpr int kUrlSlotFree = -11;
  static constexpr int kUrlHashDiffers = -12;
  static constexpr int kUrlDirDiffers = -15;
  static constexpr int kUrlNoMatch = -20;
  static constexpr int kUrlLongExtension = -21;
  static constexpr int kUrlExtensionLength = -22;
  static constexpr int kUrlExtensionDiffers = -23;
  static constexpr int kUrlExtensionMissing = -29;
  static constexpr int kUrlOwnerDiffers = -25;
  // An extension of this length or more is never compared.
  static constexpr size_t kUrlExtensionCap = 8;

  // OpenForHttp codes.
  static constexpr int kOpenSlotOutOfRange = -101;
  static constexpr int kOpenSlotFree = -10;
  static constexpr int kOpenNumbersDiffer = -11;
  static constexpr int kOpenChanged = -12;
  static constexpr int kOpenFamilyDiffers = -13;
  static constexpr int kOpenIPv4Differs = -14;
  static constexpr int kOpenIPv6Differs = -15;
  static constexpr int kOpenNoKey = -17;
  static constexpr int kOpenKeyLength = -18;
  static constexpr int kOpenKeyDiffers = -19;
  static constexpr int kOpenNoExtension = -20;
  static constexpr int kOpenEmptyExtension = -21;
  static constexpr int kOpenNoSubtitlePath = -32;
  static constexpr int kOpenSubtitlePathLong = -33;

  // clock: seconds since the epoch; expiry and every stored time use it.
  explicit KZ_MapFiles(ClockFn clock = NowSeconds);
  virtual ~KZ_MapFiles();
  KZ_MapFiles(const KZ_MapFiles&) = delete;
  KZ_MapFiles& operator=(const KZ_MapFiles&) = delete;

  // Takes the filemap settings (Timeout_longmap and Http_mimetype clamped
  // here) and the service's Log_level. Takes effect at the next Start.
  void Configure(const KZ_FileMapSettings& settings, int log_level);
  const KZ_FileMapSettings& Settings() const { return settings_; }
  // Target of the log lines (not owned); null writes none.
  void SetLog(KZ_DaemonLog* log) { log_ = log; }
  void SetServingHook(ServingHook hook, void* context);

  // Allocates max_items slots (clamped to kMinSlots..kMaxSlots), gives
  // each its number and starting serial. False when memory is lacking.
  bool Start();
  // Sets the stopping flag; Maintain does nothing from then on.
  void SetStopping() { stopping_.store(true, std::memory_order_release); }
  bool IsStopping() const { return stopping_.load(std::memory_order_acquire); }
  // Stopping, then empties the table; every operation then answers "not
  // started". The slots' memory is released by the destructor or replaced
  // by the next Start.
  void Stop();
  bool IsStarted() const { return started_.load(std::memory_order_acquire); }

  // Publishes path, which lies beneath root (the share or backup directory
  // it was named in); the file is looked at, and later opened, beneath root
  // only. owner_address (kMapAddressBytes, may be null for a long
  // map) is kept for ordinary maps, whose downloads it alone may make.
  // Returns the slot, or a negative Add code; result (may be null) gets the
  // link numbers, the extension and any subtitle extension. A full table
  // gives up all long maps and answers kAddTableFull.
  int Add(const char* root, const char* path, bool owner_ipv4, bool ssl, bool long_map,
          const uint8_t* owner_address, bool want_subtitle,
          KZ_MapAddResult* result);

  // An ordinary map in slot with all three numbers: freed (remove_now) or
  // marked for the next expiry pass. True when it matched.
  bool RemoveByIds(int slot, uint64_t unicode, uint64_t dir64, uint64_t hash,
                   bool remove_now);
  // The ordinary map named by a link. owner (kMapAddressBytes of the
  // family owner_ipv4) may be null: no owner check. Returns the slot, or a
  // negative code (ParseMapLink's and the kUrl... codes).
  int RemoveByUrl(const char* url, bool owner_ipv4, bool remove_now,
                  const uint8_t* owner);
  // Frees every long map; returns how many.
  int RemoveAllLong();
  // Frees the first long map of exactly this path; true when there was one.
  bool RemoveLongByPath(const char* path);

  // The file to send for a request: the link numbers, the access key
  // (null or empty: none), the request's extension (null: none), the HTTP
  // session index and the client. Returns the slot, or a negative
  // kOpen... code.
  int OpenForHttp(uint64_t unicode, uint64_t dir64, uint64_t hash,
                  const char* key, const char* extension, int session,
                  bool client_ipv4, const uint8_t* client_address,
                  KZ_MapOpenResult* result);

  // The status line of a slot. Single-line form: "200 ..." also for a
  // free, absent or unready slot; multi-line form: a "200-" line for a map
  // in use and nothing otherwise. Returns the length, 0 when nothing was
  // written or it does not fit.
  int DescribeSlot(int slot, char* buffer, size_t size, bool multi_line);
  // Link of the first long map in slot order; its length, 0 when none.
  int FirstLongUrl(char* buffer, size_t size);
  // The same, among the long maps whose file may_see(path) accepts. The
  // table's lock is not held while may_see runs.
  int FirstLongUrlSeen(char* buffer, size_t size,
                       const std::function<bool(const char* path)>& may_see);
  bool SlotInUse(int slot);

  int OrdinaryCount();
  int LongCount();
  int SlotCount() const { return slot_count_.load(std::memory_order_acquire); }
  // Maps in use that were opened at least n times.
  int PlayedAtLeast(unsigned n);
  // Adds that found every slot taken (and gave up the long maps for it).
  uint32_t FullWarnings() const { return full_warnings_.load(std::memory_order_relaxed); }

  // True when the table's lock is free at this moment.
  bool LockProbe();

  // The timer thread's expiry step, meant for every 30 s.
  void Maintain();

 private:
  struct Slot {
    std::atomic<bool> in_use{false};
    bool marked = false;
    bool owner_ipv4 = false;
    bool long_map = false;
    bool has_subtitle = false;
    bool ssl = false;
    bool is_media = false;
    uint16_t type = 0;
    uint16_t slot_number = 0;
    uint16_t idle_passes = 0;
    uint16_t play_count = 0;
    int32_t session = -1;
    uint32_t serial = 0;
    int64_t last_access = 0;
    int64_t added = 0;
    int64_t file_size = 0;
    int64_t subtitle_size = 0;
    std::atomic<uint64_t> hash{0};
    std::atomic<uint64_t> dir64{0};
    std::atomic<uint64_t> unicode{0};
    uint8_t owner_address[kMapAddressBytes] = {};
    char access_key[kMapAccessKeyMax + 1] = {};
    char extension[kMapExtensionMax + 1] = {};
    char subtitle_extension[kMapSubtitleExtensionMax + 1] = {};
    char mime[kMapMimeMax + 1] = {};
    char root[kMapPathMax + 1] = {};
    char path[kMapPathMax + 1] = {};
  };

  // Callers hold lock_. Removal lines are added to *log_text when verbose.
  void FreeSlot(Slot& slot, const char* cause, std::string* log_text);
  int FreeAllLong(std::string* log_text);
  void ExpireLong(int64_t now, std::string* log_text);
  void Recount();
  void IdlePass(int64_t now, std::string* log_text);
  bool Verbose() const { return verbose_ && log_ != nullptr; }
  void AppendAddLine(const Slot& slot, std::string* log_text) const;
  void WriteLog(const std::string& text) const;
  static void FormatSlotLink(const Slot& slot, bool blank_extension, char* out,
                             size_t size);

  const ClockFn clock_;
  KZ_FileMapSettings settings_;
  bool verbose_ = false;
  KZ_DaemonLog* log_ = nullptr;

  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> slot_count_{0};
  std::atomic<uint32_t> full_warnings_{0};
  std::unique_ptr<Slot[]> slots_;

  // Guarded by lock_.
  int ordinary_count_ = 0;
  int long_count_ = 0;
  uint32_t hash_serial_ = 0;
  uint8_t add_counter_ = 0;
  uint64_t hash_state_ = 0;
  int64_t last_long_check_ = 0;
  int64_t last_pass_ = 0;
  int empty_passes_ = 0;
  ServingHook hook_ = nullptr;
  void* hook_context_ = nullptr;

  KZ_NRandom128 random_;
  KZ_Lock lock_;
};

#endif
