// Status commands against a server in this process: INFO's lines and the
// counters behind them after real logins and a transfer, DUMP's three forms
// and its caps, SNAP's file, and the report file written at start.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ext/status_report.h"
#include "support/file_service_fixture.h"
#include "support/temp_dir.h"

namespace {

// Splits at each "\r\n" and keeps the terminator on each piece, so "a\r\nb" gives {"a\r\n", "b"}.
// A tail without "\r\n" becomes the last piece; empty text gives no pieces.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    // The +2 keeps the "\r\n", so pieces compare directly with reply literals that end in it.
    lines.push_back(text.substr(at, end - at + 2));
    at = end + 2;
  }
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // Comparing at most prefix.size() characters from 0 means a text shorter than the prefix never
  // matches.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// An unopened file reads as empty text, which the report test relies on for its not-written case.
std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

// Permission bits of path; 07777 when it cannot be read.
unsigned FileMode(const std::string& path) {
  struct stat st;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The
  // failure value 07777 can never equal the 0600 the tests expect.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Returns no names when the folder cannot be opened, so a missing folder and a folder without
// matches look alike.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (StartsWith(e->d_name, prefix)) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

class StatusCommandsTest : public FileServiceTest {
 protected:
  // root is the account these tests treat as administrator; its session is the one allowed the
  // status commands.
  std::unique_ptr<FtpTestClient> Admin() { return LoggedIn("root", "rootpw"); }

  // Publishes count ordinary maps of a.txt for 127.0.0.1.
  void AddMaps(int count) {
    // The first four bytes carry the loopback address in the machine's own byte order; the rest
    // stay zero.
    uint8_t owner[kMapAddressBytes] = {};
    const uint32_t loopback = 0x7f000001;
    memcpy(owner, &loopback, sizeof(loopback));
    for (int i = 0; i < count; ++i) {
      // Each add must succeed (a result of 0 or more); the caps test needs all 40 entries present.
      ASSERT_GE(server_->MapFiles().Add(docs_.c_str(), (docs_ + "/a.txt").c_str(), true, false, false, owner,
                                        false, nullptr),
                0);
    }
  }
};

// joe logs in and fetches the 5-byte a.txt, and a second client fails joe's password. Then root
// runs INFO, giving two successful logins and one failure.
TEST_F(StatusCommandsTest, InfoListsItsLinesInOrderWithCountersThatMoved) {
  Start();
  {
    auto joe = LoggedIn("joe", "joepw");
    ASSERT_EQ(joe->Command("CWD /docs").substr(0, 4), "250 ");
    Transfer t = Listing(*joe, "RETR a.txt");
    EXPECT_EQ(t.data, "hello");
    joe->Command("QUIT");
  }
  {
    auto bad = Greeted();
    bad->Command("USER joe");
    EXPECT_NE(bad->Command("PASS wrong").substr(0, 4), "230 ");
    bad->Command("QUIT");
  }
  auto admin = Admin();
  // A session adds its bytes when it ends, a moment after QUIT.
  std::string reply;
  // Up to 200 tries 10 ms apart, about two seconds, until the 5 downloaded bytes appear in the
  // counters.
  for (int i = 0; i < 200; ++i) {
    reply = admin->Command("INFO");
    if (reply.find("200-ftp down:5 up:0 ") != std::string::npos) break;
    SleepMs(10);
  }
  std::vector<std::string> lines = SplitLines(reply);
  // INFO always answers with 18 lines; the prefix table below is indexed by line.
  ASSERT_EQ(lines.size(), 18u) << reply;
  EXPECT_EQ(lines[0], "200-zorva server [z] 4.00 release:2025.5.1(1121)\r\n");
  // Fifty bytes, the "\r\n" included.
  EXPECT_EQ(lines[0].size(), 50u);
  const int ftp = instance_->ftp_port;
  const int econ = instance_->econ_port;
  const int http = instance_->http_port;
  const int https = instance_->https_port;
  // One port per service, so each range prints the same port twice.
  char ports[256];
  snprintf(ports, sizeof(ports),
           "200-ftp port:%d-%d fixed data port:%d-%d http stream:%d-%d ssl %d-%d\r\n", ftp, ftp,
           econ, econ, http, http, https, https);
  EXPECT_EQ(lines[1], ports);
  const char* prefixes[] = {
      nullptr,
      nullptr,
      "200-ftp ipv4:1(1) ipv6:1(1) max ftp user:32 active ",
      "200-ftp down:5 up:0 connect:",
      "200-ftp option: list extend:0 auto release map:1 no internet map:0 bbs:1 extend "
      "security:0(0) temp_account:1\r\n",
      "200-http stream max user:",
      "200-memory pool: [",
      "200-system memory:",
      "200-econn accept:",
      "200-ipv6 mail dns:0[--] hour:0 mode=enum last result:",
      "200-auto backup:0[--] bytes:0 succ:0 fail:0\r\n",
      "200-io daemon:[active] bytes:0 list size:0\r\n",
      "200-thread pool: add ",
      "200-file map max: 280 active: 0 long: 0 warning:0\r\n",
      "200-ftp firewall:enable (ip 4:6) black ip num:0-0 list:",
      "200-command protect:0 command channel:0 joint crc:1 error:0 log level:1\r\n",
      "200-Daemon log size limit:2048MB, real: ",
      "200 service start: ",
  };
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_TRUE(StartsWith(lines[i], prefixes[i])) << i << ": " << lines[i];
  }
  // Two successes (joe and root) and one failure (the wrong password).
  EXPECT_NE(lines[2].find(" login succ:2 fail:1 maxio:"), std::string::npos) << lines[2];
  // Three connections came before this INFO; the line reports them all.
  long long connections = atoll(lines[3].c_str() + lines[3].find("connect:") + 8);
  EXPECT_GE(connections, 3);
  long long resident = atoll(lines[7].c_str() + strlen("200-system memory:"));
  EXPECT_GT(resident, 0) << lines[7];

  // INFM is the same report.
  std::vector<std::string> again = SplitLines(admin->Command("INFM"));
  ASSERT_EQ(again.size(), 18u);
  EXPECT_EQ(again[0], lines[0]);
  EXPECT_EQ(again[17], lines[17]);
}

