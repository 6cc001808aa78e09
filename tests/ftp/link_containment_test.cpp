// Symbolic links that a local user leaves in a share or a backup area,
// against every command family of a server in this process: a link to a
// file outside, to a folder outside (also as a middle component), to
// another account's backup area, and links that stay inside, which keep
// working. A path refused because of a link answers as the command answers
// for a missing path, and nothing outside is read, listed or changed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ext/control_frames.h"
#include "support/control_relay_client.h"
#include "support/dir_names.h"
#include "support/file_service_fixture.h"
#include "support/ftp_transfer_client.h"
#include "support/loopback_connect.h"
#include "support/temp_dir.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The body of an HTTP GET of a map link, or "failed: <status line>".
std::string HttpDownload(int port, const std::string& link) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "failed: no socket";
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string bytes;
  if (ConnectToLoopback(fd, port, false)) {
    const std::string request = "GET /" + link + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) bytes.append(buffer, n);
  }
  close(fd);
  const size_t end = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || end == std::string::npos) {
    return "failed: " + bytes.substr(0, bytes.find("\r\n"));
  }
  return bytes.substr(end + 4);
}

// The link of a "200 <link>\r\n" map reply, empty when it is none.
std::string LinkOf(const std::string& reply) {
  if (reply.rfind("200 ", 0) != 0 || reply.size() < 6) return std::string();
  return reply.substr(4, reply.size() - 6);
}

struct Exchange {
  std::string line;
  std::string reply;
};

class LinkContainmentTest : public FileServiceTest {
 protected:
  // The fixture's server with the relay commands on and a second backup
  // account, amy, whose area joe's links point into; then the links:
  //   docs/out_file -> <outside>/secret.txt     docs/out_dir -> <outside>
  //   docs/up_vault -> ../vault (the level-5 share)
  //   docs/in_dir -> sub                       docs/link.txt -> a.txt (fixture)
  //   backup/other -> <amy's area>             backup/other_file -> <amy>/amy.txt
  //   backup/out_dir -> <outside>              backup/in_rel -> old.txt
  void StartWithLinks() {
    ASSERT_FALSE(elsewhere_.path().empty());
    amy_ = elsewhere_.Sub("amy");
    ASSERT_EQ(mkdir(amy_.c_str(), 0755), 0);
    Start("[Zorva_ftp]\nNo_cmdextend=0\n",
          "[User_user1]\nActive_Mode=1\nUser_Name=amy\nPass_Word=amypw\nAccess_Level=2\n"
          "Backup_dir=" + amy_ + "\n");
    if (HasFatalFailure()) return;
    outside_ = instance_->path() + "/outside";
    for (const std::string& d : {outside_, outside_ + "/inner", amy_ + "/keep"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    WriteFile(outside_ + "/secret.txt", "secret");
    WriteFile(outside_ + "/inner/deep.txt", "DEEP");
    WriteFile(amy_ + "/amy.txt", "amy's data");
    struct timespec times[2] = {{kFixedTime, 0}, {kFixedTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (amy_ + "/amy.txt").c_str(), times, 0), 0);
    Link(outside_ + "/secret.txt", docs_ + "/out_file");
    Link(outside_, docs_ + "/out_dir");
    Link("../vault", docs_ + "/up_vault");
    Link("sub", docs_ + "/in_dir");
    Link(amy_, backup_ + "/other");
    Link(amy_ + "/amy.txt", backup_ + "/other_file");
    Link(outside_, backup_ + "/out_dir");
    Link("old.txt", backup_ + "/in_rel");
  }

  static void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
  }

  // Everything outside the shares and areas of joe is as the test made it.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadFile(outside_ + "/secret.txt"), "secret");
    EXPECT_EQ(Names(outside_), (std::set<std::string>{"secret.txt", "inner"}));
    EXPECT_EQ(Names(outside_ + "/inner"), (std::set<std::string>{"deep.txt"}));
    EXPECT_EQ(ReadFile(amy_ + "/amy.txt"), "amy's data");
    EXPECT_EQ(MTime(amy_ + "/amy.txt"), kFixedTime);
    EXPECT_EQ(Names(amy_), (std::set<std::string>{"amy.txt", "keep"}));
    EXPECT_EQ(ReadFile(vault_ + "/gold.txt"), "gold");
  }

