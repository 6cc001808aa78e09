// The data channel of one session, without a server: the session's control
// and data connections are socket pairs (or loopback TCP where the kernel's
// behaviour matters), the clock is the test's.
#include "ftp/data_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/socket_io.h"
#include "support/loopback_pair.h"

namespace {

constexpr int64_t kClockStart = 1000000;
// Each reading of the clock moves it on by this much (0: it stands still).
std::atomic<int64_t> g_clock_step{0};
std::atomic<int64_t> g_clock{kClockStart};
int64_t TestClock() { return g_clock.fetch_add(g_clock_step.load()); }

constexpr int kLimitSeconds = 30;
// Long enough for a waiting call to have reached its wait.
constexpr int kSettleMs = 50;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Reads from a blocking socket until the peer ends or `size` bytes are in.
std::string ReadUpTo(int fd, size_t size) {
  std::string got;
  char buffer[65536];
  while (got.size() < size) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

class DataChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock = kClockStart;
    g_clock_step = 0;
    FreshControl();
  }

  // A new control connection in place of the session's.
  void FreshControl() {
    const int old = s_.control_fd.exchange(-1);
    if (old >= 0) close(old);
    ASSERT_TRUE(UnixPair(&control_peer_, &s_.control_fd));
  }

  // One end of a new socket pair becomes the session's (non-blocking), the
  // other the test's (blocking).
  static bool UnixPair(TestFd* peer, std::atomic<int>* session_end) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    SetBlocking(fds[0], false);
    session_end->store(fds[0]);
    *peer = TestFd(fds[1]);
    return true;
  }
  // The data connection as loopback TCP, from the session's side.
  bool TcpData() {
    LoopbackPair pair;
    if (!pair.Open()) return false;
    s_.data_fd.store(pair.server.release());
    data_peer_ = std::move(pair.client);
    return true;
  }

  KZ_DataChannel Channel() { return KZ_DataChannel(s_, settings_, econ_, tls_, TestClock); }

  KZ_FtpSession s_;
  KZ_FtpSettings settings_;
  KZ_EFtpCon econ_;
  KZ_TlsContexts tls_;
  TestFd control_peer_;
  TestFd data_peer_;
};

}  // namespace

TEST_F(DataChannelTest, MovesBytesBothWaysWithinTheLimit) {
  ASSERT_TRUE(UnixPair(&data_peer_, &s_.data_fd));
  // More than any socket buffer holds, so that both sides wait for the other.
  const std::string out = Pattern(4 << 20);
  std::string received;
  std::thread reader([&] { received = ReadUpTo(data_peer_.get(), out.size()); });
  EXPECT_TRUE(Channel().SendAll(out.data(), static_cast<int64_t>(out.size()), kLimitSeconds));
  reader.join();
  EXPECT_TRUE(received == out) << received.size() << " of " << out.size() << " bytes";
  EXPECT_EQ(s_.upload.get(), static_cast<int64_t>(out.size()));

  const std::string in = Pattern(3 << 20).substr(1);
  std::thread writer([&] { WriteAll(data_peer_.get(), in); });
  std::vector<char> buffer(in.size());
  EXPECT_TRUE(Channel().ReceiveExact(buffer.data(), static_cast<int>(buffer.size()), kLimitSeconds));
  writer.join();
  EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == in);
  EXPECT_EQ(s_.download.get(), static_cast<int64_t>(in.size()));

  // A line may arrive in pieces; the receive ends with the one that holds
  // its line feed.
  std::thread line_writer([&] {
    WriteAll(data_peer_.get(), "JKEY 1 ");
    SleepMs(kSettleMs);
    WriteAll(data_peer_.get(), "2\r\n");
  });
  char line[64];
  int count = 0;
  EXPECT_TRUE(Channel().ReceiveLine(line, sizeof(line), kLimitSeconds, &count));
  line_writer.join();
  EXPECT_EQ(std::string(line, static_cast<size_t>(count)), "JKEY 1 2\r\n");
  EXPECT_EQ(s_.io_error.get(), 0);
  EXPECT_EQ(s_.io_marker.get(), 0);
}

// How a receive of some bytes ends: only the client's orderly end of the
// data connection counts as the end of the stream.
TEST_F(DataChannelTest, ReceiveSomeTellsAnOrderlyEndFromTheRest) {
  enum Event { kClose, kReset, kCommand, kCloseAndCommand };
  struct Case {
    const char* what;
    const char* data;     // sent before the receive starts
    Event event;
    bool while_waiting;   // the event comes while the receive waits
    bool ended;
    uint16_t io_error;
  } cases[] = {
      {"orderly end", "abc", kClose, true, true, 0},
      {"reset", "", kReset, true, false, 7051},
      {"a command on the control connection", "abc", kCommand, true, false, 7055},
      {"an end with a command behind it", "abc", kCloseAndCommand, false, true, 0},
  };
  for (const Case& c : cases) {
    FreshControl();
    ASSERT_TRUE(TcpData()) << c.what;
    ASSERT_TRUE(WriteAll(data_peer_.get(), c.data)) << c.what;
    auto happen = [&] {
      if (c.event == kCommand || c.event == kCloseAndCommand) {
        WriteAll(control_peer_.get(), "ABOR\r\n");
      }
      if (c.event == kReset) {
        linger hard = {1, 0};
        setsockopt(data_peer_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      }
      if (c.event != kCommand) data_peer_.Reset();
    };
    std::thread later;
    if (c.while_waiting) {
      later = std::thread([&] {
        SleepMs(kSettleMs);
        happen();
      });
    } else {
      happen();
      SleepMs(kSettleMs);  // everything is there before the receive looks
    }
    char buffer[64];
    int count = -1;
    bool ended = !c.ended;
    EXPECT_FALSE(Channel().ReceiveSome(buffer, sizeof(buffer), kLimitSeconds, &count, &ended))
        << c.what;
    if (later.joinable()) later.join();
    EXPECT_EQ(ended, c.ended) << c.what;
    EXPECT_EQ(count, static_cast<int>(strlen(c.data))) << c.what;
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), c.data) << c.what;
    EXPECT_EQ(s_.io_error.get(), c.io_error) << c.what;
    EXPECT_EQ(s_.download.get(), count) << c.what;
    s_.CloseData(true, true);
    s_.io_error = 0;
    s_.download = 0;
  }
}

