/*
 * Keeps the failure tables behind KZ_IPFireWall and formats their admin lines. Configure stores
 * settings, Init clamps them and allocates one zeroed table per enabled family, and Stop or the
 * destructor frees them. Between those, Check, AddFail, Remove, ClearAll, Sweep and the counters
 * each take only the lock of the family table they scan. Each of these returns early when the
 * firewall is not started, the family is disabled or the table is gone. FormatSlot copies a slot
 * under the lock and builds its text after releasing it.
 */
#include "guard/firewall.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <initializer_list>
#include <new>

namespace {

// Dotted or colon text of an address key.
void AddressText(const uint8_t* key, bool is_ipv4, char* out, size_t size) {
  if (is_ipv4) {
    uint32_t v;
    memcpy(&v, key, sizeof(v));
    snprintf(out, size, "%u.%u.%u.%u", (v >> 24) & 0xFFu, (v >> 16) & 0xFFu,
             (v >> 8) & 0xFFu, v & 0xFFu);
    return;
  }
  unsigned g[8];
  // Each group is two network-order bytes, printed in hex with no leading zeros and no "::"
  // shortening.
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(key[2 * i]) << 8) | key[2 * i + 1];
  snprintf(out, size, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4],
           g[5], g[6], g[7]);
}

// Local date and time without leading zeros, or "--".
void LocalTimeText(int64_t seconds, char* out, size_t size) {
  struct tm tm_local;
  time_t t = static_cast<time_t>(seconds);
  // A slot time below 1 or a failed conversion prints "--". Fields are not padded, so 7:04:09
  // prints as 7:4:9.
  if (seconds < 1 || localtime_r(&t, &tm_local) == nullptr) {
    snprintf(out, size, "--");
    return;
  }
  snprintf(out, size, "%d-%d-%d %d:%d:%d", tm_local.tm_year + 1900,
           tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour,
           tm_local.tm_min, tm_local.tm_sec);
}

}  // namespace

void KZ_IPWallSettings::ClampLoaded() {
  // A value below the minimum is raised to a larger default, not to the minimum: max_tries 3
  // becomes 8, 80 becomes 72, and the built-in 10 slots become 64.
  if (max_tries < kLoadMinTries) max_tries = kLoadLowTries;
  if (max_tries > kLoadMaxTries) max_tries = kLoadMaxTries;
  if (record_seconds < kLoadMinRecord) record_seconds = kLoadLowRecord;
  if (record_seconds > kLoadMaxRecord) record_seconds = kLoadMaxRecord;
  if (scan_gap < kLoadMinGap) scan_gap = kLoadLowGap;
  if (scan_gap > kLoadMaxGap) scan_gap = kLoadMaxGap;
  if (slots > kLoadMaxSlots) slots = kLoadMaxSlots;
  if (slots < kLoadMinSlots) slots = kLoadMinSlots;
}

KZ_IPWallSettings KZ_IPWallSettings::ForHttp() const {
  // Copies every setting, so only max_tries differs. For example, 8 tries become 13.
  KZ_IPWallSettings http = *this;
  // Saturate so that an unclamped huge value cannot wrap to a tiny limit.
  http.max_tries = max_tries > UINT32_MAX - kHttpExtraTries
                       ? UINT32_MAX
                       : max_tries + kHttpExtraTries;
  return http;
}

KZ_IPFireWall::KZ_IPFireWall(bool lenient, ClockFn clock)
    : lenient_(lenient), clock_(clock != nullptr ? clock : NowSeconds) {}

KZ_IPFireWall::~KZ_IPFireWall() { Stop(); }

void KZ_IPFireWall::Configure(const KZ_IPWallSettings& settings) {
  settings_ = settings;
}

void KZ_IPFireWall::MakeIPv4Key(uint32_t address, uint8_t key[kKeySize]) {
  // Zeroing the tail lets IPv4 keys be compared byte for byte. The number is copied as it lies in
  // memory (host order), which is what AddressText reads back.
  memset(key, 0, kKeySize);
  memcpy(key, &address, sizeof(address));
}

void KZ_IPFireWall::FreeTable(Table& table) {
  // Taking the lock means a scan in progress finishes before the slots go away, and later scans
  // see a null table.
  KZ_LockGuard guard(table.lock);
  table.slots.reset();
  table.size = 0;
}