  static void Expect(FtpTestClient& c, const std::vector<Exchange>& script) {
    for (const Exchange& e : script) EXPECT_EQ(c.Command(e.line), e.reply) << e.line;
  }

  // A transfer over a fresh passive connection: the reply after the data
  // connection ended (or the refusal in place of "150") and what arrived.
  struct Moved {
    std::string reply;
    std::string data;
  };
  // A passive data connection, then REST when restart is above 0.
  static void Prepare(FtpTestClient& c, FtpTransferClient& data, int restart) {
    const std::string passive = c.Command("PASV");
    EXPECT_TRUE(data.Connect(FtpTransferClient::PassivePort(passive))) << passive;
    if (restart > 0) {
      EXPECT_EQ(c.Command("REST " + std::to_string(restart)),
                "350 reset at " + std::to_string(restart) + "\r\n");
    }
  }
  // restart: a REST offset sent once the data connection is prepared.
  Moved Download(FtpTestClient& c, const std::string& line, int restart = 0) {
    Moved m;
    FtpTransferClient data;
    Prepare(c, data, restart);
    const std::string first = c.Command(line);
    if (first != "150 start connect and transfer\r\n" &&
        first.rfind("150 start connect and transfer [", 0) != 0) {
      m.reply = first;
      return m;
    }
    EXPECT_TRUE(data.ReadToEnd(&m.data)) << line;
    m.reply = c.ReadReply();
    return m;
  }
  std::string Upload(FtpTestClient& c, const std::string& line, const std::string& bytes,
                     int restart = 0) {
    FtpTransferClient data;
    Prepare(c, data, restart);
    const std::string first = c.Command(line);
    if (first != "150 start connect and transfer\r\n") return first;
    data.Send(bytes);
    data.Close(true);
    return c.ReadReply();
  }

  static bool Cget(FtpTestClient& c, const std::string& argument, std::string* data,
                   std::string* last) {
    if (!c.Send("CGET " + argument + "\r\n")) return false;
    RelayReader reader(c);
    return reader.Download(data, last);
  }

  // amy's backup area, made before the server loads the accounts.
  TempDir elsewhere_;
  std::string outside_;
  std::string amy_;
};

const char kTransferFailed[] = "426 file transfer failed\r\n";

}  // namespace

TEST_F(LinkContainmentTest, ShareQueriesAndDirectoriesStayInTheShare) {
  StartWithLinks();
  auto c = LoggedIn("joe", "joepw");
  Expect(*c, {
                 // CWD: into a link out, through one, or up into a share
                 // the level does not reach.
                 {"CWD /docs/out_dir", "450 no such directory\r\n"},
                 {"CWD /docs/out_dir/inner", "450 no such directory\r\n"},
                 {"CWD /docs/up_vault", "450 no such directory\r\n"},
                 {"CWD /docs/in_dir", "250 \"/docs/in_dir\" is current working directory\r\n"},
                 {"CWD /docs", "250 \"/docs\" is current working directory\r\n"},
                 {"CWD out_dir", "450 no such directory\r\n"},
                 // Size and time queries.
                 {"SIZE out_file", "450 file not exist\r\n"},
                 {"SIZE /docs/out_dir/secret.txt", "450 file not exist\r\n"},
                 {"SIZE /docs/up_vault/gold.txt", "450 file not exist\r\n"},
                 {"MDTM out_file", "550 file not exist\r\n"},
                 {"SIZT /docs/out_dir/secret.txt", "500 file not exist\r\n"},
                 {"SIZE link.txt", "213 5\r\n"},
                 {"SIZE /docs/in_dir/deep.txt", "213 4\r\n"},
                 // MLST.
                 {"MLST out_file", "550 item not exist\r\n"},
                 {"MLST out_dir", "550 item not exist\r\n"},
                 {"MLST /docs/up_vault/gold.txt", "550 item not exist\r\n"},
                 {"MLST in_dir",
                  "250- Listing\r\n Type=dir;Modify=1600000000; in_dir\r\n250 End\r\n"},
                 // F256.
                 {"F256 out_file", "550 file not exist or failed to open\r\n"},
                 {"F256 a.txt",
                  "200 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\r\n"},
                 {"F256 link.txt",
                  "200 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\r\n"},
                 // Maps: the file is looked at beneath the share.
                 {"MAPF out_file", "450 failed to map file -99\r\n"},
                 {"MAPF /docs/out_dir/secret.txt", "450 failed to map file -99\r\n"},
                 {"MAPS /docs/up_vault/gold.txt", "450 failed to map file -99\r\n"},
                 {"LMPF out_file", "450 failed to map file -99\r\n"},
             });
  EXPECT_EQ(server_->MapFiles().OrdinaryCount() + server_->MapFiles().LongCount(), 0);

  // CGET through a link out fails as for a missing file; inside it works.
  std::string data, last;
  ASSERT_TRUE(Cget(*c, "0|out_file", &data, &last));
  EXPECT_EQ(last, RelayFrame("500 12"));
  EXPECT_EQ(data, "");
  ASSERT_TRUE(Cget(*c, "0|link.txt", &data, &last));
  EXPECT_EQ(last, RelayFrame("228 0"));
  EXPECT_EQ(data, "hello");
  ExpectOutsideUntouched();
}

