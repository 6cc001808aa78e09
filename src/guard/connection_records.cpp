/*
 * Keeps a fixed table of recently seen client addresses, IPv4 or IPv6, with each slot holding a
 * kind, a last time, a hit count and an in-use flag. Start sizes the table and Stop frees it.
 * Adds, counts and listings all take lock_, and a slot whose last time is more than kStaleSeconds
 * behind the clock is zeroed whenever one of them passes over it. A repeated address refreshes its
 * slot; a new one takes the first free slot or else replaces the oldest. List and FormatSlot write
 * "200-" reply lines, and the two Format...Reply functions join listings with a caller's closing
 * line in one buffer.
 */
#include "guard/connection_records.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "base/net_address.h"
#include "base/time_text.h"

// A null clock falls back to NowSeconds, so clock_ is never null.
KZ_NetRecord::KZ_NetRecord(ClockFn clock)
    : clock_(clock != nullptr ? clock : NowSeconds) {}

KZ_NetRecord::~KZ_NetRecord() { Stop(); }

bool KZ_NetRecord::Start(int slots) {
  // A slot count outside 1..kMaxSlots gets kDefaultSlots; this bound also keeps List's fixed order
  // array large enough.
  const int count = (slots >= 1 && slots <= kMaxSlots) ? slots : kDefaultSlots;
  KZ_LockGuard guard(lock_);
  // The flags are reset and the old table dropped before allocating, so a failed allocation leaves
  // the record stopped with zero slots.
  started_.store(false, std::memory_order_release);
  slot_count_.store(0, std::memory_order_release);
  slots_.reset();
  slots_.reset(new (std::nothrow) Slot[count]);
  if (!slots_) return false;
  memset(slots_.get(), 0, sizeof(Slot) * static_cast<size_t>(count));
  slot_count_.store(count, std::memory_order_release);
  started_.store(true, std::memory_order_release);
  return true;
}

void KZ_NetRecord::Stop() {
  KZ_LockGuard guard(lock_);
  started_.store(false, std::memory_order_release);
  slot_count_.store(0, std::memory_order_release);
  slots_.reset();
}

bool KZ_NetRecord::FreeIfStale(Slot& slot, int64_t now) {
  // Stale means more than kStaleSeconds old, so an entry exactly kStaleSeconds old is kept.
  // Returns true only when it cleared the slot.
  if (slot.in_use == 0 || now - slot.time <= kStaleSeconds) return false;
  memset(&slot, 0, sizeof(slot));
  return true;
}

void KZ_NetRecord::AddIPv4(uint32_t address, uint32_t kind) {
  uint8_t key[kAddressBytes] = {};
  // The number's bytes are copied in memory order into the front of the zeroed key.
  memcpy(key, &address, sizeof(address));
  KZ_LockGuard guard(lock_);
  AddLocked(key, false, kind);
}

void KZ_NetRecord::AddIPv6(const uint8_t* address, uint32_t kind) {
  if (address == nullptr) return;
  KZ_LockGuard guard(lock_);
  AddLocked(address, true, kind);
}

void KZ_NetRecord::AddLocked(const uint8_t* address, bool is_ipv6,
                             uint32_t kind) {
  // Before Start, after a failed Start, or after Stop, adds are dropped.
  if (!slots_) return;
  const int count = slot_count_.load(std::memory_order_relaxed);
  const int64_t now = clock_();
  // IPv4 keys carry zeros after the number, so one compare length serves.
  const size_t compare = is_ipv6 ? kAddressBytes : sizeof(uint32_t);
  int first_free = -1;
  int oldest = 0;
  // oldest_time starts at now and only strictly earlier times replace it, so when every slot in
  // use was last hit at now or later, slot 0 is the one replaced.
  int64_t oldest_time = now;
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots_[i];
    FreeIfStale(slot, now);
    if (slot.in_use == 0) {
      if (first_free < 0) first_free = i;
      continue;
    }
    // A match needs the same family as well as equal bytes, so an IPv4 key never matches an IPv6
    // key with the same leading bytes.
    if ((slot.is_ipv6 != 0) == is_ipv6 &&
        memcmp(slot.address, address, compare) == 0) {
      slot.time = now;
      slot.kind = kind;
      ++slot.hits;
      return;
    }
    if (slot.time < oldest_time) {
      oldest_time = slot.time;
      oldest = i;
    }
  }
  // For example, with three non-stale slots in use at times 5, 3 and 9 and now 10, slot 1 (time 3)
  // is cleared and reused with hits 1.
  Slot& target = slots_[first_free >= 0 ? first_free : oldest];
  memset(&target, 0, sizeof(target));
  memcpy(target.address, address, compare);
  target.is_ipv6 = is_ipv6 ? 1 : 0;
  target.kind = kind;
  target.time = now;
  target.hits = 1;
  target.in_use = 1;
}

int KZ_NetRecord::UsedCount() {
  KZ_LockGuard guard(lock_);
  if (!slots_) return 0;
  const int count = slot_count_.load(std::memory_order_relaxed);
  const int64_t now = clock_();
  int used = 0;
  for (int i = 0; i < count; ++i) {
    // Counting also frees stale slots, so it changes the table and needs the lock.
    FreeIfStale(slots_[i], now);
    if (slots_[i].in_use != 0) ++used;
  }
  return used;
}

void KZ_NetRecord::AddressText(const Slot& slot, char* out, size_t size) {
  if (slot.is_ipv6 != 0) {
    FormatIPv6(slot.address, out, size);
  } else {
    uint32_t v4;
    memcpy(&v4, slot.address, sizeof(v4));
    FormatIPv4(v4, out, size);
  }
}