// A session that has not logged in is told to log in; a logged-in non-administrator gets the reply
// of an unknown command.
TEST_F(StatusCommandsTest, OnlyAdministratorsGetTheStatus) {
  Start();
  auto anonymous = Greeted();
  auto joe = LoggedIn("joe", "joepw");
  for (const char* command : {"INFO", "INFM", "DUMP", "DUMP 0 4", "SNAP"}) {
    EXPECT_EQ(anonymous->Command(command), "550 login first\r\n") << command;
    EXPECT_EQ(joe->Command(command), "550 unknown command\r\n") << command;
  }
  // No refused SNAP may leave a file behind.
  EXPECT_TRUE(FilesStartingWith(instance_->Config(), "_Snap_").empty());
}

TEST_F(StatusCommandsTest, DumpFormsAndRefusals) {
  Start();
  auto admin = Admin();  // slot 0
  auto bad = Greeted();
  bad->Command("USER joe");
  bad->Command("PASS wrong");
  AddMaps(3);
  std::string session_line = admin->Command("DUMP 0 4");
  std::vector<std::string> sessions = SplitLines(session_line);
  ASSERT_GE(sessions.size(), 2u) << session_line;
  EXPECT_EQ(sessions.back(), "200 ftp ipv4 session list .\r\n");
  EXPECT_NE(session_line.find(" login:Yes "), std::string::npos) << session_line;

  struct Case {
    const char* command;
    std::string reply;
  } cases[] = {
      {"DUMP", kDumpUsage},
      {"DUMP 4", "450 usage: dump service  ip-protocol postion\r\n"},
      {"DUMP x y", "450 usage: dump service  ip-protocol postion\r\n"},
      {"DUMP 4 6", "200 ftp ip_wall list .\r\n"},
      {"DUMP 5 6", "200 http ip_wall list .\r\n"},
      {"DUMP 15 4", "450 type out of range\r\n"},
      {"DUMP -1 4", "450 type out of range\r\n"},
      {"DUMP 0 4 32", "450 out of range\r\n"},
      {"DUMP 0 4 -1", "450 out of range\r\n"},
      {"DUMP 3 4 0", "450 bad parameter\r\n"},
      {"DUMP 14 4 0", "450 bad parameter\r\n"},
      {"DUMP 0 6 5", "450 session not active\r\n"},
      {"DUMP 11 6", "200 ftp upload operation list .\r\n"},
      {"DUMP 12 4", "200 econn session list (4) .\r\n"},
      {"DUMP 13 6", "200 econn wait session list (6) .\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(admin->Command(c.command), c.reply) << c.command;

  // Single entries: the administrator's own session, a map, an idle map.
  std::string own = admin->Command("DUMP 0 4 0");
  EXPECT_TRUE(StartsWith(own, "200 0[")) << own;
  EXPECT_NE(own.find(" login:Yes "), std::string::npos) << own;
  // Map 0 is one of the three added; map 3 was never added.
  EXPECT_TRUE(StartsWith(admin->Command("DUMP 2 4 0"), "200 0 [max:280] "));
  EXPECT_EQ(admin->Command("DUMP 2 4 3"), "200 3 [max:280] item not active\r\n");

  struct Listing {
    const char* command;
    // Zero leaves the count unchecked, since the number of worker lines is not fixed.
    size_t lines;  // entry lines before the closing line
    const char* prefix;
    const char* closing;
  } listings[] = {
      {"DUMP 2 4", 3, "200-", "200 mapfile list .\r\n"},
      {"DUMP 4 4", 1, "200-0 ip=127.0.0.1 time=", "200 ftp ip_wall list .\r\n"},
      {"DUMP 6 4", 1, "200-0 type=0 ip=127.0.0.1 time=", "200 ftp bad login ip list .\r\n"},
      {"DUMP 7 4", 1, "200-0 type=0 ip=127.0.0.1 ", "200 ftp connect (4) list .\r\n"},
      {"DUMP 9 4", 1, "200-0 type=0 ip=127.0.0.1 ", "200 ftp success login (4) list .\r\n"},
      {"DUMP 14 4", 3, "200-Account type=", "200 ftp account list . temp_account:1\r\n"},
      {"DUMP 3 4", 0, "200-thread ", "200 thread pool list .\r\n"},
  };
  for (const Listing& l : listings) {
    std::vector<std::string> got = SplitLines(admin->Command(l.command));
    ASSERT_FALSE(got.empty()) << l.command;
    EXPECT_EQ(got.back(), l.closing) << l.command;
    if (l.lines > 0) {
      EXPECT_EQ(got.size(), l.lines + 1) << l.command;
    }
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_TRUE(StartsWith(got[i], l.prefix)) << l.command << ": " << got[i];
    }
  }
  // The worker running this session is always listed.
  EXPECT_GE(SplitLines(admin->Command("DUMP 3 4")).size(), 2u);
}

TEST_F(StatusCommandsTest, LongListingsStopAtTheirCap) {
  struct Case {
    const char* settings;
    int cap;
  } cases[] = {
      {"[Zorva_option]\nLimit_4kbuff=1\n", 4000},
      {"[Zorva_option]\nLimit_4kbuff=0\n", 6000},
  };
  // Each case starts its own server with the cap setting and 40 maps, enough to pass either cap.
  for (const Case& c : cases) {
    Start(c.settings);
    AddMaps(40);
    auto admin = Admin();
    std::vector<std::string> got = SplitLines(admin->Command("DUMP 2 4"));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back(), "200 mapfile list ...\r\n") << c.cap;
    size_t sent = 0;
    size_t longest = 0;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      sent += got[i].size();
      longest = std::max(longest, got[i].size());
    }
    // Everything sent stays below the cap, and the walk stopped at the line
    // that would have reached it, not earlier.
    EXPECT_LT(sent, static_cast<size_t>(c.cap));
    // Holds only if no line is much shorter than the longest; the map lines here are of like
    // length.
    EXPECT_GE(sent + longest, static_cast<size_t>(c.cap));
    EXPECT_LT(got.size() - 1, 40u);
    // Stopped and dropped so the next case's Start begins with a fresh server.
    server_->StopService();
    server_.reset();
  }
}

