// The fixed-port data-connection service against real loopback clients:
// registration, the 43-byte handshake, hand-over to the session, refusals,
// limits, sweeps, stop, and the status and dump lines.
#include "ftp/fixed_port_service.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/daemon_log.h"
#include "base/net_address.h"
#include "base/semaphore.h"
#include "base/socket_io.h"
#include "support/free_port.h"
#include "support/loopback_pair.h"
#include "support/temp_dir.h"
#include "support/thread_state.h"

// Gives the tests the lock of one address family's state, so HealthChecks can hold it from another
// thread and watch CheckLock report that family as busy while the other stays free.
class KZ_EFtpConTestPeer {
 public:
  static KZ_Lock& Lock(KZ_EFtpCon& con, bool ipv6) { return con.Fam(ipv6).lock; }
};

namespace {

// Seconds added to the wall clock. SetUp resets it to zero before every test, so the listener's
// own sweeps can be pushed forward in time without pinning the clock.
std::atomic<int64_t> g_offset{0};
// A pinned clock reading. Zero means "not pinned" and falls back to the shifted wall clock, so a
// fixed time of exactly 0 cannot be set.
std::atomic<int64_t> g_fixed{0};
// The service's clock: a fixed time when set, else the wall clock shifted.
int64_t TestClock() {
  int64_t fixed = g_fixed.load();
  return fixed != 0 ? fixed : NowSeconds() + g_offset.load();
}

// Both keys are 32 characters long. RegisterChecksItsArguments shows that a key of 31 or 33
// characters is refused.
const char kKey[] = "0123456789abcdef0123456789abcdef";
const char kOtherKey[] = "fedcba9876543210fedcba9876543210";
// The tag comes back in every answer as four lowercase hex digits after the reply code, which is
// why the expected answers read "200 beef" or "234 beef".
const uint16_t kTag = 0xbeef;

// Builds one handshake line: eight hex digits, a space, the 32-character key and CR LF. That is 8
// + 1 + 32 + 2 = 43 bytes. For example, Line(63, kKey) starts "0000003f ", and 0xffffffff prints
// as "ffffffff", so the line is still 43 bytes.
std::string Line(unsigned index, const char* key) {
  char text[64];
  snprintf(text, sizeof text, "%08x %s\r\n", index, key);
  return text;
}

// Also turns the hex digits of the index to uppercase, so an uppercased line tests that neither
// the index nor the key is case-sensitive.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Fills the kAddressBytes buffer that Register expects. It is zeroed first, and an IPv4 address
// takes only its first four bytes, in whatever order ParseIPv4 returns. A failed ASSERT here
// returns from this helper only, so the caller carries on with the zeroed buffer while gtest
// records the failure.
void PeerBytes(const char* text, bool ipv6, uint8_t* out) {
  memset(out, 0, KZ_EFtpCon::kAddressBytes);
  if (ipv6) {
    ASSERT_TRUE(ParseIPv6(text, out));
  } else {
    uint32_t v4 = 0;
    ASSERT_TRUE(ParseIPv4(text, &v4));
    memcpy(out, &v4, sizeof v4);
  }
}

// A blocking client of the fixed port, optionally from a chosen loopback
// source address.
TestFd Client(bool ipv6, uint16_t port, const char* from = nullptr) {
  // Any failure (socket, bind or connect) returns an empty TestFd, so callers check get() >= 0.
  // The source address is always bound with the IPv4 call, so from is only passed for IPv4 clients
  // here.
  TestFd fd(ipv6 ? OpenSocket6(true) : OpenSocket4(true));
  if (fd.get() < 0) return fd;
  uint16_t local = 0;
  if (from != nullptr && !BindEphemeral4(fd.get(), from, &local)) return TestFd();
  int r = ipv6 ? Connect6(fd.get(), "::1", port) : Connect4(fd.get(), "127.0.0.1", port);
  if (r != 0) return TestFd();
  return fd;
}

bool SendText(int fd, const std::string& text) {
  // MSG_NOSIGNAL keeps a send to a socket the service already closed from raising SIGPIPE and
  // killing the test. A short send also counts as failure.
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until want bytes arrived, the peer closed or ms passed.
std::string ReadFor(int fd, size_t want, int ms, bool* closed = nullptr) {
  std::string got;
  if (closed != nullptr) *closed = false;
  // One deadline covers every read, so several partial reads together still end within ms.
  const int64_t end = CoarseMs64() + ms;
  while (got.size() < want) {
    int64_t left = end - CoarseMs64();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    // On a poll timeout or interruption, the loop goes back to the deadline check instead of
    // reading.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    // Never asks for more than is still wanted, so bytes past want stay in the socket for the next
    // read.
    size_t room = want - got.size() < sizeof buffer ? want - got.size() : sizeof buffer;
    ssize_t n = recv(fd, buffer, room, 0);
    if (n <= 0) {
      // A return of zero is an orderly close. Any hard error, such as a reset from a refused
      // connection, also counts as closed. EAGAIN and EINTR just retry.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (closed != nullptr) *closed = true;
        break;
      }
      continue;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer closed within ms; *got receives what came before.
bool ClosedWithin(int fd, int ms, std::string* got = nullptr) {
  bool closed = false;
  // Asks for far more than any test sends, so the read only ends at a close or at the time-out.
  // The result is then whether the close came first.
  std::string data = ReadFor(fd, 1 << 16, ms, &closed);
  if (got != nullptr) *got = data;
  return closed;
}

// True when nothing (not even a close) arrives within ms.
bool Quiet(int fd, int ms) {
  // With ms = 0 this checks the present moment only. A hang-up also wakes poll, so a true result
  // means the peer has neither sent nor closed yet.
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

// Polls every 5 ms. done is checked before the deadline, so a condition that turns true right at
// the end still counts.
bool WaitFor(const std::function<bool()>& done, int ms) {
  const int64_t end = CoarseMs64() + ms;
  while (!done()) {
    if (CoarseMs64() > end) return false;
    SleepMs(5);
  }
  return true;
}

// Prints local time with no zero padding (9:07:02 comes out as 9:7:2). This is the form the dump
// lines are expected to use.
std::string LocalText(int64_t t) {
  time_t when = static_cast<time_t>(t);
  struct tm parts;
  localtime_r(&when, &parts);
  char text[64];
  snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

class EFtpConTest : public ::testing::Test {
 protected:
  // Each test starts from the unshifted wall clock with nothing pinned.
  void SetUp() override {
    g_offset = 0;
    g_fixed = 0;
  }

  void StartService(bool ipv4, bool ipv6) {
    // The port must be above 1024, since StartClampsSettingsAndRefusesWithoutFamilies shows 1024
    // being replaced by 2020. Both families get the same port. A failed ASSERT here only leaves
    // this helper.
    int port = FreePort();
    ASSERT_GT(port, 1024);
    port_ = static_cast<uint16_t>(port);
    con_.SetEnabled(ipv4, ipv6);
    con_.SetPorts(port_, port_);
    ASSERT_TRUE(con_.Start()) << con_.LastError();
  }

  // By default this registers the IPv4 loopback peer, no TLS, with an answer, under kKey. With tls
  // the answer code is 234 instead of 200, and with answer false no answer is written.
  bool Register(int index, const char* from = "127.0.0.1", bool ipv6 = false, bool tls = false,
                bool answer = true, const char* key = kKey) {
    uint8_t peer[KZ_EFtpCon::kAddressBytes];
    PeerBytes(from, ipv6, peer);
    return con_.Register(ipv6, peer, key, index, tls, answer, kTag, &signal_);
  }

  // Blocks up to ms for the registered session's connection. It returns the handed-over descriptor
  // on kTakeDone, and otherwise the raw result code.
  int Take(int index, bool ipv6 = false, int ms = 5000, const char* key = kKey) {
    int fd = -1;
    int r = con_.WaitConnection(index, ipv6, key, &signal_, ms, nullptr, &fd);
    return r == KZ_EFtpCon::kTakeDone ? fd : r;
  }

  // An occupied pending slot dumps a non-empty line and a free one dumps nothing. Counting the
  // non-empty dumps over every slot gives the number of connections still inside their handshake.
  int CountPending(bool ipv6 = false) {
    int n = 0;
    char line[256];
    for (int i = 0; i < KZ_EFtpCon::kPendingSlots; ++i) {
      if (con_.DumpPending(i, ipv6, line, sizeof line) > 0) ++n;
    }
    return n;
  }

  // An index with no registration dumps an empty line, so this returns "" for it.
  std::string RegistrationLine(int index, bool ipv6 = false) {
    char line[256];
    con_.DumpRegistration(index, ipv6, line, sizeof line);
    return line;
  }

  bool Connected(int index, bool ipv6 = false) {
    // status=1 is a registration still waiting for its client. status=2 means the handshake
    // succeeded and the connection is held for the session.
    return RegistrationLine(index, ipv6).find("status=2") != std::string::npos;
  }

  std::string Status() {
    char line[512];
    // StatusLine returns 0 and an empty line when the buffer is too small (see the 40-byte call
    // below), so a positive length is checked here.
    EXPECT_GT(con_.StatusLine(line, sizeof line), 0);
    return line;
  }

  KZ_Semaphore signal_;
  // Every time the service reads goes through TestClock, which lets tests pin or shift it.
  KZ_EFtpCon con_{TestClock};
  uint16_t port_ = 0;
};

}  // namespace

// Accepted indexes run up to 63, in either letter case. Index 64 and above is kLineBadIndex, but
// the index is still reported. A 43-byte line that does not end in CR LF is kLineNoCrLf. Eight
// digits followed by spaces, or non-hex digits, are unreadable. 42 bytes are too short.
TEST(EFtpConParse, HandshakeLines) {
  struct Case {
    std::string line;
    int result;
    uint32_t index;
    const char* key;
  } cases[] = {
      {Line(5, kKey), KZ_EFtpCon::kLineOk, 5, kKey},
      {Line(63, kKey), KZ_EFtpCon::kLineOk, 63, kKey},
      {"0000003F " + std::string(kKey) + "\r\n", KZ_EFtpCon::kLineOk, 63, kKey},
      {Line(64, kKey), KZ_EFtpCon::kLineBadIndex, 64, kKey},
      {Line(0xffffffffu, kKey), KZ_EFtpCon::kLineBadIndex, 0xffffffffu, kKey},
      {Line(5, kKey).substr(0, 41) + "\n\n", KZ_EFtpCon::kLineNoCrLf, 5, kKey},
      {Line(5, kKey).substr(0, 41) + "xy", KZ_EFtpCon::kLineNoCrLf, 5, nullptr},
      {"zzzzzzzz " + std::string(kKey) + "\r\n", KZ_EFtpCon::kLineUnreadable, 0, nullptr},
      {"00000005" + std::string(35, ' '), KZ_EFtpCon::kLineUnreadable, 0, nullptr},
      {Line(5, kKey).substr(0, 42), KZ_EFtpCon::kLineShort, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    uint32_t index = 0;
    char key[KZ_EFtpCon::kKeyLength + 2];
    EXPECT_EQ(KZ_EFtpCon::ParseHandshake(c.line.data(), c.line.size(), &index, key), c.result);
    // Unreadable and short lines stop before an index is read, so only the other results are
    // checked for one.
    if (c.result != KZ_EFtpCon::kLineUnreadable && c.result != KZ_EFtpCon::kLineShort) {
      EXPECT_EQ(index, c.index);
    }
    // Only the cases whose key should have been parsed check it. The "xy" case leaves it
    // unchecked.
    if (c.key != nullptr) {
      EXPECT_STREQ(key, c.key);
    }
  }
}

// Settings are clamped even when Start fails for lack of families. Ports 1025..65535 stay and
// others become 2020. The connect time-out stays in 15..360, else 100. The wait-use time-out stays
// in 15..600, else 310. For example, connect 361 becomes 100 and wait-use 0 becomes 310.
TEST_F(EFtpConTest, StartClampsSettingsAndRefusesWithoutFamilies) {
  struct Case {
    uint16_t port;
    int64_t connect, wait_use;
    uint16_t want_port;
    int64_t want_connect, want_wait_use;
  } cases[] = {
      {1024, 14, 14, 2020, 100, 310},   {1025, 15, 15, 1025, 15, 15},
      {0, 360, 600, 2020, 360, 600},    {65535, 361, 601, 65535, 100, 310},
      {2021, -5, 0, 2021, 100, 310},
  };
  for (const Case& c : cases) {
    con_.SetEnabled(false, false);
    con_.SetPorts(c.port, c.port);
    con_.SetTimeouts(c.connect, c.wait_use);
    EXPECT_FALSE(con_.Start());
    EXPECT_EQ(con_.LastError(), KZ_EFtpCon::kErrNoFamily);
    EXPECT_EQ(con_.ConfiguredPort(false), c.want_port);
    EXPECT_EQ(con_.ConfiguredPort(true), c.want_port);
    EXPECT_EQ(con_.ConnectTimeout(), c.want_connect);
    EXPECT_EQ(con_.WaitUseTimeout(), c.want_wait_use);
    EXPECT_EQ(con_.Port(false), 0);
    EXPECT_EQ(con_.Port(true), 0);
    EXPECT_FALSE(con_.ThreadsRunning());
  }
  // The Port field shows the last case's 2021, though nothing listens.
  EXPECT_EQ(Status(),
            "Econn:Unactive ipv4:null ipv6:null ipv4 wait:null ipv6 wait:null Port=2021:2021 "
            "Log=No  Thread=No : No\r\n");
}

// Index 7 is reused by every case. This works because a successful take removes the registration,
// which the loop checks right after.
TEST_F(EFtpConTest, HandsTheConnectionToTheSessionWithTheRightAnswer) {
  StartService(true, false);
  struct Case {
    bool tls, answer, upper_key;
    const char* reply;
  } cases[] = {
      {false, true, false, "200 beef\r\n"},
      {true, true, false, "234 beef\r\n"},
      {false, true, true, "200 beef\r\n"},  // the key's letter case does not matter
      {true, false, false, ""},
  };
  // Each hand-over must raise the signal count by exactly one, so the count is tracked across all
  // cases.
  uint64_t signals = con_.SignalCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ASSERT_TRUE(Register(7, "127.0.0.1", false, c.tls, c.answer));
    TestFd client = Client(false, port_);
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(SendText(client.get(), c.upper_key ? Upper(Line(7, kKey)) : Line(7, kKey)));
    int fd = Take(7);
    ASSERT_GE(fd, 0);
    TestFd server(fd);
    // For the no-answer case the wanted length is 0, so the read returns "" at once. The
    // bidirectional check that follows then proves nothing stray was sent.
    EXPECT_EQ(ReadFor(client.get(), strlen(c.reply), 2000), c.reply);
    EXPECT_FALSE(con_.IsRegistered(7, false));
    EXPECT_EQ(con_.SignalCount(), ++signals);

    // The session's end works in both directions.
    ASSERT_EQ(SendSome(server.get(), "from server", 11, 0), 11);
    EXPECT_EQ(ReadFor(client.get(), 11, 2000), "from server");
    ASSERT_TRUE(SendText(client.get(), "from client"));
    EXPECT_EQ(ReadFor(server.get(), 11, 2000), "from client");
  }
  EXPECT_EQ(CountPending(), 0);
}

TEST_F(EFtpConTest, HandsOverOnIPv6) {
  // Binding and connecting to ::1 need a working IPv6 loopback, so the test is skipped without
  // one.
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no ::1";
  StartService(false, true);
  EXPECT_EQ(con_.Port(true), port_);
  EXPECT_EQ(con_.Port(false), 0);
  ASSERT_TRUE(Register(3, "::1", true));
  TestFd client = Client(true, port_);
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(SendText(client.get(), Line(3, kKey)));
  int fd = Take(3, true);
  ASSERT_GE(fd, 0);
  TestFd server(fd);
  EXPECT_EQ(ReadFor(client.get(), 10, 2000), "200 beef\r\n");
  ASSERT_EQ(SendSome(server.get(), "x", 1, 0), 1);
  EXPECT_EQ(ReadFor(client.get(), 1, 2000), "x");
}

TEST_F(EFtpConTest, BadHandshakesAreClosedWithoutAnAnswer) {
  StartService(true, false);
  ASSERT_TRUE(Register(5));
  ASSERT_TRUE(Register(6, "127.0.0.2"));
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"wrong key", Line(5, kOtherKey)},
      {"index 64", Line(64, kKey)},
      {"no registration", Line(9, kKey)},
      {"registered for another address", Line(6, kKey)},
      {"no CR LF", Line(5, kKey).substr(0, 41) + "\n\n"},
      {"unreadable index", "zzzzzzzz " + std::string(kKey) + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFd client = Client(false, port_);
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(SendText(client.get(), c.line));
    std::string got;
    // Every refusal closes the client without a single byte of answer.
    EXPECT_TRUE(ClosedWithin(client.get(), 3000, &got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(con_.IsRegistered(5, false));
    EXPECT_TRUE(con_.IsRegistered(6, false));
    EXPECT_FALSE(Connected(5));
    EXPECT_FALSE(Connected(6));
  }
  // None of the rejected handshakes woke the session.
  EXPECT_EQ(con_.SignalCount(), 0u);

  // The registrations stayed usable: a correct handshake still goes through.
  TestFd client = Client(false, port_);
  ASSERT_TRUE(SendText(client.get(), Line(5, kKey)));
  int fd = Take(5);
  EXPECT_GE(fd, 0);
  TestFd server(fd);
  EXPECT_EQ(ReadFor(client.get(), 10, 2000), "200 beef\r\n");
}

TEST_F(EFtpConTest, HandshakeArrivingInPiecesIsAssembled) {
  StartService(true, false);
  ASSERT_TRUE(Register(2));
  TestFd client = Client(false, port_);
  std::string line = Line(2, kKey);
  // Sends five bytes first and waits until pending slot 0 (the first free one) shows them
  // buffered. Only then does the rest go, so the service must assemble two separate reads.
  ASSERT_TRUE(SendText(client.get(), line.substr(0, 5)));
  ASSERT_TRUE(WaitFor(
      [&] {
        char text[256];
        return con_.DumpPending(0, false, text, sizeof text) > 0 &&
               strstr(text, "buff size=5\r\n") != nullptr;
      },
      3000));
  ASSERT_TRUE(SendText(client.get(), line.substr(5)));
  int fd = Take(2);
  EXPECT_GE(fd, 0);
  TestFd server(fd);
}

TEST_F(EFtpConTest, ConnectionsFromAnAddressWithoutWaitingRegistrationAreRefusedAtOnce) {
  StartService(true, false);
  ASSERT_TRUE(Register(1, "127.0.0.1"));
  uint64_t refused = con_.RefusedCount();
  uint64_t accepted = con_.AcceptedCount();
  TestFd other = Client(false, port_, "127.0.0.2");
  ASSERT_GE(other.get(), 0);
  EXPECT_TRUE(ClosedWithin(other.get(), 3000));
  // A refusal at accept time is counted both as accepted and as refused. The connection never gets
  // a pending slot.
  EXPECT_TRUE(WaitFor([&] { return con_.RefusedCount() == refused + 1; }, 1000));
  EXPECT_EQ(con_.AcceptedCount(), accepted + 1);
  EXPECT_EQ(CountPending(), 0);

  // The same address is let in once a registration waits for it.
  ASSERT_TRUE(Register(2, "127.0.0.2"));
  TestFd admitted = Client(false, port_, "127.0.0.2");
  ASSERT_TRUE(SendText(admitted.get(), Line(2, kKey)));
  int fd = Take(2);
  EXPECT_GE(fd, 0);
  TestFd server(fd);
}

// With one waiting registration, 18 pending connections from one address are admitted. With two
// registrations, 19 are admitted. The next one is refused at once.
TEST_F(EFtpConTest, PendingConnectionsPerAddressAreLimited) {
  StartService(true, false);
  struct Case {
    int registrations;
    int allowed;
  } cases[] = {{1, 18}, {2, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registrations);
    // The second case registers 10 and 11 again, after the first case released 10.
    for (int i = 0; i < c.registrations; ++i) ASSERT_TRUE(Register(10 + i));
    std::vector<TestFd> clients;
    for (int i = 0; i < c.allowed; ++i) {
      clients.push_back(Client(false, port_));
      ASSERT_GE(clients.back().get(), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return CountPending() == c.allowed; }, 5000)) << CountPending();
    uint64_t refused = con_.RefusedCount();
    TestFd extra = Client(false, port_);
    ASSERT_GE(extra.get(), 0);
    EXPECT_TRUE(ClosedWithin(extra.get(), 3000));
    EXPECT_TRUE(WaitFor([&] { return con_.RefusedCount() == refused + 1; }, 1000));
    EXPECT_EQ(CountPending(), c.allowed);
    // The refusal of the extra client left every admitted one open.
    for (const TestFd& client : clients) EXPECT_TRUE(Quiet(client.get(), 0));

    // Releasing the registrations purges what waited for them.
    for (int i = 0; i < c.registrations; ++i) ASSERT_TRUE(con_.Release(10 + i, false));
    for (const TestFd& client : clients) EXPECT_TRUE(ClosedWithin(client.get(), 13000));
    EXPECT_EQ(CountPending(), 0);
  }
}

TEST_F(EFtpConTest, SweepClosesStaleEntries) {
  const int64_t base = NowSeconds();
  g_fixed = base;
  StartService(true, false);
  ASSERT_TRUE(Register(4));
  ASSERT_TRUE(Register(5));
  TestFd idle = Client(false, port_);
  ASSERT_TRUE(WaitFor([&] { return CountPending() == 1; }, 3000));
  TestFd arrived = Client(false, port_);
  ASSERT_TRUE(SendText(arrived.get(), Line(5, kKey)));
  ASSERT_TRUE(WaitFor([&] { return Connected(5); }, 3000));
  EXPECT_EQ(ReadFor(arrived.get(), 10, 2000), "200 beef\r\n");

  // The sweep checks below need connect < wait-use, so that the pending entry goes before the held
  // connection.
  const int64_t connect = con_.ConnectTimeout();
  const int64_t wait_use = con_.WaitUseTimeout();
  ASSERT_LT(connect, wait_use);

  // Exactly at the connect time-out the pending connection stays.
  g_fixed = base + connect;
  // A pending entry goes only once now is past start + connect. Sweep returns 0 even when it
  // closes one, because its count covers registrations it drops, not pending connections.
  EXPECT_EQ(con_.Sweep(false), 0);
  EXPECT_TRUE(Quiet(idle.get(), 0));
  g_fixed = base + connect + 1;
  EXPECT_EQ(con_.Sweep(false), 0);
  EXPECT_TRUE(ClosedWithin(idle.get(), 2000));
  EXPECT_EQ(CountPending(), 0);
  EXPECT_TRUE(Quiet(arrived.get(), 0));

  // A connection the session never took goes at the wait-use time-out; a
  // registration still waiting for its client stays.
  g_fixed = base + wait_use - 1;
  EXPECT_EQ(con_.Sweep(false), 0);
  EXPECT_TRUE(con_.IsRegistered(5, false));
  g_fixed = base + wait_use;
  // A held connection goes once now reaches its time + wait-use, one second earlier than the
  // pending rule would. Registration 4 never had a client, so no time-out drops it.
  EXPECT_EQ(con_.Sweep(false), 1);
  EXPECT_TRUE(ClosedWithin(arrived.get(), 2000));
  EXPECT_FALSE(con_.IsRegistered(5, false));
  EXPECT_TRUE(con_.IsRegistered(4, false));
}

TEST_F(EFtpConTest, SweepResetsTimesFromTheFuture) {
  const int64_t base = NowSeconds();
  g_fixed = base;
  StartService(true, false);
  ASSERT_TRUE(Register(4));
  ASSERT_TRUE(Register(5));
  TestFd idle = Client(false, port_);
  ASSERT_TRUE(WaitFor([&] { return CountPending() == 1; }, 3000));
  TestFd arrived = Client(false, port_);
  ASSERT_TRUE(SendText(arrived.get(), Line(5, kKey)));
  ASSERT_TRUE(WaitFor([&] { return Connected(5); }, 3000));
  // The clock went back an hour: the entries' times become the new now, so
  // they are only old once the time-outs have passed from there.
  const int64_t back = base - 3600;
  g_fixed = back;
  // This first sweep at the earlier time is what moves the entries' times back to now. From here
  // on, the same thresholds as in SweepClosesStaleEntries apply relative to back.
  EXPECT_EQ(con_.Sweep(false), 0);
  g_fixed = back + con_.ConnectTimeout();
  EXPECT_EQ(con_.Sweep(false), 0);
  EXPECT_TRUE(Quiet(idle.get(), 0));
  g_fixed = back + con_.ConnectTimeout() + 1;
  con_.Sweep(false);
  EXPECT_TRUE(ClosedWithin(idle.get(), 2000));
  g_fixed = back + con_.WaitUseTimeout() - 1;
  EXPECT_EQ(con_.Sweep(false), 0);
  g_fixed = back + con_.WaitUseTimeout();
  EXPECT_EQ(con_.Sweep(false), 1);
}

TEST_F(EFtpConTest, ListenerSweepsOnItsOwn) {
  StartService(true, false);
  ASSERT_TRUE(Register(4));
  TestFd idle = Client(false, port_);
  ASSERT_TRUE(WaitFor([&] { return CountPending() == 1; }, 3000));
  // Shifts the clock 1000 s ahead, past any allowed connect time-out (at most 360). The listener
  // must then close the idle client by itself, with no Sweep call from the test.
  g_offset = 1000;
  // Every third pass, passes at most 2.1 s apart while something is pending.
  EXPECT_TRUE(ClosedWithin(idle.get(), 10000));
  EXPECT_TRUE(con_.IsRegistered(4, false));
}

TEST_F(EFtpConTest, ReleaseAndReplaceCloseTheHeldConnection) {
  StartService(true, false);
  // Releasing an index that was never registered, or one outside 0..63, fails.
  EXPECT_FALSE(con_.Release(3, false));
  EXPECT_FALSE(con_.Release(-1, false));
  EXPECT_FALSE(con_.Release(64, false));

  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    ASSERT_TRUE(Register(3));
    TestFd client = Client(false, port_);
    ASSERT_TRUE(SendText(client.get(), Line(3, kKey)));
    ASSERT_TRUE(WaitFor([&] { return Connected(3); }, 3000));
    EXPECT_EQ(ReadFor(client.get(), 10, 2000), "200 beef\r\n");
    if (replace) {
      // Registering the held index again, with another key, turns the entry back into a waiting
      // registration. By the time it is released, the client's connection is closed.
      ASSERT_TRUE(Register(3, "127.0.0.1", false, false, true, kOtherKey));
      EXPECT_TRUE(con_.IsRegistered(3, false));
      EXPECT_FALSE(Connected(3));
      EXPECT_TRUE(con_.Release(3, false));
    } else {
      EXPECT_TRUE(con_.Release(3, false));
    }
    EXPECT_TRUE(ClosedWithin(client.get(), 2000));
    EXPECT_FALSE(con_.IsRegistered(3, false));
    // A second release of the same index fails, since the first one removed the entry.
    EXPECT_FALSE(con_.Release(3, false));
  }
}

TEST_F(EFtpConTest, TakeWithAnotherKeyClosesTheConnection) {
  StartService(true, false);
  int fd = -1;
  // TakeConnection never blocks. It reports no entry before registration and waiting before a
  // client arrives.
  EXPECT_EQ(con_.TakeConnection(8, false, kKey, &fd), KZ_EFtpCon::kTakeNoEntry);
  ASSERT_TRUE(Register(8));
  EXPECT_EQ(con_.TakeConnection(8, false, kKey, &fd), KZ_EFtpCon::kTakeWaiting);
  TestFd client = Client(false, port_);
  ASSERT_TRUE(SendText(client.get(), Line(8, kKey)));
  ASSERT_TRUE(WaitFor([&] { return Connected(8); }, 3000));
  // A take with the wrong key drops the registration and closes the held connection. The out
  // descriptor is left untouched.
  EXPECT_EQ(con_.TakeConnection(8, false, kOtherKey, &fd), KZ_EFtpCon::kTakeKeyMismatch);
  EXPECT_EQ(fd, -1);
  EXPECT_FALSE(con_.IsRegistered(8, false));
  std::string got;
  EXPECT_TRUE(ClosedWithin(client.get(), 2000, &got));
  // The answer had already been written at the handshake, before the failed take closed the
  // connection.
  EXPECT_EQ(got, "200 beef\r\n");
}

TEST_F(EFtpConTest, WaitEndsAtTheTimeOutOrTheStopFlag) {
  StartService(true, false);
  ASSERT_TRUE(Register(9));
  int fd = -1;
  int64_t start = CoarseMs64();
  EXPECT_EQ(con_.WaitConnection(9, false, kKey, &signal_, 300, nullptr, &fd),
            KZ_EFtpCon::kTakeTimedOut);
  int64_t took = CoarseMs64() - start;
  // The lower bound allows some slack for the coarse millisecond clock.
  EXPECT_GE(took, 280);
  EXPECT_LT(took, 2000);

  std::atomic<bool> stop{false};
  std::atomic<int> result{99};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    int got = -1;
    waiter_tid = CurrentThreadId();
    // The 60-second limit means only the stop flag can end this wait within the test's 2-second
    // bound.
    result = con_.WaitConnection(9, false, kKey, &signal_, 60000, &stop, &got);
  });
  // The flag must end a wait already under way, not one about to begin.
  // EXPECT, not ASSERT: the waiter thread must still be joined.
  EXPECT_TRUE(WaitFor([&] { return waiter_tid.load() != 0; }, 10000));
  EXPECT_TRUE(WaitThreadAsleep(waiter_tid.load()));
  start = CoarseMs64();
  stop = true;
  waiter.join();
  EXPECT_EQ(result.load(), KZ_EFtpCon::kTakeStopped);
  EXPECT_LT(CoarseMs64() - start, 2000);
  // Neither the time-out nor the stop removes the waiting registration.
  EXPECT_TRUE(con_.IsRegistered(9, false));
}

TEST_F(EFtpConTest, RegisterChecksItsArguments) {
  uint8_t peer[KZ_EFtpCon::kAddressBytes];
  PeerBytes("127.0.0.1", false, peer);
  // Before Start, every registration is refused.
  EXPECT_FALSE(con_.Register(false, peer, kKey, 0, false, true, kTag, &signal_));  // not started
  StartService(true, false);
  std::string short_key(kKey, 31);
  std::string long_key = std::string(kKey) + "0";
  struct Case {
    bool ipv6;
    const char* key;
    int index;
    bool ok;
  } cases[] = {
      {false, kKey, 0, true},          {false, kKey, 63, true},
      {false, kKey, 64, false},        {false, kKey, -1, false},
      {false, short_key.c_str(), 1, false}, {false, long_key.c_str(), 1, false},
      {false, nullptr, 1, false},      {true, kKey, 1, false},  // IPv6 is not running
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(con_.Register(c.ipv6, peer, c.key, c.index, false, true, kTag, &signal_), c.ok);
  }
  // A null peer address is refused too.
  EXPECT_FALSE(con_.Register(false, nullptr, kKey, 2, false, true, kTag, &signal_));
}

TEST_F(EFtpConTest, StopWithClientsAndRegistrationsEndsCleanly) {
  StartService(true, HaveIPv6Loopback());
  ASSERT_TRUE(Register(1));
  ASSERT_TRUE(Register(2));
  ASSERT_TRUE(Register(3));
  TestFd pending = Client(false, port_);
  TestFd partial = Client(false, port_);
  ASSERT_TRUE(SendText(partial.get(), Line(1, kKey).substr(0, 20)));
  TestFd arrived = Client(false, port_);
  ASSERT_TRUE(SendText(arrived.get(), Line(2, kKey)));
  // The silent client and the 20-byte one each hold a pending slot, while index 2 holds its
  // connection.
  ASSERT_TRUE(WaitFor([&] { return Connected(2) && CountPending() == 2; }, 3000));
  EXPECT_EQ(ReadFor(arrived.get(), 10, 2000), "200 beef\r\n");

  // A session still waiting while the service stops just times out.
  std::atomic<int> wait_result{99};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    int fd = -1;
    waiter_tid = CurrentThreadId();
    // The 1500 ms limit is longer than the stop is allowed to take. The waiter must therefore
    // still be asleep when Stop returns, and Stop does not wake it.
    wait_result = con_.WaitConnection(3, false, kKey, &signal_, 1500, nullptr, &fd);
  });
  // EXPECT, not ASSERT: the waiter thread must still be joined.
  EXPECT_TRUE(WaitFor([&] { return waiter_tid.load() != 0; }, 10000));
  EXPECT_TRUE(WaitThreadAsleep(waiter_tid.load()));
  int64_t start = CoarseMs64();
  con_.Stop();
  // The listeners are woken, not waited out (their poll runs 2.1 s here).
  EXPECT_LT(CoarseMs64() - start, 1500);
  waiter.join();
  EXPECT_EQ(wait_result.load(), KZ_EFtpCon::kTakeTimedOut);