int KZ_NetRecord::List(char* buffer, size_t size, bool is_ftp, int max_lines) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  KZ_LockGuard guard(lock_);
  if (!slots_) return 0;
  const int count = slot_count_.load(std::memory_order_relaxed);
  const int64_t now = clock_();

  // Slots in use first, newest hit first; equal times keep slot order. The
  // ordering is done under the lock as well: it is a few dozen compares and
  // spares the walk from meeting slots rewritten behind its back.
  int order[kMaxSlots];
  for (int i = 0; i < count; ++i) order[i] = i;
  auto before = [this](int a, int b) {
    const Slot& x = slots_[a];
    const Slot& y = slots_[b];
    // In-use slots come before unused ones; among in-use slots a strictly later time goes first.
    // Because equal keys never move one element past another, the insertion sort keeps slot order
    // for ties.
    if ((x.in_use != 0) != (y.in_use != 0)) return x.in_use != 0;
    return x.in_use != 0 && x.time > y.time;
  };
  for (int i = 1; i < count; ++i) {
    const int moving = order[i];
    int j = i;
    for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = moving;
  }

  const char* label = is_ftp ? "Ftp" : "Http";
  size_t written = 0;
  int lines = 0;
  for (int k = 0; k < count; ++k) {
    // Stops once fewer than kListLineRoom bytes remain or max_lines lines are written; stale slots
    // met on the way are freed and skipped.
    if (size - written < kListLineRoom || lines >= max_lines) break;
    Slot& slot = slots_[order[k]];
    if (slot.in_use == 0 || FreeIfStale(slot, now)) continue;
    char address[kIPv6TextSize];
    AddressText(slot, address, sizeof(address));
    const std::string when = ClockText(slot.time, false, ' ');
    const int n = snprintf(buffer + written, size - written,
                           "200-%s: %s time:%s [%llu]\r\n", label, address,
                           when.c_str(),
                           static_cast<unsigned long long>(slot.hits));
    // A line that snprintf had to truncate is cut off at its start, so the buffer ends only in
    // whole lines and written stays below size.
    if (n < 0 || static_cast<size_t>(n) >= size - written) {
      buffer[written] = '\0';
      break;
    }
    written += static_cast<size_t>(n);
    ++lines;
  }
  return static_cast<int>(written);
}

int KZ_NetRecord::FormatSlot(int index, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  // IsStarted is checked before the lock as an early exit; slots_ and the index are checked again
  // under the lock.
  if (!IsStarted()) return 0;
  KZ_LockGuard guard(lock_);
  if (!slots_ || index < 0 || index >= slot_count_.load(std::memory_order_relaxed)) {
    return 0;
  }
  Slot& slot = slots_[index];
  if (slot.in_use == 0 || FreeIfStale(slot, clock_())) return 0;
  char address[kIPv6TextSize];
  AddressText(slot, address, sizeof(address));
  const std::string when = TimeText(slot.time, 0);
  const int n = snprintf(buffer, size, "200-%d type=%d ip=%s time=%s times=%llu \r\n",
                         index, static_cast<int>(slot.kind), address, when.c_str(),
                         static_cast<unsigned long long>(slot.hits));
  // A line that does not fit gives 0 and an empty buffer rather than part of a line.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return n;
}

namespace {

// Appends the closing line; 0 when it does not fit.
int Close(const char* closing, char* buffer, size_t size, size_t written) {
  // written + len must stay below size to leave room for the NUL, which is copied along with the
  // text; the result is the length of the whole reply.
  const size_t len = strlen(closing);
  if (written + len >= size) return 0;
  memcpy(buffer + written, closing, len + 1);
  return static_cast<int>(written + len);
}

}  // namespace

int FormatRecordPairReply(KZ_NetRecord& ipv4, KZ_NetRecord& ipv6, bool is_ftp,
                          const char* closing, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || closing == nullptr) return 0;
  buffer[0] = '\0';
  const size_t closing_len = strlen(closing);
  if (closing_len >= size) return 0;
  // Room for the listings; the closing line always fits after them.
  const size_t room = size - closing_len - 1;
  size_t written = 0;
  // IPv4 lines get at most the smaller of kPairListFirstBytes and room. IPv6 lines get what is
  // left, up to kPairListTotalBytes, so a long IPv4 listing can leave IPv6 nothing.
  const size_t first = room < kPairListFirstBytes ? room : kPairListFirstBytes;
  written += static_cast<size_t>(ipv4.List(buffer, first, is_ftp, kListReplyLines));
  const size_t total = room < kPairListTotalBytes ? room : kPairListTotalBytes;
  if (total > written) {
    written += static_cast<size_t>(
        ipv6.List(buffer + written, total - written, is_ftp, kListReplyLines));
  }
  return Close(closing, buffer, size, written);
}

int FormatRecordReply(KZ_NetRecord& record, bool is_ftp, const char* closing,
                      char* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || closing == nullptr) return 0;
  buffer[0] = '\0';
  const size_t closing_len = strlen(closing);
  if (closing_len >= size) return 0;
  const size_t room = size - closing_len - 1;
  const size_t limit = room < kSingleListBytes ? room : kSingleListBytes;
  const size_t written = static_cast<size_t>(
      record.List(buffer, limit, is_ftp, kListReplyLines));
  return Close(closing, buffer, size, written);
}
