// A server in this process (ServerTest) with files to serve: the share
// "docs" (level 0) holding a subdirectory, two files, a hidden file and a
// symbolic link, the share "vault" (level 5), and the backup directory of
// the account joe.
// Accounts: joe (level 2, backup directory), root (administrator, level 9),
// px (proxy class).
#ifndef ZORVA_TESTS_SUPPORT_FILE_SERVICE_FIXTURE_H
#define ZORVA_TESTS_SUPPORT_FILE_SERVICE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "support/ftp_data_client.h"
#include "support/server_fixture.h"
#include "support/test_accounts.h"

class FileServiceTest : public ServerTest {
 protected:
  // 2020-09-13 12:26:40 UTC, the time of every prepared entry.
  static constexpr int64_t kFixedTime = 1600000000;

  // extra_accounts: further myaccount.ini sections after the fixture's own.
  void Start(const std::string& settings = std::string(),
             const std::string& extra_accounts = std::string()) {
    ServerSetup setup;
    setup.settings = kLogLevel1 + settings;
    setup.dirs = {"docs", "docs/sub", "vault", "backup", "backup/2026"};
    setup.files = {{"docs/a.txt", "hello"},
                   {"docs/sub/deep.txt", "deep"},
                   {"docs/.hidden", "h"},
                   {"vault/gold.txt", "gold"},
                   {"backup/old.txt", "old data"}};
    setup.shares = "0*docs*{dir}/docs\n5*vault*{dir}/vault\n";
    setup.accounts =
        RootAndJoeAccounts("Backup_dir={dir}/backup\n") +
        "[User_proxy]\nActive_Mode=1\nUser_Name=px\nPass_Word=pxpw\nAccess_Level=9\n" +
        extra_accounts;
    Prepare(setup);
    if (HasFatalFailure()) return;
    docs_ = Path("docs");
    vault_ = Path("vault");
    backup_ = Path("backup");
    ASSERT_EQ(symlink("a.txt", (docs_ + "/link.txt").c_str()), 0);
    for (const std::string& p : {docs_ + "/a.txt", docs_ + "/sub/deep.txt", docs_ + "/sub",
                                 backup_ + "/old.txt"}) {
      struct utimbuf t = {kFixedTime, kFixedTime};
      ASSERT_EQ(utime(p.c_str(), &t), 0);
    }
    Launch();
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

  std::string docs_;
  std::string vault_;
  std::string backup_;
};

#endif
