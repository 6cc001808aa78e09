// Map commands against a server in this process: every refusal with its
// reply and session code, the link forms, what a second map does to the
// first, long maps and their removal, the speed-test link, the web-port
// replies, and downloads of the links over the server's own HTTP port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "base/clock.h"
#include "ext/map_commands.h"
#include "support/client_digests.h"
#include "support/fake_services.h"
#include "support/server_fixture.h"
#include "support/test_accounts.h"

namespace {

using Greeting = UserGreeting;

// kNoShare logs in as ann, whose account has Access_share=0.
enum Who { kNobody, kGuest, kAdmin, kProxy, kNoShare };

// One HTTP exchange: what came back until the server closed or the time ran
// out (at most keep bytes are kept).
struct HttpAnswer {
  // True once connect succeeded, even if nothing came back.
  bool connected = false;
  // True when the peer closed or recv failed with an error other than a timeout or interruption.
  bool closed = false;
  std::string bytes;
};

// Connects to loopback, sends the request once, then reads in 200 ms timeout steps. Reading stops
// when timeout_ms has passed, the peer closes, a hard error occurs, or keep bytes are held. A
// failed socket or connect returns with connected false.
HttpAnswer HttpGet(int port, const std::string& request, bool ipv6 = false,
                   int timeout_ms = 10000, size_t keep = std::string::npos) {
  HttpAnswer answer;
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    length = sizeof(*a);
  } else {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*a);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return answer;
  }
  answer.connected = true;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The short receive timeout lets the loop recheck the deadline and the keep limit between reads.
  timeval tv{0, 200 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const int64_t until = CoarseMs64() + timeout_ms;
  char buffer[65536];
  // keep is checked only between reads, so up to one 64 KiB buffer more than keep can be held.
  while (CoarseMs64() < until && answer.bytes.size() < keep) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      answer.bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      answer.closed = true;
      break;
    }
  }
  close(fd);
  return answer;
}

