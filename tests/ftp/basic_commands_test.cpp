// Control commands that need no login, against a server in this process,
// and the directory and capability handlers over the fake services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "ftp/basic_commands.h"
#include "support/fake_services.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace {

// Adds nothing to ServerTest. Start, Greeted and instance_ come from it.
class BasicCommandTest : public ServerTest {};

// The FEAT reply with default settings on an IPv4 connection. kFeatV6 differs only by EPSV and
// EPRT after RESP.
const char kFeatV4[] =
    "211-Extensions supported\r\n PROT\r\n UTF8\r\n MDTM\r\n MLST size*;modify*;type*;\r\n"
    " AUTH\r\n SIZE\r\n CONN\r\n RESP\r\n REST STREAM\r\n MFMT\r\n211 End\r\n";
const char kFeatV6[] =
    "211-Extensions supported\r\n PROT\r\n UTF8\r\n MDTM\r\n MLST size*;modify*;type*;\r\n"
    " AUTH\r\n SIZE\r\n CONN\r\n RESP\r\n EPSV\r\n EPRT\r\n REST STREAM\r\n MFMT\r\n211 End\r\n";

}  // namespace

TEST_F(BasicCommandTest, RepliesBeforeLogin) {
  Start();
  struct Case {
    bool ipv6;
    const char* line;
    const char* reply;
  } cases[] = {
      {false, "FEAT", kFeatV4},
      {true, "FEAT", kFeatV6},
      {false, "SYST", "200 UNIX Type:L8\r\n"},
      {false, "OPTS utf8 on", "200 UTF8 is ready\r\n"},
      {false, "OPTS MLST size;", "200 MLST OPTS size;modify;type;\r\n"},
      {false, "OPTS", "450 bad parameters\r\n"},
      {false, "OPTS other", "245 unknown command\r\n"},
      {false, "AUTH", "550 bad parameters\r\n"},
      {false, "PBSZ 0", "550 login first\r\n"},
      {false, "PROT P", "550 login first\r\n"},
      {false, "TEST", "550 login first\r\n"},
      {true, "ACCS", "550 login first\r\n"},
  };
  // Each case uses a newly greeted client, so one command's reply cannot depend on an earlier one.
  // The commands that need a session all reply 550 login first.
  for (const Case& c : cases) {
    auto client = Greeted(c.ipv6);
    EXPECT_EQ(client->Command(c.line), c.reply) << c.line;
  }
  auto client = Greeted();
  // The VERS reply carries the running instance's econ_port, so it is built at run time.
  EXPECT_EQ(client->Command("VERS"),
            "200 400 1 " + std::to_string(instance_->econ_port) + " 1121\r\n");
  // The ABOU text is only checked for a 200 prefix and a CRLF ending.
  std::string about = client->Command("ABOU");
  EXPECT_EQ(about.rfind("200 ", 0), 0u);
  EXPECT_EQ(about.substr(about.size() - 2), "\r\n");
}

TEST_F(BasicCommandTest, FeatWithoutTlsAndWithRelayCommands) {
  // With Service_ipv4tls=0 the PROT and AUTH lines disappear, and No_cmdextend=0 adds CLST before
  // the end line.
  Start("[Zorva_ftp]\nService_ipv4tls=0\nNo_cmdextend=0\n");
  auto client = Greeted();
  EXPECT_EQ(client->Command("FEAT"),
            "211-Extensions supported\r\n UTF8\r\n MDTM\r\n MLST size*;modify*;type*;\r\n"
            " SIZE\r\n CONN\r\n RESP\r\n REST STREAM\r\n MFMT\r\n CLST\r\n211 End\r\n");
}

TEST_F(BasicCommandTest, AuthTlsDropsClearTextSentBehindIt) {
  Start();
  for (bool ipv6 : {false, true}) {
    auto client = Greeted(ipv6);
    // AUTH TLS and USER go out in one write. After the handshake, NOOP must get the first reply,
    // which proves the clear-text USER behind AUTH was discarded rather than answered.
    ASSERT_TRUE(client->Send("AUTH TLS\r\nUSER sneaky\r\n"));
    EXPECT_EQ(client->ReadLine(), "234 AUTH command OK, initializing SSL connection\r\n");
    ASSERT_TRUE(client->StartTls());
    EXPECT_EQ(client->Command("NOOP"), "200 Command OK\r\n") << "USER was dropped";
    EXPECT_EQ(client->Command("AUTH TLS"), "500 already in tls or ssl connect\r\n");
    EXPECT_EQ(client->Command("QUIT"), "200 Command OK\r\n");
  }
}

TEST_F(BasicCommandTest, FailedHandshakeEndsOnlyThatSession) {
  Start();
  auto client = Greeted();
  ASSERT_TRUE(client->Send("AUTH SSL\r\n"));
  EXPECT_EQ(client->ReadLine(), "234 AUTH command OK, initializing SSL connection\r\n");
  // Garbage in place of a TLS hello closes that connection. A second client is still served
  // afterwards.
  ASSERT_TRUE(client->Send("this is not a TLS hello\r\n"));
  EXPECT_TRUE(client->ClosedByPeer());
  auto other = Greeted();
  EXPECT_EQ(other->Command("NOOP"), "200 Command OK\r\n");
}

