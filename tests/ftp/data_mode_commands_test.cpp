// PORT, EPRT, PASV and EPSV over the fake services, without a server: the
// reply, and how each leaves the session's next data connection.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "ftp/data_mode_commands.h"
#include "support/fake_services.h"

namespace {

// FakeServices::Answer runs one handler on the argument over an IPv4 or IPv6 session and returns
// the reply; Count counts the events it logged. 127,0,0,1,19,137 names port 19*256+137 = 5001, the
// same port the EPRT cases give.
TEST(DataModeHandlers, ActiveModeTakesTheClientsPort) {
  struct Case {
    KZ_CommandHandler handler;
    bool ipv6;
    bool no_portmode;
    const char* argument;
    const char* reply;
    bool taken;  // active mode on that port, the old connection released
  } cases[] = {
      {CmdPort, false, false, "127,0,0,1,19,137", "200 port command done\r\n", true},
      {CmdEprt, true, false, "|2|::1|5001|", "200 eprt command ok\r\n", true},
      {CmdEprt, false, false, "|1|127.0.0.1|5001|", "200 eprt command ok\r\n", true},
      {CmdPort, true, false, "127,0,0,1,19,137", "450 please use eprt command\r\n", false},
      {CmdPort, false, true, "127,0,0,1,19,137",
       "550 please use passive connect , port is disabled\r\n", false},
      {CmdEprt, true, true, "|2|::1|5001|",
       "550 please use passive connect , port is disabled\r\n", false},
      {CmdPort, false, false, "", "500 bad parameters\r\n", false},
      {CmdPort, false, false, "1,2,3,4,5", "500 bad parameters type\r\n", false},
      {CmdPort, false, false, "1,2,3,4,257,1", "500 bad parameters range\r\n", false},
      {CmdPort, false, false, "1,2,3,4,0,21", "500 port number\r\n", false},
      {CmdEprt, true, false, "", "500 bad parameters\r\n", false},
      {CmdEprt, true, false, "2000|", "450 bad parameters of eprt\r\n", false},
      {CmdEprt, true, false, "|2|::1|80|", "450 port out of range\r\n", false},
  };
  // Uses a new FakeServices per case, so the event log and the session start empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    FakeServices fake;
    fake.settings.no_portmode = c.no_portmode;
    EXPECT_EQ(fake.Answer(c.handler, c.argument, c.ipv6), c.reply);
    // A refused command releases nothing and leaves mode and port at their start. An accepted one
    // releases the old connection exactly once.
    EXPECT_EQ(fake.Count("release data"), c.taken ? 1 : 0);
    EXPECT_EQ(fake.session.data_mode,
              c.taken ? KZ_FtpSession::kDataActive : KZ_FtpSession::kDataNone);
    EXPECT_EQ(fake.session.active_port, c.taken ? 5001 : 0);
  }
}

// The fake has no passive socket yet, so PASV and EPSV fail. Three calls give two releases,
// because the PASV refused over IPv6 releases nothing.
TEST(DataModeHandlers, PassiveModeListensOrPointsToTheFixedPort) {
  FakeServices fake;
  EXPECT_EQ(fake.Answer(CmdPasv, "", true), "450 please use epsv command\r\n");
  EXPECT_EQ(fake.Answer(CmdEpsv, "", true), "450 Failed to enter extend passive mode\r\n");
  EXPECT_EQ(fake.Answer(CmdPasv, "", false), "500 Failed to enter passive mode\r\n");
  EXPECT_EQ(fake.Count("release data"), 2);
  EXPECT_EQ(fake.session.data_mode, KZ_FtpSession::kDataNone);

  // The session owns the listening socket from here and closes it.
  fake.passive_fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fake.passive_fd, 0);
  fake.passive_port = 40001;
  // Once the fake hands out a socket and port 40001, EPSV replies with that port and the session
  // takes the socket as its data connection.
  EXPECT_EQ(fake.Answer(CmdEpsv, "", true), "229 Entering extend pasv mode (|||40001|)\r\n");
  EXPECT_EQ(fake.session.data_mode, KZ_FtpSession::kDataPassive);
  EXPECT_EQ(fake.session.data_fd.load(), fake.passive_fd);
  EXPECT_EQ(fake.session.passive_port, 40001);

  // Fixed-port mode: nothing is released or opened here.
  fake.session.mode_c = 1;
  // mode_c selects the fixed_port entry, here index 1, and that entry's port goes into the reply.
  fake.fixed_port[1] = 2020;
  fake.events.clear();
  EXPECT_EQ(fake.Answer(CmdEpsv, "", true), "229 Entering extend pasv mode (|||2020|)\r\n");
  EXPECT_EQ(fake.session.data_mode, KZ_FtpSession::kDataFixed);
  EXPECT_EQ(fake.Count("release data"), 0);
}

}  // namespace
