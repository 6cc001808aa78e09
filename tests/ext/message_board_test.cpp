// The message board: posting, overwriting the oldest, the listing with its
// separator, buffer limits, and the ABBS/GBBS/DBBS commands of a running
// server.
#include "ext/message_board.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.h"
#include "support/test_accounts.h"

namespace {

// One call to Post: which board it goes to (administrator or user), the text, and whether the
// board is expected to accept it.
struct Post {
  bool admin;
  std::string text;
  bool accepted;
};

// Builds the expected listing: each administrator message as a "200-" line, then the separator
// line, then each user message, then the closing "200 ." line. For example, Lines({"a"}, {}) gives
// "200-a\r\n200-========\r\n200 .\r\n".
std::string Lines(const std::vector<std::string>& admin, const std::vector<std::string>& user) {
  std::string out;
  for (const std::string& m : admin) out += "200-" + m + "\r\n";
  out += "200-========\r\n";
  for (const std::string& m : user) out += "200-" + m + "\r\n";
  return out + "200 .\r\n";
}

// Formats into a 2000-byte stack buffer and checks that the returned count equals the C string
// length, so the listing is terminated and has no NUL inside it. A count of zero or less yields an
// empty string, so the caller's comparison fails instead of building a string from a bad length.
std::string Listing(KZ_BBSBoard& board) {
  char buffer[2000];
  int n = board.Format(buffer, sizeof(buffer));
  EXPECT_GT(n, 0);
  EXPECT_EQ(static_cast<size_t>(n), strlen(buffer));
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(BBSBoard, PostsAndListings) {
  // 119 characters is the longest text the board accepts and 120 the shortest it refuses, as the
  // length case below checks.
  const std::string m119(119, 'x');
  const std::string m120(120, 'y');
  struct Case {
    const char* name;
    std::vector<Post> posts;
    bool clear_then_post;  // Clear, then one user post "again"
    std::string listing;
  } cases[] = {
      {"empty boards", {}, false, Lines({}, {})},
      {"seven user posts keep the last six, oldest first",
       {{false, "u1", true}, {false, "u2", true}, {false, "u3", true}, {false, "u4", true},
        {false, "u5", true}, {false, "u6", true}, {false, "u7", true}},
       false,
       Lines({}, {"u2", "u3", "u4", "u5", "u6", "u7"})},
      {"administrator posts above the separator",
       {{false, "from a user", true}, {true, "from the admin", true}},
       false,
       Lines({"from the admin"}, {"from a user"})},
      {"119 characters fit, 120 do not, nor an empty text",
       {{false, m119, true}, {false, m120, false}, {true, "", false}},
       false,
       Lines({}, {m119})},
      {"thirteen administrator posts wrap twice",
       {{true, "a1", true}, {true, "a2", true}, {true, "a3", true}, {true, "a4", true},
        {true, "a5", true}, {true, "a6", true}, {true, "a7", true}, {true, "a8", true},
        {true, "a9", true}, {true, "a10", true}, {true, "a11", true}, {true, "a12", true},
        {true, "a13", true}},
       false,
       Lines({"a8", "a9", "a10", "a11", "a12", "a13"}, {})},
      {"a carriage return inside a post cannot break the listing's lines",
       {{false, "a\rb\r", true}, {true, "\r200 forged", true}},
       false,
       Lines({" 200 forged"}, {"a b "})},
      {"a cleared board starts again from its first slot",
       {{true, "a1", true}, {false, "u1", true}, {false, "u2", true}},
       true,
       Lines({}, {"again"})},
  };
  // Each case gets a freshly started board, so no posts carry over from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZ_BBSBoard board;
    ASSERT_TRUE(board.Start());
    for (const Post& p : c.posts) {
      // The text goes in with its size rather than as a C string, so an empty text and embedded
      // carriage returns reach Post unchanged.
      EXPECT_EQ(board.Post(p.admin, p.text.data(), p.text.size()), p.accepted) << p.text;
    }
    if (c.clear_then_post) {
      board.Clear();
      ASSERT_TRUE(board.Post(false, "again", 5));
    }
    EXPECT_EQ(Listing(board), c.listing);
  }
}

TEST(BBSBoard, StartReleaseAndRefusals) {
  KZ_BBSBoard board;
  char buffer[200];
  EXPECT_FALSE(board.IsStarted());
  EXPECT_FALSE(board.Post(false, "x", 1)) << "not started";
  // Before Start, Format still answers with the disabled reply, and 21 is the length of "550 BBS
  // is disabled\r\n" without its terminator.
  EXPECT_EQ(board.Format(buffer, sizeof(buffer)), 21);
  EXPECT_STREQ(buffer, "550 BBS is disabled\r\n");
  // A null buffer is refused with -2 and a 99-byte buffer with -1, even on a board that was never
  // started.
  EXPECT_EQ(board.Format(nullptr, sizeof(buffer)), -2);
  EXPECT_EQ(board.Format(buffer, 99), -1);

  ASSERT_TRUE(board.Start());
  EXPECT_FALSE(board.Post(false, nullptr, 3));
  ASSERT_TRUE(board.Post(true, "kept?", 5));
  // Calling Start on an already started board succeeds and drops the administrator post made just
  // before.
  ASSERT_TRUE(board.Start()) << "a second start begins empty";
  EXPECT_EQ(Listing(board), Lines({}, {}));
  board.Release();
  EXPECT_FALSE(board.IsStarted());
  EXPECT_FALSE(board.Post(true, "x", 1));
  // After Release, Format falls back to the disabled reply, just as it does before the first
  // Start.
  board.Clear();  // harmless when released
  EXPECT_EQ(board.Format(buffer, sizeof(buffer)), 21);
}

// Whatever the buffer size, the listing is whole lines, ends with the
// separator and the closing line, and stays inside the buffer (an exactly
// sized heap block, so that a sanitizer build sees any overrun).
TEST(BBSBoard, SmallBuffersNeverOverflowOrCutLines) {
  KZ_BBSBoard board;
  ASSERT_TRUE(board.Start());
  // Fills every slot of both boards with maximum-length texts, one letter per slot and per board,
  // so each listed line can be told apart.
  for (int i = 0; i < KZ_BBSBoard::kSlots; ++i) {
    std::string a(KZ_BBSBoard::kMessageMax, static_cast<char>('a' + i));
    std::string u(KZ_BBSBoard::kMessageMax, static_cast<char>('A' + i));
    ASSERT_TRUE(board.Post(true, a.data(), a.size()));
    ASSERT_TRUE(board.Post(false, u.data(), u.size()));
  }
  const std::string full = Listing(board);
  // Tries every size from the smallest accepted one up to one byte past the full listing, the size
  // where the whole listing and its terminator fit.
  for (size_t size = KZ_BBSBoard::kFormatMinSize; size <= full.size() + 1; ++size) {
    std::unique_ptr<char[]> buffer(new char[size]);
    int n = board.Format(buffer.get(), size);
    ASSERT_GT(n, 0) << size;
    // The count must stay below the buffer size, leaving room for the terminating NUL.
    ASSERT_LT(static_cast<size_t>(n), size) << size;
    std::string text(buffer.get(), static_cast<size_t>(n));
    ASSERT_EQ(text.size(), strlen(buffer.get())) << size;
    ASSERT_NE(text.find("200-========\r\n"), std::string::npos) << size;
    ASSERT_EQ(text.substr(text.size() - 7), "200 .\r\n") << size;
    // Every line but the last two is a whole message of 119 characters.
    size_t start = 0;
    // Walks the text line by line on '\n'; a line cut short by a small buffer would differ from 4
    // + 119 + 2 = 125 bytes.
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string line = text.substr(start, lf + 1 - start);
      if (line == "200-========\r\n" || line == "200 .\r\n") continue;
      ASSERT_EQ(line.size(), 4u + KZ_BBSBoard::kMessageMax + 2) << size;
    }
  }
  // 12 message lines of 125 bytes, plus the 14-byte separator and the 7-byte closing line, make
  // 1521 bytes, within the 2000-byte buffer that Listing uses.
  EXPECT_EQ(full.size(), 12 * (4 + 119 + 2) + 14 + 7u) << "2000 bytes hold both full boards";
}