TEST(ParentDirectory, CutsTheLastComponent) {
  struct Case {
    const char* dir;
    const char* parent;
  } cases[] = {{"/", "/"}, {"", "/"}, {"docs", "/"}, {"/docs", "/"}, {"/docs/a", "/docs"},
               {"/docs/a/b", "/docs/a"}};
  // The root, the empty path and any single component all give "/".
  for (const Case& c : cases) EXPECT_EQ(ParentDirectory(c.dir), c.parent) << c.dir;
}

// CWD, CDUP and PWD walk a share tree in memory, without a server: the
// reply of each step and where the session stands afterwards.
TEST(BasicHandlers, DirectoryStepsMoveTheSession) {
  TempDir area;
  const std::string docs = area.Sub("docs");
  ASSERT_EQ(mkdir(docs.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((docs + "/sub").c_str(), 0755), 0);
  {
    std::ofstream share_file(area.Sub("shares.txt"));
    // The share line maps the share name docs to the real docs directory made above.
    share_file << "0 * docs * " << docs << "\n";
  }
  FakeServices fake;
  ASSERT_TRUE(fake.shares.Load(area.Sub("shares.txt").c_str()));
  fake.session.logged_in = 1;

  struct Step {
    KZ_CommandHandler handler;
    const char* argument;
    const char* reply;
    const char* dir_after;
  } steps[] = {
      {CmdPwd, "", "257 \"/\" is current path\r\n", "/"},
      {CmdCwd, "docs", "250 \"/docs\" is current working directory\r\n", "/docs"},
      {CmdCwd, " sub/ ", "250 \"/docs/sub\" is current working directory\r\n", "/docs/sub"},
      {CmdPwd, "", "257 \"/docs/sub\" is current path\r\n", "/docs/sub"},
      {CmdCwd, ".", "250 \"/docs/sub\" is current working directory\r\n", "/docs/sub"},
      {CmdCwd, "missing", "450 no such directory\r\n", "/docs/sub"},
      {CmdCwd, "../docs", "450 bad parameter\r\n", "/docs/sub"},
      {CmdCwd, "", "450 bad parameter\r\n", "/docs/sub"},
      {CmdCwd, "..", "250 \"/docs\" is current working directory\r\n", "/docs"},
      {CmdCwd, "/vault", "450 no such directory\r\n", "/docs"},
      {CmdCdup, "", "250 \"/\" is current directory\r\n", "/"},
      {CmdCwd, "/docs/sub", "250 \"/docs/sub\" is current working directory\r\n", "/docs/sub"},
      {CmdCwd, "/", "250 \"/\" is current working directory\r\n", "/"},
  };
  // Blanks and a trailing slash around the argument are ignored. A failed step leaves current_dir
  // where it was. A lone ".." goes up, but ".." inside a path is a bad parameter.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.argument);
    bool going_on = false;
    EXPECT_EQ(fake.Answer(step.handler, step.argument, false, &going_on), step.reply);
    // Every step, including the failures, must leave the session running.
    EXPECT_TRUE(going_on);
    EXPECT_EQ(fake.session.current_dir, step.dir_after);
  }
}

// The replies built from the settings and from what the services report.
TEST(BasicHandlers, RepliesFollowSettingsAndServices) {
  FakeServices fake;
  fake.settings.service_ipv4tls = false;
  fake.settings.no_cmdextend = false;
  // The VERS reply takes the port from fixed_port, so 2020 appears there.
  fake.fixed_port[0] = fake.fixed_port[1] = 2020;
  fake.health = 1002;
  fake.session.access_level = 7;
  fake.session.backup_login = 1;
  struct Case {
    KZ_CommandHandler handler;
    bool ipv6;
    const char* reply;
  } cases[] = {
      {CmdFeat, false,
       "211-Extensions supported\r\n UTF8\r\n MDTM\r\n MLST size*;modify*;type*;\r\n"
       " SIZE\r\n CONN\r\n RESP\r\n REST STREAM\r\n MFMT\r\n CLST\r\n211 End\r\n"},
      {CmdFeat, true,
       "211-Extensions supported\r\n PROT\r\n UTF8\r\n MDTM\r\n MLST size*;modify*;type*;\r\n"
       " AUTH\r\n SIZE\r\n CONN\r\n RESP\r\n EPSV\r\n EPRT\r\n REST STREAM\r\n MFMT\r\n"
       " CLST\r\n211 End\r\n"},
      {CmdVers, false, "200 400 1 2020 1121\r\n"},
      {CmdTest, false, "200 1002\r\n"},
      {CmdAccs, false, "200 access level |7 1\r\n"},
  };
  // TLS off removes PROT and AUTH only from the IPv4 FEAT reply. TEST echoes health, and ACCS
  // shows access_level followed by backup_login.
  for (const Case& c : cases) EXPECT_EQ(fake.Answer(c.handler, "", c.ipv6), c.reply);
}

// A reply that cannot be sent ends the session.
TEST(BasicHandlers, UnsentReplyEndsTheSession) {
  FakeServices fake;
  // With replies_fail set, the reply cannot be sent, so Run returns false and the session is
  // marked closing.
  fake.replies_fail = true;
  EXPECT_FALSE(fake.Run(CmdSyst, ""));
  EXPECT_TRUE(fake.session.closing.load());
}