  for (TestFd* client : {&pending, &partial, &arrived}) {
    EXPECT_TRUE(ClosedWithin(client->get(), 2000));
  }
  EXPECT_FALSE(con_.Started());
  EXPECT_FALSE(con_.ThreadsRunning());
  // Stop drops every registration, and new ones are refused until the next Start.
  EXPECT_FALSE(con_.IsRegistered(1, false));
  EXPECT_FALSE(Register(4));
  EXPECT_EQ(con_.Port(false), 0);
  EXPECT_EQ(Status(), "Econn:Unactive ipv4:null ipv6:null ipv4 wait:null ipv6 wait:null Port=" +
                          std::to_string(port_) + ":" + std::to_string(port_) +
                          " Log=No  Thread=No : No\r\n");
  TestFd refused = Client(false, port_);
  // The connect fails, so Client returns an empty descriptor.
  EXPECT_LT(refused.get(), 0);

  // The server closed first, so its end of the port is in TIME_WAIT; a
  // restart on the same port still binds.
  pending.Reset();
  partial.Reset();
  arrived.Reset();
  ASSERT_TRUE(con_.Start()) << con_.LastError();
  ASSERT_TRUE(Register(1));
  TestFd again = Client(false, port_);
  ASSERT_TRUE(SendText(again.get(), Line(1, kKey)));
  int fd = Take(1);
  EXPECT_GE(fd, 0);
  TestFd server(fd);
}