void KZ_IPFireWall::ClampForInit() {
  KZ_IPWallSettings& s = settings_;
  // Init clamps again, more tightly than the load does. Tries below 6 become 10, or 12 when
  // lenient. The built-in 10 slots become 72, and a scan gap above 600 becomes 300.
  if (s.slots < kMinSlots) s.slots = kLowSlots;
  if (s.slots > kMaxSlots) s.slots = kMaxSlots;
  if (s.record_seconds < kMinRecord) s.record_seconds = kLowRecord;
  if (s.record_seconds > kMaxRecord) s.record_seconds = kMaxRecord;
  if (s.max_tries < kMinTries) s.max_tries = lenient_ ? kLowTriesLenient : kLowTries;
  if (s.max_tries > kMaxTries) s.max_tries = kMaxTries;
  if (s.scan_gap < kMinGap) s.scan_gap = kLowGap;
  if (s.scan_gap > kGapCeiling) s.scan_gap = kHighGap;
}

bool KZ_IPFireWall::Init() {
  // Clearing started_ first makes concurrent callers admit everyone while the tables are being
  // replaced.
  started_.store(false, std::memory_order_release);
  FreeTable(ipv4_);
  FreeTable(ipv6_);
  ClampForInit();
  replacements_.store(0, std::memory_order_relaxed);
  int64_t now = clock_();
  for (bool is_ipv4 : {true, false}) {
    Table& table = TableOf(is_ipv4);
    std::unique_ptr<Slot[]> slots;
    // A disabled family keeps a null table of size 0.
    if (Enabled(is_ipv4)) {
      // The trailing () value-initialises the slots, so every slot starts free with a zero count
      // and serial.
      slots.reset(new (std::nothrow) Slot[settings_.slots]());
      if (!slots) {
        FreeTable(ipv4_);
        // started_ is still false here, so the firewall stays stopped after a failed allocation.
        return false;
      }
    }
    KZ_LockGuard guard(table.lock);
    table.slots = std::move(slots);
    table.size = table.slots ? settings_.slots : 0;
    // Sweep skips until a full scan gap has passed, so this delays the first sweep by one gap.
    table.last_sweep = now;
  }
  // Set only after both tables are in place.
  started_.store(true, std::memory_order_release);
  return true;
}

void KZ_IPFireWall::Stop() {
  started_.store(false, std::memory_order_release);
  FreeTable(ipv4_);
  FreeTable(ipv6_);
}

bool KZ_IPFireWall::Matches(const Slot& slot, const uint8_t* address,
                            bool is_ipv4) const {
  if (!slot.in_use) return false;
  // IPv4 compares only the four key bytes. IPv6 always compares the first eight bytes, and the
  // other eight only without prefix_block, so then a whole /64 shares one slot.
  if (is_ipv4) return memcmp(slot.address, address, kIPv4Bytes) == 0;
  if (memcmp(slot.address, address, kPrefixBytes) != 0) return false;
  return settings_.prefix_block ||
         memcmp(slot.address + kPrefixBytes, address + kPrefixBytes,
                kKeySize - kPrefixBytes) == 0;
}

// A time in the future (clock moved back) counts as live.
bool KZ_IPFireWall::Live(const Slot& slot, int64_t now) const {
  // With record_seconds 3600, a failure at t=1000 is live up to t=4600 and expired from t=4601.
  return slot.in_use && now - slot.time <= settings_.record_seconds;
}

void KZ_IPFireWall::Store(Table& table, Slot& slot, const uint8_t* address,
                          bool is_ipv4, int64_t now) {
  // Zeroing first keeps an IPv4 key's tail at zero. The table-wide serial orders records that
  // failed in the same second.
  memset(slot.address, 0, kKeySize);
  memcpy(slot.address, address, is_ipv4 ? kIPv4Bytes : kKeySize);
  slot.count = 1;
  slot.time = now;
  slot.serial = ++table.last_serial;
  slot.in_use = 1;
}

bool KZ_IPFireWall::FailedBefore(const Slot& a, const Slot& b) {
  // Used only to pick the replacement victim, so ties within one second still yield a single
  // oldest record.
  return a.time != b.time ? a.time < b.time : a.serial < b.serial;
}

