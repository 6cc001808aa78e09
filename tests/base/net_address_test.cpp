/*
 * Table tests for the address helpers: parsing numeric text, classifying addresses into integer
 * codes, printing addresses and endpoints into caller buffers, building probe addresses from three
 * clock values, and comparing clients. V4, V6 and V6Text turn table text into values and back,
 * recording a failure with the offending text instead of stopping the test.
 */
#include "base/net_address.h"

#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <string>

namespace {

std::string V6Text(const uint8_t* a) {
  char text[kIPv6TextSize];
  EXPECT_GE(FormatIPv6(a, text, sizeof(text)), 0);
  return text;
}

// Numeric IPv6 text to bytes, for building table rows.
std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_TRUE(ParseIPv6(text, a.data())) << text;
  return a;
}

uint32_t V4(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseIPv4(text, &a)) << text;
  return a;
}

}  // namespace

TEST(NetAddress, ClassifyIPv4Boundaries) {
  struct Case {
    const char* address;
    int cls;
  } cases[] = {
      {"0.0.0.0", -10},         {"0.1.2.3", -10},
      {"1.0.0.0", 1},           {"9.255.255.255", 1},
      {"10.0.0.0", -1},         {"10.255.255.255", -1},
      {"11.0.0.0", 1},          {"126.255.255.255", 1},
      {"127.0.0.1", 0},         {"127.255.255.255", 0},
      {"128.0.0.0", 2},         {"172.15.255.255", 2},
      {"172.16.0.0", -2},       {"172.31.255.255", -2},
      {"172.32.0.0", 2},        {"191.255.255.255", 2},
      {"192.0.0.0", 3},         {"192.167.255.255", 3},
      {"192.168.0.0", -3},      {"192.168.1.1", -3},
      {"192.168.255.255", -3},  {"192.169.0.0", 3},
      {"223.255.255.255", 3},   {"224.0.0.0", 4},
      {"239.255.255.255", 4},   {"240.0.0.0", 5},
      {"254.255.255.255", 5},   {"255.0.0.0", 10},
      {"255.255.255.255", 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyIPv4(V4(c.address)), c.cls) << c.address;
  }
}

