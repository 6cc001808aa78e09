/*
 * Tests the socket helpers over loopback connections. It covers receive and send results for data,
 * would-block, peer close and bad arguments, and the readable and writable waits, including
 * descriptors above FD_SETSIZE. It also covers blocking mode, socket options, socket creation,
 * binding, address queries, connects, shutdown and close. Most tests use LoopbackPair, and a
 * receive on its server end with nothing queued returns 0 at once. The helpers here read an
 * integer option back and lift the open-file limit for one test, putting it back afterwards.
 */
#include "base/socket_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/clock.h"
#include "base/net_address.h"
#include "support/loopback_pair.h"

namespace {

// Returns -100 when getsockopt fails, a value none of the checked options takes, so a failed read
// cannot pass as a set or clear option.
int GetIntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof(value);
  if (getsockopt(fd, level, name, &value, &len) != 0) return -100;
  return value;
}

// Reads until the peer's bytes or close arrive (the server end is
// non-blocking), with a bounded wait.
int RecvWithWait(int fd, char* buf, int size) {
  bool ready = false;
  // -100 means the wait failed or 3 seconds passed with nothing readable.
  if (!WaitReadable(fd, ready, 3000) || !ready) return -100;
  return RecvSome(fd, buf, size, 0);
}

// Raises the open-file limit to at least `wanted` for the life of the
// object, the hard limit too where the process may (the superuser), and
// puts the old limits back at the end.
class DescriptorLimitAtLeast {
 public:
  // A failed getrlimit leaves ok_ false, and a soft limit already high enough needs no change.
  // Otherwise the soft limit is raised, and the hard one too if it is lower. changed_ is set only
  // when setrlimit succeeds, so the destructor restores only what this object changed.
  explicit DescriptorLimitAtLeast(rlim_t wanted) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    if (saved_.rlim_cur >= wanted) {
      ok_ = true;
      return;
    }
    struct rlimit raised = saved_;
    raised.rlim_cur = wanted;
    if (raised.rlim_max < wanted) raised.rlim_max = wanted;
    changed_ = ok_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~DescriptorLimitAtLeast() {
    if (changed_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimitAtLeast(const DescriptorLimitAtLeast&) = delete;
  DescriptorLimitAtLeast& operator=(const DescriptorLimitAtLeast&) = delete;

  bool ok() const { return ok_; }
  // Used in the skip message when the limit cannot be raised.
  rlim_t saved_hard() const { return saved_.rlim_max; }

 private:
  struct rlimit saved_ = {};
  bool ok_ = false;
  bool changed_ = false;
};

}  // namespace

TEST(SocketIo, RecvSomeReportsDataWouldBlockAndPeerClose) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  char buf[16];
  // Nothing has been sent yet, so both calls on the non-blocking server end give 0 for
  // would-block.
  EXPECT_EQ(RecvSome(pair.server.get(), buf, sizeof(buf), 0), 0);
  EXPECT_EQ(RecvRetry(pair.server.get(), buf, sizeof(buf), 0), 0);

  ASSERT_EQ(SendSome(pair.client.get(), "abc", 3, 0), 3);
  bool ready = false;
  ASSERT_TRUE(WaitReadable(pair.server.get(), ready, 3000));
  ASSERT_TRUE(ready);
  // A zero size must not look like a close, and must not take the data.
  EXPECT_EQ(RecvSome(pair.server.get(), buf, 0, 0), 0);
  EXPECT_EQ(RecvSome(pair.server.get(), buf, -1, 0), kNetError);
  EXPECT_EQ(RecvSome(pair.server.get(), nullptr, 4, 0), kNetError);
  // Peeking leaves the three bytes queued, so the next call still gets them.
  EXPECT_EQ(RecvSome(pair.server.get(), buf, sizeof(buf), MSG_PEEK), 3);
  EXPECT_EQ(RecvRetry(pair.server.get(), buf, sizeof(buf), 0), 3);
  EXPECT_EQ(memcmp(buf, "abc", 3), 0);

  pair.client.Reset();
  // After the client closes, the server reads end of stream, which is reported apart from the 0 of
  // would-block.
  EXPECT_EQ(RecvWithWait(pair.server.get(), buf, sizeof(buf)), kNetPeerClosed);
  EXPECT_EQ(RecvSome(-1, buf, sizeof(buf), 0), kNetError);
}