TEST_F(LinkContainmentTest, ShareTransfersAndListingsStayInTheShare) {
  StartWithLinks();
  auto c = LoggedIn("joe", "joepw");
  struct Case {
    const char* line;
    const char* reply;
    const char* data;
  } cases[] = {
      {"RETR /docs/out_file", kTransferFailed, ""},
      {"RETR /docs/out_dir/secret.txt", kTransferFailed, ""},
      {"RETR /docs/out_dir/inner/deep.txt", kTransferFailed, ""},
      {"RETR /docs/up_vault/gold.txt", kTransferFailed, ""},
      {"RETR /docs/link.txt", "226 file transfer done: 5\r\n", "hello"},
      {"RETR /docs/in_dir/deep.txt", "226 file transfer done: 4\r\n", "deep"},
      {"LIST /docs/out_dir", "426 dir not exist\r\n", ""},
      {"NLST /docs/out_dir", "426 dir not exist\r\n", ""},
      {"MLSD /docs/out_dir", "426 dir not exist\r\n", ""},
      {"LIST /docs/out_dir/inner", "426 dir not exist\r\n", ""},
      {"NLST /docs/up_vault", "426 dir not exist\r\n", ""},
      {"NLST /docs/in_dir", "226 List done\r\n", "deep.txt\r\n"},
  };
  for (const Case& k : cases) {
    Moved m = Download(*c, k.line);
    EXPECT_EQ(m.reply, k.reply) << k.line;
    EXPECT_EQ(m.data, k.data) << k.line;
  }
  // Restarted downloads take the same path.
  EXPECT_EQ(Download(*c, "RETR /docs/out_file", 2).reply, kTransferFailed);
  Moved rest = Download(*c, "RETR /docs/link.txt", 2);
  EXPECT_EQ(rest.data, "llo");

  // The share's own listing leaves the links out, as before.
  Moved list = Download(*c, "NLST /docs");
  for (const char* name : {"out_file", "out_dir", "up_vault", "in_dir", "link.txt"}) {
    EXPECT_EQ(list.data.find(name), std::string::npos) << name;
  }
  EXPECT_NE(list.data.find("a.txt"), std::string::npos);
  ExpectOutsideUntouched();
}

TEST_F(LinkContainmentTest, AFolderSwappedForALinkIsNotFollowedLater) {
  StartWithLinks();
  auto c = LoggedIn("joe", "joepw");
  ASSERT_EQ(c->Command("CWD /docs/sub"), "250 \"/docs/sub\" is current working directory\r\n");
  EXPECT_EQ(Download(*c, "RETR deep.txt").data, "deep");
  const std::string link = LinkOf(c->Command("MAPF deep.txt"));
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(HttpDownload(instance_->http_port, link), "deep");

  // Between two commands the folder becomes a link to a folder outside
  // holding a file of the same name and size.
  ASSERT_EQ(rename((docs_ + "/sub").c_str(), (docs_ + "/sub_old").c_str()), 0);
  Link(outside_ + "/inner", docs_ + "/sub");
  EXPECT_EQ(Download(*c, "RETR deep.txt").reply, kTransferFailed);
  EXPECT_EQ(Download(*c, "RETR /docs/sub/deep.txt").reply, kTransferFailed);
  EXPECT_EQ(Download(*c, "LIST").reply, "426 dir not exist\r\n");
  EXPECT_EQ(c->Command("CLST"), "450 dir not exist or unknown error\r\n");
  EXPECT_EQ(c->Command("SIZE deep.txt"), "450 file not exist\r\n");
  EXPECT_EQ(c->Command("F256 deep.txt"), "550 file not exist or failed to open\r\n");
  std::string data, last;
  ASSERT_TRUE(Cget(*c, "0|deep.txt", &data, &last));
  EXPECT_EQ(last, RelayFrame("500 12"));
  // The map made before the swap no longer opens.
  EXPECT_EQ(HttpDownload(instance_->http_port, link), "failed: HTTP/1.1 404 Not found");
  ExpectOutsideUntouched();
}