std::string Request(const std::string& link) {
  return "GET /" + link + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// The link of a "200 <link>\r\n" reply, empty when the reply is not one.
std::string LinkOf(const std::string& reply) {
  // A link is a hex number, a slash, "fx_" and two hex numbers, with an optional extension. Group
  // 1 is the whole link.
  static const std::regex kLink("200 ([0-9a-f]+/fx_[0-9a-f]+_[0-9a-f]+(\\.[0-9A-Za-z_]+)?)\r\n");
  std::smatch m;
  return std::regex_match(reply, m, kLink) ? m[1].str() : std::string();
}

class MapCommandsTest : public ServerTest {
 protected:
  void Start(const std::string& settings = std::string()) {
    text_ = std::string(1000, 'x');
    // Letters 'a' + 7i mod 26, so a download's body is recognisable and cannot come from another
    // file.
    for (size_t i = 0; i < text_.size(); ++i) text_[i] = static_cast<char>('a' + i * 7 % 26);
    ServerSetup setup;
    setup.settings = kLogLevel1 + settings;
    setup.dirs = {"docs", "vault", "docs/sub"};
    setup.files = {{"docs/a.txt", text_},
                   {"docs/b.txt", "second file"},
                   {"docs/noext", "no extension here"},
                   {"docs/movie.mp4", std::string(3000, 'm')},
                   {"docs/movie.srt", "1\n00:00:01,000 --> 00:00:02,000\nhello\n"},
                   {"docs/empty.txt", ""},
                   {"vault/gold.txt", "gold"}};
    // docs is share 0 and vault share 5. gus is level 1, joe level 2 and vic level 5, which the
    // GLMP test relies on.
    setup.shares = "0*docs*{dir}/docs\n5*vault*{dir}/vault\n";
    setup.accounts =
        RootAndJoeAccounts() +
        "[User_proxy]\nActive_Mode=1\nUser_Name=pat\nPass_Word=patpw\nAccess_Level=2\n"
        "[User_friend]\nActive_Mode=1\nUser_Name=ann\nPass_Word=annpw\nAccess_Level=2\n"
        "Access_share=0\n"
        "[User_user1]\nActive_Mode=1\nUser_Name=gus\nPass_Word=guspw\nAccess_Level=1\n"
        "[User_user2]\nActive_Mode=1\nUser_Name=vic\nPass_Word=vicpw\nAccess_Level=5\n";
    ServerTest::Start(setup);
    // Stops before reading paths from a server that failed to start.
    if (HasFatalFailure()) return;
    docs_ = Path("docs");
    // IPv6 cases run only when the server has an IPv6 listener.
    have_ipv6_ = server_->ListenFd(true) >= 0;
  }

  Greeting User(FtpTestClient& c, const std::string& name) { return SendUser(c, name); }
  std::unique_ptr<FtpTestClient> As(Who who, bool ipv6 = false, Greeting* greeting = nullptr) {
    static const char* const kNames[] = {nullptr, "joe", "root", "pat", "ann"};
    auto c = Greeted(ipv6);
    if (who != kNobody) {
      Greeting g = User(*c, kNames[who]);
      if (greeting != nullptr) *greeting = g;
      EXPECT_EQ(c->Command(Printf("PASS %spw", kNames[who])).substr(0, 13), "230 Login OK ");
    }
    return c;
  }
  // joe through the long login, asking for web access and HTTPS links.
  std::unique_ptr<FtpTestClient> JoeWithWebOptions(bool ipv6, Greeting* g) {
    // After this login the session reports http_ext 1 and its maps carry ssl=1, as WebPortReplies
    // checks.
    auto c = Greeted(ipv6);
    *g = User(*c, "joe");
    std::string reply =
        c->Command("PASA 1 5 6 0 1 0 0 0 0 1|" + D512("joepw", 0, g->id, g->key));
    EXPECT_EQ(reply.rfind("230 ", 0), 0u) << reply;
    return c;
  }
  std::string StatusLine(int slot, bool ipv6 = false) {
    char line[2048];
    EXPECT_GT(server_->SessionStatusLine(slot, ipv6, line, sizeof(line)), 0);
    return line;
  }
  // The session's read_error as the status line shows it.
  unsigned ReadError(int slot) {
    std::string line = StatusLine(slot);
    size_t at = line.find("debug code:");
    unsigned marker = 0, code = 0;
    if (at == std::string::npos ||
        sscanf(line.c_str() + at, "debug code:%u %u-", &marker, &code) != 2) {
      ADD_FAILURE() << line;
    }
    return code;
  }
  std::string Slot(int slot) {
    char line[4096];
    server_->MapFiles().DescribeSlot(slot, line, sizeof(line), false);
    return line;
  }
  // The hex before the slash, taken mod 65536 and then mod 2000, gives the table slot. For
  // example, 0x1f4a3 is 128163, which mod 65536 is 62627, which mod 2000 is 627.
  static int SlotOfLink(const std::string& link) {
    unsigned long long unicode = 0;
    EXPECT_EQ(sscanf(link.c_str(), "%llx/", &unicode), 1) << link;
    return static_cast<int>(unicode % 65536 % 2000);
  }
  // The body of a whole-file download, or the status line when it failed.
  std::string Download(const std::string& link, bool ipv6 = false) {
    HttpAnswer a = HttpGet(instance_->http_port, Request(link), ipv6);
    size_t end = a.bytes.find("\r\n\r\n");
    if (a.bytes.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || end == std::string::npos) {
      return "failed: " + a.bytes.substr(0, a.bytes.find("\r\n"));
    }
    return a.bytes.substr(end + 4);
  }

  std::string docs_;
  std::string text_;
  bool have_ipv6_ = false;
};

}  // namespace