bool KZ_IPFireWall::Check(const uint8_t* address, bool is_ipv4) {
  // Anything that is not running admits. With max_tries 10, a live count of 9 is admitted and 10
  // is refused.
  if (!IsStarted() || !Enabled(is_ipv4)) return true;
  int64_t now = clock_();
  Table& table = TableOf(is_ipv4);
  KZ_LockGuard guard(table.lock);
  if (!table.slots) return true;
  for (uint32_t i = 0; i < table.size; ++i) {
    const Slot& slot = table.slots[i];
    // An address is judged by its own record alone, wherever the record
    // sits and however full the table is.
    if (Live(slot, now) && Matches(slot, address, is_ipv4)) {
      return slot.count < settings_.max_tries;
    }
  }
  return true;
}

void KZ_IPFireWall::AddFail(const uint8_t* address, bool is_ipv4) {
  if (!IsStarted() || !Enabled(is_ipv4)) return;
  int64_t now = clock_();
  Table& table = TableOf(is_ipv4);
  KZ_LockGuard guard(table.lock);
  if (!table.slots) return;
  Slot* free_slot = nullptr;
  Slot* expired_slot = nullptr;
  Slot* oldest_record = nullptr;  // live and not a block
  // One pass looks for the address while noting the first free slot, the first expired slot and
  // the oldest live non-block. Those are tried in that order only when there is no match.
  for (uint32_t i = 0; i < table.size; ++i) {
    Slot& slot = table.slots[i];
    if (Matches(slot, address, is_ipv4)) {
      if (!Live(slot, now)) {
        // The old record has run out even if no sweep freed it yet: start
        // counting afresh, as after the sweep.
        Store(table, slot, address, is_ipv4, now);
      } else {
        // A blocked address that keeps failing stays blocked.
        if (slot.count < settings_.max_tries) ++slot.count;
        // Refreshing time lets a block last record_seconds from the latest failure, not the first.
        slot.time = now;
        slot.serial = ++table.last_serial;
      }
      return;
    }
    if (!slot.in_use) {
      if (free_slot == nullptr) free_slot = &slot;
    } else if (!Live(slot, now)) {
      if (expired_slot == nullptr) expired_slot = &slot;
    } else if (slot.count < settings_.max_tries &&
               (oldest_record == nullptr || FailedBefore(slot, *oldest_record))) {
      oldest_record = &slot;
    }
  }
  Slot* target = free_slot != nullptr ? free_slot : expired_slot;
  if (target == nullptr && oldest_record != nullptr) {
    // A block is never given up for a newcomer; a record that has not
    // reached the limit is, oldest first.
    target = oldest_record;
    replacements_.fetch_add(1, std::memory_order_relaxed);
  }
  // With only live blocks left, target stays null and nothing is stored.
  if (target != nullptr) Store(table, *target, address, is_ipv4, now);
}

bool KZ_IPFireWall::Remove(const uint8_t* address, bool is_ipv4) {
  if (!IsStarted() || !Enabled(is_ipv4)) return false;
  Table& table = TableOf(is_ipv4);
  KZ_LockGuard guard(table.lock);
  if (!table.slots) return false;
  // Only the first matching slot is cleared. With prefix_block that slot stands for the whole /64.
  for (uint32_t i = 0; i < table.size; ++i) {
    Slot& slot = table.slots[i];
    if (Matches(slot, address, is_ipv4)) {
      // Slot() zeroes every field, which also frees the slot.
      slot = Slot();
      return true;
    }
  }
  return false;
}

void KZ_IPFireWall::ClearAll() {
  if (!IsStarted()) return;
  // The families are cleared one after the other, each under its own lock, so both locks are never
  // held together.
  for (bool is_ipv4 : {true, false}) {
    Table& table = TableOf(is_ipv4);
    KZ_LockGuard guard(table.lock);
    if (!table.slots) continue;
    for (uint32_t i = 0; i < table.size; ++i) table.slots[i] = Slot();
  }
}

void KZ_IPFireWall::Sweep(bool is_ipv4) {
  if (!IsStarted() || !Enabled(is_ipv4)) return;
  int64_t now = clock_();
  Table& table = TableOf(is_ipv4);
  KZ_LockGuard guard(table.lock);
  if (!table.slots) return;
  // A clock that went back (now before the last sweep) sweeps at once.
  if (now >= table.last_sweep && now - table.last_sweep < settings_.scan_gap) {
    return;
  }
  table.last_sweep = now;
  for (uint32_t i = 0; i < table.size; ++i) {
    Slot& slot = table.slots[i];
    if (!slot.in_use) continue;
    // A future time is pulled back to now, so the record ages from the present instead of staying
    // live until the clock catches up.
    if (slot.time > now) {
      slot.time = now;
    } else if (now - slot.time >= settings_.record_seconds) {
      slot = Slot();
    }
  }
}