TEST_F(EFtpConTest, IdleStopIsQuick) {
  // Taking the threads that exist before Start lets the wait below watch only the threads the
  // service creates.
  const std::set<pid_t> before = ProcessThreads();
  StartService(true, HaveIPv6Loopback());
  // The listeners sit in their long idle poll, which the stop must cut short.
  ASSERT_TRUE(WaitNewThreadsAsleep(before));
  int64_t start = CoarseMs64();
  con_.Stop();
  EXPECT_LT(CoarseMs64() - start, 1000);
  // Calling Stop on a service that is already stopped must not fail or block.
  con_.Stop();  // a second stop is harmless
}

TEST_F(EFtpConTest, FailedStartLeavesNothingRunning) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6";
  struct Case {
    bool block_v4, block_v6;
    int error;
  } cases[] = {
      {true, false, KZ_EFtpCon::kErrBindV4},
      {false, true, KZ_EFtpCon::kErrBindV6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    int port = FreePort();
    ASSERT_GT(port, 1024);
    // Holds the port for one family with a listening socket, so that Start fails to bind that
    // family.
    TestFd blocker(c.block_v4 ? OpenSocket4(true) : OpenSocket6(true));
    ASSERT_TRUE(c.block_v4 ? Bind4(blocker.get(), nullptr, static_cast<uint16_t>(port))
                           : Bind6(blocker.get(), nullptr, static_cast<uint16_t>(port)));
    ASSERT_EQ(listen(blocker.get(), 1), 0);
    con_.SetEnabled(true, true);
    con_.SetPorts(static_cast<uint16_t>(port), static_cast<uint16_t>(port));
    EXPECT_FALSE(con_.Start());
    // The error names the family whose bind failed.
    EXPECT_EQ(con_.LastError(), c.error);
    EXPECT_FALSE(con_.Started());
    EXPECT_FALSE(con_.ThreadsRunning());
    EXPECT_EQ(con_.Port(false), 0);
    EXPECT_EQ(Status().rfind(
                  "Econn:Unactive ipv4:null ipv6:null ipv4 wait:null ipv6 wait:null Port=", 0),
              0u);
    // The IPv4 side that did start is gone again: its port is free.
    if (!c.block_v4) {
      TestFd probe(OpenSocket4(true));
      EXPECT_TRUE(Bind4(probe.get(), nullptr, static_cast<uint16_t>(port)));
    }
  }
}

