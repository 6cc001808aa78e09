// KZ_NetRecord: a small fixed table of recent client addresses with a hit
// count, one instance per kind of event (connections, logins, rejected
// passwords, downloads, uploads, long maps, HTTP connections and visitors).
// The owner feeds it as events happen; administrators read it through the
// listing and slot-line formatters below.
//
// Owns its slot array. Every operation that touches the slots (Add, List,
// FormatSlot, the counts, Stop) takes the record's one lock; nothing else is
// locked while it is held. Threads: the listener threads, session workers
// and HTTP workers call Add; administrator sessions, the status output and
// the snapshot call the formatters. Start runs on the start thread before
// any producer exists.
#ifndef ZORVA_GUARD_CONNECTION_RECORDS_H
#define ZORVA_GUARD_CONNECTION_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "base/lock.h"

class KZ_NetRecord {
 public:
  using ClockFn = int64_t (*)();

  static constexpr int kDefaultSlots = 16;
  static constexpr int kMaxSlots = 256;
  static constexpr size_t kAddressBytes = 16;
  // A slot last hit longer ago than this is forgotten by whichever
  // operation meets it next (ten days less one second).
  static constexpr int64_t kStaleSeconds = 863999;
  // A listing stops once less room than this remains in its buffer; one
  // line is always shorter.
  static constexpr size_t kListLineRoom = 231;

  explicit KZ_NetRecord(ClockFn clock = NowSeconds);
  virtual ~KZ_NetRecord();
  KZ_NetRecord(const KZ_NetRecord&) = delete;
  KZ_NetRecord& operator=(const KZ_NetRecord&) = delete;

  // Replaces any old table by slots zero-filled slots; a count outside
  // 1..kMaxSlots gives kDefaultSlots. False when memory is lacking.
  bool Start(int slots);
  // Frees the table; later adds are ignored and listings are empty.
  void Stop();
  bool IsStarted() const { return started_.load(std::memory_order_acquire); }
  int SlotCount() const { return slot_count_.load(std::memory_order_acquire); }

  // One hit of an address; the kind is stored with it. address: IPv4 as a
  // host-order number; IPv6 as kAddressBytes bytes in network order.
  // Ignored when not started.
  void AddIPv4(uint32_t address, uint32_t kind);
  void AddIPv6(const uint8_t* address, uint32_t kind);

  // Slots holding a live address (stale ones are freed on the way).
  int UsedCount();

  // The listing, newest hit first, one line per live slot:
  // "200-Ftp: <address> time:<hh:mm:ss Y-MM-DD> [<hits>]\r\n" ("Http" when
  // not is_ftp). Stops after max_lines lines or once fewer than
  // kListLineRoom bytes of size remain. The buffer is NUL-terminated.
  // Returns the bytes written.
  int List(char* buffer, size_t size, bool is_ftp, int max_lines);

  // The slot line of a dump: "200-%d type=%d ip=%s time=%s times=%llu \r\n".
  // Returns its length, or 0 when the record is not started, the index is
  // outside the table, the slot is free or stale, or the line does not fit.
  int FormatSlot(int index, char* buffer, size_t size);

 private:
  struct Slot {
    uint8_t in_use;
    uint8_t is_ipv6;
    uint32_t kind;
    uint8_t address[kAddressBytes];
    int64_t time;
    uint64_t hits;
  };

  // Callers hold lock_.
  void AddLocked(const uint8_t* address, bool is_ipv6, uint32_t kind);
  bool FreeIfStale(Slot& slot, int64_t now);
  static void AddressText(const Slot& slot, char* out, size_t size);

  const ClockFn clock_;
  std::atomic<bool> started_{false};
  std::atomic<int> slot_count_{0};
  std::unique_ptr<Slot[]> slots_;
  KZ_Lock lock_;
};

// Closing lines of the list replies.
constexpr char kFtpConnectListEnd[] = "200 ftp connect list\r\n";
constexpr char kFtpLoginListEnd[] = "200 ftp login user list\r\n";
constexpr char kHttpConnectListEnd[] = "200 http connect list\r\n";
constexpr char kFtpBadLoginListEnd[] = "200 ftp bad login ip list .\r\n";
constexpr char kHttpVisitorListEnd[] = "200 http normal user list\r\n";
constexpr char kFtpDownloadListEnd[] = "200 ftp download list\r\n";
constexpr char kFtpUploadListEnd[] = "200 ftp upload list\r\n";

// Room and line caps of the list replies.
constexpr size_t kPairListFirstBytes = 1000;
constexpr size_t kPairListTotalBytes = 1950;
constexpr size_t kSingleListBytes = 1900;
constexpr int kListReplyLines = 16;

// The whole multi-line reply of a list command over the two family records
// of one event (connections or logins): the IPv4 listing within
// kPairListFirstBytes, the IPv6 listing within the rest of
// kPairListTotalBytes, then the closing line. A record that is not started
// contributes nothing. Returns the length, or 0 when the buffer cannot hold
// even the closing line.
int FormatRecordPairReply(KZ_NetRecord& ipv4, KZ_NetRecord& ipv6, bool is_ftp,
                          const char* closing, char* buffer, size_t size);
// The same over one record within kSingleListBytes.
int FormatRecordReply(KZ_NetRecord& record, bool is_ftp, const char* closing,
                      char* buffer, size_t size);

#endif