TEST_F(LinkContainmentTest, BackupCommandsStayInTheOwnArea) {
  StartWithLinks();
  auto c = LoggedIn("joe.back", "joepw");
  Expect(*c, {
                 {"CWD /other", "450 no such directory\r\n"},
                 {"CWD /out_dir", "450 no such directory\r\n"},
                 {"SIZE /other/amy.txt", "450 file not exist\r\n"},
                 {"SIZE other_file", "450 file not exist\r\n"},
                 {"SIZE in_rel", "213 8\r\n"},
                 // Removing and renaming: a link is removed or renamed
                 // itself, never its target, and nothing through one.
                 {"DELE /other/amy.txt", "550 file not exist\r\n"},
                 {"MKD /other/made", "500 command failed\r\n"},
                 {"MKD /out_dir/made", "500 command failed\r\n"},
                 {"RMD /other", "500 command failed\r\n"},
                 {"RMD /other/keep", "500 command failed\r\n"},
                 {"RMD /out_dir/inner", "500 command failed\r\n"},
                 {"MFMT 20240101000000 other_file", "550 failed to reset modify time\r\n"},
                 {"MFMT 20240101000000 /other/amy.txt", "550 failed to reset modify time\r\n"},
                 {"SETT 1 1700000000*other_file", "500 reset file time failed\r\n"},
                 {"SETT 1 1700000000*/other/amy.txt", "500 reset file time failed\r\n"},
                 // The backup-area directory commands.
                 {"EDIR other", "500 not exist\r\n"},
                 {"EDIR out_dir", "500 not exist\r\n"},
                 {"ADIR other", "450 failed to make directory\r\n"},
                 {"RNAM other_file|renamed", "200 command ok\r\n"},
                 {"DELE renamed", "250 success delete file\r\n"},
             });
  EXPECT_FALSE(Exists(backup_ + "/other_file"));
  EXPECT_FALSE(Exists(backup_ + "/renamed"));
  ExpectOutsideUntouched();
}

TEST_F(LinkContainmentTest, BackupTransfersAndCopiesStayInTheOwnArea) {
  StartWithLinks();
  auto c = LoggedIn("joe.back", "joepw");
  EXPECT_EQ(Download(*c, "RETR /other/amy.txt").reply, kTransferFailed);
  EXPECT_EQ(Download(*c, "RETR other_file").reply, kTransferFailed);
  Moved inside = Download(*c, "RETR in_rel");
  EXPECT_EQ(inside.data, "old data");
  EXPECT_EQ(Download(*c, "LIST /other").reply, "426 dir not exist\r\n");
  for (const char* line : {"STOR /other/new.txt", "STOR other_file", "APPE other_file",
                           "STOR /out_dir/new.txt", "APPE /out_dir/secret.txt"}) {
    EXPECT_EQ(Upload(*c, line, "overwritten"), kTransferFailed) << line;
  }
  EXPECT_EQ(Upload(*c, "STOR other_file", "xx", 2), kTransferFailed);
  EXPECT_EQ(Upload(*c, "STOR fresh.txt", "fresh"), "226 file transfer done: 5\r\n");
  EXPECT_EQ(ReadFile(backup_ + "/fresh.txt"), "fresh");

  // The current folder swapped for a link to amy's area after CWD: a
  // unique-name upload into it fails and leaves her area alone.
  ASSERT_EQ(mkdir((backup_ + "/drop").c_str(), 0755), 0);
  ASSERT_EQ(c->Command("CWD /drop"), "250 \"/drop\" is current working directory\r\n");
  ASSERT_EQ(rmdir((backup_ + "/drop").c_str()), 0);
  Link(amy_, backup_ + "/drop");
  EXPECT_EQ(Upload(*c, "STOU", "unique"), kTransferFailed);
  EXPECT_EQ(Upload(*c, "STOR dropped.txt", "dropped"), kTransferFailed);
  EXPECT_EQ(c->Command("MKD made"), "500 command failed\r\n");
  EXPECT_EQ(c->Command("CWD /"), "250 \"/\" is current working directory\r\n");

  // CPUT and CGET.
  std::string data, last;
  ASSERT_TRUE(Cget(*c, "0|other_file", &data, &last));
  EXPECT_EQ(last, RelayFrame("500 12"));
  ASSERT_TRUE(c->Send("CPUT 0|other_file\r\n"));
  RelayReader reader(*c);
  std::string line;
  ASSERT_TRUE(reader.Take(15, &line));
  EXPECT_EQ(line, RelayFrame("500 15"));

  // A copy job whose source lies behind a link is dropped; the job after
  // it runs, so once it is done the first one has ended too.
  ASSERT_EQ(c->Command("CWD /2026"), "250 \"/2026\" is current working directory\r\n");
  EXPECT_EQ(c->Command("RCPY 0*/other/amy.txt"), "200 command done\r\n");
  EXPECT_EQ(c->Command("RCPY 0*/other_file"), "200 command done\r\n");
  EXPECT_EQ(c->Command("RCPY 0*/old.txt"), "200 command done\r\n");
  for (int i = 0; i < 1000 && server_->Backup().CopyJobsDone() < 1; ++i) SleepMs(10);
  EXPECT_EQ(server_->Backup().CopyJobsDone(), 1);
  EXPECT_EQ(Names(backup_ + "/2026"), std::set<std::string>{"old.txt"});
  ExpectOutsideUntouched();
}