TEST(BBSBoard, ConcurrentPostsAndListings) {
  KZ_BBSBoard board;
  ASSERT_TRUE(board.Start());
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  // Four threads post, format and clear at the same time, with even-numbered threads posting to
  // the administrator board and odd-numbered ones to the user board. Any failure only sets the
  // shared atomic flag, which is checked once all threads have joined.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&board, &bad, t] {
      char buffer[2000];
      for (int i = 0; i < 500; ++i) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!board.Post(t % 2 == 0, text.data(), text.size())) bad = true;
        int n = board.Format(buffer, sizeof(buffer));
        if (n <= 0 || std::string(buffer, n).find("200-========\r\n") == std::string::npos) {
          bad = true;
        }
        // Every hundredth round clears the board while other threads may be posting or formatting,
        // so Clear also runs concurrently.
        if (i % 100 == 99) board.Clear();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(bad.load());
}

namespace {

class BoardCommandTest : public ServerTest {
 protected:
  // Builds a server from the level-1 log settings plus any extra settings text, with a "docs"
  // share and three accounts: root, joe, and pete in a User_proxy section.
  void Start(const std::string& settings = std::string()) {
    ServerSetup setup;
    setup.settings = kLogLevel1 + settings;
    setup.dirs = {"docs"};
    setup.shares = "0*docs*{dir}/docs\n";
    setup.accounts = RootAndJoeAccounts() +
                     "[User_proxy]\nActive_Mode=1\nUser_Name=pete\nPass_Word=petepw\n";
    ServerTest::Start(setup);
    // After a fatal failure in ServerTest::Start there is no usable server to query, so the board
    // check below is skipped.
    if (HasFatalFailure()) return;
    // The service starts the board with the memory pool when Bbs_enable is
    // on; a server built without that step gets it here.
    if (server_->Config().bbs_enable && !server_->Board().IsStarted()) {
      ASSERT_TRUE(server_->Board().Start());
    }
  }
};

}  // namespace