TEST_F(MapCommandsTest, RefusalsRepliesAndCodes) {
  Start();
  struct Case {
    Who who;
    const char* before;  // sent first when not null; its reply is not checked
    const char* line;
    const char* reply;
    unsigned code;  // read_error afterwards (0: not set)
  };
  // From the rows, path refusals leave read_error 2003 and map failures leave 2004. Refusals by
  // login, command or access leave it at 0.
  const Case cases[] = {
      {kNobody, nullptr, "MAPF /docs/a.txt", "550 login first\r\n", 0},
      {kProxy, nullptr, "MAPF /docs/a.txt", "550 unknown command\r\n", 0},
      {kProxy, nullptr, "LMPF /docs/a.txt", "550 unknown command\r\n", 0},
      {kProxy, nullptr, "SNMF", "550 unknown command\r\n", 0},
      {kNobody, nullptr, "HTTP", "550 login first\r\n", 0},
      {kGuest, nullptr, "MAPF", "550 bad parameters\r\n", 0},
      {kGuest, nullptr, "MAPS", "550 bad parameters\r\n", 0},
      {kGuest, nullptr, "MAPF /docs/../a.txt", "550 bad parameters found\r\n", 2003},
      {kGuest, nullptr, "MAPF /docs//a.txt", "550 bad parameters found\r\n", 2003},
      {kGuest, nullptr, "MAPF a.txt", "550 bad parameters found\r\n", 2003},
      {kGuest, nullptr, "MAPF /docs", "550 bad parameters found\r\n", 2003},
      {kGuest, nullptr, "MAPF /vault/gold.txt", "550 bad parameters found\r\n", 2003},
      {kGuest, nullptr, "MAPS dir/a.txt", "550 bad parameters found\r\n", 2003},
      {kGuest, nullptr, "LMPF", "550 bad parameters found\r\n", 2003},
      {kGuest, nullptr, "MAPF /docs/missing.txt", "450 failed to map file -99\r\n", 2004},
      {kGuest, nullptr, "MAPF /docs/empty.txt", "450 failed to map file -98\r\n", 2004},
      {kGuest, nullptr, "MAPF /docs/sub", "450 failed to map file -99\r\n", 2004},
      {kGuest, "CWD /docs", "LMPF empty.txt", "450 failed to map file -98\r\n", 2004},
      {kNoShare, nullptr, "LMPF /docs/a.txt", "550 access denied\r\n", 0},
      {kGuest, nullptr, "UMAP", "450 bad parameters\r\n", 0},
      {kAdmin, nullptr, "UMAP", "450 bad parameters\r\n", 0},
      {kGuest, nullptr, "RMAP", "450 bad parameters\r\n", 0},
      {kNoShare, nullptr, "UMAP /docs/a.txt", "550 limited by account\r\n", 0},
      {kNoShare, nullptr, "UMAP *", "550 limited by account\r\n", 0},
      {kGuest, nullptr, "UMAP *", "550 need administrator account\r\n", 0},
      {kGuest, nullptr, "UMAP /docs/../a.txt", "550 bad path file\r\n", 0},
      {kGuest, "CWD /docs", "UMAP ../a.txt", "550 bad path file\r\n", 0},
      {kGuest, nullptr, "UMAP a.txt", "550 bad path file\r\n", 0},
      {kAdmin, nullptr, "UMAP /docs/a:b", "550 bad path file\r\n", 0},
      {kGuest, nullptr, "RMAP no link at all", "200 remove map file -3\r\n", 0},
      {kGuest, nullptr, "RMAP 12/xx_1_2", "200 remove map file -4\r\n", 0},
      {kGuest, nullptr, "RMAP zz/fx_1_2", "200 remove map file -7\r\n", 0},
      {kGuest, nullptr, "GLMP", "450 no long time map found\r\n", 0},
  };
  // Every row uses a fresh login. Afterwards no map of either kind exists and no security error
  // was counted.
  for (const Case& k : cases) {
    Greeting g;
    auto c = As(k.who, false, &g);
    if (k.before != nullptr) c->Command(k.before);
    EXPECT_EQ(c->Command(k.line), k.reply) << k.line << " (as " << k.who << ")";
    if (k.who != kNobody) {
      EXPECT_EQ(ReadError(g.slot), k.code) << k.line;
    }
  }
  EXPECT_EQ(server_->MapFiles().OrdinaryCount(), 0);
  EXPECT_EQ(server_->MapFiles().LongCount(), 0);
  EXPECT_EQ(server_->Stats().security_errors.load(), 0);
}

