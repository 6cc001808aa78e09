// LIST, NLST, MLSD and MLST against a server in this process, over passive
// data connections on both families and with TLS on the data connection;
// and the share root and MLST over the fake services, without a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utc_stamp.h"
#include "ftp/list_commands.h"
#include "support/fake_services.h"
#include "support/file_service_fixture.h"
#include "support/temp_dir.h"

namespace {

// The opening reply of a data-connection listing and its two closing replies. kMlsdDone closes
// only an MLSD listing in normal mode. In simple list mode every command, MLSD included, closes
// with kDone.
constexpr char kStarted[] = "150 start connect and transfer [2]\r\n";
constexpr char kDone[] = "226 List done\r\n";
constexpr char kMlsdDone[] = "226 MLSD completed\r\n";
// Expected LIST lines. The permission, link count, owner and date fields are the same text on
// every line these tests expect, whatever the entry's real time, so only the size and the name
// vary.
constexpr char kDirSub[] = "drw-rw-rw- 1 user group 0 Feb 01 2008 sub\r\n";
constexpr char kDirUp[] = "drw-rw-rw- 1 user group 0 Feb 01 2008 ..\r\n";
constexpr char kFileA[] = "-rw-rw-rw- 1 user group 5 Feb 01 2008 a.txt\r\n";

// Each piece keeps its CRLF, so pieces compare directly with the expected constants. An empty text
// gives no pieces. For "ab\r\ncd", find fails on the second pass, so end becomes 4 and the last
// piece is "cd", the rest of the text.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size() - 2;
    lines.push_back(text.substr(start, end + 2 - start));
    start = end + 2;
  }
  return lines;
}

// The share root's entries are dated with the server's start. Building the MLSD modify text from
// StartTime keeps these expectations independent of when the test ran.
class ListCommandTest : public FileServiceTest {
 protected:
  std::string StartText() const { return KZ_UtcTimeToStr(server_->StartTime()).Text(); }
};

}  // namespace

// joe's listing of the share root shows docs only. The root session, logged in and listed with an
// extra true argument, also sees vault.
TEST_F(ListCommandTest, ShareRootShowsTheSharesTheLevelReaches) {
  Start();
  auto joe = LoggedIn("joe", "joepw");
  Transfer t = Listing(*joe, "LIST");
  EXPECT_EQ(t.first, kStarted);
  EXPECT_EQ(t.data, std::string(kDirUp) + "drw-rw-rw- 1 user group 0 Feb 01 2008 docs\r\n");
  EXPECT_EQ(t.last, kDone);

  // NLST at the share root writes no data, yet the transfer still opens and closes with kDone.
  t = Listing(*joe, "NLST");
  EXPECT_EQ(t.data, "");
  EXPECT_EQ(t.last, kDone);

  const std::string started = StartText();
  t = Listing(*joe, "MLSD");
  // The cdir line ends in " /" with no semicolon before the name, unlike the pdir and dir lines.
  // The expectation pins that exact text.
  EXPECT_EQ(t.data, "type=pdir;modify=" + started + "; ..\r\ntype=cdir;modify=" + started +
                        " /\r\ntype=dir;modify=" + started + "; docs\r\n");
  EXPECT_EQ(t.last, kMlsdDone);

  auto root = LoggedIn("root", "rootpw", true);
  t = Listing(*root, "LIST", true);
  EXPECT_EQ(t.data, std::string(kDirUp) + "drw-rw-rw- 1 user group 0 Feb 01 2008 docs\r\n" +
                        "drw-rw-rw- 1 user group 0 Feb 01 2008 vault\r\n");
  // SLST with no argument turns simple list mode on. After that, MLSD at the share root writes one
  // simple line per share with a time of 0 and no ".." line.
  EXPECT_EQ(root->Command("SLST"), "201 Simple list mode is on\r\n");
  t = Listing(*root, "MLSD", true);
  EXPECT_EQ(t.data, "0 0 0 |docs\r\n0 0 0 |vault\r\n");
  EXPECT_EQ(t.last, kDone) << "simple list mode never ends with the MLSD text";

  // The px account is refused LIST as an unknown command. A session that is only greeted, not
  // logged in, is refused NLST.
  auto proxy = LoggedIn("px", "pxpw");
  EXPECT_EQ(proxy->Command("LIST"), "550 unknown command\r\n");
  auto anonymous = Greeted();
  EXPECT_EQ(anonymous->Command("NLST"), "550 login first\r\n");
}

TEST_F(ListCommandTest, RealDirectoriesInEveryFormat) {
  Start();
  auto c = LoggedIn("joe", "joepw");
  ASSERT_EQ(c->Command("CWD docs"), "250 \"/docs\" is current working directory\r\n");
  // The hidden file and the link to a.txt never show.
  Transfer t = Listing(*c, "LIST");
  EXPECT_EQ(t.first, kStarted);
  // Subdirectories come first, then the ".." line, then files.
  EXPECT_EQ(t.data, std::string(kDirSub) + kDirUp + kFileA);
  EXPECT_EQ(t.last, kDone);

  t = Listing(*c, "NLST");
  EXPECT_EQ(t.data, "a.txt\r\n");

  // MLSD dates the ".." line with the clock read during the listing. The test reads the clock just
  // before and just after, and accepts a stamp equal to either reading, so a listing that crosses
  // one second boundary still passes.
  const int64_t before = NowSeconds();
  t = Listing(*c, "MLSD");
  const int64_t after = NowSeconds();
  std::vector<std::string> lines = SplitLines(t.data);
  ASSERT_EQ(lines.size(), 3u) << t.data;
  EXPECT_EQ(lines[0], "type=dir;modify=20200913122640; sub\r\n");
  std::string parent_before = std::string("type=pdir;modify=") + KZ_UtcTimeToStr(before).Text() +
                              "; ..\r\n";
  std::string parent_after = std::string("type=pdir;modify=") + KZ_UtcTimeToStr(after).Text() +
                             "; ..\r\n";
  EXPECT_TRUE(lines[1] == parent_before || lines[1] == parent_after) << lines[1];
  EXPECT_EQ(lines[2], "type=file;modify=20200913122640;size=5; a.txt\r\n");
  EXPECT_EQ(t.last, kMlsdDone);

  // "SLST 0" turns simple mode on and "SLST 1" turns it off. In simple mode all three commands
  // write identical lines: size and time in hex, then 1 for a file or 0 for a directory, then "|"
  // and the name. These lines include no ".." entry and always close with kDone.
  ASSERT_EQ(c->Command("SLST 0"), "201 Simple list mode is on\r\n");
  for (const char* command : {"LIST", "NLST", "MLSD"}) {
    t = Listing(*c, command);
    EXPECT_EQ(t.data, "0 0 5f5e1000 |sub\r\n5 1 5f5e1000 |a.txt\r\n") << command;
    EXPECT_EQ(t.last, kDone) << command;
  }
  ASSERT_EQ(c->Command("SLST 1"), "201 Simple list mode is off\r\n");

  // The arguments resolve against /docs. A ".." step, an empty "//" segment or a "|" gives "unsafe
  // parameter". A missing path, an unreachable share or a plain file gives "dir not exist". Both
  // 426 replies come in place of kStarted.
  struct Case {
    const char* line;
    const char* data;  // nullptr: refused before the data connection opens
    const char* reply;
  } cases[] = {
      {"LIST sub", "drw-rw-rw- 1 user group 0 Feb 01 2008 ..\r\n"
                   "-rw-rw-rw- 1 user group 4 Feb 01 2008 deep.txt\r\n", kDone},
      {"LIST /docs/sub/", "drw-rw-rw- 1 user group 0 Feb 01 2008 ..\r\n"
                          "-rw-rw-rw- 1 user group 4 Feb 01 2008 deep.txt\r\n", kDone},
      {"NLST ./sub", "deep.txt\r\n", kDone},
      {"LIST /", "drw-rw-rw- 1 user group 0 Feb 01 2008 ..\r\n"
                 "drw-rw-rw- 1 user group 0 Feb 01 2008 docs\r\n", kDone},
      {"LIST missing", nullptr, "426 dir not exist\r\n"},
      {"LIST /vault", nullptr, "426 dir not exist\r\n"},
      {"LIST a.txt", nullptr, "426 dir not exist\r\n"},
      {"LIST ../vault", nullptr, "426 unsafe parameter\r\n"},
      {"LIST sub//x", nullptr, "426 unsafe parameter\r\n"},
      {"LIST a|b", nullptr, "426 unsafe parameter\r\n"},
  };
  for (const Case& k : cases) {
    t = Listing(*c, k.line);
    if (k.data == nullptr) {
      EXPECT_EQ(t.first, k.reply) << k.line;
      continue;
    }
    EXPECT_EQ(t.first, kStarted) << k.line;
    EXPECT_EQ(t.data, k.data) << k.line;
    EXPECT_EQ(t.last, k.reply) << k.line;
  }
  // The listing's data connection is used up: the next one needs a new one.
  EXPECT_EQ(c->Command("LIST"), "426 bad connect type found\r\n");
  // The refused listings left the current directory at /docs.
  EXPECT_EQ(c->Command("PWD"), "257 \"/docs\" is current path\r\n");
}

TEST_F(ListCommandTest, HiddenNamesShowWhenAllowed) {
  // Setting No_syshiddenfile=0 lets .hidden through, while the link to a.txt still stays out. The
  // directory reader decides the order, so the lines are sorted before comparing.
  Start("[Zorva_ftp]\nNo_syshiddenfile=0\n");
  auto c = LoggedIn("joe", "joepw");
  Transfer t = Listing(*c, "NLST /docs");
  std::vector<std::string> lines = SplitLines(t.data);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{".hidden\r\n", "a.txt\r\n"}));
}

TEST_F(ListCommandTest, LsOptionsOnlyWithListCompatible) {
  {
    // With default settings, "-la" is taken as a directory name and fails. The server is stopped
    // so the block below can start one with List_compatible=1.
    Start();
    auto c = LoggedIn("joe", "joepw");
    ASSERT_EQ(c->Command("CWD /docs"), "250 \"/docs\" is current working directory\r\n");
    EXPECT_EQ(Listing(*c, "LIST -la").first, "426 dir not exist\r\n");
    server_->StopService();
  }
  Start("[Zorva_extend]\nList_compatible=1\n");
  auto c = LoggedIn("joe", "joepw");
  ASSERT_EQ(c->Command("CWD /docs"), "250 \"/docs\" is current working directory\r\n");
  // With List_compatible set, each of these options comes off and the current directory is listed.
  // "-la sub" lists sub, because the rest after the options is still taken as the path.
  for (const char* line : {"LIST -la", "LIST -a", "LIST -L", "LIST -ls"}) {
    Transfer t = Listing(*c, line);
    EXPECT_EQ(t.data, std::string(kDirSub) + kDirUp + kFileA) << line;
    EXPECT_EQ(t.last, kDone) << line;
  }
  Transfer t = Listing(*c, "LIST -la sub");
  EXPECT_EQ(t.data, "drw-rw-rw- 1 user group 0 Feb 01 2008 ..\r\n"
                    "-rw-rw-rw- 1 user group 4 Feb 01 2008 deep.txt\r\n");
  // The reply pins that "-al" is kept whole, as SkipListOptions keeps it, so it is looked up as a
  // directory name.
  EXPECT_EQ(Listing(*c, "LIST -al").first, "426 dir not exist\r\n")
      << "only the options a client may put in front are taken off";
  // In simple list mode an option is an ordinary name.
  ASSERT_EQ(c->Command("SLST"), "201 Simple list mode is on\r\n");
  EXPECT_EQ(Listing(*c, "LIST -la").first, "426 dir not exist\r\n");
}

TEST_F(ListCommandTest, BackupModeListsTheBackupDirectory) {
  Start();
  // Logging in as joe.back lists another directory, holding old.txt and a 2026 directory, and
  // /docs cannot be reached from it.
  auto c = LoggedIn("joe.back", "joepw");
  Transfer t = Listing(*c, "LIST");
  EXPECT_EQ(t.data, "drw-rw-rw- 1 user group 0 Feb 01 2008 2026\r\n" + std::string(kDirUp) +
                        "-rw-rw-rw- 1 user group 8 Feb 01 2008 old.txt\r\n");
  EXPECT_EQ(t.last, kDone);
  // NLST of the 2026 directory still opens the transfer but writes nothing, so that directory
  // holds no files.
  t = Listing(*c, "NLST /2026");
  EXPECT_EQ(t.first, kStarted);
  EXPECT_EQ(t.data, "");
  EXPECT_EQ(Listing(*c, "LIST /docs").first, "426 dir not exist\r\n");
}

TEST_F(ListCommandTest, PipelinedCommandAbortsTheListing) {
  Start();
  auto c = LoggedIn("joe", "joepw");
  FtpDataClient data;
  // The data connection is opened before LIST is sent. LIST and NOOP then arrive in one send, so
  // the server sees a command waiting and answers the listing with "transfer abort" before it
  // answers NOOP.
  ASSERT_TRUE(data.Open(*c, false));
  ASSERT_TRUE(c->Send("LIST /docs\r\nNOOP\r\n"));
  EXPECT_EQ(c->ReadReply(), "426 transfer abort\r\n");
  EXPECT_EQ(c->ReadReply(), "200 Command OK\r\n");
  EXPECT_EQ(c->Command("NLST"), "426 bad connect type found\r\n")
      << "the aborted listing used up its data connection";
}

TEST_F(ListCommandTest, ClientThatNeverConnectsGetsTheConnectFailure) {
  Start();
  auto c = LoggedIn("joe", "joepw");
  // The client asks for a passive data connection but never connects to it. The server sends
  // kStarted and then waits.
  ASSERT_EQ(c->Command("PASV").substr(0, 4), "227 ");
  EXPECT_EQ(c->Command("LIST /docs"), kStarted);
  // A command instead of the data connection ends the wait.
  ASSERT_TRUE(c->Send("NOOP\r\n"));
  EXPECT_EQ(c->ReadReply(), "426 connect failed[2]\r\n");
  EXPECT_EQ(c->ReadReply(), "200 Command OK\r\n");
}

TEST_F(ListCommandTest, ProtectedDataConnectionsOnBothFamilies) {
  Start();
  for (bool ipv6 : {false, true}) {
    // The session is logged in with TLS on each address family. PBSZ 0 followed by PROT P makes
    // the listings' data connections private too.
    auto c = LoggedIn("joe", "joepw", ipv6, true);
    ASSERT_EQ(c->Command("PBSZ 0"), "200 PBSZ=0\r\n");
    ASSERT_EQ(c->Command("PROT P"), "200 data protection level set to \"private\"\r\n");
    Transfer t = Listing(*c, "LIST /docs", ipv6, true);
    EXPECT_EQ(t.data, std::string(kDirSub) + kDirUp + kFileA) << ipv6;
    EXPECT_EQ(t.last, kDone) << ipv6;
    t = Listing(*c, "MLSD /docs/sub", ipv6, true);
    EXPECT_EQ(t.last, kMlsdDone) << ipv6;
    // Only deep.txt's line is checked, because the ".." line in this listing carries the current
    // time.
    EXPECT_NE(t.data.find("type=file;modify=20200913122640;size=4; deep.txt\r\n"),
              std::string::npos)
        << t.data;
  }
}

// At the share root, a share named by itself and an empty MLST both get 450. Entries inside docs
// are described with Modify in decimal seconds, unlike MLSD's date text. The link is reported as a
// file with a.txt's size, although LIST hides it. Both the vault path and the "../vault" escape
// are refused. The reply echoes the argument as given.
TEST_F(ListCommandTest, MlstDescribesOneEntry) {
  Start();
  auto c = LoggedIn("joe", "joepw");
  struct Case {
    const char* line;
    const char* reply;
  } at_root[] = {
      {"MLST docs", "450 bad item\r\n"},
      {"MLST /docs", "450 bad item\r\n"},
      {"MLST", "450 bad item\r\n"},
      {"MLST /docs/a.txt",
       "250- Listing\r\n Type=file;Size=5;Modify=1600000000; /docs/a.txt\r\n250 End\r\n"},
      {"MLST /docs/sub",
       "250- Listing\r\n Type=dir;Modify=1600000000; /docs/sub\r\n250 End\r\n"},
      {"MLST /docs/link.txt",
       "250- Listing\r\n Type=file;Size=5;Modify=1600000000; /docs/link.txt\r\n250 End\r\n"},
      {"MLST /vault/gold.txt", "450 bad item\r\n"},
      {"MLST /docs/../vault/gold.txt", "450 bad item\r\n"},
  };
  for (const Case& k : at_root) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;
  // After CWD docs, names resolve against /docs. A missing name gets 550 rather than 450.
  // "sub/deep.txt", two levels down, gets 450, while "./a.txt" is accepted.
  ASSERT_EQ(c->Command("CWD docs"), "250 \"/docs\" is current working directory\r\n");
  struct Case in_docs[] = {
      {"MLST sub", "250- Listing\r\n Type=dir;Modify=1600000000; sub\r\n250 End\r\n"},
      {"MLST ./a.txt", "250- Listing\r\n Type=file;Size=5;Modify=1600000000; ./a.txt\r\n250 End\r\n"},
      {"MLST nothing", "550 item not exist\r\n"},
      {"MLST sub/deep.txt", "450 bad item\r\n"},
  };
  for (const Case& k : in_docs) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;

  // The longest name the file system allows comes back whole, with a size
  // that needs many digits.
  const std::string name(255, 'n');
  WriteFile(docs_ + "/" + name, "");
  // truncate gives the empty file its size without writing any bytes. 123456789012 needs twelve
  // digits and more than 32 bits.
  ASSERT_EQ(truncate((docs_ + "/" + name).c_str(), 123456789012LL), 0);
  std::string reply = c->Command("MLST " + name);
  // rfind from position 0 works as a prefix check. The Modify value is left open because the file
  // was just created.
  EXPECT_EQ(reply.rfind("250- Listing\r\n Type=file;Size=123456789012;Modify=", 0), 0u) << reply;
  EXPECT_NE(reply.find("; " + name + "\r\n250 End\r\n"), std::string::npos) << reply;
}

// The relay listing writes reply lines on the control connection. The test
// thread stands in for the relay command here, calling in between two
// commands once the session's worker waits for the next line (its store of
// that state orders everything it did before against this thread).
TEST_F(ListCommandTest, ControlConnectionListing) {
  Start();
  // The 40 empty files outnumber every limit tried below except 100.
  const std::string many = docs_ + "/many";
  ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) WriteFile(many + "/f" + std::to_string(i), "");
  auto c = LoggedIn("joe", "joepw");
  int slot = -1;
  // This finds joe's session as the first slot that is in use and logged in. Its index becomes the
  // context's slot.
  for (int i = 0; i < server_->MaxUsers() && slot < 0; ++i) {
    KZ_FtpSession* s = server_->Session(i, false);
    if (s != nullptr && s->in_use.load() && s->logged_in) slot = i;
  }
  ASSERT_GE(slot, 0);
  KZ_FtpSession& s = *server_->Session(slot, false);
  // The listing runs on the test thread while the session's worker waits
  // for its next command line.
  KZ_CommandContext context{*server_, server_.get(), server_->Config(), s, slot, false};
  // idle polls every 10 ms, up to 500 times, until the worker is waiting for a command line. It
  // reports whether that state was reached.
  auto idle = [&]() {
    for (int i = 0; i < 500 && s.loop_state.load() != KZ_FtpSession::kStateReading; ++i) {
      SleepMs(10);
    }
    return s.loop_state.load() == KZ_FtpSession::kStateReading;
  };
  ASSERT_TRUE(idle());

  char started[32];
  // The control share root writes the start time in lowercase hex. This buffer builds the same
  // text for the expectation.
  snprintf(started, sizeof(started), "%llx", static_cast<unsigned long long>(server_->StartTime()));
  // A null path lists the share root: one "200-" line per share, then the closing "200" line, both
  // carrying the start time.
  ASSERT_TRUE(ControlListing(context, nullptr));
  EXPECT_EQ(c->ReadReply(),
            std::string("200-0 0 ") + started + " |docs\r\n200 0 0 " + started + " |..\r\n");

  ASSERT_TRUE(ControlListing(context, docs_.c_str()));
  std::string reply = c->ReadReply();
  std::vector<std::string> lines = SplitLines(reply);
  ASSERT_EQ(lines.size(), 4u) << reply;
  // The directory reader decides the order of the first two lines. Sorting them puts sub first,
  // and the second of them is not checked. The closing line in a real directory has time 0.
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines[0], "200-0 0 5f5e1000 |sub\r\n");
  EXPECT_EQ(lines[2], "200-5 1 5f5e1000 |a.txt\r\n");
  EXPECT_EQ(lines[3], "200 0 0 0 |..\r\n");

  struct Limit {
    int32_t limit;
    size_t entries;
  } limits[] = {{0, 40}, {31, 40}, {32, 32}, {39, 39}, {100, 40}};
  for (const Limit& l : limits) {
    ASSERT_TRUE(idle());
    s.list_line_limit = l.limit;
    ASSERT_TRUE(ControlListing(context, many.c_str()));
    reply = c->ReadReply();
    lines = SplitLines(reply);
    ASSERT_EQ(lines.size(), l.entries + 1) << l.limit;
    EXPECT_EQ(lines.back(), "200 0 0 0 |..\r\n");
    // "many" has no subdirectories, so the first line is an empty file, with size 0 and type 1.
    EXPECT_EQ(lines.front().substr(0, 8), "200-0 1 ");
  }
  // The limit is reset so that later listings on this session are not cut.
  s.list_line_limit = 0;

  // A relative path and a missing directory both make ControlListing return true. The failure
  // reaches the client as a 450 reply instead.
  EXPECT_TRUE(ControlListing(context, "relative/dir"));
  EXPECT_EQ(c->ReadReply(), "450 bad dir found\r\n");
  EXPECT_TRUE(ControlListing(context, (docs_ + "/missing").c_str()));
  EXPECT_EQ(c->ReadReply(), "450 dir not exist or unknown error\r\n");
  // NOOP shows the control connection is still in step after the replies written from this thread.
  EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n");
}