// The steps share one board and run in order, so each GBBS reply depends on the posts made before
// it. A refused ABBS, joe's DBBS and pete's commands all leave the board as it was.
TEST_F(BoardCommandTest, PostReadAndWipe) {
  Start();
  auto joe = LoggedIn("joe", "joepw");
  auto root = LoggedIn("root", "rootpw");
  auto pete = LoggedIn("pete", "petepw");
  struct Step {
    FtpTestClient* client;
    std::string line;
    std::string reply;
  } steps[] = {
      {joe.get(), "GBBS", Lines({}, {})},
      {joe.get(), "ABBS hello all", "200 command ok\r\n"},
      {root.get(), "ABBS maintenance at 9", "200 command ok\r\n"},
      {joe.get(), "ABBS " + std::string(119, 'm'), "200 command ok\r\n"},
      {joe.get(), "ABBS " + std::string(120, 'n'), "200 command fail\r\n"},
      {joe.get(), "ABBS", "500 bad parameter\r\n"},
      {root.get(), "GBBS", Lines({"maintenance at 9"}, {"hello all", std::string(119, 'm')})},
      {pete.get(), "ABBS proxy", "550 unknown command\r\n"},
      {pete.get(), "GBBS", "550 unknown command\r\n"},
      {joe.get(), "DBBS", "550 unknown command\r\n"},
      {joe.get(), "GBBS", Lines({"maintenance at 9"}, {"hello all", std::string(119, 'm')})},
      {root.get(), "DBBS", "200 command done\r\n"},
      {joe.get(), "GBBS", Lines({}, {})},
  };
  // Each step compares the whole reply text, including the line endings.
  for (const Step& s : steps) EXPECT_EQ(s.client->Command(s.line), s.reply) << s.line;

  // A connection that has only been greeted, with no login, is refused GBBS.
  auto stranger = Greeted();
  EXPECT_EQ(stranger->Command("GBBS"), "550 login first\r\n");
}

TEST_F(BoardCommandTest, DisabledBoardRefusesEveryCommand) {
  // The extra settings section turns Bbs_enable off, so the board is never started and all three
  // commands get the same refusal, even for root.
  Start("[Zorva_ftp]\nBbs_enable=0\n");
  EXPECT_FALSE(server_->Board().IsStarted());
  auto root = LoggedIn("root", "rootpw");
  for (const char* line : {"ABBS hi", "GBBS", "DBBS"}) {
    EXPECT_EQ(root->Command(line), "500 bbs not active\r\n") << line;
  }
}