TEST_F(StatusCommandsTest, InfoCountsAddsThatFoundTheMapTableFull) {
  // A table of 72 items: 72 adds fill it, and the 73rd must come back with kAddTableFull.
  Start("[Zorva_filemap]\nMax_items=72\n");
  AddMaps(72);
  uint8_t owner[kMapAddressBytes] = {};
  EXPECT_EQ(server_->MapFiles().Add(docs_.c_str(), (docs_ + "/a.txt").c_str(), true, false, false, owner, false,
                                    nullptr),
            KZ_MapFiles::kAddTableFull);
  auto admin = Admin();
  std::string reply = admin->Command("INFO");
  // warning:1 counts that one refused add.
  EXPECT_NE(reply.find("\r\n200-file map max: 72 active: 72 long: 0 warning:1\r\n"),
            std::string::npos)
      << reply;
}

TEST_F(StatusCommandsTest, SnapWritesItsFileNamedForTheSession) {
  Start();
  std::vector<std::unique_ptr<FtpTestClient>> others;
  // The three greeted clients hold slots 0 to 2, so root's session is slot 3, the number in the
  // file name.
  for (int i = 0; i < 3; ++i) others.push_back(Greeted());
  auto admin = Admin();  // slots 0..2 are taken: this is session 3
  AddMaps(1);
  std::string reply = admin->Command("SNAP");
  ASSERT_TRUE(StartsWith(reply, "200 snap done:_Snap_3_")) << reply;
  // 16 = strlen("200 snap done:") + 2 for the trailing "\r\n", so name is the file name alone.
  const std::string name = reply.substr(strlen("200 snap done:"), reply.size() - 16);
  EXPECT_EQ(name.find(' '), std::string::npos);
  EXPECT_EQ(name.find(':'), std::string::npos);
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");

  const std::string text = ReadFile(instance_->Config() + "/" + name);
  // It lists session keys and links: root's alone.
  EXPECT_EQ(FileMode(instance_->Config() + "/" + name), 0600u);
  std::vector<std::string> lines = SplitLines(text);
  ASSERT_GT(lines.size(), 20u) << text;
  EXPECT_TRUE(StartsWith(lines[0], "Zorva_Snap_time:")) << lines[0];
  EXPECT_NE(lines[0].find(" version code:1121 release date:202505\r\n"), std::string::npos);
  // The four sessions in use, then the map, then the counters.
  size_t at = 1;
  // Slots 0 to 3 in order: three greeted sessions and root.
  for (int k = 0; k < 4; ++k, ++at) {
    EXPECT_TRUE(StartsWith(lines[at], "200 " + std::to_string(k) + "[")) << lines[at];
  }
  EXPECT_TRUE(StartsWith(lines[at++], "200 0 [max:280] ")) << lines[at - 1];
  EXPECT_TRUE(StartsWith(lines[at++], "Lock check result:")) << lines[at - 1];
  // Four connections so far; one successful login (root), since the greeted clients never logged
  // in.
  const char* counters[] = {
      "Disk rw error :0:0\r\n",          "Fatal error :0\r\n",
      "Hash times :0\r\n",               "Remote io times :0 io bytes:0\r\n",
      "Ftp total connect times :4\r\n",  "Ftp download and upload :0:0\r\n",
      "Ftp session full (v4 and v6) :0:0\r\n", "Ftp login success and fail :1:0\r\n",
      "Ftp thread full times :0\r\n",    "Ftp joint crc fail times :0\r\n",
      "Dns mail result :1[0]\r\n",       "Ftp bad login ip list:...\r\n",
  };
  for (const char* expected : counters) EXPECT_EQ(lines[at++], expected);
  EXPECT_TRUE(StartsWith(lines[at++], "Http stream connect :0 connect full times:0"));
  EXPECT_EQ(lines[at++], "Http stream disk errors :0\r\n");
  EXPECT_EQ(lines[at++], "Http stream transfer :0\r\n");
  EXPECT_EQ(lines[at++], "Http stream fatal errors :0\r\n");
  EXPECT_EQ(lines[at++], "Http stream thread full times :0\r\n");
  EXPECT_TRUE(StartsWith(lines[at++], "thread pool: add "));
  EXPECT_EQ(lines[at++], "========End of zorva service snap========\r\n");
  // The end line is the last line of the file.
  EXPECT_EQ(at, lines.size());
}

