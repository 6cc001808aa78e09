/*
 * Runs the web server end to end against real loopback sockets. Each fixture test generates TLS
 * files and loads contexts from them, starts a memory pool, a thread pool whose HTTP entry is the
 * server's task entry, and a map table, then configures a server on free ports. Files are written
 * to a temp directory and mapped for an owner address, and the link the table formats is fetched
 * with raw sockets through Exchange or with curl. The replies are split and compared byte for byte
 * with generated content. Two adjustable clocks speed up timeouts (FastClock) and push map expiry
 * (MapClock), and TearDown stops the server before the pools it uses.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/block_pool.h"
#include "base/socket_io.h"
#include "base/tls_contexts.h"
#include "guard/firewall.h"
#include "http/map_table.h"
#include "http/web_server.h"
#include "service/worker_pool.h"
#include "support/free_port.h"
#include "support/loopback_pair.h"
#include "support/temp_dir.h"
#include "support/tls_test_files.h"

namespace {

// A clock that runs `g_speed` times faster than the wall clock, so that the
// head timeout and the speed test's two minutes pass in a test's time.
std::atomic<int> g_speed{1};
// Captured once at static initialisation, so every FastClock reading starts from the same real
// second and only the scaled steady-clock elapsed time is added.
const int64_t g_base_seconds = NowSeconds();
const auto g_base_steady = std::chrono::steady_clock::now();
int64_t FastClock() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - g_base_steady)
                           .count();
  // Multiplying before dividing keeps sub-second progress: with g_speed 8 and 1500 ms elapsed,
  // 1500 * 8 / 1000 adds 12 fast seconds. Integer division truncates, so 100 ms at speed 1 adds 0.
  return g_base_seconds + elapsed * g_speed.load() / 1000;
}

// The map table's clock, which a test may move ahead to make an expiry
// pass due.
std::atomic<int64_t> g_map_offset{0};
// Handed to maps_ at construction, so setting g_map_offset to 100 makes the table's next expiry
// pass see a time 100 seconds later than the wall clock.
int64_t MapClock() { return NowSeconds() + g_map_offset.load(); }

// Polls every millisecond. After the deadline it evaluates done() one last time, so a condition
// that turns true right at the deadline still counts as met.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 10000) {
  const int64_t until = CoarseMs64() + timeout_ms;
  while (!done()) {
    if (CoarseMs64() > until) return done();
    SleepMs(1);
  }
  return true;
}

// Empty FTP entry for the thread pool, so only the HTTP entry does any work in these tests.
void NoFtp(int, bool, int, const std::atomic<bool>*, void*) {}

// Builds the firewall and map key of a dotted IPv4 address. MakeIPv4Key takes the address in host
// byte order, hence ntohl. The key is zero-filled first, so bytes the call leaves alone stay zero.
std::array<uint8_t, kMapAddressBytes> V4Key(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  std::array<uint8_t, kMapAddressBytes> key{};
  KZ_IPFireWall::MakeIPv4Key(ntohl(a.s_addr), key.data());
  return key;
}

// Copies the 16 raw address bytes straight into the key, so kMapAddressBytes must be at least 16
// for inet_pton to write safely.
std::array<uint8_t, kMapAddressBytes> V6Key(const char* text) {
  std::array<uint8_t, kMapAddressBytes> key{};
  inet_pton(AF_INET6, text, key.data());
  return key;
}

// One exchange with a raw socket: connects (from source when given), sends
// the request and reads until the server closes or timeout_ms pass.
struct RawReply {
  // Set once connect succeeds, even if the send that follows fails.
  bool connected = false;
  bool closed = false;  // the server ended the connection
  std::string bytes;    // the first keep bytes
  // Counts every received byte, including those past keep that are not stored.
  size_t total = 0;     // all bytes received
};

// The source address is bound with a sockaddr_in, so it must be an IPv4 address. Any failure
// before the connect returns a reply with connected false and nothing read.
RawReply Exchange(bool ipv6, uint16_t port, const std::string& request,
                  const char* source = nullptr, int timeout_ms = 15000,
                  size_t keep = std::string::npos) {
  RawReply reply;
  TestFd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return reply;
  if (source != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return reply;
  }
  const int r = ipv6 ? Connect6(fd.get(), "::1", port) : Connect4(fd.get(), "127.0.0.1", port);
  if (r != 0) return reply;
  reply.connected = true;
  // An empty request sends nothing, which lets a test hold a session open without ever sending a
  // head.
  if (!request.empty() &&
      send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    return reply;
  }
  // A 200 ms receive timeout makes recv return EAGAIN regularly, so the loop can recheck its
  // deadline instead of blocking past it.
  timeval tv{0, 200 * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const int64_t until = CoarseMs64() + timeout_ms;
  char buffer[65536];
  while (CoarseMs64() < until) {
    const ssize_t n = recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n > 0) {
      reply.total += static_cast<size_t>(n);
      // Stores at most keep bytes. With keep 1 << 20 a long stream keeps its first MiB in bytes
      // while total still grows with every read.
      if (reply.bytes.size() < keep) {
        reply.bytes.append(buffer, std::min(static_cast<size_t>(n), keep - reply.bytes.size()));
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      reply.closed = true;
      break;
    }
  }
  // When the deadline passes first, closed stays false, which the tests read as the server holding
  // the connection.
  return reply;
}

struct Parsed {
  std::string status;
  std::string head;
  std::string body;
};

// The head keeps its terminating blank line, and status is the first line alone. For "HTTP/1.1 200
// OK\r\nA: b\r\n\r\nxy" the status is "HTTP/1.1 200 OK" and the body is "xy". With no blank line
// every field stays empty, so an empty reply has an empty body.
Parsed Split(const std::string& bytes) {
  Parsed p;
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return p;
  p.head = bytes.substr(0, end + 4);
  p.status = bytes.substr(0, bytes.find("\r\n"));
  p.body = bytes.substr(end + 4);
  return p;
}

// Each line in extra must end with its own CRLF. The final CRLF here ends the head.
std::string Get(const std::string& link, const std::string& extra = "") {
  return "GET /" + link + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// The exact bytes the server sends for a refused request when it is set to answer with 404.
constexpr char k404[] = "HTTP/1.1 404 Not found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Runs curl; its exit status (-1 when it could not run).
int Curl(const std::string& args) {
  // -s hides the progress output and -S still reports errors, but stderr is discarded. --max-time
  // 30 bounds each call. args pass through the shell unquoted, so paths must have no spaces.
  const std::string command = "curl -s -S --max-time 30 " + args + " 2>/dev/null";
  const int status = system(command.c_str());
  // A curl killed by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Deterministic per seed. Each byte is bits 16 to 23 of a linear congruential state, so different
// seeds give different contents, and a body shifted by even one byte no longer matches its slice.
std::string MakeContent(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

class WebSvrTest : public ::testing::Test {
 protected:
  // The clock globals outlive each test, so they are reset here before the server can read them.
  void SetUp() override {
    g_speed = 1;
    g_map_offset = 0;
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(TlsInit());
    // The key is encrypted with the pass phrase, which params passes back to the context loader.
    ASSERT_TRUE(tls_files_.Create(dir_.path(), "web pass"));
    KZ_TlsContextParams params;
    params.certificate_file = tls_files_.certificate.c_str();
    params.key_file = tls_files_.key.c_str();
    params.pass_phrase = tls_files_.pass.c_str();
    params.need_v4 = true;
    params.need_v6 = true;
    ASSERT_TRUE(TlsLoadServerContexts(contexts_, params));
    ASSERT_TRUE(memory_.Start(KZ_MMemXPool::kMinLarge, KZ_MMemXPool::kMinBig,
                              KZ_MMemXPool::kMinMiddle, KZ_MMemXPool::kMinSmall, false));
    // Entries are set before Start, so every task the server submits reaches KZ_WebSvr::TaskEntry.
    threads_.SetEntries(NoFtp, KZ_WebSvr::TaskEntry);
    threads_.SetSettings(48, 12, 24);
    ASSERT_TRUE(threads_.Start());
    threads_.Kick();
    // Waits until at least 12 workers idle, so the first submitted session does not race the
    // pool's start.
    ASSERT_TRUE(WaitFor([&] { return threads_.IdleWorkers() >= 12; }));
    KZ_FileMapSettings map_settings;
    map_settings.max_items = 72;
    maps_.Configure(map_settings, 0);
    ASSERT_TRUE(maps_.Start());
    // Decides whether the IPv6 listeners and the IPv6 parts of tests are used at all.
    have_ipv6_ = HaveIPv6Loopback();
  }

  // The server is stopped first because it holds pointers to threads_, maps_ and contexts_.
  // Freeing those while sessions still run would leave the sessions using stopped pools.
  void TearDown() override {
    if (web_) web_->Stop();
    web_.reset();
    threads_.Stop(true);
    maps_.Stop();
    contexts_.Free();
  }

  // Settings with four free ports and every switch at its configured
  // default, then changed by adjust.
  KZ_HttpSettings Settings(const std::function<void(KZ_HttpSettings&)>& adjust = nullptr) {
    KZ_HttpSettings s;
    s.max_session = 16;
    s.service_portv4 = static_cast<uint16_t>(FreePort());
    s.service_sslv4port = static_cast<uint16_t>(FreePort());
    s.service_portv6 = static_cast<uint16_t>(FreePort());
    s.service_sslv6port = static_cast<uint16_t>(FreePort());
    s.enable_httpsv4 = true;
    s.enable_httpsv6 = have_ipv6_;
    s.service_enablev6 = have_ipv6_;
    s.get_timeout = 55;
    s.log_level = 0;
    if (adjust) adjust(s);
    return s;
  }

  KZ_IPWallSettings Wall() {
    KZ_IPWallSettings w;
    // GarbageHeadsLeadToBlocking depends on this value of 13 and asserts it.
    w.max_tries = 13;
    w.record_seconds = 1200;
    w.scan_gap = 100;
    w.slots = 128;
    return w;
  }

  // A configured server with every dependency set; not started.
  KZ_WebSvr& MakeWeb(const KZ_HttpSettings& s, KZ_WebSvr::ClockFn clock = NowSeconds) {
    if (web_) web_->Stop();
    web_.reset(new KZ_WebSvr(clock));
    web_->Configure(s, Wall());
    web_->SetMemoryPool(&memory_);
    web_->SetTaskSubmit(KZ_ZorvaThreadPool::SubmitHttp, &threads_);
    web_->SetMapTable(&maps_);
    web_->SetTlsContexts(&contexts_);
    settings_ = s;
    return *web_;
  }

  KZ_WebSvr& StartWeb(const std::function<void(KZ_HttpSettings&)>& adjust = nullptr,
                      KZ_WebSvr::ClockFn clock = NowSeconds) {
    // EXPECT rather than ASSERT, so a failed start is reported with the server's error code and
    // text and the test still gets the server back.
    KZ_WebSvr& web = MakeWeb(Settings(adjust), clock);
    EXPECT_TRUE(web.Start()) << web.LastError() << " " << web.ErrorText();
    return web;
  }

  // Writes a file and maps it for owner; returns the link.
  std::string MapFile(const std::string& name, const std::string& content, bool owner_ipv4,
                      const char* owner, bool long_map = false) {
    const std::string path = dir_.Sub(name);
    std::ofstream(path, std::ios::binary) << content;
    auto key = owner_ipv4 ? V4Key(owner) : V6Key(owner);
    KZ_MapAddResult r;
    // A negative slot fails the test but still formats a link from r.
    const int slot =
        maps_.Add(dir_.path().c_str(), path.c_str(), owner_ipv4, false, long_map, key.data(), false, &r);
    EXPECT_GE(slot, 0) << name;
    char link[kMapLinkSize];
    FormatMapLink(r.unicode, r.dir64, r.hash, r.extension, link, sizeof(link));
    return link;
  }

  // Both read settings_ of the most recently made server, not of an older one.
  uint16_t Port4() const { return settings_.service_portv4; }
  uint16_t Port6() const { return settings_.service_portv6; }

  TempDir dir_;
  TlsTestFiles tls_files_;
  KZ_TlsContexts contexts_;
  KZ_MMemXPool memory_;
  KZ_ZorvaThreadPool threads_;
  // Uses MapClock, so tests can age the map table independently of the server's clock.
  KZ_MapFiles maps_{MapClock};
  std::unique_ptr<KZ_WebSvr> web_;
  KZ_HttpSettings settings_;
  bool have_ipv6_ = false;
};

TEST(WebSvrLimits, SessionCountAndHeadTimeout) {
  struct Case {
    int in;
    int sessions;
  } sessions[] = {{5, 72}, {7, 72}, {8, 8}, {180, 180}, {256, 256}, {300, 256}};
  for (const Case& c : sessions) EXPECT_EQ(KZ_WebSvr::ClampSessions(c.in), c.sessions) << c.in;
  struct Timeout {
    int in;
    int out;
  } timeouts[] = {{0, 48}, {7, 48}, {8, 8}, {55, 55}, {128, 128}, {129, 128}};
  for (const Timeout& c : timeouts) EXPECT_EQ(KZ_WebSvr::ClampGetTimeout(c.in), c.out) << c.in;
}

TEST_F(WebSvrTest, StartRefusalsLeaveNothingListening) {
  struct Case {
    const char* name;
    std::function<void(KZ_HttpSettings&)> adjust;
    std::function<void(KZ_WebSvr&)> prepare;
    int code;
    const char* text;
  } cases[] = {
      {"https v4 without context", nullptr,
       [](KZ_WebSvr& w) { w.SetTlsContexts(nullptr); }, KZ_WebSvr::kErrNoTls4,
       "Error: web service found ctx is null for https ipv4: -71"},
      {"https v6 without context",
       [](KZ_HttpSettings& s) {
         s.enable_httpsv4 = false;
         s.service_enablev6 = true;
         s.enable_httpsv6 = true;
       },
       [](KZ_WebSvr& w) { w.SetTlsContexts(nullptr); }, KZ_WebSvr::kErrNoTls6,
       "Error: web service found ctx is null for https ipv6: -72"},
      {"no map table", nullptr, [](KZ_WebSvr& w) { w.SetMapTable(nullptr); },
       KZ_WebSvr::kErrNoMapTable, "Error: web service found filemap is null: -2"},
      {"no memory pool", nullptr, [](KZ_WebSvr& w) { w.SetMemoryPool(nullptr); },
       KZ_WebSvr::kErrNoMemoryPool, "Error: web service found memory pool is null: -3"},
      {"no family",
       [](KZ_HttpSettings& s) {
         s.service_enablev4 = false;
         s.service_enablev6 = false;
       },
       nullptr, KZ_WebSvr::kErrNoFamily,
       "Error: web service found no ipv4 or ipv6 socket ready: -41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MakeWeb replaces the previous case's server, so each refusal starts from a fresh object with
    // freshly chosen ports.
    KZ_WebSvr& web = MakeWeb(Settings(c.adjust));
    if (c.prepare) c.prepare(web);
    EXPECT_FALSE(web.Start());
    EXPECT_EQ(web.LastError(), c.code);
    EXPECT_EQ(web.ErrorText(), c.text);
    EXPECT_FALSE(web.Running());
    EXPECT_EQ(web.MaxSessions(), 0);
    // A failed connect to the plain HTTP v4 port shows the refused start left no listening socket
    // behind.
    TestFd probe(OpenSocket4(true));
    EXPECT_NE(Connect4(probe.get(), "127.0.0.1", Port4()), 0);
    // Stop after a refused start must be harmless, because the next MakeWeb and TearDown call it
    // again.
    web.Stop();
  }

  // A port that is taken: the HTTPS socket's bind fails, and the HTTP socket
  // opened before it is closed again.
  LoopbackListener taken;
  ASSERT_TRUE(taken.Open(false));
  // IPv6 is switched off so the first bind failure is the IPv4 HTTPS one, not an IPv6 socket.
  KZ_WebSvr& web = MakeWeb(Settings([&](KZ_HttpSettings& s) {
    s.service_sslv4port = taken.port;
    s.service_enablev6 = false;
  }));
  EXPECT_FALSE(web.Start());
  EXPECT_EQ(web.LastError(), KZ_WebSvr::kErrBind4Tls);
  EXPECT_EQ(web.ErrorText(), "Error: web service failed to bind ipv4 https port: -33");
  TestFd probe(OpenSocket4(true));
  EXPECT_NE(Connect4(probe.get(), "127.0.0.1", Port4()), 0);

  // A running server refuses a second start and serves on.
  KZ_WebSvr& running = StartWeb();
  EXPECT_FALSE(running.Start());
  EXPECT_EQ(running.LastError(), KZ_WebSvr::kErrSessionsExist);
  EXPECT_TRUE(running.Running());
  EXPECT_EQ(running.MaxSessions(), 16);
}

TEST_F(WebSvrTest, SessionCountGivenDirectlyIsClamped) {
  KZ_WebSvr& web = StartWeb([](KZ_HttpSettings& s) { s.max_session = 5; });
  // Matches ClampSessions(5): a count below 8 given in the settings becomes 72 as well.
  EXPECT_EQ(web.MaxSessions(), 72);
}

TEST_F(WebSvrTest, WholeFileAndRangesWithARawClient) {
  const std::string content = MakeContent(1000, 1);
  const std::string link = MapFile("clip.txt", content, true, "127.0.0.1");
  KZ_WebSvr& web = StartWeb();

  struct Case {
    const char* name;
    const char* range;  // header line, or "" for none
    const char* status;
    const char* content_range;  // "" for none
    size_t start;
    size_t length;
  } cases[] = {
      {"whole", "", "HTTP/1.1 200 OK", "", 0, 1000},
      {"from 100", "Range: bytes=100-\r\n", "HTTP/1.1 206 OK", "bytes 100-999/1000", 100, 900},
      {"first two", "Range: bytes=0-1\r\n", "HTTP/1.1 206 OK", "bytes 0-1/1000", 0, 2},
      {"last byte", "range: bytes=999-999\r\n", "HTTP/1.1 206 OK", "bytes 999-999/1000", 999, 1},
      // Kept as clients have always seen them: 0-0 and a value without the
      // unit give the whole file as a ranged answer.
      {"zero to zero", "Range: bytes=0-0\r\n", "HTTP/1.1 206 OK", "bytes 0-999/1000", 0, 1000},
      {"no unit", "Range: 10-20\r\n", "HTTP/1.1 206 OK", "bytes 0-999/1000", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a new connection, because the server answers with Connection: close and ends
    // the session after the body.
    const RawReply reply = Exchange(false, Port4(), Get(link, c.range));
    ASSERT_TRUE(reply.connected);
    // The server is expected to close the connection itself before Exchange's 15 s deadline.
    EXPECT_TRUE(reply.closed);
    const Parsed p = Split(reply.bytes);
    EXPECT_EQ(p.status, c.status);
    EXPECT_NE(p.head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << p.head;
    EXPECT_NE(p.head.find("\r\nContent-Length: " + std::to_string(c.length) + "\r\n"),
              std::string::npos)
        << p.head;
    EXPECT_NE(p.head.find("\r\nConnection: close\r\n"), std::string::npos);
    if (c.content_range[0] != '\0') {
      EXPECT_NE(p.head.find(std::string("\r\nContent-Range: ") + c.content_range + "\r\n"),
                std::string::npos)
          << p.head;
    } else {
      EXPECT_EQ(p.head.find("Content-Range"), std::string::npos);
    }
    // For "from 100" the body must equal content.substr(100, 900), the last 900 bytes.
    EXPECT_EQ(p.body, content.substr(c.start, c.length));
  }

  // Refused ranges close the connection without any answer.
  for (const char* range : {"Range: bytes=5-3\r\n", "Range: bytes=0-10,20-30\r\n",
                            "Range: bytes=2000-\r\n", "Range: bytes=1000-\r\n",
                            "Range: bytes=990-1005\r\n"}) {
    SCOPED_TRACE(range);
    const RawReply reply = Exchange(false, Port4(), Get(link, range));
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
  }
  // The counters are read only after every session has ended, because a session adds its bytes as
  // it finishes.
  ASSERT_TRUE(WaitFor([&] { return web.SessionsInUse() == 0; }));
  // The first three cases alone return 1000 + 900 + 2 body bytes, so the total must exceed that.
  EXPECT_GT(web.Transferred(), 1000 + 900 + 2);
  EXPECT_EQ(web.RecordsV4().UsedCount(), 1);
  EXPECT_EQ(web.RecordsAll().UsedCount(), 1);
}

TEST_F(WebSvrTest, MultiBlockFileWithCurl) {
  // Three pool blocks and a part, in a type the table gives no content type.
  const std::string content = MakeContent(3 * KZ_HttpSession::kBlockSize + 12345, 2);
  // The same content is mapped twice, once for each loopback family, because a map answers only
  // its owner's address.
  const std::string link = MapFile("big.bin", content, true, "127.0.0.1");
  std::string link6;
  if (have_ipv6_) link6 = MapFile("big6.bin", content, false, "::1");
  StartWeb();
  const std::string out = dir_.Sub("out");

  struct Case {
    const char* name;
    std::string args;
    size_t start;
    size_t length;
  } cases[] = {
      {"whole", "http://127.0.0.1:" + std::to_string(Port4()) + "/" + link, 0, content.size()},
      {"from 100", "-r 100- http://127.0.0.1:" + std::to_string(Port4()) + "/" + link, 100,
       content.size() - 100},
      {"across blocks",
       "-r 524000-1049000 http://127.0.0.1:" + std::to_string(Port4()) + "/" + link, 524000,
       1049000 - 524000 + 1},
      {"https", "-k https://127.0.0.1:" + std::to_string(settings_.service_sslv4port) + "/" + link,
       0, content.size()},
      {"https range",
       "-k -r 0-1 https://127.0.0.1:" + std::to_string(settings_.service_sslv4port) + "/" + link,
       0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(out.c_str());
    ASSERT_EQ(Curl("-o " + out + " " + c.args), 0);
    // EXPECT_TRUE on a comparison avoids printing megabytes of binary content when it fails.
    EXPECT_TRUE(ReadFile(out) == content.substr(c.start, c.length));
  }
  // curl reports the refused range as an empty reply.
  EXPECT_NE(Curl("-o " + out + " -r 5-3 http://127.0.0.1:" + std::to_string(Port4()) + "/" + link),
            0);

  if (have_ipv6_) {
    for (const std::string& url :
         {"http://[::1]:" + std::to_string(Port6()) + "/" + link6,
          "-k https://[::1]:" + std::to_string(settings_.service_sslv6port) + "/" + link6}) {
      SCOPED_TRACE(url);
      unlink(out.c_str());
      // -g turns off curl's URL globbing, so the brackets around ::1 are taken literally.
      ASSERT_EQ(Curl("-g -o " + out + " " + url), 0);
      EXPECT_TRUE(ReadFile(out) == content);
    }
    // Both IPv6 fetches came from ::1, so a single IPv6 record exists.
    EXPECT_EQ(web_->RecordsV6().UsedCount(), 1);
  }
}

TEST_F(WebSvrTest, MapOfAnotherClientAndMissingMaps) {
  const std::string content = MakeContent(300, 3);
  const std::string link4 = MapFile("owned4.mp4", content, true, "127.0.0.1");
  const std::string stranger = MapFile("stranger.mp4", content, true, "192.0.2.7");
  const std::string gone = MapFile("gone.txt", content, true, "127.0.0.1");
  // Replaced by a file of another size since it was mapped.
  std::ofstream(dir_.Sub("gone.txt"), std::ios::binary) << content << "more";

  for (bool send404 : {true, false}) {
    SCOPED_TRACE(send404 ? "send 404" : "silent");
    StartWeb([&](KZ_HttpSettings& s) { s.http_send404 = send404; });
    const std::string expected = send404 ? k404 : "";
    std::vector<std::pair<bool, std::string>> requests = {
        {false, Get(stranger)}, {false, Get(gone)}, {false, Get("7/fx_1_2.mp4")}};
    // The IPv4-owned link fetched over IPv6 comes from ::1, a different owner key, so it is
    // refused too.
    if (have_ipv6_) requests.push_back({true, Get(link4)});
    for (const auto& r : requests) {
      SCOPED_TRACE(r.second);
      const RawReply reply = Exchange(r.first, r.first ? Port6() : Port4(), r.second);
      EXPECT_TRUE(reply.closed);
      // The same refusals give k404 with http_send404 and nothing at all without it.
      EXPECT_EQ(reply.bytes, expected);
    }
    // The owner still gets the file, with the table's content type.
    const Parsed p = Split(Exchange(false, Port4(), Get(link4)).bytes);
    EXPECT_EQ(p.status, "HTTP/1.1 200 OK");
    EXPECT_NE(p.head.find("Content-Type: video/mp4"), std::string::npos);
    EXPECT_EQ(p.body, content);
  }
}

TEST_F(WebSvrTest, GarbageHeadsLeadToBlocking) {
  // 127.0.0.2 is loopback too, so the source can be told apart.
  TestFd probe(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
  if (bind(probe.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    GTEST_SKIP() << "127.0.0.2 is not usable here";
  }
  probe.Reset();

  const std::string link = MapFile("page.txt", "hello", true, "127.0.0.1");
  // With http_badhead404 each garbage head is answered with k404 instead of silently closed.
  KZ_WebSvr& web = StartWeb([](KZ_HttpSettings& s) { s.http_badhead404 = true; });
  const uint32_t limit = web.FireWall().Settings().max_tries;
  ASSERT_EQ(limit, 13u);
  const char* garbage[] = {"POST /1/fx_1_1.txt HTTP/1.1\r\n\r\n", "GET 1/fx_1_1 HTTP/1.1\r\n\r\n",
                           "GET /1a2b/fy_3c_4d.txt HTTP/1.1\r\n\r\n"};
  // Cycles through the three heads, a POST, a target without its slash, and a malformed link, up
  // to the limit of 13 tries from one address.
  for (uint32_t i = 0; i < limit; ++i) {
    SCOPED_TRACE(i);
    const RawReply reply = Exchange(false, Port4(), garbage[i % 3], "127.0.0.2");
    ASSERT_TRUE(reply.connected);
    EXPECT_EQ(reply.bytes, k404);
  }
  auto key = V4Key("127.0.0.2");
  // After 13 bad heads the firewall's Check fails for 127.0.0.2.
  EXPECT_FALSE(web.FireWall().Check(key.data(), true));
  // Refused before reading anything: no answer, not even to a good request.
  const RawReply refused = Exchange(false, Port4(), Get(link), "127.0.0.2");
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  // Other addresses are served as before.
  EXPECT_EQ(Split(Exchange(false, Port4(), Get(link)).bytes).body, "hello");
}

TEST_F(WebSvrTest, NetworkTypeDecidesAdmission) {
  const std::string link = MapFile("page.txt", "hello", true, "127.0.0.1");
  struct Case {
    int net_type;
    const char* reply;
  } cases[] = {{0, "hello"}, {1, "hello"}, {2, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.net_type);
    StartWeb([&](KZ_HttpSettings& s) { s.net_typev4 = c.net_type; });
    const RawReply reply = Exchange(false, Port4(), Get(link));
    EXPECT_TRUE(reply.closed);
    if (c.reply[0] == '\0') {
      EXPECT_EQ(reply.bytes, "") << "a loopback client is not an internet client";
    } else {
      EXPECT_EQ(Split(reply.bytes).body, c.reply);
    }
  }
}

TEST_F(WebSvrTest, SilentClientIsDroppedAtTheHeadTimeout) {
  // Eight seconds of the fast clock are one second of the test.
  g_speed = 8;
  const std::string link = MapFile("page.txt", "hello", true, "127.0.0.1");
  KZ_WebSvr& web = StartWeb([](KZ_HttpSettings& s) { s.get_timeout = 8; }, FastClock);
  // 8 is the lowest value ClampGetTimeout passes unchanged.
  EXPECT_EQ(web.GetTimeout(), 8);

  TestFd silent(OpenSocket4(true));
  ASSERT_EQ(Connect4(silent.get(), "127.0.0.1", Port4()), 0);
  ASSERT_TRUE(WaitFor([&] { return web.SessionsInUse() == 1; }));
  // The server goes on serving meanwhile.
  EXPECT_EQ(Split(Exchange(false, Port4(), Get(link)).bytes).body, "hello");

  const int64_t start = CoarseMs64();
  timeval tv{10, 0};
  // Ten real seconds allow more than the expected close, and the assertion below requires it
  // within 6.
  setsockopt(silent.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char c;
  EXPECT_EQ(recv(silent.get(), &c, 1, 0), 0) << "the server closes without an answer";
  EXPECT_LT(CoarseMs64() - start, 6000);
  EXPECT_TRUE(WaitFor([&] { return web.SessionsInUse() == 0; }));
}

TEST_F(WebSvrTest, FullSessionTableRefusesAtOnce) {
  KZ_WebSvr& web = StartWeb([](KZ_HttpSettings& s) {
    // Eight is the smallest session count that is kept, so eight idle clients fill the table.
    s.max_session = 8;
    s.http_protectmode = false;
  });
  std::vector<TestFd> held;
  for (int i = 0; i < 8; ++i) {
    held.emplace_back(OpenSocket4(true));
    ASSERT_EQ(Connect4(held.back().get(), "127.0.0.1", Port4()), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return web.SessionsInUse() == 8; }));
  // The ninth connection sends nothing, so only the full table can explain why it is closed.
  const RawReply reply = Exchange(false, Port4(), "", nullptr, 5000);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_EQ(web.RefusedFull(), 1);
  // Accepted counts the refused ninth connection as well as the eight held ones.
  EXPECT_EQ(web.Accepted(), 9);
  EXPECT_EQ(web.RefusedPool(), 0);
}

// One address may hold max_ipsession sessions; the next connection is
// closed at once and counted as a refusal of a full server, while another
// address is still served.
TEST_F(WebSvrTest, SessionsPerAddressAreCapped) {
  struct Case {
    int cap;   // 0: none
    int held;  // idle connections of 127.0.0.1 before the one that counts
  } cases[] = {{3, 3}, {8, 8}, {0, 10}};
  for (const Case& c : cases) {
    const std::string link = MapFile("cap.txt", "hello", true, "127.0.0.2");
    KZ_WebSvr& web = StartWeb([&](KZ_HttpSettings& s) {
      s.max_session = 16;
      s.max_ipsession = c.cap;
      s.http_protectmode = false;
    });
    std::vector<TestFd> held;
    for (int i = 0; i < c.held; ++i) {
      held.emplace_back(OpenSocket4(true));
      ASSERT_EQ(Connect4(held.back().get(), "127.0.0.1", Port4()), 0);
      // Waiting after each connect makes sure each session is registered before the next
      // connection, so the count always reaches exactly i + 1.
      ASSERT_TRUE(WaitFor([&] { return web.SessionsInUse() == i + 1; })) << c.cap;
    }
    if (c.cap > 0) {
      const RawReply over = Exchange(false, Port4(), "", nullptr, 5000);
      EXPECT_TRUE(over.closed) << c.cap;
      EXPECT_EQ(over.bytes, "") << c.cap;
    } else {
      held.emplace_back(OpenSocket4(true));
      ASSERT_EQ(Connect4(held.back().get(), "127.0.0.1", Port4()), 0);
      // Without a cap, 10 held plus 1 gives 11 sessions, still below max_session 16.
      EXPECT_TRUE(WaitFor([&] { return web.SessionsInUse() == c.held + 1; }));
    }
    EXPECT_EQ(web.RefusedFull(), c.cap > 0 ? 1 : 0) << c.cap;
    EXPECT_EQ(web.RefusedPool(), 0) << c.cap;
    // Another address is served meanwhile.
    EXPECT_EQ(Split(Exchange(false, Port4(), Get(link), "127.0.0.2").bytes).body, "hello")
        << c.cap;
    // Closing the held sockets ends their sessions, and the server is stopped before the next case
    // replaces it.
    held.clear();
    ASSERT_TRUE(WaitFor([&] { return web.SessionsInUse() == 0; })) << c.cap;
    web.Stop();
  }
}

TEST_F(WebSvrTest, ProtectModeAndTheSpeedTest) {
  // A hundred seconds of the fast clock are one second of the test.
  g_speed = 100;
  KZ_WebSvr& web = StartWeb(nullptr, FastClock);
  ASSERT_TRUE(web.ProtectMode());
  const std::string link = "1/fx_abc_def.mem";
  // No map and no speed test: even a good request is dropped unanswered.
  const RawReply before = Exchange(false, Port4(), Get(link));
  EXPECT_TRUE(before.closed);
  EXPECT_EQ(before.bytes, "");

  auto owner = V4Key("127.0.0.1");
  // The two hex values are the same ones that appear in the link "1/fx_abc_def".
  web.ArmSpeedTest(true, owner.data(), 0xabc, 0xdef);
  // Another extension does not claim it (and the table has no such map).
  EXPECT_EQ(Exchange(false, Port4(), Get("1/fx_abc_def.mp4")).bytes, k404);
  EXPECT_TRUE(web.SpeedTestArmed());

  // A 60 s deadline and a 1 MiB keep: only the first MiB of the stream is stored, while total
  // counts all of it.
  const RawReply stream = Exchange(false, Port4(), Get(link), nullptr, 60000, 1u << 20);
  EXPECT_TRUE(stream.closed);
  const Parsed p = Split(stream.bytes);
  EXPECT_EQ(p.head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 5888888888888888\r\nConnection: close\r\n\r\n");
  // The stream must reach at least three chunks before the server closes it.
  ASSERT_GE(stream.total, 3 * KZ_HttpSession::kSpeedTestChunk);
  // The session adds its bytes to the sum as it ends, after the close.
  ASSERT_TRUE(WaitFor([&] { return web.SessionsInUse() == 0; }));
  EXPECT_GE(web.Transferred(), static_cast<int64_t>(stream.total));
  // Every stored body byte is 0x01.
  EXPECT_EQ(p.body.find_first_not_of('\x01'), std::string::npos);
  EXPECT_FALSE(web.SpeedTestArmed());
  EXPECT_GT(web.SpeedTestHitTime(), 0);
  // Once only.
  EXPECT_EQ(Exchange(false, Port4(), Get(link)).bytes, "");

  // An arm that has grown older than 65 s is given up.
  web.ArmSpeedTest(true, owner.data(), 0xabc, 0xdef);
  const int64_t armed_by = FastClock();
  // Waits until more fast seconds have passed since arming than kSpeedTestWindow allows.
  ASSERT_TRUE(WaitFor([&] { return FastClock() - armed_by > KZ_WebSvr::kSpeedTestWindow; }));
  // The arguments mirror the parts of the link "1/fx_abc_def.mem", so only the arm's age can be
  // the reason for the refusal.
  EXPECT_FALSE(web.ClaimSpeedTest(1, 0xabc, 0xdef, true, owner.data(), "mem"));
  EXPECT_FALSE(web.SpeedTestArmed());
}

TEST_F(WebSvrTest, StatusKillAndServingHook) {
  const std::string content = MakeContent(1000, 4);
  const std::string link = MapFile("x.txt", content, true, "127.0.0.1");
  KZ_WebSvr& web = StartWeb();
  char line[512];
  // With the last argument false, an idle slot still gives a 450 line. With true it writes nothing
  // and returns 0.
  EXPECT_GT(web.DescribeSession(0, line, sizeof(line), false), 0);
  EXPECT_STREQ(line, "450 session not active\r\n");
  EXPECT_EQ(web.DescribeSession(0, line, sizeof(line), true), 0);
  web.DescribeSession(99, line, sizeof(line), false);
  EXPECT_STREQ(line, "450 out of range\r\n");
  // 16 equals MaxSessions, one past the last valid slot, and the refused task is counted.
  EXPECT_EQ(web.SessionTask(16, nullptr), KZ_WebSvr::kTaskBadSlot);
  EXPECT_EQ(web.BadTasks(), 1);
  // Killing an idle slot is skipped, and 16 is out of range just as in SessionTask.
  EXPECT_EQ(web.Kill(0), KZ_WebSvr::kKillSkipped);
  EXPECT_EQ(web.Kill(16), KZ_WebSvr::kKillOutOfRange);
  EXPECT_TRUE(web.CheckLock());

  // A download leaves the map slot in its session's line until the slot is
  // taken again.
  EXPECT_EQ(Split(Exchange(false, Port4(), Get(link)).bytes).body, content);
  ASSERT_TRUE(WaitFor([&] { return web.SessionsInUse() == 0; }));

  TestFd silent(OpenSocket4(true));
  ASSERT_EQ(Connect4(silent.get(), "127.0.0.1", Port4()), 0);
  ASSERT_TRUE(WaitFor([&] { return web.SessionsInUse() == 1; }));
  int index = -1;
  // Only one session is active, so the last index that gives a line is that session.
  for (int i = 0; i < web.MaxSessions(); ++i) {
    if (web.DescribeSession(i, line, sizeof(line), true) > 0) index = i;
  }
  ASSERT_GE(index, 0);
  // The slot is taken before its worker reaches the read of the head.
  EXPECT_TRUE(WaitFor([&] {
    return web.DescribeSession(index, line, sizeof(line), true) > 0 &&
           strstr(line, "debug code:5 ") != nullptr;
  }));
  // An active line starts with "200-", then the slot index, then a bracket.
  EXPECT_EQ(std::string(line).rfind("200-" + std::to_string(index) + "[", 0), 0u) << line;
  EXPECT_NE(strstr(line, "] Ipv4 debug code:5 0 0 map:-1(0)"), nullptr) << line;
  EXPECT_NE(strstr(line, "from:127.0.0.1\r\n"), nullptr) << line;
  web.DescribeSession(index, line, sizeof(line), false);
  // With false the line carries two spaces before the family.
  EXPECT_NE(strstr(line, "]  Ipv4 debug"), nullptr) << line;
  EXPECT_EQ(web.SessionsInUse(true), 1);
  EXPECT_EQ(web.SessionsInUse(false), 0);
  EXPECT_FALSE(web.IsIdle());
  // The silent session serves no map, as its line shows map:-1.
  EXPECT_EQ(web.SessionServingMap(-1, 0, 0, true), KZ_WebSvr::kServingNone);

  EXPECT_EQ(web.Kill(index), KZ_WebSvr::kKillDone);
  // Kill must end the silent session within 5 s, although its client never closes.
  EXPECT_TRUE(WaitFor([&] { return web.SessionsInUse() == 0; }, 5000));
  EXPECT_TRUE(web.IsIdle());
}

TEST_F(WebSvrTest, ServingHookFindsTheSessionOfAStalledDownload) {
  // Larger than what the socket buffers hold, so the send stalls while the
  // client reads nothing.
  const std::string content = MakeContent(24u << 20, 5);
  const std::string path = dir_.Sub("stall.bin");
  std::ofstream(path, std::ios::binary) << content;
  auto owner = V4Key("127.0.0.1");
  KZ_MapAddResult r;
  // Added directly rather than through MapFile, so the test knows the slot to compare with the
  // session line.
  const int slot = maps_.Add(dir_.path().c_str(), path.c_str(), true, false, false, owner.data(), false, &r);
  ASSERT_GE(slot, 0);
  char link[kMapLinkSize];
  FormatMapLink(r.unicode, r.dir64, r.hash, r.extension, link, sizeof(link));
  KZ_WebSvr& web = StartWeb();

  TestFd client(OpenSocket4(true));
  ASSERT_EQ(Connect4(client.get(), "127.0.0.1", Port4()), 0);
  // The request is sent but nothing is ever read, so the server's send stalls once the socket
  // buffers fill.
  const std::string request = Get(link);
  ASSERT_EQ(send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char line[512];
  int index = -1;
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < web.MaxSessions(); ++i) {
      if (web.DescribeSession(i, line, sizeof(line), true) > 0 &&
          strstr(line, "debug code:10 5000") != nullptr) {
        index = i;
        return true;
      }
    }
    return false;
  }));
  unsigned serial = 0;
  const char* map = strstr(line, "map:");
  ASSERT_NE(map, nullptr);
  int shown_slot = -1;
  // The line shows the slot in decimal and its serial in hex, and both are parsed for the lookups
  // below.
  ASSERT_EQ(sscanf(map, "map:%d(%x)", &shown_slot, &serial), 2);
  EXPECT_EQ(shown_slot, slot);
  // -1 searches every session, a given index checks only that one, and the last argument false or
  // a different serial finds nothing.
  EXPECT_EQ(web.SessionServingMap(-1, slot, serial, true), index);
  EXPECT_EQ(web.SessionServingMap(index, slot, serial, true), index);
  EXPECT_EQ(web.SessionServingMap(-1, slot, serial, false), KZ_WebSvr::kServingNone);
  EXPECT_EQ(web.SessionServingMap(-1, slot, serial + 1, true), KZ_WebSvr::kServingNone);
  EXPECT_NE(strstr(line, "file size:25165824"), nullptr) << line;

  // The table's expiry pass asks the hook and keeps the map of a running
  // download.
  g_map_offset = 100;
  maps_.Maintain();
  char status[512];
  maps_.DescribeSlot(slot, status, sizeof(status), false);
  // The kept map records the stalled session's index as its last user.
  EXPECT_NE(strstr(status, ("out-times:0  play-times:1 mark:0 last used=" +
                            std::to_string(index) + " ")
                               .c_str()),
            nullptr)
      << status;

  // Stop ends the stalled download at once.
  const int64_t start = CoarseMs64();
  // Stop must not wait for the stalled send to drain the 24 MiB.
  web.Stop();
  EXPECT_LT(CoarseMs64() - start, 5000);
  EXPECT_FALSE(web.Running());
  EXPECT_EQ(web.SessionsInUse(), 0);
  // After Stop the hook reports that the server is not running instead of searching.
  EXPECT_EQ(web.SessionServingMap(-1, slot, serial, true), KZ_WebSvr::kServingNotRunning);
}

TEST_F(WebSvrTest, StopWithSilentAndTlsClientsConnected) {
  MapFile("any.txt", "x", true, "127.0.0.1");
  KZ_WebSvr& web = StartWeb();
  std::vector<TestFd> clients;
  // One client on the plain port and one on the TLS port, and neither ever sends a byte.
  for (uint16_t port : {Port4(), settings_.service_sslv4port}) {
    clients.emplace_back(OpenSocket4(true));
    ASSERT_EQ(Connect4(clients.back().get(), "127.0.0.1", port), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return web.SessionsInUse() == 2; }));
  const int64_t start = CoarseMs64();
  web.Stop();
  EXPECT_LT(CoarseMs64() - start, 5000);
  EXPECT_EQ(web.SessionsInUse(), 0);
  for (TestFd& c : clients) {
    char b;
    timeval tv{5, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Each client sees either a close or an error, never data.
    EXPECT_LE(recv(c.get(), &b, 1, 0), 0);
  }
  TestFd late(OpenSocket4(true));
  EXPECT_NE(Connect4(late.get(), "127.0.0.1", Port4()), 0) << "nothing listens any more";
  // A second Stop on a stopped server must be harmless, and TearDown calls it once more.
  web.Stop();
}

TEST_F(WebSvrTest, WebLogLines) {
  const std::string link = MapFile("log.txt", "logged", true, "127.0.0.1");
  KZ_WebSvr& web = MakeWeb(Settings([](KZ_HttpSettings& s) { s.log_level = 5; }));
  // The web log is started before Start and writes wlog.txt in the given directory.
  ASSERT_TRUE(web.StartWebLog(dir_.path(), 0));
  ASSERT_TRUE(web.Start());
  // bytes=1-2 of "logged" is the inclusive slice "og".
  EXPECT_EQ(Split(Exchange(false, Port4(), Get(link, "Range: bytes=1-2\r\n")).bytes).body, "og");
  EXPECT_EQ(Exchange(false, Port4(), "POST / HTTP/1.1\r\n\r\n").bytes, "");
  // Stopped before reading, so the stop line is already in the file.
  web.Stop();
  const std::string log = ReadFile(dir_.Sub("wlog.txt"));
  for (const char* text :
       {"  ******Http stream service start******\r\n",
        "Http main: <new connect protocol=4 ssl=0>:127.0.0.1 port:",
        "Http main: <position=0 protocol=4 ssl=0>:127.0.0.1 port:",
        " http> 5 code:0 0 ->  success read head:\r\nGET /",
        " http> 7 code:2055 0 ->  bad http head -7\r\n",
        "stream para: file=", "range=Yes\r\n", "HTTP/1.1 206 OK\r\n",
        "end of file task=1 ( transfer:", " exit now\r\n",
        "  ******Http stream service stopped success******\r\n"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
  // Level 1 keeps the connection and exit lines only.
  const std::string quiet_dir = dir_.Sub("level1");
  ASSERT_EQ(mkdir(quiet_dir.c_str(), 0700), 0);
  KZ_WebSvr& terse = MakeWeb(Settings([](KZ_HttpSettings& s) { s.log_level = 1; }));
  ASSERT_TRUE(terse.StartWebLog(quiet_dir, 0));
  ASSERT_TRUE(terse.Start());
  EXPECT_EQ(Split(Exchange(false, Port4(), Get(link)).bytes).body, "logged");
  terse.Stop();
  const std::string terse_log = ReadFile(quiet_dir + "/wlog.txt");
  EXPECT_NE(terse_log.find("Http main: <new connect protocol=4 ssl=0>"), std::string::npos);
  EXPECT_NE(terse_log.find(" exit now\r\n"), std::string::npos);
  EXPECT_EQ(terse_log.find("<position="), std::string::npos);
  EXPECT_EQ(terse_log.find("success read head"), std::string::npos);

  // Log level 0: no web log at all.
  KZ_WebSvr& quiet = MakeWeb(Settings());
  // At log level 0 StartWebLog succeeds but leaves no log file running.
  EXPECT_TRUE(quiet.StartWebLog(dir_.Sub("none"), 0));
  EXPECT_FALSE(quiet.WebLogFile().IsRunning());
}

}  // namespace