TEST_F(MapCommandsTest, LinkFormsAndTheirDownloads) {
  Start();
  auto c = As(kGuest);
  // A file with an extension keeps that extension in its link.
  const std::string with_ext = LinkOf(c->Command("MAPF /docs/a.txt"));
  ASSERT_TRUE(std::regex_match(with_ext, std::regex("[0-9a-f]+/fx_[0-9a-f]+_[0-9a-f]+\\.txt")))
      << with_ext;
  EXPECT_EQ(Download(with_ext), text_);

  c->Command("CWD /docs");
  const std::string bare = LinkOf(c->Command("MAPF noext"));
  ASSERT_TRUE(std::regex_match(bare, std::regex("[0-9a-f]+/fx_[0-9a-f]+_[0-9a-f]+"))) << bare;
  // The HTTP side wants an extension in every request; any one serves a
  // map that has none.
  EXPECT_EQ(Download(bare + ".bin"), "no extension here");

  // MAPS of a video with a subtitle beside it: the same numbers twice.
  std::string reply = c->Command("MAPS /docs/movie.mp4");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      reply, m, std::regex("200 ([0-9a-f]+/fx_[0-9a-f]+_[0-9a-f]+)\\.mp4\\|([^|]+)\\.srt\r\n")))
      << reply;
  // The video and its subtitle share one link stem and differ only in extension.
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_EQ(Download(m[1].str() + ".mp4"), std::string(3000, 'm'));
  EXPECT_EQ(Download(m[1].str() + ".srt"), "1\n00:00:01,000 --> 00:00:02,000\nhello\n");

  // MAPS without a subtitle, and MAPF of the video: one link each.
  EXPECT_FALSE(LinkOf(c->Command("MAPS a.txt")).empty());
  const std::string video = LinkOf(c->Command("MAPF movie.mp4"));
  EXPECT_TRUE(std::regex_match(video, std::regex("[0-9a-f]+/fx_[0-9a-f]+_[0-9a-f]+\\.mp4")))
      << video;

  // The table keeps the session's family, and the session its last map.
  int slot = SlotOfLink(video);
  EXPECT_NE(Slot(slot).find(" ip=4 long map=0 "), std::string::npos) << Slot(slot);
  EXPECT_NE(Slot(slot).find(" ssl=0 "), std::string::npos) << Slot(slot);
}

TEST_F(MapCommandsTest, SecondMapMarksTheFirstOnlyWhenAsked) {
  // The server is rebuilt for each setting. With 1 the second MAPF marks the first map, and with 0
  // the first stays at mark:0.
  for (int autoremove : {1, 0}) {
    SCOPED_TRACE(autoremove);
    Start(Printf("[Zorva_extend]\nFtp_autoremovelastmap=%d\n", autoremove));
    Greeting g;
    auto c = As(kGuest, false, &g);
    const std::string first = LinkOf(c->Command("MAPF /docs/a.txt"));
    const std::string second = LinkOf(c->Command("MAPF /docs/b.txt"));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(Slot(SlotOfLink(first)).find(Printf(" mark:%d ", autoremove)), std::string::npos)
        << Slot(SlotOfLink(first));
    EXPECT_NE(Slot(SlotOfLink(second)).find(" mark:0 "), std::string::npos);
    // A marked map stays served until an expiry pass finds it idle.
    EXPECT_EQ(Download(first), text_);
    EXPECT_EQ(Download(second), "second file");
    EXPECT_EQ(server_->MapFiles().OrdinaryCount(), 2);

    // A failed map forgets the last one after marking it; the next good
    // map then has nothing left to mark.
    EXPECT_EQ(c->Command("MAPF /docs/empty.txt"), "450 failed to map file -98\r\n");
    EXPECT_NE(Slot(SlotOfLink(second)).find(Printf(" mark:%d ", autoremove)),
              std::string::npos);
    EXPECT_EQ(c->Command("QUIT"), "200 Command OK\r\n");
    // The record of the slot is read only once the session has given the slot back.
    for (int i = 0; i < 2000 && server_->FindFreeSession(false) != g.slot; ++i) SleepMs(2);
    KZ_FtpSession& s = *server_->Session(g.slot, false);
    EXPECT_EQ(s.last_map_slot, -1);
    EXPECT_EQ(s.last_map_unicode, 0u);

    // A new connection in the same slot starts without a last map.
    auto again = As(kGuest, false, &g);
    // The new session's map must not touch the first map's mark.
    EXPECT_FALSE(LinkOf(again->Command("MAPF /docs/noext")).empty());
    EXPECT_NE(Slot(SlotOfLink(first)).find(Printf(" mark:%d ", autoremove)), std::string::npos);
    // Stopped and reset so the next setting starts a fresh server.
    server_->StopService();
    server_.reset();
  }
}

