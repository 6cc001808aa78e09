// Reading PORT and EPRT arguments: which port is taken and which refusal
// each malformed argument gets.
#include <gtest/gtest.h>

#include "ftp/port_argument.h"

namespace {

TEST(PortArgumentTest, PortTakesTheLastPairWithinRange) {
  // Only the last two numbers count, as port = first × 256 + second: 4,1 gives 1025 and 4,256
  // gives 1280. Each number must be 0 to 256, and the port 1025 to 65535, so 4,0 (1024) and 256,0
  // (65536) are refused.
  struct Case {
    const char* argument;
    int result;
    uint16_t port;
  } cases[] = {
      {"127,0,0,1,4,1", kPortArgumentOk, 1025},
      {"10,0,0,1,255,255", kPortArgumentOk, 65535},
      {"1,2,3,4,4,0", kPortArgumentPortRange, 0},
      // A second byte of 256 carries into the first, as it always did.
      {"1,2,3,4,4,256", kPortArgumentOk, 1280},
      {"", kPortArgumentEmpty, 0},
      {"1,2,3,4,5", kPortArgumentUnreadable, 0},
      {"a,b,c,d,e,f", kPortArgumentUnreadable, 0},
      {"1,2,3,4,257,1", kPortArgumentPairRange, 0},
      {"1,2,3,4,-1,1", kPortArgumentPairRange, 0},
      {"1,2,3,4,0,21", kPortArgumentPortRange, 0},
      {"1,2,3,4,256,0", kPortArgumentPortRange, 0},
      // The address parts are not read: the peer's address is used.
      {"999,999,999,999,8,0", kPortArgumentOk, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // port starts at 1, so the test sees every refusal set it back to 0.
    uint16_t port = 1;
    EXPECT_EQ(ParsePortArgument(c.argument, &port), c.result);
    EXPECT_EQ(port, c.port);
  }
}

TEST(PortArgumentTest, EprtTakesTheFieldBeforeTheLastBar) {
  // The field between the last two bars is read and leading spaces are skipped. An empty,
  // non-numeric, negative or out-of-range field is a range refusal, and 1024 is accepted here; a
  // missing bar is unreadable.
  struct Case {
    const char* argument;
    int result;
    uint16_t port;
  } cases[] = {
      {"|1|10.0.0.1|2000|", kPortArgumentOk, 2000},
      {"|2|::1|65535|", kPortArgumentOk, 65535},
      {"|1|1.2.3.4|1024|", kPortArgumentOk, 1024},
      {"|1|1.2.3.4| 3000|", kPortArgumentOk, 3000},
      {"", kPortArgumentEmpty, 0},
      {"1.2.3.4 2000", kPortArgumentUnreadable, 0},
      {"2000|", kPortArgumentUnreadable, 0},
      {"|", kPortArgumentUnreadable, 0},
      {"|2000|", kPortArgumentOk, 2000},
      {"|1|1.2.3.4|1023|", kPortArgumentPortRange, 0},
      {"|1|1.2.3.4|70000|", kPortArgumentPortRange, 0},
      {"|1|1.2.3.4||", kPortArgumentPortRange, 0},
      {"|1|1.2.3.4|x|", kPortArgumentPortRange, 0},
      {"|1|1.2.3.4|-5|", kPortArgumentPortRange, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    uint16_t port = 1;
    EXPECT_EQ(ParseEprtArgument(c.argument, &port), c.result);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace
