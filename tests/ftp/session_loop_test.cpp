// The FTP session engine against a server running in this process, driven
// by raw control-connection clients on loopback; and the loop alone, over a
// command set of the test's, fakes of the services and a socket pair.
#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/socket_io.h"
#include "ftp/session_loop.h"
#include "service/server.h"
#include "support/fake_services.h"
#include "support/ftp_login.h"
#include "support/ftp_test_client.h"
#include "support/instance_dir.h"
#include "support/pool_ready.h"
#include "support/server_fixture.h"

namespace {

std::atomic<int64_t> g_clock_offset{0};
int64_t ShiftedClock() { return NowSeconds() + g_clock_offset.load(); }

const char kBanner[] = "220 Welcome to zorva server 4.00 |0\r\n";

class SessionTest : public ServerTest {
 protected:
  void Start(const std::string& settings = std::string()) {
    g_clock_offset = 0;
    ServerSetup setup;
    setup.settings = settings;
    setup.clock = ShiftedClock;
    ServerTest::Start(setup);
  }
  // The session slot of the family's only client.
  KZ_FtpSession* OnlySession(bool ipv6 = false) {
    KZ_FtpSession* found = nullptr;
    for (int slot = 0; KZ_FtpSession* s = server_->Session(slot, ipv6); ++slot) {
      if (s->in_use.load() == 0) continue;
      EXPECT_EQ(found, nullptr) << "more than one session";
      found = s;
    }
    EXPECT_NE(found, nullptr) << "no session";
    return found;
  }
  // Waits until the session's reader holds exactly `bytes` unprocessed
  // bytes, or has given the session up. (Right after a reply it may still
  // hold the line it answered.)
  static bool WaitHeld(const KZ_FtpSession& s, int bytes, int timeout_ms = 10000) {
    for (int waited = 0; waited <= timeout_ms; ++waited) {
      if (s.input_length.get() == bytes || s.loop_state.load() >= KZ_FtpSession::kStateClosing ||
          s.in_use.load() == 0) {
        return true;
      }
      SleepMs(1);
    }
    return false;
  }
  // A client that got the greeting, which must be the banner.
  std::unique_ptr<FtpTestClient> Greeted(bool ipv6 = false) {
    std::string banner;
    auto client = GreetedClient(Port(), ipv6, nullptr, &banner);
    EXPECT_EQ(banner, kBanner);
    return client;
  }
};

}  // namespace

TEST_F(SessionTest, RepliesBeforeLogin) {
  Start();
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"NOOP", "200 Command OK\r\n"},
      {"noop", "200 Command OK\r\n"},
      {"  nOoP   ignored argument", "200 Command OK\r\n"},
      {"ABC", "550 unkown command\r\n"},
      {"ABCD", "550 unkown command\r\n"},
      {"NO", "550 fatal error of command attack\r\n"},
      {"NOOPX", "550 fatal error of command attack\r\n"},
      {"USIG", "550  unknown command\r\n"},
      {"SALT x", "550  unknown command\r\n"},
      {"SITE CHMOD 777 x", "550  unknown command\r\n"},
      {"CCC", "550  unknown command\r\n"},
      {"POWR", "550  unknown command\r\n"},
      {"PWD", "550 login first\r\n"},
      {"cwd /x", "550 login first\r\n"},
      {"LIST", "550 login first\r\n"},
      {"RETR a", "550 login first\r\n"},
      {"STOR a", "550 login first\r\n"},
      {"SHUT", "550 login first\r\n"},
      {"CGET x", "550 unkown command\r\n"},
      {"CPUT x", "550 unkown command\r\n"},
      {"CLST", "550 unkown command\r\n"},
      {"ABOR", "226 Command OK\r\n"},
  };
  for (bool ipv6 : {false, true}) {
    auto client = Greeted(ipv6);
    for (const Case& c : cases) EXPECT_EQ(client->Command(c.line), c.reply) << c.line;
    EXPECT_EQ(client->Command("QUIT"), "200 Command OK\r\n");
    EXPECT_TRUE(client->ClosedByPeer());
  }
  EXPECT_EQ(server_->Stats().connections.load(), 2);
}

TEST_F(SessionTest, PipelinedAndSplitLines) {
  Start();
  auto client = Greeted();
  ASSERT_TRUE(client->Send("NOOP\r\nABC\r\nnoop\r\n"));
  EXPECT_EQ(client->ReadLine(), "200 Command OK\r\n");
  EXPECT_EQ(client->ReadLine(), "550 unkown command\r\n");
  EXPECT_EQ(client->ReadLine(), "200 Command OK\r\n");
  // One line in three packets: each piece is read by the server before the
  // next is sent, so that each arrives in a read of its own.
  KZ_FtpSession* s = OnlySession();
  ASSERT_NE(s, nullptr);
  int held = 0;
  for (const char* part : {"NO", "O"}) {
    ASSERT_TRUE(client->Send(part));
    held += static_cast<int>(strlen(part));
    ASSERT_TRUE(WaitHeld(*s, held));
    ASSERT_EQ(s->input_length.get(), held) << "the server still waits for the line end";
  }
  ASSERT_TRUE(client->Send("P\r\n"));
  EXPECT_EQ(client->ReadLine(), "200 Command OK\r\n");
  // Lines ended by a bare line feed count as well.
  EXPECT_EQ(client->Command("NOOP\n"), "200 Command OK\r\n");
}

TEST_F(SessionTest, LineLengthRules) {
  Start();
  struct Case {
    std::string bytes;
    bool keeps;
  } cases[] = {
      // 1578 bytes before the line feed, CR included, are accepted...
      {"NOOP " + std::string(1578 - 6, 'x') + "\r\n", true},
      // ...1579 end the session.
      {"NOOP " + std::string(1579 - 6, 'x') + "\r\n", false},
      // A line that is only a line feed, and a single letter, end it too;
      // more bytes follow so that the reader has a whole line.
      {"\nNOOP\r\n", false},
      {"A\r\nNOOP\r\n", false},
      // 1680 bytes without any line end.
      {std::string(1700, 'x'), false},
  };
  for (const Case& c : cases) {
    auto client = Greeted();
    ASSERT_TRUE(client->Send(c.bytes));
    if (c.keeps) {
      EXPECT_EQ(client->ReadLine(), "200 Command OK\r\n");
      EXPECT_EQ(client->Command("NOOP"), "200 Command OK\r\n");
    } else {
      EXPECT_TRUE(client->ClosedByPeer()) << c.bytes.size();
      EXPECT_EQ(client->Pending(), "") << "no reply before closing";
    }
  }
}

TEST_F(SessionTest, GarbageNeverEndsTheService) {
  Start();
  std::vector<std::string> inputs = {
      std::string("\0\0\0\r\n", 5), std::string("\xff\xfe\xfd\r\n", 5),
      std::string(3000, '\0'), "NOOP", "\r\n\r\n\r\n", std::string("NO\0P\r\n", 6),
  };
  for (const std::string& bytes : inputs) {
    auto client = Greeted();
    client->Send(bytes);
    client->Close();  // mid-line or after garbage
  }
  auto client = Greeted();
  EXPECT_EQ(client->Command("NOOP"), "200 Command OK\r\n");
}

TEST_F(SessionTest, LoginTimeoutEndsTheSessionAtItsNextLine) {
  Start("[Zorva_option]\nLogin_timeout=60\n[Zorva_extend]\nLog_level=1\n");
  auto client = Greeted();
  EXPECT_EQ(client->Command("NOOP"), "200 Command OK\r\n");
  g_clock_offset = 60;
  ASSERT_TRUE(client->Send("NOOP\r\n"));
  EXPECT_TRUE(client->ClosedByPeer());
  EXPECT_EQ(client->Pending(), "");
  server_->StopService();
  EXPECT_NE(instance_->ReadConfig("zfail.txt").find("<Login fail> timeout"), std::string::npos);
}

TEST_F(SessionTest, SilentClientIsDroppedAfterNoopTimeout) {
  Start();
  auto client = Greeted();
  KZ_FtpSession* s = OnlySession();
  ASSERT_NE(s, nullptr);
  // Once the reader has taken a byte it has read its start time: only then
  // is the clock moved on, past the no-operation limit.
  ASSERT_TRUE(client->Send("N"));
  ASSERT_TRUE(WaitHeld(*s, 1));
  g_clock_offset = 1200;
  // More single bytes without a line end make the reader go round its loop,
  // one read each; the elapsed time is checked on every fourth pass.
  int held = 1;
  for (const char* b : {"O", "O", "P"}) {
    client->Send(b);
    ASSERT_TRUE(WaitHeld(*s, ++held));
  }
  EXPECT_TRUE(client->ClosedByPeer());
  EXPECT_EQ(client->Pending(), "");
}

TEST_F(SessionTest, FullFamilyRefusesWithoutGreetingAndSlotsAreReused) {
  Start("[Zorva_ftp]\nMax_users=2\n");
  auto a = Greeted();
  auto b = Greeted();
  FtpTestClient third;
  ASSERT_TRUE(third.Connect(Port()));
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_EQ(third.Pending(), "");
  EXPECT_EQ(server_->Stats().refused_full_v4.load(), 1);
  auto v6 = Greeted(true);
  EXPECT_EQ(v6->Command("NOOP"), "200 Command OK\r\n");

  EXPECT_EQ(a->Command("QUIT"), "200 Command OK\r\n");
  EXPECT_TRUE(a->ClosedByPeer());
  for (int i = 0; i < 1000 && server_->FindFreeSession(false) < 0; ++i) SleepMs(1);
  auto again = Greeted();
  EXPECT_EQ(again->Command("NOOP"), "200 Command OK\r\n");
}

TEST_F(SessionTest, StopEndsSessionsBlockedInARead) {
  Start();
  auto a = Greeted();
  auto b = Greeted(true);
  int64_t before = CoarseMs64();
  server_->StopService();
  EXPECT_LT(CoarseMs64() - before, 10000);
  EXPECT_TRUE(a->ClosedByPeer(1000));
  EXPECT_TRUE(b->ClosedByPeer(1000));
  server_.reset();
}

TEST_F(SessionTest, FirewallRefusesBeforeTheGreeting) {
  Start("[Zorva_extend]\nLog_level=1\n");
  uint8_t key[KZ_IPFireWall::kKeySize];
  KZ_IPFireWall::MakeIPv4Key(0x7F000001, key);
  for (uint32_t i = 0; i < server_->FireWall().Settings().max_tries; ++i) {
    server_->FireWall().AddFail(key, true);
  }
  FtpTestClient blocked;
  ASSERT_TRUE(blocked.Connect(Port()));
  EXPECT_TRUE(blocked.ClosedByPeer());
  EXPECT_EQ(blocked.Pending(), "");
  auto v6 = Greeted(true);  // another address is still served
  v6->Command("QUIT");
  server_->StopService();
  EXPECT_NE(instance_->ReadConfig("zfail.txt").find("<ip deny> kicked by ipwall"),
            std::string::npos);
}

// One address may hold Max_ipusers sessions of a family; the next is closed
// before the greeting and counted as a refusal of a full server, while other
// addresses and the other family are still served.
TEST_F(SessionTest, SessionsPerAddressAreCapped) {
  struct Case {
    const char* settings;
    int cap;  // 0: none
  } cases[] = {
      {"", 8},
      {"[Zorva_ftp]\nMax_ipusers=2\n", 2},
      {"[Zorva_ftp]\nMax_ipusers=0\n", 0},
  };
  for (const Case& c : cases) {
    Start("[Zorva_ftp]\nMax_users=20\n" + std::string(c.settings));
    const int held_count = c.cap > 0 ? c.cap : 12;
    std::vector<std::unique_ptr<FtpTestClient>> held;
    for (int i = 0; i < held_count; ++i) held.push_back(Greeted());
    // Twelve sessions may take every worker the pool has started so far;
    // the next one must not be refused for want of a worker.
    ASSERT_TRUE(server_->ThreadPool().WaitForIdle(1, 10000));
    FtpTestClient next;
    ASSERT_TRUE(next.Connect(Port()));
    if (c.cap > 0) {
      EXPECT_TRUE(next.ClosedByPeer()) << c.cap;
      EXPECT_EQ(next.Pending(), "") << c.cap;
      EXPECT_EQ(server_->Stats().refused_full_v4.load(), 1) << c.cap;
    } else {
      EXPECT_EQ(next.ReadLine(), kBanner);
      EXPECT_EQ(server_->Stats().refused_full_v4.load(), 0);
    }
    auto other = GreetedClient(Port(), false, "127.0.0.2");
    EXPECT_EQ(other->Command("NOOP"), "200 Command OK\r\n") << c.cap;
    auto v6 = Greeted(true);
    EXPECT_EQ(v6->Command("NOOP"), "200 Command OK\r\n") << c.cap;
    EXPECT_EQ(server_->Stats().refused_full_v6.load(), 0) << c.cap;
    // A session that ends makes room for the address again.
    EXPECT_EQ(held.back()->Command("QUIT"), "200 Command OK\r\n");
    ASSERT_TRUE(held.back()->ClosedByPeer());
    held.pop_back();
    next.Close();
    auto again = Greeted();
    EXPECT_EQ(again->Command("NOOP"), "200 Command OK\r\n") << c.cap;
    server_->StopService();
    server_.reset();
  }
}