TEST_F(MapCommandsTest, LongMapsAndRemovals) {
  Start();
  auto joe = As(kGuest);
  auto root = As(kAdmin);
  const std::string long_a = LinkOf(joe->Command("LMPF /docs/a.txt"));
  ASSERT_FALSE(long_a.empty());
  // A second LMPF of a file that already has a long map is refused with -10, and the record table
  // holds one long map.
  EXPECT_EQ(joe->Command("LMPF /docs/a.txt"), "450 failed to map file -10\r\n");
  EXPECT_EQ(joe->Command("GLMP"), "200 " + long_a + "\r\n");
  EXPECT_NE(Slot(SlotOfLink(long_a)).find(" long map=1 "), std::string::npos);
  EXPECT_EQ(server_->Record(KZ_ZFtpSvr::kRecordLongMap).UsedCount(), 1);

  // A file with only an ordinary map has no long map to remove; a long
  // map is not touched by RMAP.
  const std::string normal = LinkOf(joe->Command("MAPF /docs/noext"));
  ASSERT_FALSE(normal.empty());
  // UMAP removes long maps only, so a file with just an ordinary map reports [0]. RMAP of a long
  // link answers -20 and the long map keeps serving.
  EXPECT_EQ(joe->Command("UMAP /docs/noext"), "200 command ok [0]\r\n");
  EXPECT_EQ(joe->Command("RMAP " + long_a), "200 remove map file -20\r\n");
  EXPECT_EQ(Download(long_a), text_);

  // RMAP marks the ordinary map named by the link.
  EXPECT_EQ(joe->Command("RMAP " + normal),
            Printf("200 remove map file %d\r\n", SlotOfLink(normal)));
  EXPECT_NE(Slot(SlotOfLink(normal)).find(" mark:1 "), std::string::npos);

  // UMAP by path, as the owner and by a plain name in the current folder.
  joe->Command("CWD /docs");
  // UMAP reports how many long maps it removed. The second call finds none, and the link then
  // returns 404.
  EXPECT_EQ(joe->Command("UMAP a.txt"), "200 command ok [1]\r\n");
  EXPECT_EQ(joe->Command("UMAP a.txt"), "200 command ok [0]\r\n");
  EXPECT_EQ(joe->Command("GLMP"), "450 no long time map found\r\n");
  EXPECT_EQ(Download(long_a), "failed: HTTP/1.1 404 Not found");

  // UMAP * by the administrator takes every long map and leaves the rest.
  ASSERT_FALSE(LinkOf(joe->Command("LMPF /docs/a.txt")).empty());
  ASSERT_FALSE(LinkOf(root->Command("LMPF /docs/b.txt")).empty());
  const std::string kept = LinkOf(joe->Command("MAPF /docs/movie.mp4"));
  EXPECT_EQ(server_->MapFiles().LongCount(), 2);
  // Root's UMAP removes the b.txt long map and LMPF makes it again, so UMAP * then finds two:
  // joe's a.txt and root's b.txt. The ordinary movie map survives.
  EXPECT_EQ(root->Command("UMAP /docs/b.txt"), "200 command ok [1]\r\n");
  ASSERT_FALSE(LinkOf(root->Command("LMPF /docs/b.txt")).empty());
  EXPECT_EQ(root->Command("UMAP *"), "200 command ok [2]\r\n");
  EXPECT_EQ(root->Command("UMAP *"), "200 command ok [0]\r\n");
  EXPECT_EQ(server_->MapFiles().LongCount(), 0);
  EXPECT_EQ(Download(kept), std::string(3000, 'm'));
}