TEST(SocketIo, SendToResetPeerIsAnErrorNotASignal) {
  // With the default SIGPIPE action a signalling send would end this
  // test program.
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  // A zero linger time makes close send a reset instead of a normal close.
  struct linger hard = {1, 0};  // close with a reset
  ASSERT_EQ(setsockopt(pair.client.get(), SOL_SOCKET, SO_LINGER, &hard,
                       sizeof(hard)),
            0);
  pair.client.Reset();
  SleepMs(50);
  int result = 0;
  // Sends may still succeed until the reset has arrived, so up to 50 tries 10 ms apart are made
  // before the error is expected.
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = SendSome(pair.server.get(), "x", 1, 0);
    if (result >= 0) SleepMs(10);
  }
  EXPECT_EQ(result, kNetError);
  EXPECT_EQ(SendRetry(pair.server.get(), "x", 1, 0), kNetError);
  // A zero size returns 0 even on the broken socket, while a negative size is an error.
  EXPECT_EQ(SendSome(pair.server.get(), "x", 0, 0), 0);
  EXPECT_EQ(SendSome(pair.server.get(), "x", -2, 0), kNetError);
}

TEST(SocketIo, SendOnFullSocketWouldBlock) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  // Small buffers on both ends and a client that never reads make the sender fill up within a few
  // chunks; the loop stops at the first 0, which means would-block.
  ASSERT_TRUE(SetSendBuffer(pair.server.get(), 4096));
  ASSERT_TRUE(SetRecvBuffer(pair.client.get(), 4096));
  std::vector<char> chunk(65536, 'z');
  int result = 1;
  long total = 0;
  for (int i = 0; i < 1000 && result > 0; ++i) {
    result = SendSome(pair.server.get(), chunk.data(),
                      static_cast<int>(chunk.size()), 0);
    if (result > 0) total += result;
  }
  EXPECT_EQ(result, 0) << "sent " << total << " bytes without blocking";
  EXPECT_EQ(SendRetry(pair.server.get(), chunk.data(), 100, 0), 0);
  // ready starts true so the check shows the wait cleared it; the wait itself still returns true
  // because the call worked.
  bool ready = true;
  EXPECT_TRUE(WaitWritable(pair.server.get(), ready, 0));
  EXPECT_FALSE(ready);
}

TEST(SocketIo, WaitsReportTimeoutReadinessAndBadDescriptors) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  struct Case {
    int ms;
  } polls[] = {{0}, {-5}, {30}};
  // Zero, negative and short timeouts all succeed with ready false, as nothing was sent.
  for (const Case& c : polls) {
    bool ready = true;
    EXPECT_TRUE(WaitReadable(pair.server.get(), ready, c.ms)) << c.ms;
    EXPECT_FALSE(ready) << c.ms;
  }
  int64_t before = CoarseMs64();
  bool ready = true;
  EXPECT_TRUE(WaitReadable(pair.server.get(), ready, 120));
  // The bound is below 120 to allow for the coarse clock.
  EXPECT_GE(CoarseMs64() - before, 100);

  EXPECT_TRUE(WaitWritable(pair.server.get(), ready, 0));
  EXPECT_TRUE(ready);

  EXPECT_FALSE(WaitReadable(-1, ready, 0));
  EXPECT_FALSE(ready);
  // A closed duplicate gives a descriptor number that is not open, without disturbing the pair.
  int closed = dup(pair.server.get());
  ASSERT_GE(closed, 0);
  close(closed);
  EXPECT_FALSE(WaitReadable(closed, ready, 0));
  EXPECT_FALSE(WaitWritable(closed, ready, 0));
}