// Before login the read ends at Login_timeout counted from the accept,
// whether the client sent nothing or an unfinished line; the session is
// dropped and the timeout logged.
TEST_F(SessionTest, LoginTimeoutDropsASilentClient) {
  struct Case {
    const char* what;
    const char* sent;  // bytes sent before the deadline, without a line end
  } cases[] = {{"nothing sent", ""}, {"an unfinished line", "NOO"}};
  Start("[Zorva_extend]\nLog_level=1\n");
  const int64_t login_timeout = server_->Config().login_timeout;
  ASSERT_LT(login_timeout, server_->Config().noop_timeout);
  for (const Case& c : cases) {
    g_clock_offset = 0;
    auto client = Greeted();
    // A line still in time is answered.
    g_clock_offset = login_timeout - 30;
    EXPECT_EQ(client->Command("NOOP"), "200 Command OK\r\n") << c.what;
    if (c.sent[0] != '\0') {
      ASSERT_TRUE(client->Send(c.sent));
      ASSERT_TRUE(WaitHeld(*OnlySession(), static_cast<int>(strlen(c.sent)))) << c.what;
    }
    g_clock_offset = login_timeout;
    EXPECT_TRUE(client->ClosedByPeer(10000)) << c.what;
    EXPECT_EQ(client->Pending(), "") << c.what;
    ASSERT_TRUE(WaitSessionsEnded(*server_)) << c.what;
  }
  server_->StopService();
  const std::string log = instance_->ReadConfig("zfail.txt");
  size_t count = 0;
  for (size_t at = log.find("<Login fail> timeout"); at != std::string::npos;
       at = log.find("<Login fail> timeout", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << log;
}

TEST_F(SessionTest, NetworkTypeTwoRefusesEveryIPv4Session) {
  Start("[Zorva_ftp]\nNet_typev4=2\n");
  FtpTestClient client;
  ASSERT_TRUE(client.Connect(Port()));
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_EQ(client.Pending(), "");
  auto v6 = Greeted(true);
  EXPECT_EQ(v6->Command("NOOP"), "200 Command OK\r\n");
}

TEST_F(SessionTest, SessionWithoutLoginCountsAgainstItsAddress) {
  Start("[Zorva_ftp]\nLoginfail_blackip=1\n");
  int tries = static_cast<int>(server_->FireWall().Settings().max_tries);
  for (int i = 0; i < tries; ++i) {
    auto client = Greeted();
    client->Command("QUIT");
    ASSERT_TRUE(client->ClosedByPeer());
  }
  // The last session counts its failure after its client saw the close.
  ASSERT_TRUE(WaitSessionsEnded(*server_));
  FtpTestClient blocked;
  ASSERT_TRUE(blocked.Connect(Port()));
  EXPECT_TRUE(blocked.ClosedByPeer());
  EXPECT_EQ(blocked.Pending(), "");
}

TEST_F(SessionTest, ManyClientsAtOnce) {
  // More sessions from the loopback addresses than one client may hold.
  Start("[Zorva_ftp]\nMax_users=63\nMax_ipusers=0\n");
  constexpr int kClients = 50;
  constexpr int kAllGreetedWaitMs = 30000;
  std::atomic<int> greeted{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // Every client holds its session until all are greeted, so that the
      // sessions run at once: far more than the pool keeps idle. A
      // connection that finds no idle worker is closed before the greeting
      // while the pool grows, and the client tries again, as real clients do.
      std::string banner;
      auto c = GreetedClient(Port(), i % 2 == 1, nullptr, &banner);
      if (banner.empty()) return;
      ++greeted;
      for (int waited = 0; greeted.load() < kClients && waited < kAllGreetedWaitMs; ++waited) {
        SleepMs(1);
      }
      if (banner == kBanner && c->Command("NOOP") == "200 Command OK\r\n" &&
          c->Command("QUIT") == "200 Command OK\r\n" && c->ClosedByPeer()) {
        ++served;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(greeted.load(), kClients);
  EXPECT_EQ(served.load(), kClients);
  EXPECT_TRUE(WaitSessionsEnded(*server_)) << "a session never ended";
  // Refused connections included, every slot is free again.
  for (bool ipv6 : {false, true}) {
    for (int slot = 0; KZ_FtpSession* s = server_->Session(slot, ipv6); ++slot) {
      EXPECT_EQ(s->in_use.load(), 0) << "slot " << slot << (ipv6 ? " (IPv6)" : "");
    }
  }
  auto after = Greeted();
  EXPECT_EQ(after->Command("NOOP"), "200 Command OK\r\n");
}

TEST_F(SessionTest, StatusLinesDescribeASession) {
  Start();
  auto client = Greeted();
  client->Command("NOOP");
  char line[1024];
  EXPECT_GT(server_->SessionStatusLine(0, false, line, sizeof(line)), 0);
  EXPECT_EQ(std::string(line).rfind("200 0[", 0), 0u) << line;
  EXPECT_NE(std::string(line).find(" login:No "), std::string::npos) << line;
  EXPECT_NE(std::string(line).find(" from:127.0.0.1 "), std::string::npos) << line;
  EXPECT_GT(server_->SessionListLine(0, false, line, sizeof(line)), 0);
  EXPECT_EQ(std::string(line).rfind("200-0[", 0), 0u) << line;
  server_->SessionStatusLine(5, false, line, sizeof(line));
  EXPECT_STREQ(line, "450 session not active\r\n");
  EXPECT_EQ(server_->SessionListLine(5, false, line, sizeof(line)), 0);
}

// ---------------------------------------------------------------- no server

namespace {

// What the test's handler saw.
struct HandlerCall {
  std::string argument;
  int slot = -1;
  bool ipv6 = true;
};
std::vector<HandlerCall> g_handler_calls;

bool RecordingHandler(KZ_CommandContext& c, char* argument) {
  g_handler_calls.push_back(HandlerCall{argument, c.slot, c.ipv6});
  return true;
}

class FakeSessionHost : public KZ_SessionHost {
 public:
  const char* Banner() const override { return "220 test banner\r\n"; }
  void AddEndedTraffic(int64_t upload, int64_t download) override {
    ++ended;
    traffic_up += upload;
    traffic_down += download;
  }
  int ended = 0;
  int64_t traffic_up = 0;
  int64_t traffic_down = 0;
};

int64_t FixedClock() { return 0; }

// The loop's command set: the three words it answers itself and a few rows
// that reach the recording handler through the access gate and the extras.
class LoopWithoutServer : public ::testing::Test {
 protected:
  static constexpr int kCodeEcho = 40;
  static constexpr int kCodeAfterLogin = 41;
  static constexpr int kCodeUnique = 42;

  LoopWithoutServer() {
    for (int code = 0; code < kCommandCount; ++code) {
      rows_[code] = KZ_FtpCommand{code, {nullptr, nullptr}, nullptr, nullptr,
                                  {false, 0, false, false, 0}, kLoopNone};
    }
    rows_[22].words[0] = "ABOR";
    rows_[23].words[0] = "NOOP";
    rows_[24].words[0] = "QUIT";
    rows_[kCodeEcho] = KZ_FtpCommand{kCodeEcho, {"ECHO", nullptr}, RecordingHandler, nullptr,
                                     {true, 0, false, false, 0}, kLoopNone};
    rows_[kCodeAfterLogin] = KZ_FtpCommand{kCodeAfterLogin, {"SECR", nullptr}, RecordingHandler,
                                           nullptr, {true, 0, false, false, 1}, kLoopNone};
    rows_[kCodeUnique] = KZ_FtpCommand{kCodeUnique, {"UNIQ", nullptr}, RecordingHandler, nullptr,
                                       {false, 0, false, false, 0}, kLoopUniqueName};
    commands_ = std::make_unique<KZ_CommandSet>(rows_);
    g_handler_calls.clear();
  }

  void SetUp() override { Accept(); }
  void TearDown() override {
    if (client_ >= 0) close(client_);
  }

  // A new client on the session's slot, as the listener hands it over.
  void Accept() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SetBlocking(fds[0], false);
    KZ_FtpSession& s = fake_.session;
    const int old = s.control_fd.exchange(fds[0]);
    if (old >= 0) close(old);
    if (client_ >= 0) close(client_);
    client_ = fds[1];
    s.in_use.store(1);
    // The login time runs from the accept, on the services' clock.
    s.start_time = fake_.now = 1000;
  }

  KZ_SessionLoop Loop(bool ipv6 = false) {
    const KZ_SessionParts parts{*commands_, fake_.settings, fake_, nullptr, host_};
    return KZ_SessionLoop(parts, KZ_DataChannel(fake_.session, fake_.settings, econ_, fake_.tls,
                                                FixedClock),
                          0, ipv6);
  }

  // Runs the whole session with input sent at once, and returns all the
  // client read until the session closed the connection (or 10 s passed,
  // when the client hangs up itself).
  std::string RunSession(const std::string& input, bool ipv6 = false) {
    std::thread session([this, ipv6] { Loop(ipv6).Run(); });
    send(client_, input.data(), input.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[4096];
    for (;;) {
      pollfd p = {client_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = recv(client_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    shutdown(client_, SHUT_RDWR);
    session.join();
    return got;
  }

  KZ_FtpCommand rows_[kCommandCount];
  std::unique_ptr<KZ_CommandSet> commands_;
  FakeServices fake_;
  FakeSessionHost host_;
  KZ_EFtpCon econ_;
  int client_ = -1;
};

}  // namespace

TEST_F(LoopWithoutServer, RunsOneSessionOverTheCommandSet) {
  fake_.session.upload = 7;
  fake_.session.download = 9;
  const std::string replies =
      RunSession("NOOP\r\nECHO  hello there\r\nSECR x\r\nXYZW\r\nUNIQ\r\nNO\r\nQUIT\r\nNOOP\r\n");
  EXPECT_EQ(replies,
            "220 test banner\r\n"
            "200 Command OK\r\n"
            "550 login first\r\n"
            "550 unkown command\r\n"
            "550 fatal error of command attack\r\n"
            "200 Command OK\r\n");
  // ECHO ran with its argument, SECR never; UNIQ got the name the loop made.
  ASSERT_EQ(g_handler_calls.size(), 2u);
  EXPECT_EQ(g_handler_calls[0].argument, "hello there");
  EXPECT_EQ(g_handler_calls[0].slot, 0);
  EXPECT_FALSE(g_handler_calls[0].ipv6);
  EXPECT_EQ(g_handler_calls[1].argument.rfind("Unique__X", 0), 0u) << g_handler_calls[1].argument;
  EXPECT_NE(g_handler_calls[1].argument.find("___0_"), std::string::npos);
  // The end: the slot is free, its connection closed, its bytes summed once.
  EXPECT_EQ(fake_.session.in_use.load(), 0);
  EXPECT_EQ(fake_.session.control_fd.load(), -1);
  EXPECT_EQ(host_.ended, 1);
  EXPECT_EQ(host_.traffic_up, 7);
  EXPECT_EQ(host_.traffic_down, 9);
}

// A session the service refuses ends before its greeting; the firewall's
// refusal is written to the login log.
TEST_F(LoopWithoutServer, RefusalsBeforeTheGreeting) {
  struct Case {
    const char* what;
    bool blocked;      // the peer failed too often
    int net_typev4;    // 2: only addresses from outside
    const char* login_log;
  } cases[] = {
      {"firewall", true, 0, "<ip deny> kicked by ipwall\r\n"},
      {"network type", false, 2, ""},
  };
  for (const Case& c : cases) {
    Accept();
    fake_.settings.log_level = 1;
    fake_.settings.net_typev4 = c.net_typev4;
    fake_.login_log.clear();
    KZ_FtpSession& s = fake_.session;
    s.local_net = 1;
    KZ_IPFireWall::MakeIPv4Key(0x7F000001, s.peer_address);
    ASSERT_TRUE(fake_.firewall.Init());
    if (c.blocked) {
      for (uint32_t i = 0; i < fake_.firewall.Settings().max_tries; ++i) {
        fake_.firewall.AddFail(s.peer_address, true);
      }
    }
    EXPECT_EQ(RunSession("NOOP\r\n"), "") << c.what;
    EXPECT_EQ(s.in_use.load(), 0) << c.what;
    const size_t at = fake_.login_log.find("<ip deny>");
    EXPECT_EQ(at == std::string::npos ? std::string() : fake_.login_log.substr(at), c.login_log)
        << c.what;
    fake_.firewall.Stop();
  }
}
