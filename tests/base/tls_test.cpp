/*
 * Checks the daemon's TLS layer against OpenSSL peers. Server contexts come from test certificate
 * files that are made once per suite. Blocking client threads and nonblocking server loops go
 * through TlsRead and TlsWrite, and in-memory handshakes check the protocol and suite policy. Each
 * socket test starts a client thread and accepts on a loopback listener. TlsServerHandshake then
 * runs with stop flags and a time limit in seconds before data moves. The static fixture members
 * live for the whole suite, and each test must free the contexts and connections it makes itself.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/socket_io.h"
#include "base/tls_conn.h"
#include "base/tls_contexts.h"
#include "support/loopback_pair.h"
#include "support/temp_dir.h"
#include "support/thread_state.h"
#include "support/tls_test_files.h"

namespace {

// Pass phrase of the encrypted test key; the same text with its last digit changed is the
// wrong-phrase case.
constexpr char kPass[] = "t31415926";

// Joins on every way out of a test body.
class JoinedThread {
 public:
  // Takes any callable, so tests can pass capturing lambdas; Join may also be called early, and
  // the destructor skips a thread that is already joined.
  template <typename F>
  explicit JoinedThread(F body) : thread_(std::move(body)) {}
  ~JoinedThread() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A blocking OpenSSL client, the kind of peer the service meets.
class TestTlsClient {
 public:
  // No certificate check, since the test certificate is self-made; max_version 0 leaves the
  // library's highest protocol.
  explicit TestTlsClient(int max_version = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
  }
  ~TestTlsClient() {
    Close();
    SSL_CTX_free(ctx_);
  }

  bool Connect(bool ipv6, uint16_t port) {
    // A new socket replaces any earlier one, which lets one client connect again for a second
    // round.
    fd_ = TestFd(ipv6 ? OpenSocket6(true) : OpenSocket4(true));
    if (fd_.get() < 0) return false;
    struct timeval limit = {10, 0};  // a broken server must not hang tests
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return (ipv6 ? Connect6(fd_.get(), "::1", port)
                 : Connect4(fd_.get(), "127.0.0.1", port)) == 0;
  }
  // A session from an earlier handshake is offered for resumption when one is given.
  bool Handshake(SSL_SESSION* resume = nullptr) {
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_.get()) != 1) return false;
    if (resume != nullptr) SSL_set_session(ssl_, resume);
    return SSL_connect(ssl_) == 1;
  }
  // SSL_write may take part of the data, so the loop goes on until everything is written or a call
  // fails.
  bool WriteAll(const char* data, size_t size) {
    while (size > 0) {
      int n = SSL_write(ssl_, data, static_cast<int>(size));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Fails on any read that returns 0 or less, which includes a close alert from the peer.
  bool ReadExact(char* out, size_t size) {
    while (size > 0) {
      int n = SSL_read(ssl_, out, static_cast<int>(size));
      if (n <= 0) return false;
      out += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Reused() const { return ssl_ != nullptr && SSL_session_reused(ssl_); }
  // The caller owns the returned reference and must free it with SSL_SESSION_free.
  SSL_SESSION* TakeSession() { return SSL_get1_session(ssl_); }
  void Shutdown() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }
  // Frees the SSL before closing its socket; SSL_free accepts null, so Close is also fine after a
  // failed Handshake.
  void Close() {
    SSL_free(ssl_);
    ssl_ = nullptr;
    fd_.Reset();
  }
  TestFd& fd() { return fd_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  TestFd fd_;
};

// Service-side I/O loops: move bytes through TlsRead/TlsWrite, waiting in
// the direction the connection last asked for.
bool WaitForConn(const KZ_TlsConn& conn, int fd) {
  bool ready = false;
  // Waits up to 200 ms for the socket, in the direction the last TLS call asked for; the result of
  // the wait call is returned, and ready is not looked at.
  bool ok = conn.Want() == kTlsWantWrite ? WaitWritable(fd, ready, 200)
                                         : WaitReadable(fd, ready, 200);
  return ok;
}

bool ServerReadExact(KZ_TlsConn& conn, int fd, char* out, int size) {
  // 10 s overall, so a stuck connection ends the loop instead of hanging the test.
  int64_t deadline = CoarseMs64() + 10000;
  while (size > 0) {
    // A negative result is an error; 0 means no data yet, and the loop waits and tries again.
    int n = TlsRead(conn, out, size);
    if (n < 0) return false;
    out += n;
    size -= n;
    if (n == 0 && (!WaitForConn(conn, fd) || CoarseMs64() > deadline)) {
      return false;
    }
  }
  return true;
}

bool ServerWriteAll(KZ_TlsConn& conn, int fd, const char* data, int size,
                    std::atomic<int>* want_writes = nullptr) {
  int64_t deadline = CoarseMs64() + 10000;
  while (size > 0) {
    int n = TlsWrite(conn, data, size);
    if (n < 0) return false;
    data += n;
    size -= n;
    if (n == 0) {
      // Counts only the waits caused by a full socket, which the large-write test uses to prove
      // the socket really filled.
      if (want_writes != nullptr && conn.Want() == kTlsWantWrite) {
        ++*want_writes;
      }
      if (!WaitForConn(conn, fd) || CoarseMs64() > deadline) return false;
    }
  }
  return true;
}

class Tls : public ::testing::Test {
 protected:
  // Makes the key files once for the whole suite; TlsInit comes first so that later loads can use
  // the library.
  static void SetUpTestSuite() {
    ASSERT_TRUE(TlsInit());
    dir_ = new TempDir();
    files_ = new TlsTestFiles();
    ASSERT_TRUE(files_->Create(dir_->path(), kPass));
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
    files_ = nullptr;
    dir_ = nullptr;
  }

  // Default parameters ask for both families; tests that need only one turn the other off.
  KZ_TlsContextParams Params(bool v4 = true, bool v6 = true) const {
    KZ_TlsContextParams p;
    p.certificate_file = files_->certificate.c_str();
    p.key_file = files_->key.c_str();
    p.pass_phrase = kPass;
    p.need_v4 = v4;
    p.need_v6 = v6;
    return p;
  }

  static TempDir* dir_;
  static TlsTestFiles* files_;
  // Blocks SIGPIPE in the test thread, so that writing to a closed socket gives an error instead
  // of ending the process.
  ScopedSigpipeBlock no_sigpipe_;
};

TempDir* Tls::dir_ = nullptr;
TlsTestFiles* Tls::files_ = nullptr;

}  // namespace

TEST_F(Tls, InitIsIdempotent) {
  // Calling TlsInit again after SetUpTestSuite must succeed.
  EXPECT_TRUE(TlsInit());
  EXPECT_TRUE(TlsInit());
}

TEST_F(Tls, ContextLoadingTable) {
  const std::string missing = dir_->Sub("no_such.pem");
  struct Case {
    const char* label;
    const char* cert;
    const char* key;
    const char* pass;
    bool ok;
  } cases[] = {
      {"encrypted key, right phrase", files_->certificate.c_str(),
       files_->key.c_str(), kPass, true},
      {"encrypted key, wrong phrase", files_->certificate.c_str(),
       files_->key.c_str(), "t31415927", false},
      {"encrypted key, no phrase", files_->certificate.c_str(),
       files_->key.c_str(), "", false},
      {"encrypted key, null phrase", files_->certificate.c_str(),
       files_->key.c_str(), nullptr, false},
      {"clear key, no phrase", files_->certificate.c_str(),
       files_->plain_key.c_str(), "", true},
      {"clear key, phrase unused", files_->certificate.c_str(),
       files_->plain_key.c_str(), kPass, true},
      {"key of another certificate", files_->certificate.c_str(),
       files_->other_key.c_str(), kPass, false},
      {"empty certificate path", "", files_->key.c_str(), kPass, false},
      {"null key path", files_->certificate.c_str(), nullptr, kPass, false},
      {"missing certificate", missing.c_str(), files_->key.c_str(), kPass,
       false},
      {"missing key", files_->certificate.c_str(), missing.c_str(), kPass,
       false},
      {"key as certificate", files_->key.c_str(), files_->key.c_str(), kPass,
       false},
  };
  for (const Case& c : cases) {
    // Each case gets fresh contexts and loads them twice: first a load that is known to work, then
    // the case's own.
    KZ_TlsContexts contexts;
    // Start from loaded contexts: a failed load must not leave them behind.
    ASSERT_TRUE(TlsLoadServerContexts(contexts, Params()));
    KZ_TlsContextParams p;
    p.certificate_file = c.cert;
    p.key_file = c.key;
    p.pass_phrase = c.pass;
    p.need_v4 = true;
    p.need_v6 = true;
    EXPECT_EQ(TlsLoadServerContexts(contexts, p), c.ok) << c.label;
    // After a failed load both contexts are null again, not left over from the first load.
    EXPECT_EQ(contexts.v4() != nullptr, c.ok) << c.label;
    EXPECT_EQ(contexts.v6() != nullptr, c.ok) << c.label;
    // Every failure has to be cleared from OpenSSL's error queue, or later TLS calls on the thread
    // would see it.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.label << ": error queue left dirty";
  }
}

TEST_F(Tls, OnlyTheNeededContextsAreLoaded) {
  struct Case {
    bool v4, v6;
  } cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const Case& c : cases) {
    // The contexts for families that are not needed stay null, and ForFamily(true) always means
    // the IPv6 one.
    KZ_TlsContexts contexts;
    ASSERT_TRUE(TlsLoadServerContexts(contexts, Params(c.v4, c.v6)));
    EXPECT_EQ(contexts.v4() != nullptr, c.v4);
    EXPECT_EQ(contexts.v6() != nullptr, c.v6);
    EXPECT_EQ(contexts.ForFamily(false), contexts.v4());
    EXPECT_EQ(contexts.ForFamily(true), contexts.v6());
    if (c.v4 && c.v6) {
      // With both families loaded, each one has its own context.
      EXPECT_NE(contexts.v4(), contexts.v6());
    }
  }
  // Without a needed context even missing files do not matter.
  KZ_TlsContexts contexts;
  KZ_TlsContextParams none;
  // Without any needed family nothing is loaded, so even missing file names succeed; asking for
  // IPv6 then makes the missing files an error.
  EXPECT_TRUE(TlsLoadServerContexts(contexts, none));
  none.need_v6 = true;
  EXPECT_FALSE(TlsLoadServerContexts(contexts, none));
}

TEST_F(Tls, HandshakeAndEchoOnEachFamily) {
  KZ_TlsContexts contexts;
  ASSERT_TRUE(TlsLoadServerContexts(contexts, Params()));
  for (bool ipv6 : {false, true}) {
    // GTEST_SKIP ends the whole test, so IPv4 has already run when IPv6 is missing.
    if (ipv6 && !HaveIPv6Loopback()) {
      GTEST_SKIP() << "no IPv6 on the loopback interface";
    }
    LoopbackListener listener;
    ASSERT_TRUE(listener.Open(ipv6));
    std::atomic<bool> client_ok{false};
    std::string client_got;
    JoinedThread client([&] {
      ScopedSigpipeBlock guard;
      TestTlsClient c;
      char buf[5] = {};
      if (c.Connect(ipv6, listener.port) && c.Handshake() &&
          c.WriteAll("ping", 4) && c.ReadExact(buf, 4)) {
        client_got = buf;
        c.Shutdown();
        client_ok = true;
      }
      // Called as the client thread's last step.
      TlsThreadStop();
    });
    TestFd accepted = listener.Accept();
    ASSERT_GE(accepted.get(), 0);
    std::atomic<bool> stop{false};
    KZ_TlsConn conn;
    ASSERT_TRUE(TlsServerHandshake(conn, contexts.ForFamily(ipv6),
                                   accepted.get(), &stop, &stop, 10));
    ASSERT_TRUE(conn.Active());
    char buf[8];
    // A zero-size read returns 0, and negative sizes are refused with kNetError in both
    // directions.
    EXPECT_EQ(TlsRead(conn, buf, 0), 0);
    EXPECT_EQ(TlsRead(conn, buf, -4), kNetError);
    EXPECT_EQ(TlsWrite(conn, buf, -4), kNetError);
    ASSERT_TRUE(ServerReadExact(conn, accepted.get(), buf, 4));
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_TRUE(ServerWriteAll(conn, accepted.get(), "pong", 4));
    // The client thread has to finish before its results are read; it sends its close alert before
    // it ends.
    client.Join();
    EXPECT_TRUE(client_ok);
    EXPECT_EQ(client_got, "pong");
    // The client's close alert reads as an error, not as data.
    EXPECT_FALSE(ServerReadExact(conn, accepted.get(), buf, 1));
    TlsClose(conn);
    EXPECT_FALSE(conn.Active());
  }
}

TEST_F(Tls, LargeWritesThroughAFullSocketArriveIntact) {
  KZ_TlsContexts contexts;
  ASSERT_TRUE(TlsLoadServerContexts(contexts, Params(true, false)));
  LoopbackListener listener;
  ASSERT_TRUE(listener.Open(false));
  // 4 MiB, far more than an 8 KiB send buffer plus the client's receive buffer can hold, so the
  // server has to wait for writable.
  constexpr int kSize = 4 << 20;
  // Below the server's own write deadline.
  constexpr int kFullSocketWaitMs = 5000;
  std::vector<char> data(kSize);
  // The value depends on the position and changes every 4096 bytes, so lost, repeated or reordered
  // blocks show up in the compare.
  for (int i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
  std::atomic<bool> same{false};
  std::atomic<bool> started{false};
  std::atomic<int> want_writes{0};
  JoinedThread client([&] {
    ScopedSigpipeBlock guard;
    TestTlsClient c;
    if (!c.Connect(false, listener.port) || !c.Handshake()) return;
    started = true;
    // Nothing is read until the server has run into a full socket.
    for (int waited = 0; want_writes.load() == 0 && waited < kFullSocketWaitMs; ++waited) {
      SleepMs(1);
    }
    std::vector<char> got(kSize);
    same = c.ReadExact(got.data(), got.size()) && got == data;
    c.Shutdown();
  });
  TestFd accepted = listener.Accept();
  // A small send buffer makes the socket fill up early in the write.
  ASSERT_TRUE(SetSendBuffer(accepted.get(), 8192));
  KZ_TlsConn conn;
  // Null stop flags: nothing can stop this handshake early.
  ASSERT_TRUE(TlsServerHandshake(conn, contexts.v4(), accepted.get(), nullptr,
                                 nullptr, 10));
  EXPECT_TRUE(
      ServerWriteAll(conn, accepted.get(), data.data(), kSize, &want_writes));
  client.Join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(same);
  EXPECT_GT(want_writes.load(), 0) << "the socket never filled up";
  TlsClose(conn);
}

TEST_F(Tls, DataConnectionsResumeTheControlSession) {
  KZ_TlsContexts contexts;
  ASSERT_TRUE(TlsLoadServerContexts(contexts, Params(true, false)));
  // Resumption works differently in TLS 1.2 and 1.3, so both versions are checked.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Open(false));
    std::atomic<int> reused{-1};
    JoinedThread client([&] {
      ScopedSigpipeBlock guard;
      TestTlsClient c(version);
      SSL_SESSION* session = nullptr;
      char buf[2];
      for (int round = 0; round < 2; ++round) {
        // One client makes two connections in turn; the second offers the session that the first
        // one got.
        if (!c.Connect(false, listener.port) || !c.Handshake(session) ||
            !c.WriteAll("a", 1) || !c.ReadExact(buf, 1)) {
          break;
        }
        if (round == 0) {
          // The reply has been read by now, so in TLS 1.3 the session ticket that comes after the
          // handshake has been processed before the session is taken.
          session = c.TakeSession();
        } else {
          reused = c.Reused() ? 1 : 0;
        }
        c.Shutdown();
        c.Close();
      }
      // session is still null if round 0 failed; SSL_SESSION_free accepts null.
      SSL_SESSION_free(session);
    });
    // The server accepts the two connections in the same order as the client makes them, with one
    // handshake and one exchange each.
    for (int round = 0; round < 2; ++round) {
      TestFd accepted = listener.Accept();
      KZ_TlsConn conn;
      ASSERT_TRUE(TlsServerHandshake(conn, contexts.v4(), accepted.get(),
                                     nullptr, nullptr, 10));
      char buf[1];
      ASSERT_TRUE(ServerReadExact(conn, accepted.get(), buf, 1));
      ASSERT_TRUE(ServerWriteAll(conn, accepted.get(), "b", 1));
      TlsClose(conn);
    }
    client.Join();
    EXPECT_EQ(reused, 1) << "version " << std::hex << version;
  }
}

TEST_F(Tls, SilentClientFailsAtTheTimeLimit) {
  KZ_TlsContexts contexts;
  ASSERT_TRUE(TlsLoadServerContexts(contexts, Params(true, false)));
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  std::atomic<bool> stop{false};
  KZ_TlsConn conn;
  int64_t start = CoarseMs64();
  // The client end stays open and never speaks, so only the 2-second limit can end the handshake.
  EXPECT_FALSE(TlsServerHandshake(conn, contexts.v4(), pair.server.get(),
                                  &stop, &stop, 2));
  int64_t took = CoarseMs64() - start;
  // Expects close to 2 s: no earlier than 1.9 s and well before 3.5 s.
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 3500);
  TlsClose(conn);
  EXPECT_FALSE(conn.Active());
}

TEST_F(Tls, StopFlagsEndAHandshakeWithinOneWait) {
  // Far below the handshake's own 60 s limit.
  constexpr int kStopperWaitMs = 10000;
  KZ_TlsContexts contexts;
  ASSERT_TRUE(TlsLoadServerContexts(contexts, Params(true, false)));
  for (bool use_server_flag : {false, true}) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    std::atomic<bool> conn_stop{false};
    std::atomic<bool> server_stop{false};
    std::atomic<bool> handshaking{false};
    std::atomic<int64_t> flagged_at{0};
    // The id of the thread running the handshake, so the stopper can see when that thread sleeps.
    const pid_t handshaker = CurrentThreadId();
    // The flag goes up while the handshake waits for the silent client.
    JoinedThread stopper([&] {
      for (int waited = 0; !handshaking.load() && waited < kStopperWaitMs; ++waited) SleepMs(1);
      // The flag is raised only once the handshake thread is asleep in its wait, so it is seen
      // while the handshake is waiting.
      WaitThreadAsleep(handshaker, kStopperWaitMs);
      flagged_at = CoarseMs64();
      (use_server_flag ? server_stop : conn_stop) = true;
    });
    KZ_TlsConn conn;
    handshaking = true;
    EXPECT_FALSE(TlsServerHandshake(conn, contexts.v4(), pair.server.get(),
                                    &conn_stop, &server_stop, 60));
    const int64_t ended = CoarseMs64();
    stopper.Join();
    EXPECT_GT(flagged_at.load(), 0);
    EXPECT_GE(ended, flagged_at.load()) << "the handshake ended before the flag";
    // The handshake must notice the flag within one wait step (kTlsHandshakeWaitMs) plus 700 ms of
    // slack.
    EXPECT_LT(ended - flagged_at.load(), kTlsHandshakeWaitMs + 700) << use_server_flag;
    TlsClose(conn);
  }
  // A flag already set ends the handshake before its first step.
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  std::atomic<bool> set{true};
  KZ_TlsConn conn;
  int64_t start = CoarseMs64();
  // Only the connection flag is given; a flag that is already set ends the handshake at once
  // instead of after 60 s.
  EXPECT_FALSE(TlsServerHandshake(conn, contexts.v4(), pair.server.get(), &set,
                                  nullptr, 60));
  EXPECT_LT(CoarseMs64() - start, 500);
  TlsClose(conn);
}

TEST_F(Tls, BrokenClientsFailAtOnce) {
  KZ_TlsContexts contexts;
  ASSERT_TRUE(TlsLoadServerContexts(contexts, Params(true, false)));
  struct Case {
    const char* label;
    const char* send;  // null: close without a word
  } cases[] = {
      {"closes", nullptr},
      {"speaks plain HTTP", "GET / HTTP/1.0\r\n\r\n"},
      {"speaks plain FTP", "USER anonymous\r\n"},
  };
  for (const Case& c : cases) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    if (c.send != nullptr) {
      // Sends plain text instead of a ClientHello, which the server has to reject as soon as it
      // reads it.
      ASSERT_GT(SendSome(pair.client.get(), c.send,
                         static_cast<int>(strlen(c.send)), 0),
                0);
    } else {
      // Closing the client end makes the server read end-of-file at once.
      pair.client.Reset();
    }
    KZ_TlsConn conn;
    int64_t start = CoarseMs64();
    EXPECT_FALSE(TlsServerHandshake(conn, contexts.v4(), pair.server.get(),
                                    nullptr, nullptr, 60))
        << c.label;
    // Each broken peer is refused in under 1.5 s even though the limit is 60 s.
    EXPECT_LT(CoarseMs64() - start, 1500) << c.label;
    TlsClose(conn);  // no close alert after a fatal error; must not hang
    EXPECT_FALSE(conn.Active());
  }
}

TEST_F(Tls, IdleAndUnattachableConnections) {
  KZ_TlsConn conn;
  char buf[4];
  // A connection that never shook hands refuses reads and writes with kNetError.
  EXPECT_EQ(TlsRead(conn, buf, sizeof(buf)), kNetError);
  EXPECT_EQ(TlsWrite(conn, "x", 1), kNetError);
  EXPECT_EQ(conn.HandshakeStep(), KZ_TlsStep::kFailed);
  TlsClose(conn);

  KZ_TlsContexts contexts;
  ASSERT_TRUE(TlsLoadServerContexts(contexts, Params(true, false)));
  // A null context or a negative socket is refused, and the connection stays inactive.
  EXPECT_FALSE(conn.AttachServer(nullptr, 3));
  EXPECT_FALSE(conn.AttachServer(contexts.v4(), -1));
  EXPECT_FALSE(TlsServerHandshake(conn, nullptr, 3, nullptr, nullptr, 5));
  EXPECT_FALSE(conn.Active());
}

namespace {

// Runs a handshake between a server and a client session joined by an
// in-memory pipe; the suite and protocol both agreed on, or empty names
// when the handshake failed.
struct Agreement {
  // True only when both sides finished within the round limit of HandshakeInMemory.
  bool ok = false;
  std::string suite;
  std::string version;
};

// Both sessions are nonblocking over the BIO pair, so the client and server steps take turns on
// one thread until both are done or one fails.
Agreement HandshakeInMemory(SSL_CTX* server_ctx, SSL_CTX* client_ctx) {
  Agreement out;
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO* server_end = nullptr;
  BIO* client_end = nullptr;
  if (server != nullptr && client != nullptr &&
      BIO_new_bio_pair(&server_end, 0, &client_end, 0) == 1) {
    // The same BIO is used for reading and writing; the SSL object takes ownership of it.
    SSL_set_bio(server, server_end, server_end);
    SSL_set_bio(client, client_end, client_end);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    // Limits the loop if neither side ever makes progress.
    constexpr int kMaxRounds = 64;  // a handshake takes a handful
    bool server_done = false;
    bool client_done = false;
    for (int round = 0; round < kMaxRounds && !(server_done && client_done); ++round) {
      if (!client_done) {
        const int rc = SSL_do_handshake(client);
        if (rc == 1) {
          client_done = true;
        } else if (SSL_get_error(client, rc) != SSL_ERROR_WANT_READ) {
          break;
        }
      }
      if (!server_done) {
        const int rc = SSL_do_handshake(server);
        if (rc == 1) {
          server_done = true;
        } else if (SSL_get_error(server, rc) != SSL_ERROR_WANT_READ) {
          break;
        }
      }
    }
    out.ok = server_done && client_done;
    if (out.ok) {
      out.suite = SSL_get_cipher_name(server);
      out.version = SSL_get_version(server);
    }
  }
  // SSL_free accepts null, so this cleanup also works when SSL_new failed.
  SSL_free(server);  // frees the joined BIO ends too
  SSL_free(client);
  // A refused handshake fills the error queue, which must not leak into the next case.
  ERR_clear_error();
  return out;
}

// A client as broad as the library allows: offers the old protocols and
// suites a careless or hostile peer would, so that only the daemon's own
// policy can refuse them.
SSL_CTX* LaxClient(int min_version, int max_version, const char* tls12_suites,
                   const char* tls13_suites = nullptr) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Security level 0 stops the library's own defaults from refusing weak protocols or suites on
  // the client side.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  // Null leaves the library's default list for that protocol version.
  if (tls12_suites != nullptr) SSL_CTX_set_cipher_list(ctx, tls12_suites);
  if (tls13_suites != nullptr) SSL_CTX_set_ciphersuites(ctx, tls13_suites);
  return ctx;
}

// True when every suite the context offers is a TLS 1.3 one or an ECDHE
// key exchange with an AEAD cipher.
bool OnlyForwardSecretAead(SSL_CTX* ctx, std::string* offender) {
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  // An empty or missing list counts as a failure, not as compliance.
  if (list == nullptr || sk_SSL_CIPHER_num(list) == 0) return false;
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
    // TLS 1.3 suites report an "any" key exchange, because TLS 1.3 negotiates the key exchange
    // apart from the suite.
    const bool tls13 = SSL_CIPHER_get_kx_nid(c) == NID_kx_any;
    const bool fine =
        tls13 || (SSL_CIPHER_get_kx_nid(c) == NID_kx_ecdhe && SSL_CIPHER_is_aead(c) == 1);
    if (!fine) {
      *offender = SSL_CIPHER_get_name(c);
      return false;
    }
  }
  return true;
}

}  // namespace

TEST_F(Tls, EveryContextKeepsTheProtocolFloorAndForwardSecretSuites) {
  KZ_TlsContexts contexts;
  ASSERT_TRUE(TlsLoadServerContexts(contexts, Params()));
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(client, nullptr);
  // The same policy is applied to a client context, which must be given with false.
  ASSERT_TRUE(TlsApplyPolicy(client, false));
  // A null context is refused.
  EXPECT_FALSE(TlsApplyPolicy(nullptr, true));
  struct Case {
    const char* label;
    SSL_CTX* ctx;
    bool server;
  } cases[] = {{"IPv4 server", contexts.v4(), true},
               {"IPv6 server", contexts.v6(), true},
               {"client", client, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c.ctx), TLS1_2_VERSION) << c.label;
    std::string offender;
    EXPECT_TRUE(OnlyForwardSecretAead(c.ctx, &offender)) << c.label << ": " << offender;
    // Server contexts put the server's suite order first; the client context must not.
    EXPECT_EQ((SSL_CTX_get_options(c.ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0, c.server)
        << c.label;
  }
  SSL_CTX_free(client);
}

TEST_F(Tls, ThePolicyRaisesTheProtocolFloorButNeverLowersIt) {
  struct Case {
    // Each start floor is set first; the policy then raises any floor below TLS 1.2 and leaves TLS
    // 1.3 as it is.
    int before;  // 0: the library's "any"
    int after;
  } cases[] = {{0, TLS1_2_VERSION},
               {TLS1_VERSION, TLS1_2_VERSION},
               {TLS1_1_VERSION, TLS1_2_VERSION},
               {TLS1_2_VERSION, TLS1_2_VERSION},
               {TLS1_3_VERSION, TLS1_3_VERSION}};
  for (const Case& c : cases) {
    for (bool server : {true, false}) {
      SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
      ASSERT_NE(ctx, nullptr);
      ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, c.before), 1);
      EXPECT_TRUE(TlsApplyPolicy(ctx, server));
      EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), c.after) << c.before << " " << server;
      SSL_CTX_free(ctx);
    }
  }
}

TEST_F(Tls, HandshakesOutsideThePolicyAreRefused) {
  KZ_TlsContexts contexts;
  ASSERT_TRUE(TlsLoadServerContexts(contexts, Params(true, false)));
  // The test key is an EC key, so the CBC suites a client could fall back
  // to are the ECDSA ones; static RSA is refused by the suite list above
  // and, with an RSA key, by the daemon test.
  struct Case {
    const char* label;
    int min_version, max_version;
    const char* tls12_suites;
    const char* tls13_suites;
    bool ok;
    // The loaded IPv4 server context meets a lax client; the protocols older than 1.2 and the CBC
    // suites must fail even though the client offers them.
    const char* suite;  // the one the server picks, when ok
  } cases[] = {
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "ALL@SECLEVEL=0", nullptr, false, ""},
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "ALL@SECLEVEL=0", nullptr, false, ""},
      {"TLS 1.2 CBC without AEAD", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384", nullptr, false, ""},
      {"TLS 1.2 ECDHE AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-GCM-SHA256", nullptr, true, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.2 ECDHE ChaCha20", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-ECDSA-CHACHA20-POLY1305", nullptr, true, "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // The client lists ChaCha20 first; the server's order wins.
      {"TLS 1.2 server order", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
       "ECDHE-ECDSA-AES256-GCM-SHA384",
       nullptr, true, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, nullptr, true, nullptr},
      {"TLS 1.3 ChaCha20 only", TLS1_3_VERSION, TLS1_3_VERSION, nullptr,
       "TLS_CHACHA20_POLY1305_SHA256", true, "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const Case& c : cases) {
    SSL_CTX* client = LaxClient(c.min_version, c.max_version, c.tls12_suites, c.tls13_suites);
    ASSERT_NE(client, nullptr) << c.label;
    const Agreement got = HandshakeInMemory(contexts.v4(), client);
    EXPECT_EQ(got.ok, c.ok) << c.label << " agreed on " << got.suite << " " << got.version;
    // A null suite means any suite is fine, as long as the handshake succeeds.
    if (c.ok && c.suite != nullptr) {
      EXPECT_EQ(got.suite, c.suite) << c.label;
    }
    if (c.ok) {
      // Whatever was agreed, the version must be 1.2 or 1.3.
      EXPECT_TRUE(got.version == "TLSv1.2" || got.version == "TLSv1.3") << c.label;
    }
    SSL_CTX_free(client);
  }
}

TEST_F(Tls, ThePolicyClientRefusesAnOutdatedServer) {
  // The mail client's side: a server that offers only what the policy
  // excludes gets no session.
  struct Case {
    const char* label;
    int max_version;
    const char* suites;
    bool ok;
  } cases[] = {
      {"server up to TLS 1.1", TLS1_1_VERSION, "ALL@SECLEVEL=0", false},
      {"server with CBC suites only", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA@SECLEVEL=0", false},
      {"server with ECDHE AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"server with TLS 1.3", TLS1_3_VERSION, nullptr, true},
  };
  for (const Case& c : cases) {
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(server, nullptr);
    // The server here is made lax on purpose, so that only the policy client can refuse it.
    SSL_CTX_set_security_level(server, 0);
    SSL_CTX_set_min_proto_version(server, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(server, c.max_version);
    if (c.suites != nullptr) SSL_CTX_set_cipher_list(server, c.suites);
    // The default pass-phrase callback takes this user data as the phrase for the encrypted test
    // key.
    SSL_CTX_set_default_passwd_cb_userdata(server, const_cast<char*>(kPass));
    ASSERT_EQ(SSL_CTX_use_certificate_file(server, files_->certificate.c_str(), SSL_FILETYPE_PEM),
              1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server, files_->key.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(client, nullptr);
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    ASSERT_TRUE(TlsApplyPolicy(client, false));
    // Only the client has the policy, so each refusal comes from the client side.
    EXPECT_EQ(HandshakeInMemory(server, client).ok, c.ok) << c.label;
    SSL_CTX_free(client);
    SSL_CTX_free(server);
  }
}