TEST_F(StatusCommandsTest, SnapGoesToTheLogPathAndReportsAFailure) {
  TempDir logs;
  // With Log_path set, the snapshot goes to that folder and not the config folder.
  Start("[Zorva_extend]\nLog_path=" + logs.path() + "\n");
  auto admin = Admin();
  std::string reply = admin->Command("SNAP");
  ASSERT_TRUE(StartsWith(reply, "200 snap done:_Snap_0_")) << reply;
  EXPECT_EQ(FilesStartingWith(logs.path(), "_Snap_0_").size(), 1u);
  EXPECT_TRUE(FilesStartingWith(instance_->Config(), "_Snap_").empty());

  // Without its folder the snapshot fails, and says so.
  const std::string moved = logs.path() + "_moved";
  // With the log folder moved away, the write fails and the reply says so with the same kind of
  // name.
  ASSERT_EQ(rename(logs.path().c_str(), moved.c_str()), 0);
  reply = admin->Command("SNAP");
  EXPECT_TRUE(StartsWith(reply, "500 snap failed:_Snap_0_")) << reply;
  // Moved back so the temporary folder can be removed as usual.
  ASSERT_EQ(rename(moved.c_str(), logs.path().c_str()), 0);
}

TEST_F(StatusCommandsTest, ReportFileIsWrittenAtStartWhenAskedFor) {
  struct Case {
    const char* settings;
    bool written;
  } cases[] = {
      {"", true},
      {"[Zorva_option]\nMake_reportfile=0\n", false},
  };
  for (const Case& c : cases) {
    Start(c.settings);
    const std::string path = instance_->Config() + "/zreport.txt";
    // The listener writes it before it accepts: a greeting means it is done.
    Greeted();
    std::string text = ReadFile(path);
    if (!c.written) {
      EXPECT_TRUE(text.empty()) << text;
    } else {
      EXPECT_EQ(FileMode(path), 0600u);
      std::vector<std::string> lines = SplitLines(text);
      ASSERT_GT(lines.size(), 15u) << text;
      // The report opens with an empty line.
      EXPECT_EQ(lines[0], "\r\n");
      EXPECT_TRUE(StartsWith(lines[1], "Zorva service report :"));
      EXPECT_EQ(lines[2], "Version:4.00  release:2025-05 build:1 inner code:1121\r\n");
      EXPECT_EQ(lines[3], "Ftp service: ipv4=1 ipv6=1 ipv4 ssl=1 ipv6 ssl=1 ssl only ipv4=0 "
                          "ipv6=0\r\n");
      const std::string ports = "Ftp service: ipv4 service port=" +
                                std::to_string(instance_->ftp_port) + " ipv6 service port=" +
                                std::to_string(instance_->ftp_port) +
                                " ipv4 net type=0 ipv6 net type=0\r\n";
      EXPECT_EQ(lines[4], ports);
      for (const char* part :
           {"\r\nFtp service: joint crc=1 ftp extend list:0 no port mode=0 encrypt account "
            "mode=0 command protect=0 extend security=0\r\n",
            "\r\nEcon", "\r\nFile map: max item:280 mime:",
            "\r\nMail dns :0 title=", "\r\nMemory pool: large:28 big:16 middle:15 small:16\r\n",
            "\r\nThread pool: max ", "\r\nLog : level 1 limit size 2147483648 bytes\r\n",
            "\r\nTcp parameters: login time out 180 file timeout 300 cmd timeout 610 joint cmd "
            "timeout 120 tcp connect timeout 60\r\n",
            "\r\nSSL cert file : ", "\r\nSSL key file : ", "\r\nAccount mode: Normal\r\n",
            "\r\nAccount : ", "\r\nFtp resource :leve 0 -> docs : ",
            "\r\nFtp resource :leve 5 -> vault : "}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
      }
      EXPECT_EQ(text.find("Warning: SSL key password is empty"), std::string::npos);
      size_t accounts = 0;
      for (const std::string& l : lines) accounts += StartsWith(l, "Account : ") ? 1 : 0;
      // One "Account : " line per account, three in all.
      EXPECT_EQ(accounts, 3u);
      // The last 30 bytes are the whole end marker, two "\r\n" included.
      EXPECT_EQ(text.substr(text.size() - 30), "-------End of report------\r\n\r\n");
    }
    server_->StopService();
    server_.reset();
  }
}

}  // namespace
