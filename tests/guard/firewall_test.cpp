/*
 * Tests KZ_IPFireWall, which counts failed logins per address in separate IPv4 and IPv6 tables and
 * refuses an address once its count reaches max_tries, until record_seconds have passed since its
 * last failure. Keys are kKeySize-byte buffers, built by MakeIPv4Key or raw inet_pton bytes, and
 * time comes from the injected FakeNow clock. Loaded settings go through ClampLoaded, and ForHttp
 * for the lenient instance, before Configure; Init then clamps again and starts the tables. The
 * tests cover those ranges, expiry, the gap-limited Sweep, /64 prefix blocks, which slot a full
 * table gives up, slot and info text, and calls from several threads, even during Stop.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "guard/firewall.h"

namespace {

constexpr int64_t kT0 = 1700000000;
// Atomic because the admin and worker threads of the concurrency tests read it through FakeNow,
// while only the main thread sets it.
std::atomic<int64_t> g_now{kT0};
int64_t FakeNow() { return g_now.load(std::memory_order_relaxed); }

// The buffer the firewall reads as a key. V4 fills it through MakeIPv4Key from a host-order
// integer; V6 writes the 16 inet_pton bytes into it.
struct Key {
  uint8_t b[KZ_IPFireWall::kKeySize];
  const uint8_t* data() const { return b; }
};

Key V4(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  Key k;
  KZ_IPFireWall::MakeIPv4Key(ntohl(a.s_addr), k.b);
  return k;
}

Key V6(const char* text) {
  Key k;
  EXPECT_EQ(inet_pton(AF_INET6, text, k.b), 1) << text;
  return k;
}

// Settings as the loader produces them from an empty set.ini.
KZ_IPWallSettings FileDefaults() {
  // These four values pass through ClampLoaded like values read from the file. All other fields
  // keep the struct's own defaults.
  KZ_IPWallSettings s;
  s.max_tries = 10;
  s.record_seconds = 1200;
  s.scan_gap = 100;
  s.slots = 128;
  s.ClampLoaded();
  return s;
}

class IPFireWallTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now = kT0; }

  // Starts wall with settings; HTTP instances are lenient.
  static void Start(KZ_IPFireWall& wall, const KZ_IPWallSettings& s) {
    // An ASSERT inside a helper only returns from the helper, so a failed Init marks the test
    // failed while the caller carries on.
    wall.Configure(s);
    ASSERT_TRUE(wall.Init());
  }
  static void Fail(KZ_IPFireWall& wall, const Key& k, bool v4, int times) {
    // Each call is one failure; v4 picks the IPv4 or IPv6 table.
    for (int i = 0; i < times; ++i) wall.AddFail(k.data(), v4);
  }
};

TEST_F(IPFireWallTest, LoadedMaxTriesGiveFtpAndHttpLimits) {
  struct Case {
    uint32_t loaded;
    uint32_t ftp;
    uint32_t http;
  } cases[] = {
      {5, 10, 10},   {0, 8, 13},   {4, 8, 13},   {100, 72, 72},
      {10, 10, 15},  {6, 6, 11},   {72, 72, 72}, {68, 68, 72},
      {static_cast<uint32_t>(-1), 72, 72},  // negative in the file
  };
  // From the cases: loaded 10 gives FTP 10 and HTTP 15, loaded 68 gives 68 and 72, and loaded 0 or
  // 4 gives 8 and 13. Anything above 72, including -1 read as a huge unsigned, gives 72 for both.
  for (const Case& c : cases) {
    KZ_IPWallSettings s = FileDefaults();
    s.max_tries = c.loaded;
    s.ClampLoaded();
    KZ_IPFireWall ftp(false, FakeNow);
    KZ_IPFireWall http(true, FakeNow);
    Start(ftp, s);
    Start(http, s.ForHttp());
    EXPECT_EQ(ftp.Settings().max_tries, c.ftp) << "loaded " << c.loaded;
    EXPECT_EQ(http.Settings().max_tries, c.http) << "loaded " << c.loaded;

    // The limit is the failure count that blocks, for both instances.
    Key k = V4("203.0.113.9");
    // After limit minus one failures the address is still served. The next failure makes the count
    // reach the limit and refuses it.
    Fail(ftp, k, true, static_cast<int>(c.ftp) - 1);
    Fail(http, k, true, static_cast<int>(c.http) - 1);
    EXPECT_TRUE(ftp.Check(k.data(), true)) << "loaded " << c.loaded;
    EXPECT_TRUE(http.Check(k.data(), true)) << "loaded " << c.loaded;
    ftp.AddFail(k.data(), true);
    http.AddFail(k.data(), true);
    EXPECT_FALSE(ftp.Check(k.data(), true)) << "loaded " << c.loaded;
    EXPECT_FALSE(http.Check(k.data(), true)) << "loaded " << c.loaded;
  }
}

TEST_F(IPFireWallTest, LoadRangesForTimesAndListSize) {
  struct Case {
    int64_t record, gap;
    uint32_t slots;
    int64_t want_record, want_gap;
    uint32_t want_slots;
  } cases[] = {
      {1200, 100, 128, 1200, 100, 128},
      {299, 59, 63, 600, 72, 64},
      {300, 60, 64, 300, 60, 64},
      {-1, -1, 10, 600, 72, 64},
      {86401, 301, 1025, 86400, 300, 1024},
      {86400, 300, static_cast<uint32_t>(-5), 86400, 300, 1024},
  };
  // From the cases, ClampLoaded raises record_seconds below 300 to 600, gap below 60 to 72 and
  // slots below 64 to 64. It caps them at 86400, 300 and 1024. The bounds 300, 60 and 64 are kept
  // as given, and slots of -5, read as unsigned, hit the 1024 cap.
  for (const Case& c : cases) {
    KZ_IPWallSettings s;
    s.record_seconds = c.record;
    s.scan_gap = c.gap;
    s.slots = c.slots;
    s.ClampLoaded();
    KZ_IPFireWall wall(false, FakeNow);
    Start(wall, s);
    EXPECT_EQ(wall.Settings().record_seconds, c.want_record) << c.record;
    EXPECT_EQ(wall.Settings().scan_gap, c.want_gap) << c.gap;
    EXPECT_EQ(wall.Settings().slots, c.want_slots) << c.slots;
  }
}

TEST_F(IPFireWallTest, InitClampsWhateverItIsGiven) {
  struct Case {
    bool lenient;
    uint32_t slots, tries;
    int64_t record, gap;
    uint32_t want_slots, want_tries;
    int64_t want_record, want_gap;
  } cases[] = {
      // Built-in values of an unconfigured firewall.
      {false, 10, 8, 3600, 120, 72, 8, 3600, 120},
      {false, 0, 0, 0, 0, 72, 10, 720, 72},
      {true, 0, 0, 0, 0, 72, 12, 720, 72},
      {false, 63, 5, 299, 59, 72, 10, 720, 72},
      {true, 64, 6, 300, 60, 64, 6, 300, 60},
      {false, 1025, 73, 86401, 601, 1024, 72, 86400, 300},
      {false, 1024, 72, -7, 600, 1024, 72, 720, 600},
  };
  // Init uses its own ranges: slots below 64 become 72, record_seconds below 300 or negative
  // become 720, gap below 60 becomes 72, and tries below 6 become 10, or 12 when lenient. A gap of
  // 600 is kept, but 601 becomes 300, and the upper caps are 1024 slots and 72 tries.
  for (const Case& c : cases) {
    KZ_IPWallSettings s;
    s.slots = c.slots;
    s.max_tries = c.tries;
    s.record_seconds = c.record;
    s.scan_gap = c.gap;
    KZ_IPFireWall wall(c.lenient, FakeNow);
    Start(wall, s);
    const KZ_IPWallSettings& got = wall.Settings();
    EXPECT_EQ(got.slots, c.want_slots) << c.slots;
    EXPECT_EQ(got.max_tries, c.want_tries) << c.tries << " lenient " << c.lenient;
    EXPECT_EQ(got.record_seconds, c.want_record) << c.record;
    EXPECT_EQ(got.scan_gap, c.want_gap) << c.gap;
  }
}

TEST_F(IPFireWallTest, UnconfiguredFirewallUsesBuiltInValues) {
  KZ_IPFireWall wall(false, FakeNow);
  EXPECT_FALSE(wall.IsStarted());
  ASSERT_TRUE(wall.Init());
  EXPECT_TRUE(wall.IsStarted());
  EXPECT_TRUE(wall.Settings().ipv4_enabled);
  EXPECT_TRUE(wall.Settings().ipv6_enabled);
  EXPECT_FALSE(wall.Settings().prefix_block);
  EXPECT_EQ(wall.Settings().slots, 72u);
  Key k = V6("2001:db8::7");
  // With built-in values max_tries is 8, so seven failures still pass and the eighth refuses.
  Fail(wall, k, false, 7);
  EXPECT_TRUE(wall.Check(k.data(), false));
  wall.AddFail(k.data(), false);
  EXPECT_FALSE(wall.Check(k.data(), false));
}

TEST_F(IPFireWallTest, BlockedAddressStaysBlockedWhileItKeepsFailing) {
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, FileDefaults());
  Key k = V4("198.51.100.20");
  Key other = V4("198.51.100.21");
  Fail(wall, k, true, 10);
  EXPECT_FALSE(wall.Check(k.data(), true));
  EXPECT_TRUE(wall.Check(other.data(), true));
  // The neighbour one address up is unaffected, and the block is counted only in the IPv4 table.
  EXPECT_EQ(wall.BlockedCount(true), 1);
  EXPECT_EQ(wall.BlockedCount(false), 0);

  // Each refused connection counts as a failure and pushes the end out.
  g_now = kT0 + 1000;
  wall.AddFail(k.data(), true);
  // Without the failure at kT0 + 1000 the block would have ended at kT0 + 1200. It now runs to kT0
  // + 2200, so kT0 + 1700 is still refused.
  g_now = kT0 + 1200 + 500;
  EXPECT_FALSE(wall.Check(k.data(), true));
  g_now = kT0 + 1000 + 1200;
  EXPECT_FALSE(wall.Check(k.data(), true)) << "still live at exactly record seconds";
  g_now = kT0 + 1000 + 1201;
  EXPECT_TRUE(wall.Check(k.data(), true)) << "expired without a sweep";
  EXPECT_EQ(wall.UsedCount(true), 1) << "the slot itself waits for the sweep";
}

TEST_F(IPFireWallTest, FailureAfterExpiryStartsCountingAfresh) {
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, FileDefaults());
  Key k = V4("198.51.100.30");
  Fail(wall, k, true, 10);
  g_now = kT0 + 1201;
  ASSERT_TRUE(wall.Check(k.data(), true));
  // Before any sweep freed the old slot: one new failure must not re-block.
  wall.AddFail(k.data(), true);
  EXPECT_TRUE(wall.Check(k.data(), true));
  EXPECT_EQ(wall.BlockedCount(true), 0);
  EXPECT_EQ(wall.UsedCount(true), 1);
  // The count restarted at one, so nine more make ten and reach the limit.
  Fail(wall, k, true, 9);
  EXPECT_FALSE(wall.Check(k.data(), true));
}

TEST_F(IPFireWallTest, SweepHonoursItsGapAndFreesOnlyExpiredSlots) {
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, FileDefaults());  // record 1200, gap 100
  Key old_key = V4("192.0.2.1");
  Key new_key = V4("192.0.2.2");
  Fail(wall, old_key, true, 10);
  g_now = kT0 + 150;
  Fail(wall, new_key, true, 10);

  const int64_t first = kT0 + 1300;  // old one expired, new one live
  g_now = first;
  // The old key blocked at kT0 ends at kT0 + 1200; the new key blocked at kT0 + 150 ends at kT0 +
  // 1350. A sweep at kT0 + 1300 frees only the old slot.
  wall.Sweep(true);
  EXPECT_EQ(wall.UsedCount(true), 1);
  EXPECT_EQ(wall.BlockedCount(true), 1);
  EXPECT_FALSE(wall.Check(new_key.data(), true));

  // The new one has expired too, but the last sweep is not a gap ago.
  g_now = first + 99;
  wall.Sweep(true);
  EXPECT_EQ(wall.UsedCount(true), 1);
  EXPECT_TRUE(wall.Check(new_key.data(), true));
  g_now = first + 100;
  wall.Sweep(false);  // the other family's sweep leaves IPv4 alone
  EXPECT_EQ(wall.UsedCount(true), 1);
  // Exactly one gap after the last IPv4 sweep, so this one runs and frees the expired slot.
  wall.Sweep(true);
  EXPECT_EQ(wall.UsedCount(true), 0);
  EXPECT_EQ(wall.BlockedCount(true), 0);
}

TEST_F(IPFireWallTest, SweepRightAfterInitWaitsForTheGap) {
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, FileDefaults());
  Key k = V4("192.0.2.50");
  g_now = kT0 - 2000;  // a record already old when made: clock jumped forward
  wall.AddFail(k.data(), true);
  // The record was made 2000 seconds before kT0 and is long expired. A sweep at kT0 + 99 still
  // frees nothing, so the gap is counted from Init, not from an earlier sweep.
  g_now = kT0 + 99;
  wall.Sweep(true);
  EXPECT_EQ(wall.UsedCount(true), 1);
  g_now = kT0 + 100;
  wall.Sweep(true);
  EXPECT_EQ(wall.UsedCount(true), 0);
}

TEST_F(IPFireWallTest, ClockMovedBackPullsFutureTimesToNow) {
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, FileDefaults());
  Key k = V4("192.0.2.60");
  g_now = kT0 + 5000;
  // This sweep sets the last sweep time to kT0 + 5000. The failures that follow carry that time
  // too, so both lie in the future once the clock goes back.
  wall.Sweep(true);
  Fail(wall, k, true, 10);
  g_now = kT0;  // back before the record and before the last sweep
  EXPECT_FALSE(wall.Check(k.data(), true)) << "a future time is live";
  wall.Sweep(true);  // runs although the gap has not passed
  EXPECT_EQ(wall.UsedCount(true), 1);
  // The record now lives record seconds from the moment of the sweep.
  g_now = kT0 + 1200;
  EXPECT_FALSE(wall.Check(k.data(), true));
  g_now = kT0 + 1201;
  EXPECT_TRUE(wall.Check(k.data(), true));
}

TEST_F(IPFireWallTest, PrefixBlockJoinsAddressesOfOneSlash64) {
  struct Case {
    bool prefix_block;
    bool second_refused;  // after 5 + 5 failures from two hosts of one /64
    bool neighbour_refused;
  } cases[] = {{true, true, true}, {false, false, false}};
  for (const Case& c : cases) {
    KZ_IPWallSettings s = FileDefaults();
    s.prefix_block = c.prefix_block;
    KZ_IPFireWall wall(false, FakeNow);
    Start(wall, s);
    Key a = V6("2001:db8:1:2::a");
    Key b = V6("2001:db8:1:2:ffff::b");
    Key neighbour = V6("2001:db8:1:2::c");
    Key elsewhere = V6("2001:db8:1:3::a");
    // With prefix_block, both hosts' five failures add up in one /64 slot to ten, so the untouched
    // neighbour is refused as well. The 2001:db8:1:3:: host lies in another /64. Without it, each
    // host has its own slot with only five.
    Fail(wall, a, false, 5);
    Fail(wall, b, false, 5);
    EXPECT_EQ(!wall.Check(b.data(), false), c.second_refused) << c.prefix_block;
    EXPECT_EQ(!wall.Check(neighbour.data(), false), c.neighbour_refused)
        << c.prefix_block;
    EXPECT_TRUE(wall.Check(elsewhere.data(), false));
    EXPECT_EQ(wall.UsedCount(false), c.prefix_block ? 1 : 2);
    // Clearing any host of the prefix lifts the block of the whole /64.
    if (c.prefix_block) {
      // The neighbour never failed, but Remove still finds the shared /64 record and returns true.
      EXPECT_TRUE(wall.Remove(neighbour.data(), false));
      EXPECT_TRUE(wall.Check(a.data(), false));
    }
  }
}

TEST_F(IPFireWallTest, PrefixBlockLeavesIPv4Exact) {
  KZ_IPWallSettings s = FileDefaults();
  s.prefix_block = true;
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, s);
  // prefix_block widens only IPv6 keys; the IPv4 neighbour one address up stays served.
  Fail(wall, V4("10.1.2.3"), true, 10);
  EXPECT_FALSE(wall.Check(V4("10.1.2.3").data(), true));
  EXPECT_TRUE(wall.Check(V4("10.1.2.4").data(), true));
}

TEST_F(IPFireWallTest, FullTableAdmitsNewcomersAndJudgesRecordsByTheirCount) {
  KZ_IPWallSettings s = FileDefaults();
  s.slots = 64;
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, s);
  std::vector<Key> keys;
  for (int i = 0; i < 64; ++i) {
    std::string text = "172.20.0." + std::to_string(i + 1);
    keys.push_back(V4(text.c_str()));
    g_now = kT0 + i;  // slot i failed at kT0 + i
    wall.AddFail(keys.back().data(), true);
  }
  EXPECT_TRUE(wall.IsFull(true));
  EXPECT_FALSE(wall.IsFull(false));
  Key stranger = V4("172.20.1.1");
  EXPECT_TRUE(wall.Check(stranger.data(), true)) << "never failed, must be served";
  // Every recorded address is judged by its own count, the last slot too.
  EXPECT_TRUE(wall.Check(keys.front().data(), true));
  EXPECT_TRUE(wall.Check(keys.back().data(), true));
  Fail(wall, keys.back(), true, 9);
  EXPECT_FALSE(wall.Check(keys.back().data(), true));

  // The first record expires: a new failure takes the expired slot even
  // before the sweep, and that is no replacement.
  g_now = kT0 + 1201;
  Fail(wall, stranger, true, 10);
  EXPECT_FALSE(wall.Check(stranger.data(), true));
  // Slot 0 failed at kT0 and is the only one expired at kT0 + 1201, since slot 1 ends at exactly
  // kT0 + 1201 and is still live. The stranger takes slot 0 in place of the expired record.
  EXPECT_EQ(wall.UsedCount(true), 64);
  EXPECT_EQ(wall.Replacements(), 0u);
  char line[256];
  ASSERT_GT(wall.FormatSlot(0, false, line, sizeof(line)), 0);
  EXPECT_NE(strstr(line, "ip=172.20.1.1 "), nullptr) << line;
}

// Which slot a new address takes in a table whose every slot is live.
TEST_F(IPFireWallTest, FullTableReplacesTheOldestRecordThatIsNotABlock) {
  constexpr int kSlots = 64;
  constexpr int kNone = -1;
  struct Case {
    const char* what;
    int64_t (*failed_at)(int slot);  // seconds after kT0
    bool (*blocked)(int slot);
    int want_slot;  // the slot the newcomer takes, or kNone
    uint64_t want_replacements;
  } cases[] = {
      {"records only: the oldest goes", [](int i) -> int64_t { return i; },
       [](int) { return false; }, 0, 1},
      {"the oldest is the last slot", [](int i) -> int64_t { return kSlots - i; },
       [](int) { return false; }, kSlots - 1, 1},
      {"older blocks stay, the one record goes", [](int i) -> int64_t { return i; },
       [](int i) { return i != 40; }, 40, 1},
      {"blocks older and younger than the records",
       [](int i) -> int64_t { return i < 10 ? i : 100 - i; },
       [](int i) { return i < 10 || i > 50; }, 50, 1},
      {"nothing but live blocks: nothing recorded", [](int i) -> int64_t { return i; },
       [](int) { return true; }, kNone, 0},
      {"an expired block is reused first",
       [](int i) -> int64_t { return i == 20 ? -2000 : i; },
       [](int) { return true; }, 20, 0},
  };
  // Traces: in case three, blocks fill slots 0 to 39, older than the one record, slot 40, and the
  // newcomer takes slot 40. In case four the records are slots 10 to 50 at times 90 down to 50, so
  // slot 50 goes, though the blocks are older. With only live blocks the newcomer is not kept. A
  // block that failed 2000 seconds before kT0 has expired by kT0 + 200 and is reused, which is not
  // a replacement.
  for (const Case& c : cases) {
    KZ_IPWallSettings s = FileDefaults();
    s.slots = kSlots;
    KZ_IPFireWall wall(false, FakeNow);
    Start(wall, s);
    std::vector<Key> keys;
    for (int i = 0; i < kSlots; ++i) {
      keys.push_back(V4(("172.21.0." + std::to_string(i + 1)).c_str()));
      g_now = kT0 + c.failed_at(i);
      Fail(wall, keys.back(), true, c.blocked(i) ? 10 : 1);
    }
    // At kT0 + 200 every slot that failed at kT0 or later is still live, since record_seconds is
    // 1200.
    g_now = kT0 + 200;
    ASSERT_TRUE(wall.IsFull(true)) << c.what;
    Key newcomer = V4("198.18.7.7");
    EXPECT_TRUE(wall.Check(newcomer.data(), true)) << c.what;
    wall.AddFail(newcomer.data(), true);
    EXPECT_EQ(wall.Replacements(), c.want_replacements) << c.what;
    EXPECT_EQ(wall.UsedCount(true), kSlots) << c.what;
    for (int i = 0; i < kSlots; ++i) {
      char line[256];
      ASSERT_GT(wall.FormatSlot(i, false, line, sizeof(line)), 0) << c.what;
      const bool has_newcomer = strstr(line, "ip=198.18.7.7 ") != nullptr;
      EXPECT_EQ(has_newcomer, i == c.want_slot) << c.what << ": " << line;
      // Every live block is still refused; a replaced record starts afresh.
      const bool live_block = c.blocked(i) && c.failed_at(i) >= 0;
      EXPECT_EQ(wall.Check(keys[i].data(), true), !live_block) << c.what << " slot " << i;
    }
    // The newcomer counts from one like any address.
    Fail(wall, newcomer, true, c.want_slot == kNone ? 10 : 9);
    EXPECT_EQ(wall.Check(newcomer.data(), true), c.want_slot == kNone) << c.what;
  }
}

// A crowd fails within one second: the record whose last failure came first
// goes, and a record that just failed again is kept.
TEST_F(IPFireWallTest, FullTableInOneSecondReplacesInOrderOfLastFailure) {
  KZ_IPWallSettings s = FileDefaults();
  s.slots = 64;
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, s);
  std::vector<Key> keys;
  for (int i = 0; i < 64; ++i) {
    keys.push_back(V4(("172.22.0." + std::to_string(i + 1)).c_str()));
    wall.AddFail(keys.back().data(), true);
  }
  wall.AddFail(keys[0].data(), true);  // the first fails again
  const char* newcomers[] = {"198.18.0.1", "198.18.0.2"};
  for (const char* n : newcomers) wall.AddFail(V4(n).data(), true);
  // All failures share one clock second, so order within the second decides. Slot 0's repeat makes
  // slot 1 the oldest, then slot 2, and later slot 3, never the newcomer just stored.
  EXPECT_EQ(wall.Replacements(), 2u);
  char line[256];
  ASSERT_GT(wall.FormatSlot(0, false, line, sizeof(line)), 0);
  EXPECT_NE(strstr(line, "ip=172.22.0.1 "), nullptr) << line;
  ASSERT_GT(wall.FormatSlot(1, false, line, sizeof(line)), 0);
  EXPECT_NE(strstr(line, "ip=198.18.0.1 "), nullptr) << line;
  ASSERT_GT(wall.FormatSlot(2, false, line, sizeof(line)), 0);
  EXPECT_NE(strstr(line, "ip=198.18.0.2 "), nullptr) << line;
  // The newest newcomer is not the next to go: the oldest record is.
  wall.AddFail(V4("198.18.0.3").data(), true);
  ASSERT_GT(wall.FormatSlot(3, false, line, sizeof(line)), 0);
  EXPECT_NE(strstr(line, "ip=198.18.0.3 "), nullptr) << line;
}

// One wrong password from each of many addresses (or a /64 full of them)
// must not lock out an address that never failed.
TEST_F(IPFireWallTest, CrowdOfSingleFailuresLocksNobodyOut) {
  struct Case {
    bool is_ipv4;
    bool prefix_block;
  } cases[] = {{true, false}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    KZ_IPWallSettings s = FileDefaults();  // 128 slots, 10 tries
    s.prefix_block = c.prefix_block;
    KZ_IPFireWall wall(false, FakeNow);
    Start(wall, s);
    // 130 single failures into 128 slots force two replacements, and no address reaches ten. With
    // prefix_block all hosts share one /64, so a single slot counts 130 failures and is blocked.
    for (int i = 0; i < 130; ++i) {
      g_now = kT0 + i;
      std::string text = c.is_ipv4 ? "10.1.0." + std::to_string(i + 1)
                                   : "2001:db8:66:1::" + std::to_string(i + 1);
      wall.AddFail((c.is_ipv4 ? V4(text.c_str()) : V6(text.c_str())).data(), c.is_ipv4);
    }
    Key victim = c.is_ipv4 ? V4("127.0.0.1") : V6("::1");
    EXPECT_TRUE(wall.Check(victim.data(), c.is_ipv4)) << c.is_ipv4 << c.prefix_block;
    // With prefix blocks the crowd is one /64 that failed 130 times.
    EXPECT_EQ(wall.BlockedCount(c.is_ipv4), c.prefix_block ? 1 : 0);
    EXPECT_EQ(wall.Replacements(), c.prefix_block ? 0u : 2u) << c.is_ipv4 << c.prefix_block;
    // Its own failures still block it.
    Fail(wall, victim, c.is_ipv4, 10);
    EXPECT_FALSE(wall.Check(victim.data(), c.is_ipv4)) << c.is_ipv4 << c.prefix_block;
  }
}

TEST_F(IPFireWallTest, RemoveClearsOnlyTheAddressInItsFamily) {
  KZ_IPFireWall ftp(false, FakeNow);
  KZ_IPFireWall http(true, FakeNow);
  Start(ftp, FileDefaults());
  Start(http, FileDefaults().ForHttp());
  Key a = V4("203.0.113.1");
  Key b = V4("203.0.113.2");
  Fail(ftp, a, true, 3);
  Fail(http, a, true, 3);
  Fail(ftp, b, true, 10);
  // A login that succeeds clears the address in both instances.
  EXPECT_TRUE(ftp.Remove(a.data(), true));
  EXPECT_TRUE(http.Remove(a.data(), true));
  // The record is gone, so a second Remove returns false, as does Remove in the other family's
  // table.
  EXPECT_FALSE(ftp.Remove(a.data(), true));
  EXPECT_FALSE(ftp.Remove(a.data(), false));
  EXPECT_EQ(ftp.UsedCount(true), 1);
  EXPECT_EQ(http.UsedCount(true), 0);
  EXPECT_FALSE(ftp.Check(b.data(), true));
  // Counting starts from zero again.
  Fail(ftp, a, true, 9);
  EXPECT_TRUE(ftp.Check(a.data(), true));
}

TEST_F(IPFireWallTest, FamiliesAreIndependentAndClearAllEmptiesBoth) {
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, FileDefaults());
  Key v4 = V4("0.0.0.5");
  Key v6;
  memcpy(v6.b, v4.b, sizeof(v6.b));  // same sixteen bytes, other family
  Fail(wall, v4, true, 10);
  EXPECT_FALSE(wall.Check(v4.data(), true));
  // The same bytes looked up in the IPv6 table are a different key, so the IPv4 block does not
  // reach it.
  EXPECT_TRUE(wall.Check(v6.data(), false));
  Fail(wall, V6("fe80::1"), false, 10);
  EXPECT_EQ(wall.BlockedCount(true), 1);
  EXPECT_EQ(wall.BlockedCount(false), 1);
  wall.ClearAll();
  EXPECT_EQ(wall.UsedCount(true), 0);
  EXPECT_EQ(wall.UsedCount(false), 0);
  EXPECT_TRUE(wall.Check(v4.data(), true));
  EXPECT_TRUE(wall.Check(V6("fe80::1").data(), false));
}

TEST_F(IPFireWallTest, DisabledFamilyAdmitsEverythingAndKeepsNothing) {
  KZ_IPWallSettings s = FileDefaults();
  s.ipv6_enabled = false;
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, s);
  Key k6 = V6("2001:db8::99");
  // With IPv6 switched off, fifty failures leave no record, no block and no slot text.
  Fail(wall, k6, false, 50);
  EXPECT_TRUE(wall.Check(k6.data(), false));
  EXPECT_EQ(wall.BlockedCount(false), 0);
  EXPECT_FALSE(wall.IsFull(false));
  EXPECT_FALSE(wall.Remove(k6.data(), false));
  char line[128];
  EXPECT_EQ(wall.FormatSlot(0, true, line, sizeof(line)), 0);
  // The other family is unaffected.
  Key k4 = V4("192.0.2.99");
  Fail(wall, k4, true, 10);
  EXPECT_FALSE(wall.Check(k4.data(), true));
}

TEST_F(IPFireWallTest, StoppedFirewallAdmitsAndRecordsNothing) {
  KZ_IPFireWall wall(false, FakeNow);
  Key k = V4("192.0.2.77");
  Fail(wall, k, true, 100);
  // Before Init, failures are dropped and every address is served.
  EXPECT_TRUE(wall.Check(k.data(), true));
  EXPECT_FALSE(wall.IsFull(true));

  Start(wall, FileDefaults());
  Fail(wall, k, true, 10);
  EXPECT_FALSE(wall.Check(k.data(), true));
  wall.Stop();
  EXPECT_FALSE(wall.IsStarted());
  EXPECT_TRUE(wall.Check(k.data(), true));
  EXPECT_EQ(wall.BlockedCount(true), 0);
  // A new start begins with empty tables.
  ASSERT_TRUE(wall.Init());
  EXPECT_TRUE(wall.Check(k.data(), true));
  EXPECT_EQ(wall.UsedCount(true), 0);
}

class IPFireWallFormatTest : public IPFireWallTest {
 protected:
  // Sets TZ to UTC, then TearDown restores the old value or unsets it. tzset follows each change
  // so the C library rereads it, and the slot times match the UTC time that timegm builds.
  void SetUp() override {
    IPFireWallTest::SetUp();
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(IPFireWallFormatTest, SlotLines) {
  struct tm when = {};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  // timegm reads the fields as UTC. The expected text shows the month as tm_mon + 1 and pads no
  // field with zeros.
  g_now = timegm(&when);
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, FileDefaults());
  Fail(wall, V4("1.2.3.4"), true, 1);
  Fail(wall, V4("255.0.10.200"), true, 10);
  Fail(wall, V6("2001:db8::1"), false, 10);
  Fail(wall, V6("fe80::a:b0c:0:ffff"), false, 2);

  struct Case {
    int index;
    bool is_ipv6;
    const char* want;  // nullptr: nothing
  } cases[] = {
      {0, false, "200-0 ip=1.2.3.4 time=2024-3-5 7:8:9 type=Record\r\n"},
      {1, false, "200-1 ip=255.0.10.200 time=2024-3-5 7:8:9 type=Blocked\r\n"},
      {0, true, "200-0 ip=2001:db8:0:0:0:0:0:1 time=2024-3-5 7:8:9 type=Blocked\r\n"},
      {1, true, "200-1 ip=fe80:0:0:0:a:b0c:0:ffff time=2024-3-5 7:8:9 type=Record\r\n"},
      {2, false, nullptr},
      {-1, false, nullptr},
      {128, true, nullptr},
  };
  for (const Case& c : cases) {
    char line[256];
    // Filling with 'x' means EXPECT_STREQ only passes if FormatSlot writes its own terminating
    // NUL. In the cases, one failure shows type=Record and ten show type=Blocked, and index 128
    // lies past the 128 slots.
    memset(line, 'x', sizeof(line));
    int n = wall.FormatSlot(c.index, c.is_ipv6, line, sizeof(line));
    if (c.want == nullptr) {
      EXPECT_EQ(n, 0) << c.index;
      continue;
    }
    EXPECT_EQ(n, static_cast<int>(strlen(c.want))) << c.want;
    EXPECT_STREQ(line, c.want);
  }

  // A line that does not fit is not cut short.
  char small[20];
  EXPECT_EQ(wall.FormatSlot(0, false, small, sizeof(small)), 0);
  // The line did not fit, so FormatSlot left an empty string, not a cut line.
  EXPECT_STREQ(small, "");
  EXPECT_EQ(wall.FormatSlot(0, false, small, 0), 0);
  wall.Stop();
  char line[256];
  EXPECT_EQ(wall.FormatSlot(0, false, line, sizeof(line)), 0);
}

TEST_F(IPFireWallFormatTest, InfoLineShowsBothInstances) {
  KZ_IPWallSettings s = FileDefaults();
  s.ipv6_enabled = false;
  KZ_IPFireWall ftp(false, FakeNow);
  KZ_IPFireWall http(true, FakeNow);
  Start(ftp, s);
  Fail(ftp, V4("192.0.2.1"), true, 10);
  Fail(ftp, V4("192.0.2.2"), true, 10);
  Fail(ftp, V4("192.0.2.3"), true, 9);
  http.Configure(s.ForHttp());  // configured but never started
  char line[512];
  // Two IPv4 addresses reach ten failures and count as blocked, while the third, at nine, is only
  // a record. The HTTP instance was configured but never started, so it shows as disabled.
  int n = KZ_IPFireWall::FormatInfoLine(ftp, http, line, sizeof(line));
  const char* want =
      "200-ftp firewall:enable (ip 4:0) black ip num:2-0 list:128 "
      "http firewall:disable (ip 4:0) black ip num:0-0 list:128 "
      "ftp replaced:0 http replaced:0\r\n";
  EXPECT_STREQ(line, want);
  EXPECT_EQ(n, static_cast<int>(strlen(want)));
  char small[40];
  EXPECT_EQ(KZ_IPFireWall::FormatInfoLine(ftp, http, small, sizeof(small)), 0);

  // Records dropped for newcomers are counted per instance.
  for (int i = 0; i < 130; ++i) {
    ftp.AddFail(V4(("10.2.0." + std::to_string(i + 1)).c_str()).data(), true);
  }
  // Three records and 130 newcomers need 133 slots of 128. The 125 free slots fill first, then
  // five replacements follow, each taking a record, never one of the two blocks.
  n = KZ_IPFireWall::FormatInfoLine(ftp, http, line, sizeof(line));
  EXPECT_NE(strstr(line, " list:128 ftp replaced:5 http replaced:0\r\n"), nullptr) << line;
  EXPECT_EQ(n, static_cast<int>(strlen(line)));
}

// Session workers fail and check their own addresses while the timer sweeps
// and an administrator lists and counts. Lost updates or two addresses taking
// one slot would leave some address short of its block.
TEST_F(IPFireWallTest, ConcurrentFailuresAreNeitherLostNorMixedUp) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 24;  // 96 addresses of 128 slots per family
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, FileDefaults());
  const uint32_t tries = wall.Settings().max_tries;

  std::atomic<bool> done{false};
  std::thread admin([&] {
    char line[256];
    while (!done.load()) {
      for (int i = 0; i < 128; ++i) {
        wall.FormatSlot(i, i % 2 == 0, line, sizeof(line));
      }
      wall.BlockedCount(true);
      wall.IsFull(false);
      // The clock never moves here, so no record expires. The sweeps only run beside the other
      // calls and free nothing live.
      wall.Sweep(true);
      wall.Sweep(false);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // A short-lived address of this thread comes and goes meanwhile.
      Key passer = V4(("10.9." + std::to_string(t) + ".1").c_str());
      // Each round gives every address of the thread one IPv4 and one IPv6 failure, so every
      // address ends with exactly max_tries failures, and is blocked only if no update was lost.
      // The 96 addresses stay below 128 slots, so no replacement interferes.
      for (uint32_t round = 0; round < tries; ++round) {
        for (int i = 0; i < kPerThread; ++i) {
          std::string v4 = "10." + std::to_string(t) + ".0." + std::to_string(i);
          std::string v6 = "2001:db8:" + std::to_string(t) + "::" + std::to_string(i);
          Key k4 = V4(v4.c_str());
          Key k6 = V6(v6.c_str());
          wall.Check(k4.data(), true);
          wall.AddFail(k4.data(), true);
          wall.Check(k6.data(), false);
          wall.AddFail(k6.data(), false);
        }
        wall.AddFail(passer.data(), true);
        wall.Remove(passer.data(), true);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  admin.join();

  EXPECT_EQ(wall.BlockedCount(true), kThreads * kPerThread);
  EXPECT_EQ(wall.BlockedCount(false), kThreads * kPerThread);
  EXPECT_EQ(wall.UsedCount(true), kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string v4 = "10." + std::to_string(t) + ".0." + std::to_string(i);
      EXPECT_FALSE(wall.Check(V4(v4.c_str()).data(), true)) << v4;
    }
  }
}

// Stop frees the tables while workers may still be asking.
TEST_F(IPFireWallTest, StopWhileWorkersCallIn) {
  KZ_IPFireWall wall(false, FakeNow);
  Start(wall, FileDefaults());
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      Key k = V4(("10.7.7." + std::to_string(t)).c_str());
      char line[256];
      while (!done.load()) {
        wall.AddFail(k.data(), true);
        wall.Check(k.data(), true);
        wall.FormatSlot(0, false, line, sizeof(line));
        wall.ClearAll();
        wall.Remove(k.data(), true);
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (rounds.load() < 300) std::this_thread::yield();
  // Workers keep calling in, even ClearAll, until Stop frees the tables under them.
  wall.Stop();
  Key k = V4("10.7.7.0");
  // After Stop, failures are dropped, so twenty of them still leave the address served.
  for (int i = 0; i < 20; ++i) wall.AddFail(k.data(), true);
  EXPECT_TRUE(wall.Check(k.data(), true));
  done = true;
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(wall.UsedCount(true), 0);
}

}  // namespace