TEST_F(MapCommandsTest, GlmpOffersOnlyLongMapsTheCallerCouldMakeItself) {
  Start();
  auto login = [this](const std::string& name) {
    auto c = Greeted();
    User(*c, name);
    EXPECT_EQ(c->Command("PASS " + name + "pw").substr(0, 13), "230 Login OK ") << name;
    return c;
  };
  auto gus = login("gus");  // level 1
  auto joe = login("joe");  // level 2
  auto vic = login("vic");  // level 5, the owner of the vault's map
  auto root = login("root");
  // vic makes the only long map, in the level-5 vault. gus and joe at lower levels are offered
  // nothing, while vic and root get it.
  const std::string gold = LinkOf(vic->Command("LMPF /vault/gold.txt"));
  ASSERT_FALSE(gold.empty());
  const std::string none = "450 no long time map found\r\n";
  EXPECT_EQ(gus->Command("GLMP"), none);
  EXPECT_EQ(joe->Command("GLMP"), none);
  EXPECT_EQ(vic->Command("GLMP"), "200 " + gold + "\r\n");
  EXPECT_EQ(root->Command("GLMP"), "200 " + gold + "\r\n");

  // A long map in a share every level reaches is offered to everyone; the
  // vault's stays hidden from the lower levels.
  const std::string docs = LinkOf(joe->Command("LMPF /docs/a.txt"));
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(gus->Command("GLMP"), "200 " + docs + "\r\n");
  EXPECT_EQ(joe->Command("GLMP"), "200 " + docs + "\r\n");
  // While the vault map exists, vic is offered it ahead of the docs map. Once vic removes it, vic
  // gets the docs map.
  EXPECT_EQ(vic->Command("GLMP"), "200 " + gold + "\r\n") << "the first it may see";
  EXPECT_EQ(vic->Command("UMAP /vault/gold.txt"), "200 command ok [1]\r\n");
  EXPECT_EQ(vic->Command("GLMP"), "200 " + docs + "\r\n");
  EXPECT_EQ(joe->Command("UMAP /docs/a.txt"), "200 command ok [1]\r\n");
  EXPECT_EQ(gus->Command("GLMP"), none);
}

TEST_F(MapCommandsTest, InternetMapSwitch) {
  Start("[Zorva_extend]\nNo_internetmap=1\n");
  Greeting g;
  auto c = As(kGuest, false, &g);
  // A loopback peer is on the local net: maps work, GLMP never does.
  EXPECT_FALSE(LinkOf(c->Command("MAPF /docs/a.txt")).empty());
  EXPECT_FALSE(LinkOf(c->Command("LMPF /docs/a.txt")).empty());
  EXPECT_EQ(c->Command("GLMP"), "550 no internet map\r\n");

  // Clearing local_net treats the peer as from the internet. All three map commands are then
  // refused with read_error 2001, and the counts stay at the one map of each kind made earlier.
  server_->Session(g.slot, false)->local_net = 0;
  for (const char* line : {"MAPF /docs/b.txt", "MAPS /docs/b.txt", "LMPF /docs/b.txt"}) {
    EXPECT_EQ(c->Command(line), "550 bad parameters or disabled\r\n") << line;
    EXPECT_EQ(ReadError(g.slot), 2001u) << line;
  }
  EXPECT_EQ(server_->MapFiles().OrdinaryCount(), 1);
  EXPECT_EQ(server_->MapFiles().LongCount(), 1);
}

TEST_F(MapCommandsTest, ProtectedArguments) {
  // Under this setting MAPF, MAPS and LMPF need an announced signature, and failing one sets
  // read_error 2002.
  Start("[Zorva_option]\nCommand_protect=2\n");
  Greeting g;
  auto c = As(kGuest, false, &g);
  for (const char* line : {"MAPF /docs/a.txt", "MAPS /docs/a.txt", "LMPF /docs/a.txt"}) {
    EXPECT_EQ(c->Command(line), "550 command protect fail\r\n") << line;
    EXPECT_EQ(ReadError(g.slot), 2002u) << line;
  }
  // Empty arguments are refused before the signature is looked at.
  EXPECT_EQ(c->Command("MAPF"), "550 bad parameters\r\n");

  unsigned long long salt = 0, server_value = 0;
  std::string reply = c->Command("CINT 99");
  ASSERT_EQ(sscanf(reply.c_str(), "200 %llx %llx", &salt, &server_value), 2) << reply;
  const std::string key = ProtectKey(0x99, "joepw", salt, server_value);
  const std::string argument = "/docs/a.txt";
  // The signature is announced with kind 4 and counter 0x10 over the exact path MAPF sends next.
  // It allows one MAPF only.
  reply = c->Command("NEXP 4 10*" + Signature(argument, key, 4, 0x10, salt));
  ASSERT_EQ(reply.rfind("200 ", 0), 0u) << reply;
  const std::string link = LinkOf(c->Command("MAPF " + argument));
  EXPECT_FALSE(link.empty());
  EXPECT_EQ(c->Command("MAPF " + argument), "550 command protect fail\r\n") << "used once";
  EXPECT_EQ(Download(link), text_);
}