bool KZ_IPFireWall::IsFull(bool is_ipv4) {
  if (!IsStarted() || !Enabled(is_ipv4)) return false;
  Table& table = TableOf(is_ipv4);
  KZ_LockGuard guard(table.lock);
  if (!table.slots) return false;
  for (uint32_t i = 0; i < table.size; ++i) {
    // An expired slot that no sweep has freed yet still counts as used, so a table can read as
    // full while AddFail could still reuse slots.
    if (!table.slots[i].in_use) return false;
  }
  return true;
}

int KZ_IPFireWall::BlockedCount(bool is_ipv4) {
  if (!IsStarted() || !Enabled(is_ipv4)) return 0;
  Table& table = TableOf(is_ipv4);
  KZ_LockGuard guard(table.lock);
  if (!table.slots) return 0;
  int blocked = 0;
  for (uint32_t i = 0; i < table.size; ++i) {
    const Slot& slot = table.slots[i];
    // Blocks are judged by count alone, so an expired block keeps counting until a sweep frees it.
    if (slot.in_use && slot.count >= settings_.max_tries) ++blocked;
  }
  return blocked;
}

int KZ_IPFireWall::UsedCount(bool is_ipv4) {
  if (!IsStarted() || !Enabled(is_ipv4)) return 0;
  Table& table = TableOf(is_ipv4);
  KZ_LockGuard guard(table.lock);
  if (!table.slots) return 0;
  int used = 0;
  for (uint32_t i = 0; i < table.size; ++i) {
    if (table.slots[i].in_use) ++used;
  }
  return used;
}

int KZ_IPFireWall::FormatSlot(int index, bool is_ipv6, char* buffer,
                              size_t size) {
  bool is_ipv4 = !is_ipv6;
  if (buffer == nullptr || size < 1) return 0;
  // From here on, every early return leaves an empty string.
  buffer[0] = '\0';
  if (!IsStarted() || !Enabled(is_ipv4) || index < 0) return 0;
  Slot copy;
  {
    Table& table = TableOf(is_ipv4);
    KZ_LockGuard guard(table.lock);
    // index was already checked to be non-negative, so the unsigned cast cannot wrap.
    if (!table.slots || static_cast<uint32_t>(index) >= table.size) return 0;
    if (!table.slots[index].in_use) return 0;
    // Copying under the lock lets the address and time be formatted with the lock released.
    copy = table.slots[index];
  }
  char ip[64];
  char when[kTimeTextMax];
  AddressText(copy.address, is_ipv4, ip, sizeof(ip));
  LocalTimeText(copy.time, when, sizeof(when));
  const char* type = copy.count >= settings_.max_tries ? "Blocked" : "Record";
  int n = snprintf(buffer, size, "200-%d ip=%s time=%s type=%s\r\n", index, ip,
                   when, type);
  // A cut line would break the multi-line reply it goes into.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return n;
}

int KZ_IPFireWall::FormatInfoLine(KZ_IPFireWall& ftp, KZ_IPFireWall& http,
                                  char* buffer, size_t size) {
  if (buffer == nullptr || size < 1) return 0;
  const KZ_IPWallSettings& f = ftp.Settings();
  const KZ_IPWallSettings& h = http.Settings();
  int n = snprintf(
      buffer, size,
      "200-ftp firewall:%s (ip %d:%d) black ip num:%u-%u list:%u "
      "http firewall:%s (ip %d:%d) black ip num:%u-%u list:%u "
      "ftp replaced:%llu http replaced:%llu\r\n",
      ftp.IsStarted() ? "enable" : "disable", f.ipv4_enabled ? 4 : 0,
      f.ipv6_enabled ? 6 : 0, static_cast<unsigned>(ftp.BlockedCount(true)),
      static_cast<unsigned>(ftp.BlockedCount(false)), f.slots,
      http.IsStarted() ? "enable" : "disable", h.ipv4_enabled ? 4 : 0,
      h.ipv6_enabled ? 6 : 0, static_cast<unsigned>(http.BlockedCount(true)),
      static_cast<unsigned>(http.BlockedCount(false)), h.slots,
      static_cast<unsigned long long>(ftp.Replacements()),
      static_cast<unsigned long long>(http.Replacements()));
  // A cut line would break the INFO reply, so nothing is returned instead.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return n;
}