TEST_F(EFtpConTest, StatusReportAndDumpLines) {
  const bool v6 = HaveIPv6Loopback();
  StartService(true, v6);
  const std::string p = std::to_string(port_);
  // The IPv6 fields read "null" when IPv6 is not enabled, and the second Thread field follows the
  // IPv6 listener.
  EXPECT_EQ(Status(), "Econn:Active ipv4:normal ipv6:" + std::string(v6 ? "normal" : "null") +
                          " ipv4 wait:normal ipv6 wait:" + (v6 ? "normal" : "null") + " Port=" +
                          p + ":" + p + " Log=No  Thread=Yes : " + (v6 ? "Yes" : "No") + "\r\n");
  char line[512];
  ASSERT_GT(con_.ReportLine(line, sizeof line), 0);
  EXPECT_EQ(std::string(line), "Econn service: ipv4 service port=" + p + " (1) ipv6 service port=" +
                                   p + " (" + (v6 ? "1" : "0") +
                                   ") timeout=65:100 max same ip:16");
  // A 40-byte buffer cannot hold the status line, and the result is an empty string rather than a
  // cut-off line.
  EXPECT_EQ(con_.StatusLine(line, 40), 0);
  EXPECT_STREQ(line, "");

  const int64_t t1 = 1700000000;
  g_fixed = t1;
  ASSERT_TRUE(Register(5, "127.0.0.1", false, true));
  // The dump line shows the registration time and ssl=1 for the TLS registration.
  EXPECT_EQ(RegistrationLine(5), "200-5 ip=127.0.0.1 status=1 time=" + LocalText(t1) +
                                     " ssl=1\r\n");
  EXPECT_EQ(RegistrationLine(6), "");
  // Index 64 is out of range and dumps nothing.
  EXPECT_EQ(con_.DumpRegistration(64, false, line, sizeof line), 0);

  // 3661 s is one hour, one minute and one second, so the hour, minute and second fields of the
  // start time all differ from t1.
  const int64_t t2 = t1 + 3661;
  g_fixed = t2;
  TestFd client = Client(false, port_);
  ASSERT_TRUE(SendText(client.get(), Line(5, kKey).substr(0, 12)));
  ASSERT_TRUE(WaitFor(
      [&] {
        return con_.DumpPending(0, false, line, sizeof line) > 0 &&
               strstr(line, "buff size=12") != nullptr;
      },
      3000));
  // The pending line shows when the connection was accepted and how many handshake bytes it has
  // buffered so far.
  EXPECT_EQ(std::string(line), "200-0 ip=127.0.0.1 start time=" + LocalText(t2) +
                                   " buff size=12\r\n");
  EXPECT_EQ(con_.DumpPending(1, false, line, sizeof line), 0);
  // Slot 1 is free, and 127 is either free or past the end. Both dump nothing.
  EXPECT_EQ(con_.DumpPending(127, false, line, sizeof line), 0);

  const int64_t t3 = t2 + 10;
  g_fixed = t3;
  ASSERT_TRUE(SendText(client.get(), Line(5, kKey).substr(12)));
  ASSERT_TRUE(WaitFor([&] { return Connected(5); }, 3000));
  // The handshake moves the registration time to t3 and raises the status to 2.
  EXPECT_EQ(RegistrationLine(5), "200-5 ip=127.0.0.1 status=2 time=" + LocalText(t3) +
                                     " ssl=1\r\n");

  if (v6) {
    ASSERT_TRUE(Register(3, "::1", true));
    // The IPv6 peer prints as eight uncompressed groups without leading zeros.
    EXPECT_EQ(RegistrationLine(3, true), "200-3 ip=0:0:0:0:0:0:0:1 status=1 time=" +
                                             LocalText(t3) + " ssl=0\r\n");
  }
}