// The share root and MLST over the fake services (the fixture's server is
// not started): the listing reaches the data or the control connection as
// the command asks, dated with the service's start.
class ListHandlerTest : public FileServiceTest {
 protected:
  // Two shares, docs and vault, are loaded into the fake services. a.txt is dated kFixedTime, and
  // so is the fake service's start. The fake session begins logged in.
  void SetUp() override {
    docs_ = area_.Sub("docs");
    vault_ = area_.Sub("vault");
    ASSERT_EQ(mkdir(docs_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(vault_.c_str(), 0755), 0);
    WriteFile(docs_ + "/a.txt", "hello");
    struct utimbuf times = {kFixedTime, kFixedTime};
    ASSERT_EQ(utime((docs_ + "/a.txt").c_str(), &times), 0);
    WriteFile(area_.Sub("shares.txt"), "0*docs*" + docs_ + "\n5*vault*" + vault_ + "\n");
    ASSERT_TRUE(fake_.shares.Load(area_.Sub("shares.txt").c_str()));
    fake_.start_time = kFixedTime;
    fake_.session.logged_in = 1;
  }

  TempDir area_;
  FakeServices fake_;
};

TEST_F(ListHandlerTest, ShareRootOnEitherConnection) {
  // With no data connection ready, LIST is refused with 426 and writes no data.
  EXPECT_EQ(fake_.Answer(CmdList, ""), "426 bad connect type found\r\n");
  EXPECT_EQ(fake_.data, "");

  fake_.data_ready = true;
  fake_.session.mlsd = 1;
  const std::string started = KZ_UtcTimeToStr(kFixedTime).Text();
  EXPECT_EQ(fake_.Answer(CmdList, ""),
            "150 start connect and transfer [0]\r\n226 MLSD completed\r\n");
  EXPECT_EQ(fake_.data, "type=pdir;modify=" + started + "; ..\r\ntype=cdir;modify=" + started +
                            " /\r\ntype=dir;modify=" + started + "; docs\r\n");
  // After the MLSD listing, the session's data_quiet_close is 1. Only docs appears in the listing,
  // not vault.
  EXPECT_EQ(fake_.session.data_quiet_close, 1);

  // The events are cleared so that Sent() holds only the control listing's lines.
  fake_.events.clear();
  KZ_CommandContext context{fake_, &fake_, fake_.settings, fake_.session, fake_.slot, false};
  EXPECT_TRUE(ControlListing(context, nullptr));
  EXPECT_EQ(fake_.Sent(), "200-0 0 5f5e1000 |docs\r\n200 0 0 5f5e1000 |..\r\n");
}

TEST_F(ListHandlerTest, MlstDescribesOneEntry) {
  // /vault/a.txt is refused with 450 even though vault is loaded as a share.
  fake_.session.current_dir = "/docs";
  struct Case {
    const char* argument;
    const char* reply;
  } cases[] = {
      {"a.txt", "250- Listing\r\n Type=file;Size=5;Modify=1600000000; a.txt\r\n250 End\r\n"},
      {"missing", "550 item not exist\r\n"},
      {"/vault/a.txt", "450 bad item\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fake_.Answer(CmdMlst, c.argument), c.reply) << c.argument;
}
