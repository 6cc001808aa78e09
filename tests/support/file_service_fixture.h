// A server in this process with files to serve: the share "docs" (level 0)
// holding a subdirectory, two files, a hidden file and a symbolic link, the
// share "vault" (level 5), and the backup directory of the account joe.
// Accounts: joe (level 2, backup directory), root (administrator, level 9),
// px (proxy class).
#ifndef ZORVA_TESTS_SUPPORT_FILE_SERVICE_FIXTURE_H
#define ZORVA_TESTS_SUPPORT_FILE_SERVICE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "service/z_ftp_svr.h"
#include "support/ftp_data_client.h"
#include "support/ftp_login.h"
#include "support/ftp_test_client.h"
#include "support/instance_dir.h"
#include "support/pool_ready.h"
#include "support/test_accounts.h"

class FileServiceTest : public ::testing::Test {
 protected:
  // 2020-09-13 12:26:40 UTC, the time of every prepared entry.
  static constexpr int64_t kFixedTime = 1600000000;

  // extra_accounts: further myaccount.ini sections after the fixture's own.
  void Start(const std::string& settings = std::string(),
             const std::string& extra_accounts = std::string()) {
    instance_ = std::make_unique<InstanceDir>("[Zorva_extend]\nLog_level=1\n" + settings);
    ASSERT_TRUE(instance_->ok());
    docs_ = instance_->path() + "/docs";
    vault_ = instance_->path() + "/vault";
    backup_ = instance_->path() + "/backup";
    for (const std::string& d : {docs_, docs_ + "/sub", vault_, backup_, backup_ + "/2026"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    WriteFile(docs_ + "/a.txt", "hello");
    WriteFile(docs_ + "/sub/deep.txt", "deep");
    WriteFile(docs_ + "/.hidden", "h");
    WriteFile(vault_ + "/gold.txt", "gold");
    WriteFile(backup_ + "/old.txt", "old data");
    ASSERT_EQ(symlink("a.txt", (docs_ + "/link.txt").c_str()), 0);
    for (const std::string& p : {docs_ + "/a.txt", docs_ + "/sub/deep.txt", docs_ + "/sub",
                                 backup_ + "/old.txt"}) {
      struct utimbuf t = {kFixedTime, kFixedTime};
      ASSERT_EQ(utime(p.c_str(), &t), 0);
    }
    instance_->WriteConfig("myshare.txt", "0*docs*" + docs_ + "\n5*vault*" + vault_ + "\n");
    instance_->WriteConfig(
        "myaccount.ini",
        RootAndJoeAccounts("Backup_dir=" + backup_ + "\n") +
            "[User_proxy]\nActive_Mode=1\nUser_Name=px\nPass_Word=pxpw\nAccess_Level=9\n" +
            extra_accounts);
    server_ = std::make_unique<KZ_ZFtpSvr>(instance_->path());
    ASSERT_TRUE(server_->StartService());
    ASSERT_TRUE(WaitPoolReady(*server_));
  }
  void TearDown() override {
    if (server_) server_->StopService();
  }

  static void WriteFile(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  static bool IsDir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  static int64_t MTime(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
  }

  std::unique_ptr<FtpTestClient> Greeted(bool ipv6 = false) {
    return GreetedClient(instance_->ftp_port, ipv6);
  }
  // user "joe.back" logs joe in in backup mode.
  std::unique_ptr<FtpTestClient> LoggedIn(const std::string& user, const std::string& pass,
                                          bool ipv6 = false, bool tls = false) {
    auto c = Greeted(ipv6);
    if (tls) {
      EXPECT_EQ(c->Command("AUTH TLS"), "234 AUTH command OK, initializing SSL connection\r\n");
      EXPECT_TRUE(c->StartTls());
    }
    EXPECT_EQ(c->Command("USER " + user).substr(0, 4), "331 ");
    EXPECT_EQ(c->Command("PASS " + pass).substr(0, 13), "230 Login OK ");
    return c;
  }

  // One listing (or any command answered with a data connection): the first
  // reply, the bytes of the data connection and the closing reply.
  struct Transfer {
    std::string first;
    std::string data;
    std::string last;
  };
  Transfer Listing(FtpTestClient& c, const std::string& command, bool ipv6 = false,
                   bool tls_data = false) {
    Transfer t;
    FtpDataClient data;
    if (!data.Open(c, ipv6)) {
      ADD_FAILURE() << "no data connection: " << data.PassiveReply();
      return t;
    }
    c.Send(command + "\r\n");
    t.first = c.ReadReply();
    if (t.first.compare(0, 4, "150 ") != 0) return t;
    if (tls_data) {
      EXPECT_TRUE(data.StartTls());
    }
    bool closed = false;
    t.data = data.ReadAll(10000, &closed);
    EXPECT_TRUE(closed) << command << ": the data connection stayed open";
    t.last = c.ReadReply();
    return t;
  }

  std::unique_ptr<InstanceDir> instance_;
  std::unique_ptr<KZ_ZFtpSvr> server_;
  std::string docs_;
  std::string vault_;
  std::string backup_;
};

#endif
