// Control commands that need no login, against a server in this process.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "service/z_ftp_svr.h"
#include "support/ftp_login.h"
#include "support/ftp_test_client.h"
#include "support/instance_dir.h"

namespace {

class BasicCommandTest : public ::testing::Test {
 protected:
  void Start(const std::string& settings = std::string()) {
    instance_ = std::make_unique<InstanceDir>(settings);
    ASSERT_TRUE(instance_->ok());
    server_ = std::make_unique<KZ_ZFtpSvr>(instance_->path());
    ASSERT_TRUE(server_->StartService());
  }
  void TearDown() override {
    if (server_) server_->StopService();
  }
  std::unique_ptr<FtpTestClient> Greeted(bool ipv6 = false) {
    return GreetedClient(instance_->ftp_port, ipv6);
  }

  std::unique_ptr<InstanceDir> instance_;
  std::unique_ptr<KZ_ZFtpSvr> server_;
};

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
  for (const Case& c : cases) {
    auto client = Greeted(c.ipv6);
    EXPECT_EQ(client->Command(c.line), c.reply) << c.line;
  }
  auto client = Greeted();
  EXPECT_EQ(client->Command("VERS"),
            "200 400 1 " + std::to_string(instance_->econ_port) + " 1121\r\n");
  std::string about = client->Command("ABOU");
  EXPECT_EQ(about.rfind("200 ", 0), 0u);
  EXPECT_EQ(about.substr(about.size() - 2), "\r\n");
}

TEST_F(BasicCommandTest, FeatWithoutTlsAndWithRelayCommands) {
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
  for (const Case& c : cases) EXPECT_EQ(ParentDirectory(c.dir), c.parent) << c.dir;
}