TEST(SocketIo, WaitsWorkAboveTheSelectDescriptorLimit) {
  // FD_SETSIZE + 200 leaves room for a duplicate at FD_SETSIZE + 100, a number select's fixed-size
  // sets cannot hold, so the waits must cope without them.
  DescriptorLimitAtLeast limit(FD_SETSIZE + 200);
  if (!limit.ok()) {
    GTEST_SKIP() << "hard descriptor limit " << limit.saved_hard()
                 << " too low, and this process may not raise it";
  }
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  TestFd high(dup2(pair.server.get(), FD_SETSIZE + 100));
  ASSERT_EQ(high.get(), FD_SETSIZE + 100);
  bool ready = true;
  EXPECT_TRUE(WaitReadable(high.get(), ready, 0));
  EXPECT_FALSE(ready);
  // Once a byte is sent, the high duplicate becomes readable like the original.
  ASSERT_EQ(SendSome(pair.client.get(), "q", 1, 0), 1);
  EXPECT_TRUE(WaitReadable(high.get(), ready, 3000));
  EXPECT_TRUE(ready);
  EXPECT_TRUE(WaitWritable(high.get(), ready, 100));
  EXPECT_TRUE(ready);
  high.Reset();
}

TEST(SocketIo, SetBlockingTogglesTheFlag) {
  TestFd s(OpenSocket4(true));
  ASSERT_GE(s.get(), 0);
  EXPECT_TRUE(SetBlocking(s.get(), false));
  EXPECT_TRUE(fcntl(s.get(), F_GETFL) & O_NONBLOCK);
  // Asking for the mode a socket already has still succeeds.
  EXPECT_TRUE(SetBlocking(s.get(), false));
  EXPECT_TRUE(SetBlocking(s.get(), true));
  EXPECT_FALSE(fcntl(s.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(SetBlocking(-1, true));
}

TEST(SocketIo, OptionsReachTheSocket) {
  TestFd s(OpenSocket4(true));
  ASSERT_GE(s.get(), 0);
  struct Case {
    bool (*set)(int, int);
    int value;
    int level;
    int name;
    const char* label;
  } cases[] = {
      {SetOobInline, 1, SOL_SOCKET, SO_OOBINLINE, "oobinline"},
      {SetNoDelay, 1, IPPROTO_TCP, TCP_NODELAY, "nodelay"},
      {SetReuseAddress, 1, SOL_SOCKET, SO_REUSEADDR, "reuseaddr"},
      {SetNoDelay, 0, IPPROTO_TCP, TCP_NODELAY, "nodelay off"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.set(s.get(), c.value)) << c.label;
    // Read-back values are compared as zero or nonzero, since a set option need not read back as
    // 1; each setter must also fail on -1.
    EXPECT_EQ(GetIntOption(s.get(), c.level, c.name) != 0, c.value != 0)
        << c.label;
    EXPECT_FALSE(c.set(-1, c.value)) << c.label;
  }
  // The kernel may round buffer sizes up, never down.
  EXPECT_TRUE(SetSendBuffer(s.get(), 32768));
  EXPECT_GE(GetIntOption(s.get(), SOL_SOCKET, SO_SNDBUF), 32768);
  EXPECT_TRUE(SetRecvBuffer(s.get(), 24576));
  EXPECT_GE(GetIntOption(s.get(), SOL_SOCKET, SO_RCVBUF), 24576);
}

TEST(SocketIo, OpenSocketGivesTheAskedKindClosedOnExec) {
  struct Case {
    int (*open)(bool);
    bool stream;
    int type;
  } cases[] = {{OpenSocket4, true, SOCK_STREAM},
               {OpenSocket4, false, SOCK_DGRAM},
               {OpenSocket6, true, SOCK_STREAM},
               {OpenSocket6, false, SOCK_DGRAM}};
  for (const Case& c : cases) {
    TestFd s(c.open(c.stream));
    // An OpenSocket6 failure is taken as a host without IPv6, and that case is skipped.
    if (s.get() < 0 && c.open == OpenSocket6) continue;  // no IPv6 stack
    ASSERT_GE(s.get(), 0);
    EXPECT_EQ(GetIntOption(s.get(), SOL_SOCKET, SO_TYPE), c.type);
    EXPECT_TRUE(fcntl(s.get(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST(SocketIo, Bind6SetsIPv6OnlyAndTakesNumericTextOnly) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  const char* addresses[] = {nullptr, "", "::1"};
  for (const char* address : addresses) {
    TestFd s(OpenSocket6(true));
    ASSERT_GE(s.get(), 0);
    // The option is cleared first, so the check after Bind6 shows that binding sets it to 1.
    ASSERT_TRUE(SetIPv6Only(s.get(), 0));
    // Null and empty text both bind, like the explicit ::1.
    EXPECT_TRUE(Bind6(s.get(), address, 0)) << (address ? address : "null");
    EXPECT_EQ(GetIntOption(s.get(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  }
  // Host names, IPv4 text and malformed IPv6 text are all refused.
  const char* refused[] = {"localhost", "127.0.0.1", "::1::"};
  for (const char* address : refused) {
    TestFd s(OpenSocket6(true));
    EXPECT_FALSE(Bind6(s.get(), address, 0)) << address;
  }
}

TEST(SocketIo, BindEphemeralReportsThePortTheSystemChose) {
  const char* addresses[] = {"127.0.0.1", "localhost", nullptr};
  for (const char* address : addresses) {
    TestFd s(OpenSocket4(true));
    uint16_t port = 0;
    ASSERT_TRUE(BindEphemeral4(s.get(), address, &port))
        << (address ? address : "null");
    // local starts at 1 so a call that writes nothing cannot match the 0 expected for the null
    // address.
    uint32_t local = 1;
    uint16_t local_port = 0;
    ASSERT_TRUE(LocalAddress4(s.get(), &local, &local_port));
    EXPECT_NE(port, 0);
    EXPECT_EQ(port, local_port);
    EXPECT_EQ(local, address ? 0x7f000001u : 0u);
  }
  // A port already taken fails and reports 0.
  TestFd a(OpenSocket4(true));
  uint16_t port = 0;
  ASSERT_TRUE(BindEphemeral4(a.get(), "127.0.0.1", &port));
  ASSERT_EQ(listen(a.get(), 1), 0);
  TestFd b(OpenSocket4(true));
  // b asks for the port that a holds and listens on, so the bind fails.
  EXPECT_FALSE(Bind4(b.get(), "127.0.0.1", port));

  if (HaveIPv6Loopback()) {
    TestFd s6(OpenSocket6(true));
    uint16_t port6 = 0;
    ASSERT_TRUE(BindEphemeral6(s6.get(), "::1", &port6));
    uint8_t local6[16];
    uint16_t local_port6 = 0;
    ASSERT_TRUE(LocalAddress6(s6.get(), local6, &local_port6));
    EXPECT_EQ(port6, local_port6);
    // The test expects ClassifyIPv6 to give 0 for the bound ::1 address.
    EXPECT_EQ(ClassifyIPv6(local6), 0);
  }
}

TEST(SocketIo, AddressesOfConnectedSocketsAndFailures) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  uint32_t peer = 0, local = 0;
  uint16_t peer_port = 0, local_port = 0;
  ASSERT_TRUE(PeerAddress4(pair.server.get(), &peer, &peer_port));
  ASSERT_TRUE(LocalAddress4(pair.client.get(), &local, &local_port));
  EXPECT_EQ(peer, 0x7f000001u);
  // The port the server sees for its peer is the client's own local port.
  EXPECT_EQ(peer_port, local_port);
  EXPECT_EQ(local, 0x7f000001u);

  // Wrong family and bad descriptors leave zeros behind.
  uint8_t a6[16];
  // The outputs are filled with other values first, so the checks below show that failures write
  // zeros.
  memset(a6, 0xee, sizeof(a6));
  uint16_t p6 = 9;
  EXPECT_FALSE(PeerAddress6(pair.server.get(), a6, &p6));
  EXPECT_TRUE(IsZeroIPv6(a6));
  EXPECT_EQ(p6, 0);
  uint32_t a4 = 5;
  uint16_t p4 = 5;
  EXPECT_FALSE(LocalAddress4(-1, &a4, &p4));
  EXPECT_EQ(a4, 0u);
  EXPECT_EQ(p4, 0);
  TestFd unconnected(OpenSocket4(true));
  EXPECT_FALSE(PeerAddress4(unconnected.get(), &a4, &p4));
}

TEST(SocketIo, ConnectRefusals) {
  TestFd s(OpenSocket4(true));
  // A null host is refused.
  EXPECT_EQ(Connect4(s.get(), nullptr, 21), kNetError);
  // A closed loopback port refuses at once.
  uint16_t free_port = 0;
  {
    // The probe is closed at the end of the block, leaving a port that was just free and now has
    // no listener.
    TestFd probe(OpenSocket4(true));
    ASSERT_TRUE(BindEphemeral4(probe.get(), "127.0.0.1", &free_port));
  }
  EXPECT_EQ(Connect4(s.get(), "127.0.0.1", free_port), kNetError);
  TestFd s6(OpenSocket6(true));
  // An IPv4-only result gives no IPv6 address to dial.
  EXPECT_EQ(Connect6(s6.get(), "127.0.0.1", 21), kNetError);
  EXPECT_EQ(Connect6(s6.get(), nullptr, 21), kNetError);
  TestFd nb(OpenSocket4(true));
  ASSERT_TRUE(SetBlocking(nb.get(), false));
  // The all-ones address and a -1 descriptor both make the non-blocking connect fail at once.
  EXPECT_FALSE(ConnectNonBlocking4(nb.get(), 0xffffffffu, 21));
  EXPECT_FALSE(ConnectNonBlocking4(-1, 0x7f000001u, 21));
}

TEST(SocketIo, NonBlockingConnectCompletesOnLoopback) {
  for (bool ipv6 : {false, true}) {
    if (ipv6 && !HaveIPv6Loopback()) {
      // Skipping here ends the test after the IPv4 pass has already run.
      GTEST_SKIP() << "no IPv6 on the loopback interface";
    }
    LoopbackListener listener;
    ASSERT_TRUE(listener.Open(ipv6));
    TestFd s(ipv6 ? OpenSocket6(true) : OpenSocket4(true));
    ASSERT_TRUE(SetBlocking(s.get(), false));
    uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // A non-blocking connect returns true while the connection is in progress; writability with
    // SO_ERROR 0 afterwards shows it completed.
    ASSERT_TRUE(ipv6 ? ConnectNonBlocking6(s.get(), loop6, listener.port)
                     : ConnectNonBlocking4(s.get(), 0x7f000001u, listener.port));
    bool ready = false;
    ASSERT_TRUE(WaitWritable(s.get(), ready, 3000));
    ASSERT_TRUE(ready);
    EXPECT_EQ(GetIntOption(s.get(), SOL_SOCKET, SO_ERROR), 0);
    TestFd accepted = listener.Accept();
    ASSERT_GE(accepted.get(), 0);
    EXPECT_EQ(SendSome(s.get(), "hi", 2, 0), 2);
    char buf[4];
    EXPECT_EQ(RecvWithWait(accepted.get(), buf, sizeof(buf)), 2);
  }
}

TEST(SocketIo, ShutdownDirections) {
  struct Case {
    int how;
    bool peer_sees_close;   // the client reads end of stream
    bool local_sees_close;  // the server's own reads end
  } cases[] = {{1, true, false}, {-1, false, true}, {0, true, true}};
  // how 1 ends only the server's sending, -1 only its receiving, and 0 both.
  for (const Case& c : cases) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    // The client end is made non-blocking so a read with no close pending returns 0 instead of
    // waiting.
    ASSERT_TRUE(SetBlocking(pair.client.get(), false));
    EXPECT_TRUE(ShutdownSocket(pair.server.get(), c.how)) << c.how;
    char buf[4];
    bool ready = false;
    // The wait is long when a close is expected and short when nothing should arrive.
    WaitReadable(pair.client.get(), ready, c.peer_sees_close ? 3000 : 50);
    EXPECT_EQ(RecvSome(pair.client.get(), buf, sizeof(buf), 0),
              c.peer_sees_close ? kNetPeerClosed : 0)
        << c.how;
    EXPECT_EQ(RecvSome(pair.server.get(), buf, sizeof(buf), 0),
              c.local_sees_close ? kNetPeerClosed : 0)
        << c.how;
  }
  EXPECT_FALSE(ShutdownSocket(-1, 0));
}

TEST(SocketIo, CloseSocketReleasesOnce) {
  int s = OpenSocket4(true);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(CloseSocket(s));
  // The descriptor is no longer open after the first close, so a second close and -1 both fail.
  EXPECT_EQ(fcntl(s, F_GETFD), -1);
  EXPECT_FALSE(CloseSocket(s));
  EXPECT_FALSE(CloseSocket(-1));
}
