/*
 * Checks name resolution through ResolveHost, the choice of an IPv6 source address towards a
 * target with SourceAddress6, and the interface address lists. ResolveHost reports which families
 * answered and writes IPv4 as a number with the first octet in the top byte. An output for a
 * family that did not answer is cleared. Cases that need IPv6 are skipped when the name service or
 * the loopback interface lacks it.
 */
#include "base/host_address.h"

#include <gtest/gtest.h>

#include <string.h>

#include "base/socket_io.h"
#include "support/loopback_pair.h"

namespace {

// The 16 bytes of ::1, compared against outputs with memcmp.
const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

}  // namespace

TEST(HostAddress, ResolveHostNumericTextsAndNull) {
  uint32_t v4 = 99;
  uint8_t v6[16];
  // The 0xab fill means IsZeroIPv6 afterwards shows that an IPv4-only answer clears the IPv6
  // output.
  memset(v6, 0xab, sizeof(v6));
  EXPECT_EQ(ResolveHost("127.0.0.1", &v4, v6, 0), kResolvedIPv4);
  EXPECT_EQ(v4, 0x7f000001u);
  EXPECT_TRUE(IsZeroIPv6(v6));

  // The port becomes the service text; it does not change the answer.
  EXPECT_EQ(ResolveHost("127.0.0.1", &v4, v6, 2121), kResolvedIPv4);
  EXPECT_EQ(v4, 0x7f000001u);

  v4 = 99;
  int r = ResolveHost("::1", &v4, v6, 21);
  if (r == kNetLookupFailed) GTEST_SKIP() << "no IPv6 name service for ::1";
  EXPECT_EQ(r, kResolvedIPv6);
  EXPECT_EQ(v4, 0u) << "an IPv6-only answer leaves the IPv4 output 0";
  EXPECT_EQ(memcmp(v6, kLoop6, 16), 0);

  v4 = 99;
  memset(v6, 0xab, sizeof(v6));
  // A null host is an error, yet both outputs are still zeroed, so callers never see the stale 99
  // or 0xab bytes.
  EXPECT_EQ(ResolveHost(nullptr, &v4, v6, 21), kNetError);
  EXPECT_EQ(v4, 0u);
  EXPECT_TRUE(IsZeroIPv6(v6));
  // Outputs are optional.
  EXPECT_EQ(ResolveHost("127.0.0.1", nullptr, nullptr, 0), kResolvedIPv4);
}

TEST(HostAddress, ResolveHostLocalhost) {
  uint32_t v4 = 0;
  uint8_t v6[16];
  int r = ResolveHost("localhost", &v4, v6, 80);
  // localhost may answer in either family or in both. Each family that answered is passed to its
  // classifier, which must return 0.
  ASSERT_TRUE(r == kResolvedIPv4 || r == kResolvedBoth || r == kResolvedIPv6)
      << r;
  if (r != kResolvedIPv6) {
    EXPECT_EQ(ClassifyIPv4(v4), 0);
  }
  if (r != kResolvedIPv4) {
    EXPECT_EQ(ClassifyIPv6(v6), 0);
  }
}

TEST(HostAddress, SourceAddressTowardsLoopback) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  uint8_t source[16];
  memset(source, 0xcd, sizeof(source));
  ASSERT_TRUE(SourceAddress6(source, "::1", 9));
  EXPECT_EQ(memcmp(source, kLoop6, 16), 0);
  ASSERT_TRUE(SourceAddress6(source, "0:0:0:0:0:0:0:1", 50000));
  EXPECT_EQ(memcmp(source, kLoop6, 16), 0);

  // An IPv4 target has no IPv6 source; the output is cleared.
  memset(source, 0xcd, sizeof(source));
  EXPECT_FALSE(SourceAddress6(source, "127.0.0.1", 9));
  EXPECT_TRUE(IsZeroIPv6(source));
  EXPECT_FALSE(SourceAddress6(source, nullptr, 9));
  EXPECT_FALSE(SourceAddress6(nullptr, "::1", 9));
}

TEST(HostAddress, InterfaceListsHoldTheLoopbackAddresses) {
  uint32_t v4[kMaxInterfaceAddresses];
  // The error text starts as "stale", so the empty result shows that a success clears it.
  char error[kInterfaceErrorTextSize] = "stale";
  int n4 = InterfaceAddresses4(v4, error, sizeof(error));
  ASSERT_GE(n4, 1);
  ASSERT_LE(n4, kMaxInterfaceAddresses);
  EXPECT_STREQ(error, "");
  bool found = false;
  for (int i = 0; i < n4; ++i) {
    EXPECT_NE(v4[i], 0u);
    found = found || v4[i] == 0x7f000001u;
  }
  EXPECT_TRUE(found) << "127.0.0.1 missing";

  uint8_t v6[kMaxInterfaceAddresses][kIPv6Bytes];
  uint32_t scopes[kMaxInterfaceAddresses];
  strcpy(error, "stale");
  int n6 = InterfaceAddresses6(v6, scopes, error, sizeof(error));
  ASSERT_GE(n6, 0);
  ASSERT_LE(n6, kMaxInterfaceAddresses);
  EXPECT_STREQ(error, "");
  found = false;
  for (int i = 0; i < n6; ++i) {
    EXPECT_FALSE(IsZeroIPv6(v6[i]));
    if (memcmp(v6[i], kLoop6, 16) == 0) {
      found = true;
      // The loopback address ::1 must be listed with scope 0.
      EXPECT_EQ(scopes[i], 0u);
    }
  }
  if (HaveIPv6Loopback()) {
    EXPECT_TRUE(found) << "::1 missing";
  }
  // Counting alone needs no output arrays.
  EXPECT_EQ(InterfaceAddresses6(nullptr, nullptr, nullptr, 0), n6);
}