TEST_F(MapCommandsTest, BlockedWebClientMayFetchAfterMapping) {
  Start();
  auto c = As(kGuest);
  const std::string link = LinkOf(c->Command("MAPF /docs/a.txt"));
  ASSERT_FALSE(link.empty());
  uint8_t key[KZ_IPFireWall::kKeySize];
  KZ_IPFireWall::MakeIPv4Key(INADDR_LOOPBACK, key);
  KZ_IPFireWall& wall = server_->Web().FireWall();
  // Adds failures until Check reports the loopback key blocked, at most 1000 times.
  for (int i = 0; i < 1000 && wall.Check(key, true); ++i) wall.AddFail(key, true);
  ASSERT_FALSE(wall.Check(key, true));
  // A blocked client is closed without a single byte of reply.
  HttpAnswer refused = HttpGet(instance_->http_port, Request(link));
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");

  // A fresh MAPF from the FTP side lifts the block on the loopback key, and the download then
  // works.
  const std::string again = LinkOf(c->Command("MAPF /docs/a.txt"));
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(wall.Check(key, true));
  EXPECT_EQ(Download(again), text_);
}

TEST_F(MapCommandsTest, SpeedTestLink) {
  Start();
  auto c = As(kGuest);
  std::smatch m;
  // SNMF links start with "1/" and end in ".mem", and each call arms a new one.
  std::string reply = c->Command("SNMF");
  ASSERT_TRUE(std::regex_match(reply, m, std::regex("200 (1/fx_[0-9a-f]+_[0-9a-f]+\\.mem)\r\n")))
      << reply;
  const std::string first = m[1].str();
  reply = c->Command("SNMF");
  ASSERT_TRUE(std::regex_match(reply, m, std::regex("200 (1/fx_[0-9a-f]+_[0-9a-f]+\\.mem)\r\n")))
      << reply;
  const std::string second = m[1].str();
  EXPECT_NE(first, second);
  EXPECT_TRUE(server_->Web().SpeedTestArmed());

  // Only the newest arm answers, and only once.
  HttpAnswer old = HttpGet(instance_->http_port, Request(first), false, 5000);
  EXPECT_EQ(old.bytes.rfind("HTTP/1.1 404 Not found\r\n", 0), 0u) << old.bytes;
  HttpAnswer hit = HttpGet(instance_->http_port, Request(second), false, 5000, 200);
  EXPECT_EQ(hit.bytes.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: 5888888888888888\r\nConnection: close\r\n\r\n",
                            0),
            0u)
      << hit.bytes.substr(0, 120);
  EXPECT_FALSE(server_->Web().SpeedTestArmed());
  EXPECT_GT(server_->Web().SpeedTestHitTime(), 0);
}

