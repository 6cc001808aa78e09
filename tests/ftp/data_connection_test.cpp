// Preparing data connections: PORT, EPRT, PASV, EPSV replies and limits.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "support/server_fixture.h"

namespace {

// Starts the server with one guest account, joe with password pw and Active_Mode set, plus any
// extra settings text the test passes.
class DataCommandTest : public ServerTest {
 protected:
  void Start(const std::string& settings = std::string()) {
    ServerSetup setup;
    setup.settings = settings;
    setup.accounts = "[User_guest]\nActive_Mode=1\nUser_Name=joe\nPass_Word=pw\n";
    ServerTest::Start(setup);
  }
  // Opens a greeted control connection over IPv4 or IPv6 and logs in as joe, checking the login
  // reply.
  std::unique_ptr<FtpTestClient> LoggedIn(bool ipv6 = false) {
    auto c = Greeted(ipv6);
    c->Command("USER joe");
    EXPECT_EQ(c->Command("PASS pw"), "230 Login OK |0 0\r\n");
    return c;
  }
};

}  // namespace

// PORT's last two numbers give the port as p1*256+p2. So 4,1 is 1025 and accepted, while 4,0 is
// 1024 and refused, as is 256,256; 257 falls outside the allowed range. EPRT accepts 1024 but
// refuses 1023 or a port that is not a number.
TEST_F(DataCommandTest, PortAndEprtLimits) {
  Start();
  auto v4 = LoggedIn();
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"PORT 10,0,0,1,4,1", "200 port command done\r\n"},
      {"PORT 10,0,0,1,4,0", "500 port number\r\n"},
      {"PORT 10,0,0,1,256,256", "500 port number\r\n"},
      {"PORT 10,0,0,1,257,1", "500 bad parameters range\r\n"},
      {"PORT 10,0,0,1,4", "500 bad parameters type\r\n"},
      {"PORT", "500 bad parameters\r\n"},
      {"EPRT |1|127.0.0.1|1024|", "200 eprt command ok\r\n"},
      {"EPRT |1|127.0.0.1|1023|", "450 port out of range\r\n"},
      {"EPRT |1|127.0.0.1|x|", "450 port out of range\r\n"},
      {"EPRT 1024", "450 bad parameters of eprt\r\n"},
      {"EPRT", "500 bad parameters\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(v4->Command(c.line), c.reply) << c.line;
  auto v6 = LoggedIn(true);
  // Over an IPv6 control connection, PORT and PASV are refused with a pointer to EPRT and EPSV,
  // while EPRT with an IPv6 address is accepted.
  EXPECT_EQ(v6->Command("PORT 10,0,0,1,4,1"), "450 please use eprt command\r\n");
  EXPECT_EQ(v6->Command("PASV"), "450 please use epsv command\r\n");
  EXPECT_EQ(v6->Command("EPRT |2|::1|2000|"), "200 eprt command ok\r\n");
}

TEST_F(DataCommandTest, PortModeCanBeSwitchedOff) {
  // No_portmode refuses both active-mode commands with the same reply.
  Start("[Zorva_ftp]\nNo_portmode=1\n");
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("PORT 10,0,0,1,4,1"),
            "550 please use passive connect , port is disabled\r\n");
  EXPECT_EQ(c->Command("EPRT |1|127.0.0.1|2000|"),
            "550 please use passive connect , port is disabled\r\n");
}

// The PASV reply's first four numbers are the control connection's address, and the last two give
// the port as p1*256+p2; a connection to that port must succeed. EPSV names only the port, over
// either family.
TEST_F(DataCommandTest, PassiveRepliesNameTheControlAddressAndAListeningPort) {
  Start();
  auto v4 = LoggedIn();
  unsigned a, b, c, d, p1, p2;
  std::string reply = v4->Command("PASV");
  ASSERT_EQ(sscanf(reply.c_str(), "227 Entering passive mode (%u,%u,%u,%u,%u,%u)", &a, &b, &c,
                   &d, &p1, &p2),
            6)
      << reply;
  EXPECT_EQ(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                std::to_string(d),
            "127.0.0.1");
  FtpTestClient data;
  EXPECT_TRUE(data.Connect(static_cast<int>(p1 * 256 + p2))) << "the port listens";

  for (bool ipv6 : {false, true}) {
    auto client = LoggedIn(ipv6);
    unsigned port = 0;
    reply = client->Command("EPSV");
    ASSERT_EQ(sscanf(reply.c_str(), "229 Entering extend pasv mode (|||%u|)", &port), 1) << reply;
    FtpTestClient probe;
    EXPECT_TRUE(probe.Connect(static_cast<int>(port), ipv6));
  }
}

TEST_F(DataCommandTest, BasicDataPortGivesPortsInStepsOfFive) {
  Start("[Zorva_ftp]\nBasic_dataport=30000\n");
  // Basic_dataport sets the first passive port. This test expects each login's slot to be added to
  // it: 30000 for the first login and 30001 for the second.
  auto first = LoggedIn();   // slot 0
  auto second = LoggedIn();  // slot 1
  unsigned port = 0;
  ASSERT_EQ(sscanf(first->Command("EPSV").c_str(), "229 Entering extend pasv mode (|||%u|)", &port), 1);
  EXPECT_EQ(port, 30000u);
  ASSERT_EQ(sscanf(second->Command("EPSV").c_str(), "229 Entering extend pasv mode (|||%u|)", &port), 1);
  EXPECT_EQ(port, 30001u);
  // A second EPSV releases the first port and takes it again.
  ASSERT_EQ(sscanf(first->Command("EPSV").c_str(), "229 Entering extend pasv mode (|||%u|)", &port), 1);
  EXPECT_EQ(port, 30000u);
}

// Before login, all four commands are refused with the same reply.
TEST_F(DataCommandTest, CommandsNeedALogin) {
  Start();
  auto c = Greeted();
  for (const char* line : {"PORT 1,2,3,4,5,6", "EPRT |1|1.2.3.4|2000|", "PASV", "EPSV"}) {
    EXPECT_EQ(c->Command(line), "550 login first\r\n") << line;
  }
}

TEST_F(DataCommandTest, PassiveConnectionFromAnotherAddressIsIgnored) {
  Start();
  auto c = LoggedIn();
  unsigned a, b, cc, d, p1, p2;
  std::string reply = c->Command("PASV");
  ASSERT_EQ(sscanf(reply.c_str(), "227 Entering passive mode (%u,%u,%u,%u,%u,%u)", &a, &b, &cc,
                   &d, &p1, &p2),
            6)
      << reply;
  const int port = static_cast<int>(p1 * 256 + p2);
  ASSERT_TRUE(c->Send("NLST\r\n"));
  FtpTestClient stranger;
  ASSERT_TRUE(stranger.Connect(port, false, "127.0.0.2"));
  EXPECT_TRUE(stranger.ClosedByPeer()) << "a data connection from another address is dropped";
  FtpTestClient data;
  ASSERT_TRUE(data.Connect(port));
  std::string first = c->ReadReply();
  EXPECT_EQ(first.substr(0, 3), "150") << first;
  EXPECT_TRUE(data.ClosedByPeer());
  std::string done = c->ReadReply();
  EXPECT_EQ(done.substr(0, 3), "226") << done;
}
