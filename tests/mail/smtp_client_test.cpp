/*
 * Runs an SMTP client end to end against a scripted fake server that listens on loopback on its
 * own thread, either plain or TLS from the first byte. Each test fills a ServerScript, starts a
 * FakeSmtpServer, points KZ_MailSettings at the server's port through Settings, and drives a
 * KZ_SmtpClient. It then checks the client's result, error code and last reply against what the
 * server recorded. The server's lines and message may only be read after Join(). ExpectedMessage
 * rebuilds the exact mail from the times the client put in its header, using OpenSSL digests, so
 * the whole text can be compared. One shared TlsMaterial supplies the server certificate to every
 * TLS server.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/socket_io.h"
#include "mail/smtp_client.h"
#include "support/loopback_pair.h"
#include "support/temp_dir.h"
#include "support/tls_test_files.h"

namespace {

constexpr char kUser[] = "zorva-user";
constexpr char kPassword[] = "S3cret!pw";
constexpr char kFrom[] = "owner@example.test";
constexpr char kTo[] = "me@example.test";

// Encodes text the way the credential lines of AUTH LOGIN are expected to arrive, so they can be
// compared as plain strings; a failed encode marks the test failed but still returns whatever the
// encoder holds.
std::string Base64Of(const char* text) {
  KZ_Base64 b64;
  EXPECT_TRUE(b64.Encode(text));
  return b64.Output();
}

// Hashes with the one-shot EVP_Digest and writes lowercase hex, two digits per byte, high nibble
// first; a byte 0x3a gives "3a", so MD5 yields 32 characters and SHA-256 yields 64. This gives a
// reference independent of the client's own hashing.
std::string LibraryDigest(const EVP_MD* md, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr),
            1);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

// The throw-away certificate of the TLS fake server, made once per run.
class TlsMaterial {
 public:
  // A function-local static is built on the first call and initialised once even when server
  // threads race to it, so every TLS server in the run shares one context.
  static TlsMaterial& Get() {
    static TlsMaterial material;
    return material;
  }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  // If the files cannot be written or the certificate or key does not load, ctx_ stays null, and
  // Start then refuses to run a TLS server at all.
  TlsMaterial() {
    if (!files_.Create(dir_.path(), "t27182818")) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_file(ctx_, files_.certificate.c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, files_.plain_key.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      // SSL_CTX_free ignores null, so this branch also covers SSL_CTX_new failing.
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~TlsMaterial() { SSL_CTX_free(ctx_); }

  // Declared before ctx_, so the files exist while the context loads them and outlive its use.
  TempDir dir_;
  TlsTestFiles files_;
  SSL_CTX* ctx_ = nullptr;
};

// What the fake server does; the defaults make a server that takes a mail.
struct ServerScript {
  // Sent in these pieces, a short pause between them. Empty: no greeting.
  std::vector<std::string> greeting = {"220 fake.example.test ESMTP\r\n"};
  // Replies by whole command line first, then by step name: EHLO, AUTH,
  // USER, PASS, MAIL, RCPT, DATA, END (after the message's "."), QUIT.
  std::map<std::string, std::string> replies;
  // At this step the server closes the connection without a reply.
  std::string close_at;
  // From this step on the server reads but never answers.
  std::string silent_from;
  // With TLS: the newest protocol the server speaks (0: the library's) and
  // its TLS 1.2 suites (empty: the library's).
  int tls_max_version = 0;
  std::string tls12_suites;
};

// A one-connection SMTP server on 127.0.0.1 or ::1, plain or TLS from the
// first byte, on its own thread. What it saw is read after Join().
class FakeSmtpServer {
 public:
  // The script is taken by value and moved in, so the caller's ServerScript can be reused or
  // dropped.
  explicit FakeSmtpServer(ServerScript script = ServerScript())
      : script_(std::move(script)) {}
  // Joining here keeps a test that leaves early through ASSERT from destroying a joinable
  // std::thread, which would call std::terminate.
  ~FakeSmtpServer() { Join(); }

  // The listener opens before the thread starts, so port() is valid as soon as this returns and
  // the client's connect is queued even before accept runs. On failure no thread is started.
  bool Start(bool ipv6, bool tls) {
    if (!listener_.Open(ipv6)) return false;
    tls_ = tls;
    if (tls_ && TlsMaterial::Get().ctx() == nullptr) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  uint16_t port() const { return listener_.port; }
  // Can be called any number of times; after the first join the thread is no longer joinable.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // After Join().
  bool connected = false;
  // The credential lines of AUTH LOGIN are recorded too, as their Base64 text; lines of the
  // message body are not.
  std::vector<std::string> lines;  // command lines without CR LF
  // The closing "." line is included, because each data line is appended before it is checked;
  // body "x" ends the message as "x\r\n.\r\n".
  std::string message;             // bytes after DATA up to ".\r\n"

 private:
  // Maps step names to default replies; "?" answers any line whose first four characters name no
  // step, so "RSET" gets the 502 reply.
  static const std::map<std::string, std::string>& Defaults() {
    static const std::map<std::string, std::string> defaults = {
        {"EHLO", "250-fake.example.test\r\n250-SIZE 1000000\r\n"
                 "250 AUTH LOGIN\r\n"},
        {"AUTH", "334 VXNlcm5hbWU6\r\n"},
        {"USER", "334 UGFzc3dvcmQ6\r\n"},
        {"PASS", "235 2.7.0 Authentication successful\r\n"},
        {"MAIL", "250 2.1.0 Ok\r\n"},
        {"RCPT", "250 2.1.5 Ok\r\n"},
        {"DATA", "354 End data with <CR><LF>.<CR><LF>\r\n"},
        {"END", "250 2.0.0 Ok: queued\r\n"},
        {"QUIT", "221 2.0.0 Bye\r\n"},
        {"?", "502 5.5.2 Error: command not recognized\r\n"},
    };
    return defaults;
  }

  // Waits up to ten seconds for one client, then serves only that connection. If nobody connects,
  // it returns with connected still false and nothing recorded.
  void Run() {
    ScopedSigpipeBlock no_sigpipe;
    struct pollfd p = {listener_.fd.get(), POLLIN, 0};
    // poll returns 1 only when the listener became readable within the limit; a timeout (0) or an
    // error (-1) ends the server.
    if (poll(&p, 1, 10000) != 1) return;
    TestFd fd(accept(listener_.fd.get(), nullptr, nullptr));
    if (fd.get() < 0) return;
    // Written on the server thread and read by the test only after Join, which orders the two.
    connected = true;
    // A client that never closes must not hang the test.
    struct timeval limit = {20, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (tls_) {
      ssl_ = SSL_new(TlsMaterial::Get().ctx());
      if (ssl_ != nullptr) {
        // An outdated server: it speaks what it is told, however weak.
        if (script_.tls_max_version != 0 || !script_.tls12_suites.empty()) {
          SSL_set_security_level(ssl_, 0);
          SSL_set_min_proto_version(ssl_, TLS1_VERSION);
        }
        if (script_.tls_max_version != 0) {
          SSL_set_max_proto_version(ssl_, script_.tls_max_version);
        }
        if (!script_.tls12_suites.empty()) {
          // The cipher list governs TLS 1.2 and below only, so the cases that want weak suites
          // also cap the version at 1.2.
          SSL_set_cipher_list(ssl_, script_.tls12_suites.c_str());
        }
      }
      // A failed handshake ends the connection before any greeting, so lines stays empty; the TLS
      // policy test relies on this to see that no QUIT arrived.
      if (ssl_ == nullptr || SSL_set_fd(ssl_, fd.get()) != 1 ||
          SSL_accept(ssl_) != 1) {
        Finish();
        return;
      }
    }
    // Write and ReadLine use ssl_ when it is set and this raw descriptor otherwise; it is set only
    // once the connection is usable.
    fd_ = fd.get();
    Converse();
    Finish();
  }

  // Sends close_notify as a best effort, frees the session, and empties this thread's OpenSSL
  // error queue so stale errors do not carry over to later calls on the thread.
  void Finish() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    ERR_clear_error();
  }

  void Converse() {
    // Closing at GREETING sends nothing at all, so the client sees the connection end before any
    // greeting.
    if (script_.close_at == "GREETING") return;
    for (size_t i = 0; i < script_.greeting.size(); ++i) {
      // The pause makes the pieces arrive in separate reads, so the client must join a greeting
      // split in the middle of a line.
      if (i > 0) SleepMs(50);
      if (!Write(script_.greeting[i])) return;
    }
    bool silent = script_.silent_from == "GREETING";
    // AUTH LOGIN credential lines have no command word, so after a 334 the next line is taken as
    // the USER step, and after the next 334 as the PASS step.
    std::string auth_step;  // the next AUTH LOGIN answer expected
    bool in_data = false;
    std::string line;
    while (ReadLine(&line)) {
      std::string step;
      if (in_data) {
        message += line + "\r\n";
        // A dot-stuffed line such as ".." is not ".", so only the lone dot ends the data.
        if (line != ".") continue;
        in_data = false;
        step = "END";
      } else {
        lines.push_back(line);
        if (!auth_step.empty()) {
          step = auth_step;
        } else {
          // The first four characters pick the step: "EHLO Zorva_server" gives "EHLO" and "AUTH
          // LOGIN" gives "AUTH". A shorter line is used whole.
          step = line.substr(0, 4);
          if (Defaults().count(step) == 0) step = "?";
        }
      }
      // Silence is checked before close_at, so a silent server never closes; it keeps reading
      // until the client closes or the twenty-second receive limit ends ReadLine.
      if (step == script_.silent_from) silent = true;
      if (silent) continue;
      // Returning without a reply makes Run finish and the connection ends mid-dialogue, as the
      // closing tests need.
      if (step == script_.close_at) return;
      std::string reply = ReplyFor(line, step);
      if (!Write(reply)) return;
      // A 334 reply keeps AUTH LOGIN going. If a script answers AUTH with 504 instead, auth_step
      // empties and the next line is parsed as a command again.
      const bool more = reply.rfind("334", 0) == 0;
      auth_step = (step == "AUTH" && more) ? "USER"
                  : (step == "USER" && more) ? "PASS"
                                             : "";
      // Data mode starts only after a 3xx reply such as 354; a refused DATA leaves the server
      // reading commands.
      if (step == "DATA" && reply[0] == '3') in_data = true;
      if (step == "QUIT") return;
    }
  }

  // The most specific reply wins: the whole line first, then the step, then the default. This is
  // how one RCPT can be refused while the other recipients still get 250.
  std::string ReplyFor(const std::string& line, const std::string& step) {
    auto it = script_.replies.find(line);
    if (it != script_.replies.end()) return it->second;
    it = script_.replies.find(step);
    if (it != script_.replies.end()) return it->second;
    return Defaults().at(step);
  }

  // send and SSL_write may take only part of the text, so this loops until everything is out; a
  // zero or negative return ends the conversation. MSG_NOSIGNAL keeps a closed peer from raising
  // SIGPIPE on plain sockets.
  bool Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      int n = ssl_ != nullptr
                  ? SSL_write(ssl_, text.data() + done,
                              static_cast<int>(text.size() - done))
                  : static_cast<int>(send(fd_, text.data() + done,
                                          text.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // False at the client's close, an error or the receive time limit.
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        *line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        return true;
      }
      char buffer[4096];
      int n = ssl_ != nullptr
                  ? SSL_read(ssl_, buffer, sizeof(buffer))
                  : static_cast<int>(recv(fd_, buffer, sizeof(buffer), 0));
      // An unfinished line left in pending_ is dropped with the connection.
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  ServerScript script_;
  LoopbackListener listener_;
  bool tls_ = false;
  // Refers to the socket that Run's local TestFd holds, so it is meaningful only while Converse
  // runs.
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string pending_;
  std::thread thread_;
};

// Gives complete settings aimed at the fake server, with a literal loopback address of the chosen
// family; each test changes only the fields it exercises.
KZ_MailSettings Settings(uint16_t port, bool ipv6, bool tls) {
  KZ_MailSettings s;
  s.enable_sendmail = true;
  s.ipv6_sendmail = ipv6;
  s.tls_sendmail = tls;
  s.server_port = port;
  s.server_addr = ipv6 ? "::1" : "127.0.0.1";
  s.mail_username = kUser;
  s.mail_password = kPassword;
  s.mail_from = kFrom;
  s.mail_sendto = kTo;
  s.mail_subject = "_Zorva_dnsmail_";
  return s;
}

// Matches whole lines only, so "RCPT" would not match "RCPT TO:<...>".
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// The mail the client must have sent, rebuilt from the times it carries.
std::string ExpectedMessage(const std::string& received,
                            const std::string& subject,
                            const std::string& body) {
  const std::string mark = "X-zorva-ipv6: \"";
  size_t at = received.find(mark);
  // Marker strings make the following EXPECT_EQ fail with a readable value instead of comparing
  // against garbage.
  if (at == std::string::npos) return "<no X-zorva-ipv6 header>";
  char address[80] = {};
  char md5[40] = {};
  long long seconds = 0;
  unsigned ms = 0;
  if (sscanf(received.c_str() + at + mark.size(), "%79s %39s %lld %u",
             address, md5, &seconds, &ms) != 4) {
    return "<unreadable X-zorva-ipv6 header>";
  }
  // The header's time must lie within thirty seconds of now, so a client sending a fixed or
  // garbled time fails.
  EXPECT_LE(std::llabs(seconds - static_cast<long long>(NowSeconds())), 30);
  const std::string t = std::to_string(seconds);
  const std::string token =
      std::string("2001:db8::7_") + kDefaultEncodeString + t + "_" +
      std::to_string(ms);
  return std::string("From: <") + kFrom + ">\r\nTo: <" + kTo +
         ">\r\nX-zorva-ipv6: \"2001:db8::7 " +
         LibraryDigest(EVP_md5(), token) + " " + t + " " +
         std::to_string(ms) + " 2121\"\r\nX-zorva-device: 0\r\n" +
         "X-zorva-next: \"" + LibraryDigest(EVP_sha256(), token) + "\"\r\n" +
         (subject.empty()
              ? "Subject: Zorva server ip address email=" + t + "\r\n\r\n"
              : "Subject: " + subject + t + "\r\n\r\n") +
         body + "\r\n.\r\n";
}

struct Transport {
  bool ipv6;
  bool tls;
};

std::string Name(const Transport& t) {
  return std::string(t.ipv6 ? "IPv6" : "IPv4") + (t.tls ? "+TLS" : "");
}

// All four combinations of address family and TLS.
const Transport kTransports[] = {
    {false, false}, {false, true}, {true, false}, {true, true}};

// Service threads block SIGPIPE; a TLS close towards a peer that is gone
// would otherwise end the test program.
class SmtpClientTest : public ::testing::Test {
 private:
  // Held as a member, the block covers the test thread for each whole test, including the client's
  // own writes to peers that are gone.
  ScopedSigpipeBlock no_sigpipe_;
};

}  // namespace

TEST_F(SmtpClientTest, SendsTheMailWithItsDialogueOverEveryTransport) {
  const bool have_ipv6 = HaveIPv6Loopback();
  const std::string body = "Zorva report (1 : 2):\r\nIpv4 :10.0.0.1\r\n";
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(Name(t));
    // IPv6 cases are skipped silently on hosts without a ::1 loopback.
    if (t.ipv6 && !have_ipv6) continue;
    FakeSmtpServer server;
    ASSERT_TRUE(server.Start(t.ipv6, t.tls));
    KZ_MailSettings s = Settings(server.port(), t.ipv6, t.tls);
    s.mail_cc = "cc0@example.test";
    s.mail_cc2 = "cc2@example.test";
    KZ_SmtpClient client;
    client.Configure(s);
    client.SetAddressText("2001:db8::7");
    client.SetPortText("2121");
    EXPECT_TRUE(client.SendMail(body.c_str()));
    EXPECT_EQ(client.LastError(), 0);
    // The final reply is kept without its CR LF.
    EXPECT_STREQ(client.LastReply(), "221 2.0.0 Bye");
    server.Join();

    // The recipients come in order: sendto, then the copies. mail_cc1 is unset here and no RCPT
    // appears for it.
    const std::vector<std::string> expected = {
        "EHLO Zorva_server",
        "AUTH LOGIN",
        Base64Of(kUser),
        Base64Of(kPassword),
        "MAIL FROM:<owner@example.test>",
        "RCPT TO:<me@example.test>",
        "RCPT TO:<cc0@example.test>",
        "RCPT TO:<cc2@example.test>",
        "DATA",
        "QUIT",
    };
    EXPECT_EQ(server.lines, expected);
    EXPECT_EQ(server.message,
              ExpectedMessage(server.message, "_Zorva_dnsmail_", body));
    // Called after a successful send too, as each test does before its client goes away.
    client.Disconnect();
  }
}

TEST_F(SmtpClientTest, SubjectLineWithSubjectWithoutAndWithAControlCharacter) {
  struct Case {
    const char* subject;
    std::string expected;  // what the header carries before the time
  } cases[] = {
      {"Address of home", "Address of home"},
      {"", ""},
      // A control character would break the header; the built-in line
      // goes out instead, already in this first mail.
      {"bad\x01subject", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    FakeSmtpServer server;
    ASSERT_TRUE(server.Start(false, false));
    KZ_MailSettings s = Settings(server.port(), false, false);
    s.mail_subject = c.subject;
    KZ_SmtpClient client;
    client.Configure(s);
    client.SetAddressText("2001:db8::7");
    client.SetPortText("2121");
    EXPECT_TRUE(client.SendMail("hello"));
    server.Join();
    EXPECT_EQ(server.message, ExpectedMessage(server.message, c.expected,
                                              "hello"));
  }
}

TEST_F(SmtpClientTest, BodyLinesStartingWithADotArriveIntact) {
  FakeSmtpServer server;
  ASSERT_TRUE(server.Start(false, false));
  KZ_SmtpClient client;
  client.Configure(Settings(server.port(), false, false));
  // Unstuffed, a lone "." would end the mail and "RSET" become a command.
  EXPECT_TRUE(client.SendMail("a\r\n.\r\nRSET\r\n..x"));
  server.Join();
  EXPECT_FALSE(Contains(server.lines, "RSET"));
  // Every body line starting with a dot gains one more dot: "." becomes ".." and "..x" becomes
  // "...x". The blank line before the body ends the headers.
  const std::string tail = "\r\n\r\na\r\n..\r\nRSET\r\n...x\r\n.\r\n";
  ASSERT_GE(server.message.size(), tail.size());
  EXPECT_EQ(server.message.substr(server.message.size() - tail.size()), tail);
}

TEST_F(SmtpClientTest, GreetingOverSeveralLinesAndWrites) {
  ServerScript script;
  // A multiline 220 greeting whose lines are split across three writes, one split falling inside
  // the reply code "220"; the client must read on until the final "220 " line.
  script.greeting = {"220-fake.example.test", " ESMTP\r\n220-no UCE\r\n22",
                     "0 ready\r\n"};
  FakeSmtpServer server(script);
  ASSERT_TRUE(server.Start(false, false));
  KZ_SmtpClient client;
  client.Configure(Settings(server.port(), false, false));
  EXPECT_TRUE(client.SendMail("x"));
  EXPECT_EQ(client.LastError(), 0);
}

// Replies that are only a code, with no space or text after it, must still count as final lines.
TEST_F(SmtpClientTest, BareCodesEndReplies) {
  ServerScript script;
  script.greeting = {"220\r\n"};
  script.replies["EHLO"] = "250-fake\r\n250\r\n";
  script.replies["MAIL"] = "250\r\n";
  script.replies["END"] = "250\r\n";
  FakeSmtpServer server(script);
  ASSERT_TRUE(server.Start(false, false));
  KZ_SmtpClient client;
  client.Configure(Settings(server.port(), false, false));
  EXPECT_TRUE(client.SendMail("x"));
  EXPECT_EQ(client.LastError(), 0);
  server.Join();
  EXPECT_TRUE(Contains(server.lines, "QUIT"));
}

TEST_F(SmtpClientTest, RefusalsStopTheMailWithTheirCodeAndKeepTheReply) {
  struct Case {
    const char* step;
    const char* reply;
    int error;
  } cases[] = {
      {"EHLO", "554 5.7.1 go away\r\n", kSmtpLoginRefused},
      {"AUTH", "504 5.5.4 Unrecognized authentication type\r\n",
       kSmtpLoginRefused},
      {"USER", "535 5.7.8 no such user\r\n", kSmtpLoginRefused},
      {"PASS", "535 5.7.8 Authentication failed\r\n", kSmtpPasswordRefused},
      {"MAIL", "553 5.7.1 sender rejected\r\n", kSmtpSenderRefused},
      {"RCPT", "550 5.1.1 unknown user\r\n", kSmtpRecipientRefused},
      {"DATA", "554 5.5.1 no valid recipients\r\n", kSmtpDataRefused},
      // The server's verdict on the message itself.
      {"END", "554 5.7.1 rejected as spam\r\n", kSmtpMessageRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ServerScript script;
    script.replies[c.step] = c.reply;
    FakeSmtpServer server(script);
    ASSERT_TRUE(server.Start(false, false));
    KZ_SmtpClient client;
    client.Configure(Settings(server.port(), false, false));
    EXPECT_FALSE(client.SendMail("x"));
    EXPECT_EQ(client.LastError(), c.error);
    std::string reply = c.reply;
    // The expected last reply is the scripted one without its trailing CR LF.
    EXPECT_EQ(client.LastReply(), reply.substr(0, reply.size() - 2));
    client.Disconnect();
    server.Join();
    // No case sends QUIT after a refusal; each case's connection is closed by Disconnect instead.
    EXPECT_FALSE(Contains(server.lines, "QUIT"));
    // The password goes out only after everything before it checked out.
    const std::string step = c.step;
    // A USER refusal answers the user name line, so the password never goes out. A PASS refusal
    // comes only after the password was sent.
    EXPECT_EQ(Contains(server.lines, Base64Of(kPassword)),
              step != "EHLO" && step != "AUTH" && step != "USER");
  }
}

TEST_F(SmtpClientTest, RefusedGreetingGetsNoCommandAtAll) {
  ServerScript script;
  script.greeting = {"554 5.3.2 service not available\r\n"};
  FakeSmtpServer server(script);
  ASSERT_TRUE(server.Start(false, false));
  KZ_SmtpClient client;
  client.Configure(Settings(server.port(), false, false));
  EXPECT_FALSE(client.SendMail("x"));
  EXPECT_EQ(client.LastError(), kSmtpNoGreeting);
  EXPECT_STREQ(client.LastReply(), "554 5.3.2 service not available");
  client.Disconnect();
  server.Join();
  // A refused greeting ends the dialogue before EHLO.
  EXPECT_TRUE(server.lines.empty());
}

TEST_F(SmtpClientTest, RefusedCopyRecipientDoesNotStopTheMail) {
  ServerScript script;
  // Only this exact command line is refused; the other RCPT lines still get the default 250.
  script.replies["RCPT TO:<cc1@example.test>"] = "550 5.1.1 no such user\r\n";
  FakeSmtpServer server(script);
  ASSERT_TRUE(server.Start(false, false));
  KZ_MailSettings s = Settings(server.port(), false, false);
  s.mail_cc = "cc0@example.test";
  s.mail_cc1 = "cc1@example.test";
  s.mail_cc2 = "cc2@example.test";
  KZ_SmtpClient client;
  client.Configure(s);
  EXPECT_TRUE(client.SendMail("x"));
  EXPECT_EQ(client.LastError(), 0);
  server.Join();
  EXPECT_TRUE(Contains(server.lines, "RCPT TO:<cc2@example.test>"));
  EXPECT_TRUE(Contains(server.lines, "DATA"));
  EXPECT_TRUE(Contains(server.lines, "QUIT"));
}

TEST_F(SmtpClientTest, BodyOf3999CharactersGoesOut4000IsRefused) {
  const std::string fits(3999, 'b');
  const std::string too_long(4000, 'b');
  {
    FakeSmtpServer server;
    ASSERT_TRUE(server.Start(false, false));
    KZ_SmtpClient client;
    client.Configure(Settings(server.port(), false, false));
    client.SetAddressText("2001:db8::7");
    client.SetPortText("2121");
    EXPECT_TRUE(client.SendMail(fits.c_str()));
    server.Join();
    // The 3999-character body arrives whole, with nothing cut.
    EXPECT_EQ(server.message,
              ExpectedMessage(server.message, "_Zorva_dnsmail_", fits));
  }
  {
    // Refused before any connection: nobody listens on this port.
    KZ_SmtpClient client;
    client.Configure(Settings(1, false, false));
    EXPECT_FALSE(client.SendMail(too_long.c_str()));
    EXPECT_EQ(client.LastError(), kSmtpBodyTooLong);
  }
}

// Every setting at its largest accepted length must still produce a complete mail. The user name
// must arrive whole in Base64, and the subject must start its own header line.
TEST_F(SmtpClientTest, LongestSettingsStillFitTheMessage) {
  FakeSmtpServer server;
  ASSERT_TRUE(server.Start(false, false));
  KZ_MailSettings s = Settings(server.port(), false, false);
  s.mail_from = std::string(kSmtpMaxAddress, 'f');
  s.mail_sendto = std::string(kSmtpMaxAddress, 't');
  s.mail_subject = std::string(kSmtpMaxAddress, 's');
  s.encode_string = std::string(kSmtpMaxName, 'e');
  s.mail_username = std::string(kSmtpMaxName, 'u');
  KZ_SmtpClient client;
  client.Configure(s);
  client.SetAddressText(std::string(kSmtpMaxAddressText, 'a').c_str());
  client.SetPortText(std::string(kSmtpMaxPortText, '9').c_str());
  EXPECT_TRUE(client.SendMail(std::string(3999, 'b').c_str()));
  EXPECT_EQ(client.LastError(), 0);
  server.Join();
  EXPECT_TRUE(Contains(server.lines, Base64Of(s.mail_username.c_str())));
  EXPECT_NE(server.message.find("\r\nSubject: " + s.mail_subject), std::string::npos);
}

// Where a case clears several settings, the code expected shows which check comes first: user
// before password, and port before server. Port 1 keeps any send that got past the checks from
// reaching a server.
TEST_F(SmtpClientTest, MissingSettingsAreReportedInOrder) {
  struct Case {
    const char* what;
    void (*change)(KZ_MailSettings&);
    int error;
  } cases[] = {
      {"everything", [](KZ_MailSettings& s) { s = KZ_MailSettings(); },
       kSmtpNoSender},
      {"sender", [](KZ_MailSettings& s) { s.mail_from.clear(); },
       kSmtpNoSender},
      {"user",
       [](KZ_MailSettings& s) {
         s.mail_username.clear();
         s.mail_password.clear();
       },
       kSmtpNoUser},
      {"password", [](KZ_MailSettings& s) { s.mail_password.clear(); },
       kSmtpNoPassword},
      {"recipient", [](KZ_MailSettings& s) { s.mail_sendto.clear(); },
       kSmtpNoRecipient},
      {"port",
       [](KZ_MailSettings& s) {
         s.server_port = 0;
         s.server_addr.clear();
       },
       kSmtpNoPort},
      {"server", [](KZ_MailSettings& s) { s.server_addr.clear(); },
       kSmtpNoServer},
      // Over-long texts are not taken.
      {"long sender",
       [](KZ_MailSettings& s) { s.mail_from.assign(kSmtpMaxAddress + 1, 'f'); },
       kSmtpNoSender},
      {"sender with a line break",
       [](KZ_MailSettings& s) { s.mail_from = "a@b\r\nRSET"; }, kSmtpNoSender},
      {"long server",
       [](KZ_MailSettings& s) { s.server_addr.assign(kSmtpMaxServer + 1, 's'); },
       kSmtpNoServer},
      // The server's address of the other family only.
      {"IPv4 wanted, IPv6 given",
       [](KZ_MailSettings& s) { s.server_addr = "::1"; }, kSmtpNoIPv4Address},
      {"IPv6 wanted, IPv4 given",
       [](KZ_MailSettings& s) {
         s.ipv6_sendmail = true;
         s.server_addr = "127.0.0.1";
       },
       kSmtpNoIPv6Address},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KZ_MailSettings s = Settings(1, false, false);
    c.change(s);
    KZ_SmtpClient client;
    client.Configure(s);
    EXPECT_FALSE(client.SendMail("x"));
    EXPECT_EQ(client.LastError(), c.error);
  }
}

TEST_F(SmtpClientTest, RefusedConnectionFailsAtOnce) {
  uint16_t port = 0;
  {
    // The listener is bound and then closed at the end of this scope, so nothing listens on its
    // port and connect is refused rather than left waiting.
    LoopbackListener closed;
    ASSERT_TRUE(closed.Open(false));
    port = closed.port;
  }
  KZ_SmtpClient client;
  client.Configure(Settings(port, false, false));
  const int64_t start = CoarseMs64();
  EXPECT_FALSE(client.SendMail("x"));
  EXPECT_EQ(client.LastError(), kSmtpConnectFailed);
  // Under three seconds shows the refusal was reported at once, not after a time limit.
  EXPECT_LT(CoarseMs64() - start, 3000);
}

TEST_F(SmtpClientTest, ServerClosingMidDialogueFailsAtOnce) {
  struct Case {
    bool tls;
    const char* close_at;
    int error;
  } cases[] = {
      {false, "MAIL", kSmtpNoReply},
      {true, "MAIL", kSmtpNoReply},
      {false, "END", kSmtpNoReply},
      {false, "GREETING", kSmtpNoGreeting},
      {true, "GREETING", kSmtpNoGreeting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.close_at) + (c.tls ? " TLS" : ""));
    ServerScript script;
    script.close_at = c.close_at;
    FakeSmtpServer server(script);
    ASSERT_TRUE(server.Start(false, c.tls));
    KZ_SmtpClient client;
    client.Configure(Settings(server.port(), false, c.tls));
    const int64_t start = CoarseMs64();
    EXPECT_FALSE(client.SendMail("x"));
    EXPECT_EQ(client.LastError(), c.error);
    // A closed connection must show up as a failed read, not as a time limit running out.
    EXPECT_EQ(client.LastReadResult(), kSmtpReadFailed);
    EXPECT_LT(CoarseMs64() - start, 5000);
  }
}

TEST_F(SmtpClientTest, TheMailGoesOnlyOverTheDaemonsTlsPolicy) {
  // The server's certificate has an EC key; the weak suites on offer are
  // the ECDSA ones.
  struct Case {
    const char* label;
    int max_version;
    const char* suites;
    bool sent;
  } cases[] = {
      {"TLS 1.1 only", TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
      {"TLS 1.2 CBC suites only", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:@SECLEVEL=0", false},
      {"TLS 1.2 ECDHE AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"library defaults", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerScript script;
    script.tls_max_version = c.max_version;
    script.tls12_suites = c.suites;
    FakeSmtpServer server(script);
    ASSERT_TRUE(server.Start(false, true));
    KZ_SmtpClient client;
    client.Configure(Settings(server.port(), false, true));
    EXPECT_EQ(client.SendMail("x"), c.sent);
    if (!c.sent) {
      EXPECT_EQ(client.LastError(), kSmtpHandshakeFailed);
    }
    server.Join();
    EXPECT_EQ(Contains(server.lines, "QUIT"), c.sent);
  }
}

namespace {

// Shared by both tests that use RacingClock; only one of them resets it, but each call still moves
// time on by five seconds.
std::atomic<int64_t> g_clock_calls{0};

// Five seconds pass with every look at the clock.
int64_t RacingClock() { return 1700000000 + 5 * g_clock_calls++; }

}  // namespace

TEST_F(SmtpClientTest, SilentServerEndsByStopFlagReplyLimitOrDisconnect) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way == 0 ? "stop flag" : way == 1 ? "reply limit" : "disconnect");
    ServerScript script;
    // No greeting and total silence: the client has to wait for a greeting that never comes until
    // one of the three ways ends it.
    script.greeting.clear();
    script.silent_from = "GREETING";
    FakeSmtpServer server(script);
    ASSERT_TRUE(server.Start(false, false));
    KZ_SmtpClient client;
    client.Configure(Settings(server.port(), false, false));
    std::atomic<bool> stop{false};
    client.SetStopFlag(&stop);
    // Only this way gets the racing clock, so the reply limit runs out before the helper's 300 ms;
    // in this way the helper only sleeps.
    if (way == 1) client.SetClock(RacingClock);

    std::thread helper([&] {
      SleepMs(300);
      if (way == 0) stop = true;
      // Disconnect comes from another thread while SendMail is blocked in its read, so the read
      // fails instead of waiting on.
      if (way == 2) client.Disconnect();
    });
    const int64_t start = CoarseMs64();
    EXPECT_FALSE(client.SendMail("x"));
    const int64_t took = CoarseMs64() - start;
    helper.join();
    switch (way) {
      case 0:
        EXPECT_EQ(client.LastError(), kSmtpNoGreeting);
        EXPECT_TRUE(client.LastReadResult() == kSmtpReadStopped ||
                    client.LastReadResult() == kSmtpReadStoppedInWait);
        // At least 250 ms shows the client really waited until the flag was raised.
        EXPECT_GE(took, 250);
        break;
      case 1:
        EXPECT_EQ(client.LastError(), kSmtpReplyTimedOut);
        EXPECT_EQ(client.LastReadResult(), kSmtpReadTimedOut);
        break;
      default:
        EXPECT_EQ(client.LastError(), kSmtpNoGreeting);
        EXPECT_EQ(client.LastReadResult(), kSmtpReadFailed);
        EXPECT_GE(took, 250);
        break;
    }
    // Every way must end well under the fake server's twenty-second receive limit.
    EXPECT_LT(took, 3000);
    client.Disconnect();
    server.Join();
  }
}

TEST_F(SmtpClientTest, SilenceAfterTheMessageIsNoSuccess) {
  ServerScript script;
  // Everything up to the message's final "." gets answered; the verdict on the message never
  // comes.
  script.silent_from = "END";
  FakeSmtpServer server(script);
  ASSERT_TRUE(server.Start(false, false));
  KZ_SmtpClient client;
  client.Configure(Settings(server.port(), false, false));
  // Reset so this test's clock starts from the base value.
  g_clock_calls = 0;
  client.SetClock(RacingClock);
  EXPECT_FALSE(client.SendMail("x"));
  EXPECT_EQ(client.LastError(), kSmtpReplyTimedOut);
  client.Disconnect();
  server.Join();
  // Without a verdict the client must not treat the mail as sent or go on to QUIT.
  EXPECT_FALSE(Contains(server.lines, "QUIT"));
}

TEST_F(SmtpClientTest, OneClientSendsAgainAfterAFailure) {
  KZ_SmtpClient client;
  ServerScript script;
  script.replies["PASS"] = "535 5.7.8 Authentication failed\r\n";
  FakeSmtpServer refusing(script);
  // The same client object is used for both sends, both over TLS.
  ASSERT_TRUE(refusing.Start(false, true));
  client.Configure(Settings(refusing.port(), false, true));
  EXPECT_FALSE(client.SendMail("first"));
  EXPECT_EQ(client.LastError(), kSmtpPasswordRefused);

  // The next mail starts by closing the first connection, which lets the
  // first server end.
  FakeSmtpServer server;
  ASSERT_TRUE(server.Start(false, true));
  client.Configure(Settings(server.port(), false, true));
  EXPECT_TRUE(client.SendMail("second"));
  EXPECT_EQ(client.LastError(), 0);
  EXPECT_STREQ(client.LastReply(), "221 2.0.0 Bye");
  // Joined only after the second send, because the first server stays in its read until the client
  // closes the first connection.
  refusing.Join();
  EXPECT_FALSE(Contains(refusing.lines, "QUIT"));
  client.Disconnect();
  // Disconnect also clears the kept reply.
  EXPECT_STREQ(client.LastReply(), "");
  server.Join();
  EXPECT_TRUE(Contains(server.lines, "QUIT"));
}