TEST_F(MapCommandsTest, WebPortReplies) {
  for (bool https_on : {false, true}) {
    SCOPED_TRACE(https_on);
    Start(https_on ? "[Zorva_http]\nEnable_httpsv4=1\nEnable_httpsv6=1\n" : "");
    // The fixed data port of the IPv4 family appears as the fourth number of every reply.
    const unsigned econ = server_->FixedDataPort(false);
    const std::string plain =
        Printf("200 %d 0 0 %u 0 501\r\n", instance_->http_port, econ);
    const std::string tls =
        Printf("211 %d 1 0 %u 0 501\r\n", instance_->https_port, econ);

    Greeting g;
    auto joe = As(kGuest, false, &g);
    // An ordinary login gets 200 with the plain HTTP port for both HTTP and ROOT 1, and http_ext
    // stays 0.
    EXPECT_EQ(joe->Command("HTTP"), plain);
    EXPECT_EQ(joe->Command("ROOT 1"), plain);
    EXPECT_NE(StatusLine(g.slot).find(" http_ext:0 "), std::string::npos)
        << "no web token without the long login";

    Greeting w;
    auto web = JoeWithWebOptions(false, &w);
    // The web-options session gets 211 with the HTTPS port only when HTTPS is enabled. ROOT 0
    // clears http_ext but does not change the reply.
    EXPECT_EQ(web->Command("HTTP"), https_on ? tls : plain);
    EXPECT_NE(StatusLine(w.slot).find(" http_ext:1 "), std::string::npos);
    EXPECT_EQ(web->Command("ROOT 0"), https_on ? tls : plain);
    EXPECT_NE(StatusLine(w.slot).find(" http_ext:0 "), std::string::npos);
    // A non-numeric HTTP argument leaves http_ext alone, "HTTP 3" sets it, and ROOT without an
    // argument leaves it unchanged.
    web->Command("HTTP x");
    EXPECT_NE(StatusLine(w.slot).find(" http_ext:0 "), std::string::npos) << "not a number";
    web->Command("HTTP 3");
    EXPECT_NE(StatusLine(w.slot).find(" http_ext:1 "), std::string::npos);
    web->Command("ROOT");
    EXPECT_NE(StatusLine(w.slot).find(" http_ext:1 "), std::string::npos) << "unchanged";

    // https_first travels with the maps as their ssl mark.
    const std::string link = LinkOf(web->Command("MAPF /docs/a.txt"));
    ASSERT_FALSE(link.empty());
    // The session's HTTPS preference is stored with the map as ssl=1.
    EXPECT_NE(Slot(SlotOfLink(link)).find(" ssl=1 "), std::string::npos);

    if (have_ipv6_) {
      const unsigned econ6 = server_->FixedDataPort(true);
      Greeting g6;
      // The IPv6 session gets the IPv6 data port and the same HTTP or HTTPS choice.
      auto web6 = JoeWithWebOptions(true, &g6);
      EXPECT_EQ(web6->Command("HTTP"),
                https_on ? Printf("211 %d 1 0 %u 0 501\r\n", instance_->https_port, econ6)
                         : Printf("200 %d 0 0 %u 0 501\r\n", instance_->http_port, econ6));
    }
    server_->StopService();
    server_.reset();
  }
}

// HTTP over a recording stand-in of the service, no server: the web port
// and scheme of the session's family come from the web server's settings,
// HTTPS only when the session prefers it and the family has it, and the
// fixed data port of the family follows.
TEST(MapCommandsWithoutServer, HttpNamesThePortsOfTheSessionsFamily) {
  // HTTPS is chosen only when the session prefers it and HTTPS is enabled for the session's own
  // family. The other family's switch has no effect, and the data port follows the family.
  struct Case {
    bool ipv6;
    bool https_first;
    bool https_v4;
    bool https_v6;
    const char* reply;
  } cases[] = {
      {false, false, true, true, "200 8000 0 0 2020 0 501\r\n"},
      {false, true, false, true, "200 8000 0 0 2020 0 501\r\n"},
      {false, true, true, false, "211 8443 1 0 2020 0 501\r\n"},
      {true, false, true, true, "200 8006 0 0 2026 0 501\r\n"},
      {true, true, true, false, "200 8006 0 0 2026 0 501\r\n"},
      {true, true, false, true, "211 8446 1 0 2026 0 501\r\n"},
  };
  for (const Case& c : cases) {
    FakeServices services;
    services.http.service_portv4 = 8000;
    services.http.service_portv6 = 8006;
    services.http.service_sslv4port = 8443;
    services.http.service_sslv6port = 8446;
    services.http.enable_httpsv4 = c.https_v4;
    services.http.enable_httpsv6 = c.https_v6;
    services.fixed_port[0] = 2020;
    services.fixed_port[1] = 2026;
    services.session.https_first = c.https_first ? 1 : 0;
    // Each run must succeed and record exactly one event, the reply.
    EXPECT_TRUE(services.Run(CmdHttp, "", c.ipv6));
    EXPECT_EQ(services.events, std::vector<std::string>{std::string("reply ") + c.reply})
        << c.reply;
  }
}
