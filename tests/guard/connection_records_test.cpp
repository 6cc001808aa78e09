/*
 * Tests KZ_NetRecord, a fixed table of recently seen IPv4 and IPv6 addresses with hit counts, by
 * driving it with the injected FakeNow clock so that shown times, newest-first order, expiry and
 * slot replacement can be checked against exact reply text. The helpers turn address text into
 * what the add calls take: a host-order integer for IPv4, or 16 raw bytes for IPv6. They also
 * split List and FormatSlot output into CRLF-ended lines. Each test resets the clock, builds its
 * own record and must call Start before adds are kept. The expected times are those of the fake
 * clock in UTC.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "guard/connection_records.h"
#include "support/utc_zone.h"

namespace {

constexpr int64_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC
// Atomic because the threads of the concurrency test read the clock through FakeNow. Only the main
// thread moves it, either by += or by setting kT0 plus an offset.
std::atomic<int64_t> g_now{kT0};
int64_t FakeNow() { return g_now.load(std::memory_order_relaxed); }

uint32_t V4(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// Wraps the 16 network-order bytes from inet_pton so that V6 can return them by value.
struct V6Addr {
  uint8_t b[16];
};

V6Addr V6(const char* text) {
  V6Addr a;
  EXPECT_EQ(inet_pton(AF_INET6, text, a.b), 1) << text;
  return a;
}

// Local time is UTC for the duration of a test, so the time texts are

std::vector<std::string> Lines(const std::string& text) {
  // The loop stops once start reaches the end, so a final CRLF adds no empty line. "a\r\nb\r\n"
  // gives two lines, "" gives none, and text without a final CRLF still yields its last piece.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Checking that List's return value equals strlen pins down that List writes a NUL-terminated
// string and returns its length. The defaults ask for the FTP prefix, up to 64 lines and an
// 8192-byte buffer.
std::string ListText(KZ_NetRecord& record, bool is_ftp = true, int max_lines = 64,
                     size_t size = 8192) {
  std::vector<char> buffer(size);
  const int n = record.List(buffer.data(), size, is_ftp, max_lines);
  EXPECT_EQ(static_cast<size_t>(n), strlen(buffer.data()));
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// FormatSlot returns 0 for free, out-of-range or unfittable slots, which this turns into "".
std::string SlotText(KZ_NetRecord& record, int index, size_t size = 256) {
  std::vector<char> buffer(size);
  const int n = record.FormatSlot(index, buffer.data(), size);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

class NetRecordTest : public ::testing::Test {
 protected:
  // Resets the shared clock so every test's expected times start from kT0.
  void SetUp() override { g_now = kT0; }
  UtcZone zone_;
};

TEST_F(NetRecordTest, StartTakesCountsInRangeAndFallsBackToSixteen) {
  struct Case {
    int asked;
    int slots;
  } cases[] = {{0, 16}, {-4, 16}, {1, 1}, {32, 32}, {256, 256}, {257, 16}};
  // The cases show that counts from 1 to 256 are kept as asked, while zero, negative and above-256
  // counts all give 16 slots.
  for (const Case& c : cases) {
    KZ_NetRecord record(FakeNow);
    ASSERT_TRUE(record.Start(c.asked));
    EXPECT_TRUE(record.IsStarted());
    EXPECT_EQ(record.SlotCount(), c.slots) << c.asked;
  }
}

TEST_F(NetRecordTest, RepeatedHitsShareOneLineWithTheirCount) {
  KZ_NetRecord record(FakeNow);
  ASSERT_TRUE(record.Start(32));
  // Two rejected passwords from one address, as the bad-login list sees them.
  record.AddIPv4(V4("10.0.0.1"), 0);
  g_now += 5;
  record.AddIPv4(V4("10.0.0.1"), 0);
  // The second hit keeps one slot, shows the later time (kT0 + 5) and counts 2. The is_ftp flag
  // only swaps the "Ftp" prefix for "Http".
  EXPECT_EQ(ListText(record), "200-Ftp: 10.0.0.1 time:22:13:25 2023-11-14 [2]\r\n");
  EXPECT_EQ(record.UsedCount(), 1);
  EXPECT_EQ(ListText(record, false), "200-Http: 10.0.0.1 time:22:13:25 2023-11-14 [2]\r\n");
}

TEST_F(NetRecordTest, FamiliesAreKeptApartAndIPv6IsWrittenInFull) {
  KZ_NetRecord record(FakeNow);
  ASSERT_TRUE(record.Start(16));
  // The IPv6 address whose first four bytes equal the IPv4 key of 1.2.3.4
  // on a little-endian host must not be taken for it, nor vice versa.
  const uint32_t v4 = V4("1.2.3.4");
  V6Addr v6 = {};
  memcpy(v6.b, &v4, sizeof(v4));
  record.AddIPv4(v4, 0);
  g_now += 1;
  record.AddIPv6(v6.b, 0);
  g_now += 1;
  record.AddIPv6(V6("2001:db8::1").b, 0);
  record.AddIPv6(V6("2001:db8::1").b, 0);
  const std::vector<std::string> lines = Lines(ListText(record));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "200-Ftp: 2001:db8:0:0:0:0:0:1 time:22:13:22 2023-11-14 [2]");
  // memcpy copies v4's in-memory bytes, which differ with host byte order. The expected first two
  // groups are built from those same bytes, so the check holds on either order. The line shows a
  // count of 1, so the IPv6 entry was not merged with the IPv4 one.
  char expected[96];
  snprintf(expected, sizeof(expected),
           "200-Ftp: %x:%x:0:0:0:0:0:0 time:22:13:21 2023-11-14 [1]",
           (v6.b[0] << 8) | v6.b[1], (v6.b[2] << 8) | v6.b[3]);
  EXPECT_EQ(lines[1], expected);
  EXPECT_EQ(lines[2], "200-Ftp: 1.2.3.4 time:22:13:20 2023-11-14 [1]");
}

TEST_F(NetRecordTest, ListingIsNewestFirstAfterLaterHits) {
  KZ_NetRecord record(FakeNow);
  ASSERT_TRUE(record.Start(16));
  const char* addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  for (const char* a : addresses) {
    record.AddIPv4(V4(a), 0);
    g_now += 10;
  }
  record.AddIPv4(V4("10.0.0.2"), 0);  // the second becomes the newest
  // Hit times are .1 at kT0, .3 at kT0 + 20, .4 at kT0 + 30, and .2 again at kT0 + 40. Newest
  // first that gives .2, .4, .3, .1. The trailing space keeps one address from matching inside a
  // longer one.
  std::vector<std::string> lines = Lines(ListText(record));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("10.0.0.2 "), std::string::npos);
  EXPECT_NE(lines[1].find("10.0.0.4 "), std::string::npos);
  EXPECT_NE(lines[2].find("10.0.0.3 "), std::string::npos);
  EXPECT_NE(lines[3].find("10.0.0.1 "), std::string::npos);
}

TEST_F(NetRecordTest, FullTableReplacesTheOldestLiveAddress) {
  KZ_NetRecord record(FakeNow);
  ASSERT_TRUE(record.Start(16));
  for (int i = 1; i <= 16; ++i) {
    record.AddIPv4(V4(("10.0.0." + std::to_string(i)).c_str()), 0);
    g_now += 1;
  }
  // 10.0.0.1 is hit again, so 10.0.0.2 is now the oldest.
  record.AddIPv4(V4("10.0.0.1"), 0);
  g_now += 1;
  record.AddIPv4(V4("10.0.0.17"), 0);
  const std::string text = ListText(record);
  EXPECT_EQ(Lines(text).size(), 16u);
  EXPECT_EQ(text.find("10.0.0.2 "), std::string::npos);
  EXPECT_NE(text.find("10.0.0.1 "), std::string::npos);
  EXPECT_EQ(Lines(text)[0].find("200-Ftp: 10.0.0.17 "), 0u);
  // An 18th takes the next oldest, 10.0.0.3.
  g_now += 1;
  record.AddIPv4(V4("10.0.0.18"), 0);
  const std::string after = ListText(record);
  EXPECT_EQ(after.find("10.0.0.3 "), std::string::npos);
  EXPECT_NE(after.find("10.0.0.17 "), std::string::npos);
}

TEST_F(NetRecordTest, AddressesExpireAfterTenDays) {
  KZ_NetRecord record(FakeNow);
  ASSERT_TRUE(record.Start(16));
  record.AddIPv4(V4("10.0.0.1"), 0);
  record.AddIPv6(V6("fe80::1").b, 0);
  // At exactly kStaleSeconds after the adds, both entries are still listed. One second later,
  // SlotText and ListText are empty and UsedCount is 0 with no call in between, so stale slots
  // stop counting on their own.
  g_now = kT0 + KZ_NetRecord::kStaleSeconds;
  EXPECT_EQ(Lines(ListText(record)).size(), 2u) << "not stale at the limit itself";
  EXPECT_EQ(SlotText(record, 0).substr(0, 6), "200-0 ");
  g_now = kT0 + KZ_NetRecord::kStaleSeconds + 1;
  EXPECT_EQ(SlotText(record, 0), "");
  EXPECT_EQ(ListText(record), "");
  EXPECT_EQ(record.UsedCount(), 0);
  // A stale slot that is hit again starts over at one.
  record.AddIPv4(V4("10.0.0.1"), 0);
  EXPECT_NE(ListText(record).find("[1]"), std::string::npos);
}

TEST_F(NetRecordTest, ListStopsAtLineCapAndAtTheRoomLeft) {
  KZ_NetRecord record(FakeNow);
  ASSERT_TRUE(record.Start(32));
  for (int i = 1; i <= 20; ++i) {
    record.AddIPv4(V4(("192.168.1." + std::to_string(i)).c_str()), 0);
    g_now += 1;
  }
  struct Case {
    size_t size;
    int max_lines;
    size_t lines;
  } cases[] = {
      {8192, 16, 16},
      {8192, 3, 3},
      {8192, 0, 0},
      {KZ_NetRecord::kListLineRoom - 1, 16, 0},
      {KZ_NetRecord::kListLineRoom, 16, 1},
      // One line of about 50 bytes leaves less than the room needed.
      {KZ_NetRecord::kListLineRoom + 60, 16, 2},
  };
  // From the cases, a buffer below kListLineRoom gets no line at all, and exactly kListLineRoom
  // gets one. The EXPECT_LT shows that the text always leaves at least one byte, for the NUL.
  for (const Case& c : cases) {
    const std::string text = ListText(record, true, c.max_lines, c.size);
    EXPECT_EQ(Lines(text).size(), c.lines) << c.size << " " << c.max_lines;
    EXPECT_LT(text.size(), c.size);
  }
}

TEST_F(NetRecordTest, SlotLinesForTheDump) {
  KZ_NetRecord record(FakeNow);
  ASSERT_TRUE(record.Start(16));
  record.AddIPv4(V4("172.16.5.9"), 7);
  record.AddIPv4(V4("172.16.5.9"), 3);
  record.AddIPv6(V6("::1").b, 0);
  // Slot 0 shows type=3, the type of the second add, with times=2. The slot index is the table
  // position in order of first use, not the newest-first order of List.
  EXPECT_EQ(SlotText(record, 0),
            "200-0 type=3 ip=172.16.5.9 time=2023-11-14 22:13:20 times=2 \r\n");
  EXPECT_EQ(SlotText(record, 1),
            "200-1 type=0 ip=0:0:0:0:0:0:0:1 time=2023-11-14 22:13:20 times=1 \r\n");
  EXPECT_EQ(SlotText(record, 2), "") << "free slot";
  EXPECT_EQ(SlotText(record, -1), "");
  EXPECT_EQ(SlotText(record, 16), "");
  EXPECT_EQ(SlotText(record, 0, 20), "") << "a line that does not fit is not cut";
  record.Stop();
  EXPECT_EQ(SlotText(record, 0), "");
}

TEST_F(NetRecordTest, StoppedRecordIgnoresAddsAndListsNothing) {
  KZ_NetRecord record(FakeNow);
  // Before Start, adds are dropped and List writes nothing.
  record.AddIPv4(V4("10.0.0.1"), 0);
  EXPECT_EQ(ListText(record), "");
  ASSERT_TRUE(record.Start(16));
  record.AddIPv4(V4("10.0.0.1"), 0);
  record.Stop();
  record.AddIPv4(V4("10.0.0.2"), 0);
  record.AddIPv6(V6("::2").b, 0);
  EXPECT_EQ(ListText(record), "");
  EXPECT_EQ(record.UsedCount(), 0);
  // After Stop the slot count is 0, so the table itself is gone, not just emptied.
  EXPECT_EQ(record.SlotCount(), 0);
  // A new start begins empty.
  ASSERT_TRUE(record.Start(16));
  EXPECT_EQ(ListText(record), "");
}

TEST_F(NetRecordTest, ListRepliesCarryBothFamiliesAndTheClosingLine) {
  KZ_NetRecord v4(FakeNow);
  KZ_NetRecord v6(FakeNow);
  ASSERT_TRUE(v4.Start(16));
  ASSERT_TRUE(v6.Start(16));
  v4.AddIPv4(V4("10.1.1.1"), 0);
  v6.AddIPv6(V6("2001:db8::5").b, 0);
  char buffer[4000];
  // The reply is the IPv4 list, then the IPv6 list, then the closing text. Each record list uses
  // the same line form as List.
  int n = FormatRecordPairReply(v4, v6, true, kFtpConnectListEnd, buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, n),
            "200-Ftp: 10.1.1.1 time:22:13:20 2023-11-14 [1]\r\n"
            "200-Ftp: 2001:db8:0:0:0:0:0:5 time:22:13:20 2023-11-14 [1]\r\n"
            "200 ftp connect list\r\n");

  // A family that is switched off has no record running: only the other.
  v6.Stop();
  n = FormatRecordPairReply(v4, v6, false, kHttpConnectListEnd, buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, n),
            "200-Http: 10.1.1.1 time:22:13:20 2023-11-14 [1]\r\n"
            "200 http connect list\r\n");

  KZ_NetRecord bad(FakeNow);
  ASSERT_TRUE(bad.Start(32));
  n = FormatRecordReply(bad, true, kFtpBadLoginListEnd, buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, n), "200 ftp bad login ip list .\r\n");
  // A 10-byte buffer cannot hold the closing line, so nothing is written and 0 comes back.
  EXPECT_EQ(FormatRecordReply(bad, true, kFtpBadLoginListEnd, buffer, 10), 0);
}

TEST_F(NetRecordTest, FullPairReplyKeepsToItsByteShares) {
  KZ_NetRecord v4(FakeNow);
  KZ_NetRecord v6(FakeNow);
  ASSERT_TRUE(v4.Start(16));
  ASSERT_TRUE(v6.Start(16));
  for (int i = 0; i < 16; ++i) {
    v4.AddIPv4(V4(("203.0.113." + std::to_string(100 + i)).c_str()), 0);
    V6Addr a = V6("2001:db8:aaaa:bbbb:cccc:dddd:eeee:0");
    a.b[15] = static_cast<uint8_t>(0x10 + i);
    v6.AddIPv6(a.b, 0);
    g_now += 1;
  }
  char buffer[4000];
  // Sixteen of each family would overrun the shares. The test expects all 16 IPv4 lines within
  // kPairListFirstBytes, then IPv6 lines until the text before the closing reaches
  // kPairListTotalBytes.
  const int n = FormatRecordPairReply(v4, v6, true, kFtpLoginListEnd, buffer, sizeof(buffer));
  const std::string text(buffer, n);
  const std::string closing = kFtpLoginListEnd;
  ASSERT_GE(text.size(), closing.size());
  EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
  const size_t first_v6 = text.find("2001:");
  ASSERT_NE(first_v6, std::string::npos);
  EXPECT_LE(first_v6, kPairListFirstBytes);
  EXPECT_EQ(Lines(text.substr(0, first_v6)).size(), 16u);
  EXPECT_LE(text.size() - closing.size(), kPairListTotalBytes);
  // The IPv6 listing was cut by room, not by its line cap.
  const size_t v6_lines = Lines(text.substr(first_v6)).size() - 1;
  EXPECT_GT(v6_lines, 0u);
  EXPECT_LT(v6_lines, 16u);
}

TEST_F(NetRecordTest, ConcurrentAddsAndListingsStayConsistent) {
  KZ_NetRecord record(FakeNow);
  ASSERT_TRUE(record.Start(16));
  std::atomic<bool> stop{false};
  std::vector<std::thread> adders;
  for (int t = 0; t < 3; ++t) {
    adders.emplace_back([&record, t] {
      for (int i = 0; i < 3000; ++i) {
        record.AddIPv4(V4(("10.9." + std::to_string(t) + "." + std::to_string(i % 40)).c_str()), 0);
        if (i % 7 == 0) {
          V6Addr a = V6("2001:db8::");
          a.b[15] = static_cast<uint8_t>(i % 30);
          record.AddIPv6(a.b, 0);
        }
      }
    });
  }
  std::thread lister([&record, &stop] {
    char buffer[4000];
    char line[256];
    while (!stop.load()) {
      const int n = record.List(buffer, sizeof(buffer), true, 32);
      // At most 16 slots, each line assumed under 120 bytes, bounds any listing taken while adds
      // run.
      EXPECT_LE(n, 16 * 120);
      for (int i = 0; i < record.SlotCount(); ++i) record.FormatSlot(i, line, sizeof(line));
    }
  });
  for (std::thread& t : adders) t.join();
  stop = true;
  lister.join();
  // The threads add 120 distinct IPv4 and 30 IPv6 addresses in all, far more than 16 slots, so the
  // table must end full, with one listed line per slot.
  EXPECT_EQ(record.UsedCount(), 16);
  EXPECT_EQ(Lines(ListText(record)).size(), 16u);
}

}  // namespace
