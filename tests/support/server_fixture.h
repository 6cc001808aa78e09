// ServerTest: a whole server running in this process on loopback, for the
// tests that talk to it as clients do. Each Start makes a new instance
// directory (config/ with the TLS files and a set.ini on free ports), lays
// out the folders, files, shares and accounts the test asks for, starts the
// server and waits for its pool; TearDown stops it. What tests differ in is
// a ServerSetup.
//
// Threads: the test thread drives the fixture; the server runs its own.
#ifndef ZORVA_TESTS_SUPPORT_SERVER_FIXTURE_H
#define ZORVA_TESTS_SUPPORT_SERVER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/server.h"
#include "support/ftp_login.h"
#include "support/ftp_test_client.h"
#include "support/instance_dir.h"
#include "support/pool_ready.h"

// The settings most server tests start from: the service log at level 1.
inline const std::string kLogLevel1 = "[Zorva_extend]\nLog_level=1\n";

struct ServerSetup {
  // In the shares and accounts, this stands for the instance directory.
  static constexpr const char* kDir = "{dir}";

  std::string settings;  // set.ini; the instance adds the free ports it does not set
  std::vector<std::string> dirs;  // made in the instance directory, parents first
  std::vector<std::pair<std::string, std::string>> files;  // name there, contents
  std::string shares;    // myshare.txt, written when not empty
  std::string accounts;  // myaccount.ini, written when not empty
  KZ_ZFtpSvr::ClockFn clock = nullptr;  // the server's clock, when not its own
};

class ServerTest : public ::testing::Test {
 protected:
  // A new instance laid out as the setup says, and a running server over
  // it (any earlier one is stopped first).
  void Start(const ServerSetup& setup) {
    Prepare(setup);
    if (HasFatalFailure()) return;
    Launch(setup.clock);
  }
  // A server with these settings alone: no shares, no accounts.
  void Start(const std::string& settings = std::string()) {
    ServerSetup setup;
    setup.settings = settings;
    Start(setup);
  }
  // The first half of Start: the instance only, for a test that adds to it
  // or starts it otherwise.
  void Prepare(const ServerSetup& setup) {
    Stop();
    instance_ = std::make_unique<InstanceDir>(setup.settings);
    ASSERT_TRUE(instance_->ok());
    for (const std::string& dir : setup.dirs) {
      ASSERT_EQ(mkdir(Path(dir).c_str(), 0755), 0) << dir;
    }
    for (const auto& file : setup.files) {
      std::ofstream out(Path(file.first), std::ios::binary);
      out << file.second;
      ASSERT_TRUE(out.good()) << file.first;
    }
    if (!setup.shares.empty()) instance_->WriteConfig("myshare.txt", InDir(setup.shares));
    if (!setup.accounts.empty()) instance_->WriteConfig("myaccount.ini", InDir(setup.accounts));
  }
  // The second half: the server over the prepared instance.
  void Launch(KZ_ZFtpSvr::ClockFn clock = nullptr) {
    server_ = std::make_unique<KZ_ZFtpSvr>(instance_->path());
    if (clock != nullptr) server_->SetClock(clock);
    ASSERT_TRUE(server_->StartService());
    ASSERT_TRUE(WaitPoolReady(*server_));
  }
  void Stop() {
    if (server_) server_->StopService();
    server_.reset();
  }
  void TearDown() override { Stop(); }

  // The path of a name in the instance directory.
  std::string Path(const std::string& name) const { return instance_->path() + "/" + name; }
  int Port() const { return instance_->ftp_port; }

  // A control connection that got the greeting, from the source address
  // when one is given.
  std::unique_ptr<FtpTestClient> Greeted(bool ipv6 = false, const char* source = nullptr) {
    return GreetedClient(Port(), ipv6, source);
  }
  // USER and PASS, both of which must succeed; with tls the control
  // connection is secured first. User "joe.back" logs joe in in backup mode.
  std::unique_ptr<FtpTestClient> LoggedIn(const std::string& user, const std::string& pass,
                                          bool ipv6 = false, bool tls = false) {
    auto c = Greeted(ipv6);
    if (tls) {
      EXPECT_EQ(c->Command("AUTH TLS"), "234 AUTH command OK, initializing SSL connection\r\n");
      EXPECT_TRUE(c->StartTls());
    }
    EXPECT_EQ(c->Command("USER " + user).substr(0, 4), "331 ") << user;
    EXPECT_EQ(c->Command("PASS " + pass).substr(0, 13), "230 Login OK ") << user;
    return c;
  }

  std::unique_ptr<InstanceDir> instance_;
  std::unique_ptr<KZ_ZFtpSvr> server_;

 private:
  std::string InDir(std::string text) const {
    const std::string mark = ServerSetup::kDir;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), instance_->path());
      at += instance_->path().size();
    }
    return text;
  }
};

#endif