TEST_F(LinkContainmentTest, ConfiguredFoldersMayBeLinks) {
  // The share and the backup directory are named through links; they are
  // resolved at start and work as before.
  Start();
  const std::string real_docs = docs_;
  server_->StopService();
  server_.reset();
  const std::string docs_link = instance_->path() + "/docs_link";
  const std::string backup_link = instance_->path() + "/backup_link";
  ASSERT_EQ(symlink(real_docs.c_str(), docs_link.c_str()), 0);
  ASSERT_EQ(symlink(backup_.c_str(), backup_link.c_str()), 0);
  instance_->WriteConfig("myshare.txt", "0*docs*" + docs_link + "\n");
  instance_->WriteConfig("myaccount.ini",
                         RootAndJoeAccounts("Backup_dir=" + backup_link + "\n"));
  Launch();
  auto c = LoggedIn("joe", "joepw");
  EXPECT_EQ(Download(*c, "RETR /docs/a.txt").data, "hello");
  EXPECT_EQ(c->Command("SIZE /docs/link.txt"), "213 5\r\n");
  auto b = LoggedIn("joe.back", "joepw");
  EXPECT_EQ(Download(*b, "RETR old.txt").data, "old data");
  EXPECT_EQ(b->Command("MKD made"), "200 command ok\r\n");
  EXPECT_TRUE(IsDir(backup_ + "/made"));
  // The listener thread loads the shares; once it has left, the table may
  // be read here.
  c.reset();
  b.reset();
  server_->StopService();
  EXPECT_EQ(server_->Shares().Path(0), real_docs);
}

TEST_F(LinkContainmentTest, GlmpOffersABackupAreaMapToItsOwnAccountOnly) {
  StartWithLinks();
  auto backup = LoggedIn("joe.back", "joepw");
  const std::string old = LinkOf(backup->Command("LMPF old.txt"));
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(backup->Command("LMPF other_file"), "450 failed to map file -99\r\n");
  EXPECT_EQ(HttpDownload(instance_->http_port, old), "old data");
  const std::string none = "450 no long time map found\r\n";
  EXPECT_EQ(LoggedIn("amy.back", "amypw")->Command("GLMP"), none);
  EXPECT_EQ(LoggedIn("amy", "amypw")->Command("GLMP"), none);
  EXPECT_EQ(LoggedIn("root", "rootpw")->Command("GLMP"), none) << "no share holds it";
  EXPECT_EQ(backup->Command("GLMP"), "200 " + old + "\r\n");
  EXPECT_EQ(LoggedIn("joe", "joepw")->Command("GLMP"), "200 " + old + "\r\n")
      << "the account's own area, from a share-mode session";
}