// Only fe80::/10, fec0::/10, the exact ::1, and all-zero or null input get special codes.
// Unique-local, documentation and multicast addresses all come out as 1.
TEST(NetAddress, ClassifyIPv6Prefixes) {
  struct Case {
    const char* address;
    int cls;
  } cases[] = {
      {"::", -10},
      {"fe80::1", -1},
      {"febf:ffff::1", -1},  // last of fe80::/10
      {"fec0::1", -2},
      {"feff::1", -2},       // last of fec0::/10
      {"fe7f::1", 1},        // just below the link-local range
      {"::1", 0},
      {"::2", 1},
      {"1::1", 1},           // ::1 must match all 16 bytes
      {"fc00::1", 1},
      {"2001:db8::1", 1},
      {"ff02::1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyIPv6(V6(c.address).data()), c.cls) << c.address;
  }
  EXPECT_EQ(ClassifyIPv6(nullptr), -10);
}

// Zero groups are never collapsed to :: and leading zeros are dropped, so ::1 prints as
// 0:0:0:0:0:0:0:1.
TEST(NetAddress, FormatIPv6PrintsEightGroupsWithoutShortening) {
  struct Case {
    const char* address;
    const char* text;
  } cases[] = {
      {"::", "0:0:0:0:0:0:0:0"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"fe80::a:b0:c00:d000", "fe80:0:0:0:a:b0:c00:d000"},
      {"2001:db8:ffff:0:1:2:3:4", "2001:db8:ffff:0:1:2:3:4"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(V6Text(V6(c.address).data()), c.text) << c.address;
  }
  // The printed text reads back to the same bytes.
  auto a = V6("2001:db8:ffff:0:1:2:3:4");
  std::array<uint8_t, 16> back{};
  ASSERT_TRUE(ParseIPv6(V6Text(a.data()).c_str(), back.data()));
  EXPECT_EQ(back, a);
}

TEST(NetAddress, BracketedAndEndpointTexts) {
  char out[kEndpointTextSize];
  auto loop6 = V6("::1");
  // 17 is the 15-character address plus two brackets. The endpoint form appends a colon and the
  // port.
  EXPECT_EQ(FormatIPv6Bracketed(loop6.data(), out, sizeof(out)), 17);
  EXPECT_STREQ(out, "[0:0:0:0:0:0:0:1]");
  EXPECT_GT(FormatEndpoint6(loop6.data(), 21, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "[0:0:0:0:0:0:0:1]:21");
  // IPv4 endpoints are bracketed too: 11 address characters, 2 brackets, a colon and 5 port digits
  // make 19. The input is host order, with 0xC0A80001 as 192.168.0.1.
  EXPECT_EQ(FormatEndpoint4(0xC0A80001u, 65535, out, sizeof(out)), 19);
  EXPECT_STREQ(out, "[192.168.0.1]:65535");
  EXPECT_EQ(FormatIPv4(0x7f000001u, out, sizeof(out)), 9);
  EXPECT_STREQ(out, "127.0.0.1");

  // The documented sizes hold the longest texts.
  auto widest = V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  char v4[kIPv4TextSize];
  // Returns count characters without the nul: 15, 39, 41 and 47 are the widest texts, so each size
  // constant must be at least one larger.
  EXPECT_EQ(FormatIPv4(0xffffffffu, v4, sizeof(v4)), 15);
  char v6[kIPv6TextSize];
  EXPECT_EQ(FormatIPv6(widest.data(), v6, sizeof(v6)), 39);
  char b6[kIPv6BracketTextSize];
  EXPECT_EQ(FormatIPv6Bracketed(widest.data(), b6, sizeof(b6)), 41);
  char e6[kEndpointTextSize];
  EXPECT_EQ(FormatEndpoint6(widest.data(), 65535, e6, sizeof(e6)), 47);
}

TEST(NetAddress, FormattersRefuseShortBuffersWithoutOverrun) {
  auto a = V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  char buf[64];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(FormatIPv6(a.data(), buf, 39), -1);  // one short of the nul
  // A refused call leaves an empty string and writes nothing at or past the given size. A null
  // buffer or a zero size is refused as well.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(buf[39], 'x');
  EXPECT_EQ(FormatIPv4(0xffffffffu, buf, 15), -1);
  EXPECT_EQ(FormatEndpoint4(1, 1, nullptr, 10), -1);
  EXPECT_EQ(FormatEndpoint6(a.data(), 1, buf, 0), -1);
}

TEST(NetAddress, ParseRejectsWhatIsNotAnAddress) {
  uint32_t v4 = 7;
  uint8_t v6[16];
  // The whole string must be an address. A trailing space, a missing or extra octet, an octet over
  // 255, a name, or IPv6 text all fail.
  const char* bad4[] = {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ",
                        "localhost", "::1"};
  for (const char* t : bad4) EXPECT_FALSE(ParseIPv4(t, &v4)) << t;
  EXPECT_FALSE(ParseIPv4(nullptr, &v4));
  // IPv6 parsing rejects a second ::, a group over four hex digits, brackets, dotted IPv4 text and
  // a zone suffix.
  const char* bad6[] = {"", "1::2::3", "12345::", "[::1]", "127.0.0.1",
                        "fe80::1%lo"};
  for (const char* t : bad6) EXPECT_FALSE(ParseIPv6(t, v6)) << t;
  EXPECT_TRUE(ParseIPv4("10.20.30.40", &v4));
  // The result is host order: 10, 20, 30 and 40 become 0x0a, 0x14, 0x1e and 0x28 from the high
  // byte down.
  EXPECT_EQ(v4, 0x0a141e28u);
}

// The second, fourth and fifth groups are t1 % 28000 + 2, t2 % 32000 + 17 and t3 % 21800 + 3561.
// For example, 27999 gives 28001, and 28000 wraps to the same address as 0. The rest stays fixed,
// which keeps the address in 2000::/3 with class 1.
TEST(NetAddress, ProbeAddressVariesTheClockGroupsAndStaysGlobal) {
  struct Case {
    uint32_t t1, t2, t3;
    unsigned g1, g3, g4;
  } cases[] = {
      {0, 0, 0, 2, 17, 3561},
      {27999, 31999, 21799, 28001, 32016, 25360},
      {28000, 32000, 21800, 2, 17, 3561},
      {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu % 28000 + 2,
       0xffffffffu % 32000 + 17, 0xffffffffu % 21800 + 3561},
  };
  uint8_t first[16];
  // The address built from all-zero clocks is the reference that bytes 0-1, 4-5 and 10-15 are
  // compared against in every row.
  MakeProbeAddress6(0, 0, 0, first);
  for (const Case& c : cases) {
    uint8_t a[16];
    MakeProbeAddress6(c.t1, c.t2, c.t3, a);
    EXPECT_EQ((a[2] << 8) | a[3], static_cast<int>(c.g1));
    EXPECT_EQ((a[6] << 8) | a[7], static_cast<int>(c.g3));
    EXPECT_EQ((a[8] << 8) | a[9], static_cast<int>(c.g4));
    EXPECT_EQ(ClassifyIPv6(a), 1);
    EXPECT_EQ(a[0] & 0xe0, 0x20) << "not in 2000::/3";
    // The fixed groups do not move.
    EXPECT_EQ(memcmp(a, first, 2), 0);
    EXPECT_EQ(memcmp(a + 4, first + 4, 2), 0);
    EXPECT_EQ(memcmp(a + 10, first + 10, 6), 0);
  }
}

// Per-client limits: an IPv4 address is one client, an IPv6 /64 is one.
TEST(NetAddress, SameClientComparesIPv4AddressesAndIPv6Networks) {
  struct Case {
    const char* a;
    const char* b;
    // For IPv6 only the /64 counts. Differing interface halves match, and ::1 matches ::2, while a
    // change in the first or fourth group does not.
    bool same;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.1", "11.0.0.1", false},
      {"2001:db8:1:2::1", "2001:db8:1:2::1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2002:db8:1:2::1", false},
      {"::1", "::2", true},
  };
  for (const Case& c : cases) {
    const bool v4 = strchr(c.a, ':') == nullptr;
    uint8_t a[kIPv6Bytes] = {};
    uint8_t b[kIPv6Bytes] = {};
    if (v4) {
      // The key layout of the firewall and the sessions: the host-order
      // number in the first four bytes, whatever follows.
      uint32_t na = V4(c.a);
      uint32_t nb = V4(c.b);
      memcpy(a, &na, sizeof(na));
      memcpy(b, &nb, sizeof(nb));
      // A differing byte past the first four proves that IPv4 comparison ignores the rest of the
      // key.
      b[8] = 0x5a;
    } else {
      memcpy(a, V6(c.a).data(), kIPv6Bytes);
      memcpy(b, V6(c.b).data(), kIPv6Bytes);
    }
    EXPECT_EQ(SameClient(a, b, v4), c.same) << c.a << " " << c.b;
    EXPECT_EQ(SameClient(b, a, v4), c.same) << c.b << " " << c.a;
  }
}