TEST_F(EFtpConTest, HealthChecks) {
  // Before Start, CheckLock already reports the lock as free.
  EXPECT_TRUE(con_.CheckLock(false));
  EXPECT_FALSE(con_.ThreadsRunning());
  StartService(true, false);
  EXPECT_TRUE(con_.ThreadsRunning());
  // Both families are checked, although only IPv4 was started.
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6);
    EXPECT_TRUE(con_.CheckLock(ipv6));
    KZ_Lock& lock = KZ_EFtpConTestPeer::Lock(con_, ipv6);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      lock.Lock();
      held = true;
      while (!release) SleepMs(1);
      lock.Unlock();
    });
    while (!held) SleepMs(1);
    // CheckLock reports a family as unhealthy while its lock is held elsewhere, and the other
    // family is unaffected.
    EXPECT_FALSE(con_.CheckLock(ipv6));
    EXPECT_TRUE(con_.CheckLock(!ipv6));
    release = true;
    holder.join();
    EXPECT_TRUE(con_.CheckLock(ipv6));
  }
  con_.Stop();
  EXPECT_FALSE(con_.ThreadsRunning());
}

TEST_F(EFtpConTest, LogLinesFollowTheirSwitches) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.Sub("econ.txt");
  {
    KZ_DaemonLog log;
    log.Configure(0, 600, path.c_str());
    ASSERT_TRUE(log.Start());
    con_.SetLog(&log);

    // Off (as the service leaves them): nothing is written.
    StartService(true, false);
    // The service starts with both log switches off, so this refusal must leave no line.
    TestFd quiet = Client(false, port_, "127.0.0.2");
    EXPECT_TRUE(ClosedWithin(quiet.get(), 3000));
    con_.Stop();

    // Turns both switches on before the restart, so the refusal, the bad handshake and the
    // hand-over that follow are all logged.
    con_.SetLogFlags(true, true);
    ASSERT_TRUE(con_.Start());
    ASSERT_TRUE(Register(5));
    TestFd other = Client(false, port_, "127.0.0.2");
    EXPECT_TRUE(ClosedWithin(other.get(), 3000));
    TestFd bad = Client(false, port_);
    ASSERT_TRUE(SendText(bad.get(), Line(5, kOtherKey)));
    EXPECT_TRUE(ClosedWithin(bad.get(), 3000));
    TestFd good = Client(false, port_);
    ASSERT_TRUE(SendText(good.get(), Line(5, kKey)));
    int fd = Take(5);
    EXPECT_GE(fd, 0);
    TestFd server(fd);
    con_.Stop();

    // A start failure is an error line.
    TestFd blocker(OpenSocket4(true));
    SetReuseAddress(blocker.get(), 1);  // the port still has TIME_WAIT entries
    ASSERT_TRUE(Bind4(blocker.get(), nullptr, port_));
    ASSERT_EQ(listen(blocker.get(), 1), 0);
    EXPECT_FALSE(con_.Start());
    con_.Stop();
    log.Stop();
  }
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  const std::string p = std::to_string(port_);
  const char* expected[] = {
      "  <Econn> started ipv4=1:",
      "  <Econn ipv4> refuse connect from 127.0.0.2\r\n",
      "  <Econn ipv4> bad handshake from 127.0.0.1 index=5 code=1\r\n",
      "  <Econn ipv4> session 5 connected from 127.0.0.1\r\n",
  };
  // The first expected line is only a prefix, since the rest of the started line is not checked.
  for (const char* want : expected) EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_NE(text.find("  <Econn ipv4> failed to start on port " + p + " (-22)\r\n"),
            std::string::npos);
  // One refusal was logged: the one made while the log was off is not there.
  EXPECT_EQ(text.find("refuse connect"), text.rfind("refuse connect"));
}