// A client that trickles bytes too slowly keeps no receive past its limit.
TEST_F(DataChannelTest, ReceivesEndAtTheirTimeLimit) {
  enum Kind { kExact, kSome, kLine };
  struct Case {
    const char* what;
    Kind kind;
    uint16_t io_error;  // a line's time-out leaves it clear
  } cases[] = {
      {"exact", kExact, 7044},
      {"some", kSome, 7053},
      {"line", kLine, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(UnixPair(&data_peer_, &s_.data_fd));
    s_.io_error = 0;
    // Every reading of the clock is past the limit of the one before; the
    // limit is checked only on every fourth pass that found nothing, so
    // the client's bytes must keep waking the receive.
    g_clock_step = kLimitSeconds;
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      for (int i = 0; i < 200 && !done.load(); ++i) {
        send(data_peer_.get(), "x", 1, MSG_NOSIGNAL);
        SleepMs(5);
      }
    });
    char buffer[4096];
    int count = 0;
    bool ended = false;
    bool result = true;
    switch (c.kind) {
      case kExact:
        result = Channel().ReceiveExact(buffer, sizeof(buffer), kLimitSeconds);
        break;
      case kSome:
        result = Channel().ReceiveSome(buffer, sizeof(buffer), kLimitSeconds, &count, &ended);
        break;
      case kLine:
        result = Channel().ReceiveLine(buffer, sizeof(buffer), kLimitSeconds, &count);
        break;
    }
    done = true;
    trickle.join();
    g_clock_step = 0;
    EXPECT_FALSE(result) << c.what;
    EXPECT_FALSE(ended) << c.what;
    EXPECT_EQ(s_.io_error.get(), c.io_error) << c.what;
    s_.CloseData(true, true);
  }
}

// The commands that stream over the control connection get first what the
// client sent right behind the command line.
TEST_F(DataChannelTest, ControlReceiveTakesThePendingBytesFirst) {
  struct Case {
    const char* what;
    int length;
    const char* then_sent;  // on the control connection
    bool close_after;
    bool result;
    const char* received;
    int pending_left;
    uint16_t io_error;
  } cases[] = {
      {"fewer than pending", 2, "", false, true, "AB", 2, 0},
      {"pending and then the socket", 8, "EFGH", false, true, "ABCDEFGH", 0, 0},
      {"the client closes", 8, "EF", true, false, "ABCDEF", 0, 9303},
  };
  for (const Case& c : cases) {
    FreshControl();
    const char kInput[] = "CPUT x\r\nABCD";
    memcpy(s_.input_buffer, kInput, sizeof(kInput));
    s_.input_length = static_cast<int32_t>(strlen(kInput));
    s_.pending_bytes = 4;
    s_.io_error = 0;
    ASSERT_TRUE(WriteAll(control_peer_.get(), c.then_sent));
    if (c.close_after) control_peer_.Reset();
    char buffer[16] = {};
    EXPECT_EQ(Channel().ControlReceiveExact(buffer, c.length, kLimitSeconds), c.result) << c.what;
    EXPECT_STREQ(buffer, c.received) << c.what;
    EXPECT_EQ(s_.pending_bytes, c.pending_left) << c.what;
    EXPECT_EQ(s_.io_error.get(), c.io_error) << c.what;
  }
}

// Passive: the listening socket takes the session's peer; active: the
// channel connects to the port the client named. Either way the bytes flow.
TEST_F(DataChannelTest, OpensPassiveAndActiveConnections) {
  const uint32_t loopback = INADDR_LOOPBACK;
  memcpy(s_.peer_address, &loopback, sizeof(loopback));
  for (int mode : {KZ_FtpSession::kDataPassive, KZ_FtpSession::kDataActive}) {
    LoopbackListener client_listener;
    TestFd client_end;
    std::thread client;
    s_.data_mode = mode;
    if (mode == KZ_FtpSession::kDataPassive) {
      unsigned port = 0;
      int fd = KZ_DataChannel::OpenPassiveSocket(settings_, 0, false, &port);
      ASSERT_GE(fd, 0);
      s_.data_fd.store(fd);
      s_.passive_port = static_cast<uint16_t>(port);
      client = std::thread([&, port] {
        client_end = TestFd(OpenSocket4(true));
        Connect4(client_end.get(), "127.0.0.1", static_cast<uint16_t>(port));
      });
    } else {
      ASSERT_TRUE(client_listener.Open(false));
      s_.active_port = client_listener.port;
      client = std::thread([&] { client_end = client_listener.Accept(); });
    }
    ASSERT_TRUE(Channel().IsReady()) << mode;
    EXPECT_TRUE(Channel().Open(0, false)) << mode << " io_error " << s_.io_error.get();
    client.join();
    EXPECT_TRUE(Channel().SendAll("hello", 5, kLimitSeconds)) << mode;
    SetBlocking(client_end.get(), true);
    EXPECT_EQ(ReadUpTo(client_end.get(), 5), "hello") << mode;
    Channel().Release(true, true);
    EXPECT_EQ(s_.data_fd.load(), -1) << mode;
  }
}
