// KZ_IPFireWall: per address family, a fixed table of recent failures by
// client address; refuses addresses that failed too often. The service keeps
// two: the FTP firewall (fed by failed logins) and the HTTP firewall (fed by
// malformed requests, built lenient).
//
// Only an address whose own live record reached max tries is refused. A full
// table makes room for a newcomer by dropping its oldest record that is not
// a block: otherwise a crowd of addresses failing once each (cheap from an
// IPv6 /64) would fill it and lock everyone else out.
//
// Owns its two slot tables. Each table and its last-sweep time are guarded by
// that family's lock, which every operation takes for its scan; no operation
// holds both locks at once. Threads: session workers call Check, AddFail and
// Remove; the timer thread calls Sweep; the administrator's session calls
// ClearAll, FormatSlot and the counters. Configure and Init run on the start
// thread before any session exists; Stop may run while workers still call in
// (they then see no table and admit).
#ifndef ZORVA_GUARD_FIREWALL_H
#define ZORVA_GUARD_FIREWALL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "base/lock.h"

// Firewall settings as the configuration loader fills them. The member
// initialisers are the built-in values used when set.ini gives none.
struct KZ_IPWallSettings {
  // Ranges set.ini values are brought into at load.
  static constexpr uint32_t kLoadMinTries = 5;
  static constexpr uint32_t kLoadLowTries = 8;
  static constexpr uint32_t kLoadMaxTries = 72;
  static constexpr int64_t kLoadMinRecord = 300;
  static constexpr int64_t kLoadLowRecord = 600;
  static constexpr int64_t kLoadMaxRecord = 86400;
  static constexpr int64_t kLoadMinGap = 60;
  static constexpr int64_t kLoadLowGap = 72;
  static constexpr int64_t kLoadMaxGap = 300;
  static constexpr uint32_t kLoadMinSlots = 64;
  static constexpr uint32_t kLoadMaxSlots = 1024;
  // The HTTP firewall tolerates this many more failures than the FTP one.
  static constexpr uint32_t kHttpExtraTries = 5;

  bool ipv4_enabled = true;
  bool ipv6_enabled = true;
  uint32_t max_tries = 8;
  int64_t record_seconds = 3600;
  int64_t scan_gap = 120;
  uint32_t slots = 10;
  // IPv6 addresses match on their first 64 bits only.
  bool prefix_block = false;

  // Brings values read from set.ini into the ranges the file allows
  // (Max_trytimes and Ipwall_listnum are taken as unsigned).
  void ClampLoaded();
  // The HTTP server's firewall: the same settings with kHttpExtraTries more
  // tries.
  KZ_IPWallSettings ForHttp() const;
};

class KZ_IPFireWall {
 public:
  using ClockFn = int64_t (*)();

  // Size of an address key: IPv6 bytes in network order, or the IPv4
  // number in host order in the first four bytes and zeros after.
  static constexpr size_t kKeySize = 16;
  // Bytes of an IPv6 key that a prefix block compares.
  static constexpr size_t kPrefixBytes = 8;
  static constexpr size_t kIPv4Bytes = 4;

  // Limits Init enforces whatever the settings say.
  static constexpr uint32_t kMinSlots = 64;
  static constexpr uint32_t kLowSlots = 72;
  static constexpr uint32_t kMaxSlots = 1024;
  static constexpr int64_t kMinRecord = 300;
  static constexpr int64_t kLowRecord = 720;
  static constexpr int64_t kMaxRecord = 86400;
  static constexpr uint32_t kMinTries = 6;
  static constexpr uint32_t kLowTries = 10;
  static constexpr uint32_t kLowTriesLenient = 12;
  static constexpr uint32_t kMaxTries = 72;
  static constexpr int64_t kMinGap = 60;
  static constexpr int64_t kLowGap = 72;
  static constexpr int64_t kGapCeiling = 600;
  static constexpr int64_t kHighGap = 300;
  static constexpr size_t kTimeTextMax = 48;

  // lenient: the HTTP server's instance. clock: seconds since the epoch.
  explicit KZ_IPFireWall(bool lenient = false, ClockFn clock = NowSeconds);
  virtual ~KZ_IPFireWall();
  KZ_IPFireWall(const KZ_IPFireWall&) = delete;
  KZ_IPFireWall& operator=(const KZ_IPFireWall&) = delete;

  // Replaces the settings; takes effect at the next Init.
  void Configure(const KZ_IPWallSettings& settings);
  // After Init: the settings as clamped.
  const KZ_IPWallSettings& Settings() const { return settings_; }
  bool Lenient() const { return lenient_; }

  // Clamps the settings and allocates the enabled tables. False when a
  // table cannot be allocated; the firewall then stays stopped.
  bool Init();
  // Frees both tables; from then on everyone is admitted.
  void Stop();
  bool IsStarted() const { return started_.load(std::memory_order_acquire); }

  // Builds the key of an IPv4 address given in host byte order.
  static void MakeIPv4Key(uint32_t address, uint8_t key[kKeySize]);

  // address: kKeySize bytes. True admits: false only for an address whose
  // live record reached max tries.
  bool Check(const uint8_t* address, bool is_ipv4);
  // Counts a failure. A new address takes a free or expired slot, else the
  // oldest live record that is not a block; with only live blocks left the
  // failure goes unrecorded.
  void AddFail(const uint8_t* address, bool is_ipv4);
  // True when a slot of this address was cleared.
  bool Remove(const uint8_t* address, bool is_ipv4);
  void ClearAll();
  // Expires old records, at most once per scan gap.
  void Sweep(bool is_ipv4);

  // Every slot of the family's table is in use.
  bool IsFull(bool is_ipv4);
  // Slots in use whose count reached max tries, expired or not.
  int BlockedCount(bool is_ipv4);
  // Slots in use, expired or not.
  int UsedCount(bool is_ipv4);
  // Live records dropped to make room for a new address since Init, both
  // families together.
  uint64_t Replacements() const { return replacements_.load(std::memory_order_relaxed); }

  // One listing line "200-%d ip=%s time=%s type=%s\r\n" for slot index of
  // the IPv6 (is_ipv6) or IPv4 table. Returns its length, or 0 when the slot
  // is free or absent or the line does not fit in size.
  int FormatSlot(int index, bool is_ipv6, char* buffer, size_t size);

  // The firewall line of INFO for the FTP and the HTTP instance. Returns
  // its length, or 0 when it does not fit.
  static int FormatInfoLine(KZ_IPFireWall& ftp, KZ_IPFireWall& http,
                            char* buffer, size_t size);

 private:
  struct Slot {
    uint8_t in_use;
    uint32_t count;
    int64_t time;
    // Order of the last failures within the table: times are whole seconds,
    // and a crowd fails many times a second.
    uint64_t serial;
    uint8_t address[kKeySize];
  };

  struct Table {
    KZ_Lock lock;
    std::unique_ptr<Slot[]> slots;
    uint32_t size = 0;
    int64_t last_sweep = 0;
    uint64_t last_serial = 0;
  };

  Table& TableOf(bool is_ipv4) { return is_ipv4 ? ipv4_ : ipv6_; }
  bool Enabled(bool is_ipv4) const {
    return is_ipv4 ? settings_.ipv4_enabled : settings_.ipv6_enabled;
  }
  bool Matches(const Slot& slot, const uint8_t* address, bool is_ipv4) const;
  bool Live(const Slot& slot, int64_t now) const;
  void Store(Table& table, Slot& slot, const uint8_t* address, bool is_ipv4, int64_t now);
  // Whether a failed before b (by time, then by serial).
  static bool FailedBefore(const Slot& a, const Slot& b);
  void ClampForInit();
  static void FreeTable(Table& table);

  const bool lenient_;
  const ClockFn clock_;
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> replacements_{0};
  KZ_IPWallSettings settings_;
  Table ipv4_;
  Table ipv6_;
};

#endif
