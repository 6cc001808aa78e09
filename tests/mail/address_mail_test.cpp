/*
 * Tests the address-mail feature: deciding when a changed public IPv6 address is due to be mailed,
 * composing the report, sending it through an SMTP client and keeping the outcome in a state file.
 * Each fixture test builds one mail object over a FakeHost that answers interface and
 * source-address questions, with global fake clocks the tests advance by hand. Mails run on the
 * mail object's own thread, so tests call MinuteTick, wait for WaitUntilIdle, and only then read
 * Status, the state file, the FakeSmtp transcript and the LogCapture text. FakeSmtp serves one
 * connection on its own thread, and its recorded lines are read after Join.
 */
#include "mail/address_mail.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/daemon_log.h"
#include "base/net_address.h"
#include "base/staging_log.h"
#include "base/time_text.h"
#include "support/loopback_pair.h"
#include "support/temp_dir.h"
#include "support/tls_test_files.h"

namespace {

// Credentials handed to the client; several tests check that the log never contains the password,
// plain or base64-encoded.
constexpr char kUser[] = "report-user";
constexpr char kPassword[] = "Pw.report-77";

// The clocks the mail sees; tests move them.
std::atomic<int64_t> g_now{1700000000};
// These globals outlive every test, so the fixture constructor resets both before each one.
std::atomic<uint32_t> g_ms{123456};
int64_t FakeNow() { return g_now.load(); }
uint32_t FakeMs() { return g_ms.load(); }

using Address = std::array<uint8_t, kIPv6Bytes>;

// Parses IPv6 text into 16 bytes; a bad literal fails the current test but still returns the
// all-zero address.
Address V6(const char* text) {
  Address a{};
  EXPECT_TRUE(ParseIPv6(text, a.data())) << text;
  return a;
}

// Formats an address as the mail code does, so expected text compares equal (for example
// "2001:db8:5::10" comes back as "2001:db8:5:0:0:0:0:10").
std::string Text6(const uint8_t* address) {
  char text[kIPv6TextSize];
  FormatIPv6(address, text, sizeof(text));
  return text;
}

// IPv4 counterpart of V6; a parse failure is reported and yields 0.
uint32_t V4(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseIPv4(text, &a)) << text;
  return a;
}

// The host as the mail sees it: its interface addresses and the source
// address the routing table would pick, with the questions asked of it.
struct FakeHost {
  // Interface addresses, reported in this order; tests rely on that order to pick which public
  // address counts.
  std::vector<Address> v6;
  std::vector<uint32_t> v4;
  // Answers of the source-address look-ups in turn; missing ones fail.
  std::vector<Address> sources;
  // Every source look-up, host and port, recorded even when it fails; tests check both how many
  // were asked and what.
  std::vector<std::pair<std::string, uint16_t>> asked;

  // The callbacks capture this, so the FakeHost must outlive any mail object holding them; the
  // fixture declares host_ before mail_ for that reason.
  KZ_HostAddressSource Source() {
    KZ_HostAddressSource s;
    // Copies at most kMaxInterfaceAddresses entries so the caller's fixed array cannot overflow;
    // extra entries are silently dropped.
    s.interfaces6 = [this](uint8_t (*out)[kIPv6Bytes]) {
      int n = 0;
      for (const Address& a : v6) {
        if (n == kMaxInterfaceAddresses) break;
        memcpy(out[n++], a.data(), kIPv6Bytes);
      }
      return n;
    };
    s.interfaces4 = [this](uint32_t* out) {
      int n = 0;
      for (uint32_t a : v4) {
        if (n == kMaxInterfaceAddresses) break;
        out[n++] = a;
      }
      return n;
    };
    // Each call takes the answer at index asked.size() before recording, so the first call gets
    // sources[0], the second sources[1], and so on.
    s.source6 = [this](uint8_t* out, const char* host, uint16_t port) {
      const size_t turn = asked.size();
      asked.emplace_back(host, port);
      // A call past the end of the list, or an all-zero entry, makes the look-up fail; tests put
      // Address{} in the list to fail one turn on purpose.
      if (turn >= sources.size() || IsZeroIPv6(sources[turn].data())) return false;
      memcpy(out, sources[turn].data(), kIPv6Bytes);
      return true;
    };
    return s;
  }
};

// The service log and the timer's staging buffer, read back after Stop.
class LogCapture {
 public:
  // The staging buffer reads the fake clock and forwards to the daemon log, so stamped lines carry
  // the test's time.
  explicit LogCapture(const std::string& path) : path_(path), stage_(FakeNow) {
    log_.Configure(0, KZ_DaemonLog::kDefaultFlushInterval, path_.c_str());
    started_ = log_.Start();
    stage_.SetTarget(&log_);
    stage_.Start();
  }
  ~LogCapture() {
    stage_.Stop();
    log_.Stop();
  }
  bool started() const { return started_; }
  KZ_DaemonLog* log() { return &log_; }
  KZ_MinMemLog* stage() { return &stage_; }
  // Flushes and stops both logs before reading, because lines only reach the file after a flush;
  // the capture is finished after this call.
  std::string Text() {
    stage_.Flush();
    stage_.Stop();
    log_.Stop();
    std::string out;
    FILE* f = fopen(path_.c_str(), "rb");
    if (f == nullptr) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) out.append(chunk, n);
    fclose(f);
    return out;
  }

 private:
  std::string path_;
  KZ_DaemonLog log_;
  KZ_MinMemLog stage_;
  bool started_ = false;
};

std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) out.append(chunk, n);
  fclose(f);
  return out;
}

// Polls every 5 ms, so the default limit of 20000 ms allows about 4000 checks; returns false if
// the mail thread is still running at the end.
bool WaitUntilIdle(const KZ_AddressMail& mail, int ms_limit = 20000) {
  for (int waited = 0; waited < ms_limit; waited += 5) {
    if (!mail.MailThreadRunning()) return true;
    SleepMs(5);
  }
  return false;
}

// A one-connection plain SMTP server on 127.0.0.1 on its own thread; what
// it saw is read after Join().
class FakeSmtp {
 public:
  // The default script greets, offers AUTH LOGIN and accepts any credentials.
  struct Script {
    bool greet = true;
    // Reply to AUTH LOGIN; the rest of the dialogue always succeeds.
    std::string auth_reply = "334 VXNlcm5hbWU6\r\n";
    // Reads but never answers after the greeting.
    bool silent = false;
  };

  // No socket exists until Start, and port() is only meaningful after Start succeeds.
  explicit FakeSmtp(Script script) : script_(std::move(script)) {}
  FakeSmtp() : FakeSmtp(Script()) {}
  // Joining here keeps the server thread from touching members after they are destroyed.
  ~FakeSmtp() { Join(); }

  // Listens before the thread starts, so the port can be handed to the mail settings at once.
  bool Start() {
    if (!listener_.Open(false)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  uint16_t port() const { return listener_.port; }
  // Must be called before reading lines or message, because the server thread writes them without
  // locking.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> connected{false};
  // Command lines seen so far; the lines themselves are read after Join().
  std::atomic<int> line_count{0};
  std::vector<std::string> lines;
  // The DATA body, each line followed by CRLF, without the terminating dot line.
  std::string message;

 private:
  void Run() {
    ScopedSigpipeBlock no_sigpipe;
    struct pollfd p = {listener_.fd.get(), POLLIN, 0};
    // Gives up if nobody connects within 10 s, so a test whose mail never dials still ends.
    if (poll(&p, 1, 10000) != 1) return;
    TestFd fd(accept(listener_.fd.get(), nullptr, nullptr));
    if (fd.get() < 0) return;
    connected = true;
    struct timeval limit = {20, 0};
    // A 20 s receive timeout ends ReadLine if the client stops talking, so Join cannot hang
    // forever.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    fd_ = fd.get();
    // With greet off the connection is closed right after accept, without a single byte sent.
    if (!script_.greet) return;
    if (!Write("220 fake.example.test ESMTP\r\n")) return;
    std::string step;
    bool in_data = false;
    std::string line;
    // A small state machine: step remembers that the next two lines are the AUTH LOGIN user and
    // password, and in_data collects the message body until the lone dot.
    while (ReadLine(&line)) {
      if (in_data) {
        if (line == ".") {
          in_data = false;
          if (!Write("250 queued\r\n")) return;
        } else {
          message += line + "\r\n";
        }
        continue;
      }
      lines.push_back(line);
      line_count.fetch_add(1);
      // Silent servers still record each line, so a test can see the client reached the dialogue,
      // but never answer.
      if (script_.silent) continue;
      std::string reply;
      if (step == "USER") {
        reply = "334 UGFzc3dvcmQ6\r\n";
        step = "PASS";
      } else if (step == "PASS") {
        reply = "235 ok\r\n";
        step.clear();
      } else if (line.rfind("EHLO", 0) == 0) {
        reply = "250-fake\r\n250 AUTH LOGIN\r\n";
      } else if (line == "AUTH LOGIN") {
        reply = script_.auth_reply;
        // Only a 334 reply continues to the credential lines; any other auth reply leaves the
        // client to react to the refusal.
        if (reply.rfind("334", 0) == 0) step = "USER";
      } else if (line == "DATA") {
        reply = "354 go ahead\r\n";
        in_data = true;
      } else if (line == "QUIT") {
        Write("221 bye\r\n");
        return;
      } else {
        reply = "250 ok\r\n";
      }
      if (!Write(reply)) return;
    }
  }

  // True only when the whole reply went out in one send; MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE.
  bool Write(const std::string& text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }

  // Returns one CRLF-terminated line without its terminator, buffering partial reads in pending_;
  // false on close, error or the receive timeout.
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        *line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        return true;
      }
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  Script script_;
  LoopbackListener listener_;
  int fd_ = -1;
  std::string pending_;
  std::thread thread_;
};

KZ_MailSettings ReadySettings(uint16_t port) {
  KZ_MailSettings s;
  s.enable_sendmail = true;
  s.probe_enum = true;
  s.server_addr = "127.0.0.1";
  s.server_port = port;
  s.mail_username = kUser;
  s.mail_password = kPassword;
  s.mail_from = "host@example.test";
  s.mail_sendto = "owner@example.test";
  s.mail_subject = "_Zorva_dnsmail_";
  return s;
}

// A mail object on a fake host with fake clocks and a state file in a
// scratch directory.
class AddressMailTest : public ::testing::Test {
 protected:
  // mail_ keeps a reference to client_, which is declared before it and so is built first and
  // destroyed last.
  AddressMailTest() : mail_(client_) {
    g_now.store(1700000000);
    g_ms.store(123456);
    mail_.SetClocks(FakeNow, FakeMs);
    // One loopback, one link-local and one public address, so by default the first public address
    // is 2001:db8:5::10.
    host_.v6 = {V6("::1"), V6("fe80::1"), V6("2001:db8:5::10")};
    host_.v4 = {V4("127.0.0.1"), V4("192.0.2.10")};
    mail_.SetHostSource(host_.Source());
    setup_.mail = ReadySettings(25);
    setup_.ftp_port_v4 = 2121;
    setup_.ftp_port_v6 = 2122;
    setup_.log_level = 1;
    setup_.state_path = dir_.Sub("zmaildns.ini");
  }
  // Stops any mail thread before the members it uses are destroyed.
  ~AddressMailTest() override { mail_.StopMailThread(); }

  // A state file as an earlier run left it, then the start decision.
  void Restart(int64_t time, int result, const char* address) {
    // A separate object writes the state file so that mail_ itself only sees it by reading it in
    // Configure.
    KZ_AddressMail writer(client_);
    writer.Configure(setup_);
    // An ASSERT here returns from Restart only; the calling test goes on, but is already marked
    // failed.
    ASSERT_TRUE(writer.WriteMailState(time, result, V6(address).data()));
    ASSERT_TRUE(mail_.Configure(setup_));
  }

  ScopedSigpipeBlock no_sigpipe_;
  TempDir dir_;
  FakeHost host_;
  KZ_SmtpClient client_;
  KZ_AddressMail mail_;
  KZ_AddressMailSetup setup_;
};

TEST(AddressMailSettings, MailIsReadyOnlyWithEverythingItNeeds) {
  // Each case starts from complete settings and changes one field.
  struct Case {
    const char* name;
    void (*change)(KZ_MailSettings&);
    bool ready;
  };
  const Case cases[] = {
      {"complete", [](KZ_MailSettings&) {}, true},
      {"switch off", [](KZ_MailSettings& s) { s.enable_sendmail = false; }, false},
      {"no password", [](KZ_MailSettings& s) { s.mail_password.clear(); }, false},
      {"no server", [](KZ_MailSettings& s) { s.server_addr.clear(); }, false},
      {"no subject", [](KZ_MailSettings& s) { s.mail_subject.clear(); }, false},
      {"no user", [](KZ_MailSettings& s) { s.mail_username.clear(); }, false},
      {"port 0", [](KZ_MailSettings& s) { s.server_port = 0; }, false},
      // The client refuses these itself, with its own error codes.
      {"no sender", [](KZ_MailSettings& s) { s.mail_from.clear(); }, true},
      {"no recipient", [](KZ_MailSettings& s) { s.mail_sendto.clear(); }, true},
  };
  // Port 465 is only a nonzero value here; no connection is made.
  for (const Case& c : cases) {
    KZ_MailSettings s = ReadySettings(465);
    c.change(s);
    EXPECT_EQ(MailReady(s), c.ready) << c.name;
  }
}

TEST(AddressMailSettings, StateFileLivesInTheConfigFolder) {
  // The folder gets "config/zmaildns.ini" appended, with or without a trailing slash.
  EXPECT_EQ(MailStatePath("/opt/zorva/"), "/opt/zorva/config/zmaildns.ini");
  EXPECT_EQ(MailStatePath("/opt/zorva"), "/opt/zorva/config/zmaildns.ini");
  EXPECT_EQ(MailStatePath("."), "./config/zmaildns.ini");
  EXPECT_EQ(MailStatePath("/"), "/config/zmaildns.ini");
}

// Bytes 0 to 7 read little-endian form ip0: 20 01 0d b8 00 00 00 00 gives 0xb80d0120; bytes 8 to
// 15, 00 .. 00 01, give 0x0100000000000000.
TEST(AddressMailSettings, AddressHalvesAreLittleEndianNumbers) {
  Address a = V6("2001:db8::1");
  uint64_t ip0 = 0;
  uint64_t ip1 = 0;
  SplitMailedAddress(a.data(), &ip0, &ip1);
  EXPECT_EQ(ip0, 0xb80d0120ull);
  EXPECT_EQ(ip1, 0x0100000000000000ull);
  Address back{};
  JoinMailedAddress(ip0, ip1, back.data());
  EXPECT_EQ(back, a);
  // An address with every byte nonzero and different checks that no byte is lost or swapped in the
  // round trip.
  Address all = V6("ffff:fffe:fdfc:fbfa:f9f8:f7f6:f5f4:f3f2");
  SplitMailedAddress(all.data(), &ip0, &ip1);
  JoinMailedAddress(ip0, ip1, back.data());
  EXPECT_EQ(back, all);
}

TEST(AddressMailSettings, ProbeDestinationsAreGlobalAddressesOfTwoProviders) {
  Address fixed1 = V6(kProbeTarget1);
  Address fixed2 = V6(kProbeTarget2);
  const uint8_t first[4] = {0x20, 0x01, 0x48, 0x60};
  const uint8_t second[4] = {0x2a, 0x00, 0x14, 0x50};
  EXPECT_EQ(memcmp(fixed1.data(), first, 4), 0);
  EXPECT_EQ(memcmp(fixed2.data(), second, 4), 0);
  // Covers zero, small values, values just under the moduli and the largest uint32_t, where the
  // sums must still fit in two bytes.
  for (uint32_t ms : {0u, 4u, 3507u, 26999u, 123456789u, 0xffffffffu}) {
    Address made{};
    MakeReportTarget6(0, ms, made.data());
    EXPECT_EQ(memcmp(made.data(), first, 4), 0) << Text6(made.data());
    // Bytes 4-5 and 8-9 hold clock-derived numbers; for ms 3507, target 0 gets 3507 % 27000 + 5 =
    // 3512 and 3507 % 10000 + 7 = 3514.
    EXPECT_EQ(made[4] * 256 + made[5], ms % 27000 + 5);
    EXPECT_EQ(made[8] * 256 + made[9], ms % 10000 + 7);
    MakeReportTarget6(1, ms, made.data());
    EXPECT_EQ(memcmp(made.data(), second, 4), 0) << Text6(made.data());
    EXPECT_EQ(made[4] * 256 + made[5], ms % 26000 + 7);
    EXPECT_EQ(made[8] * 256 + made[9], ms % 15000 + 3);
  }
}

// The state file uses an ini layout with a mark section and a Mail_dns section holding the time,
// result, both address halves and a code.
TEST_F(AddressMailTest, StateFileIsWrittenInItsLayoutAndReadBack) {
  mail_.Configure(setup_);
  const Address a = V6("2001:db8:77::5");
  ASSERT_TRUE(mail_.WriteMailState(1712345678, kMailSent, a.data()));
  uint64_t ip0 = 0;
  uint64_t ip1 = 0;
  SplitMailedAddress(a.data(), &ip0, &ip1);
  std::string file = ReadFile(setup_.state_path);
  // The server's addresses, for root alone.
  struct stat st;
  ASSERT_EQ(stat(setup_.state_path.c_str(), &st), 0);
  // Only the permission bits are compared, and the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string lines;
  // Joins the non-empty lines with '|', dropping any CR, so the check does not depend on line
  // endings or blank lines.
  for (size_t at = 0; at < file.size();) {
    size_t end = file.find('\n', at);
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines += line + "|";
    at = end + 1;
  }
  EXPECT_EQ(lines, "[Ini_head]|Information:=0|[Mail_status]|key=1|[Mail_dns]|"
                   "time=1712345678|result=1|ip0=" + std::to_string(ip0) +
                       "|ip1=" + std::to_string(ip1) + "|code=0|");

  // A fresh object with its own client shows that Configure reads the stored state back.
  KZ_SmtpClient other_client;
  KZ_AddressMail restarted(other_client);
  ASSERT_TRUE(restarted.Configure(setup_));
  KZ_AddressMailStatus s = restarted.Status();
  EXPECT_EQ(s.last_attempt, 1712345678);
  EXPECT_EQ(s.last_result, kMailSent);
  EXPECT_EQ(Text6(s.mailed_address), Text6(a.data()));

  // A second write keeps the layout, and other lines of the file.
  FILE* f = fopen(setup_.state_path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fputs("[Owner_notes]\nnote=keep me\n", f);
  fclose(f);
  ASSERT_TRUE(mail_.WriteMailState(1712349999, kMailFailed, a.data()));
  ASSERT_TRUE(restarted.ReadMailState());
  EXPECT_EQ(restarted.LastResult(), kMailFailed);
  EXPECT_EQ(restarted.LastAttempt(), 1712349999);
  file = ReadFile(setup_.state_path);
  EXPECT_NE(file.find("note=keep me"), std::string::npos);
  const size_t time_at = file.find("time=1712349999");
  // The failed result appears in the file as -100, and the old result=1 line must be gone rather
  // than duplicated.
  const size_t result_at = file.find("result=-100");
  const size_t code_at = file.find("code=0");
  EXPECT_LT(time_at, result_at);
  EXPECT_LT(result_at, code_at);
  EXPECT_NE(code_at, std::string::npos);
  EXPECT_EQ(file.find("result=1"), std::string::npos);
}

TEST_F(AddressMailTest, StateFileIsOnlyTakenWithItsMarkAndGivesDefaults) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool taken;
    int64_t attempt;
    int result;
  };
  // Without a file, or without the key=1 mark, nothing is taken and the defaults remain: attempt 0
  // and result kMailSent.
  const Case cases[] = {
      {"no file", nullptr, false, 0, kMailSent},
      {"mark missing", "[Mail_dns]\ntime=5\nresult=-100\n", false, 0, kMailSent},
      {"mark 2", "[Mail_status]\nkey=2\n[Mail_dns]\ntime=5\nresult=-100\n", false,
       0, kMailSent},
      {"mark only", "[Mail_status]\nkey=1\n", true, 0, kMailSent},
      {"failed mail", "[Mail_status]\nkey=1\n[Mail_dns]\ntime=77\nresult=-100\n",
       true, 77, kMailFailed},
  };
  for (const Case& c : cases) {
    // Removed first so each case starts from its own content, or none.
    remove(setup_.state_path.c_str());
    if (c.content != nullptr) {
      FILE* f = fopen(setup_.state_path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fputs(c.content, f);
      fclose(f);
    }
    KZ_SmtpClient client;
    KZ_AddressMail mail(client);
    mail.Configure(setup_);
    EXPECT_EQ(mail.ReadMailState(), c.taken) << c.name;
    EXPECT_EQ(mail.LastAttempt(), c.attempt) << c.name;
    EXPECT_EQ(mail.LastResult(), c.result) << c.name;
  }
}

TEST_F(AddressMailTest, WhenAMailIsDueByLastResultAndElapsedTime) {
  struct Case {
    int result;
    int64_t elapsed;  // seconds since the last attempt; negative: clock back
    bool same_address;
    bool due;
  };
  // The wait depends on the last result: 60 s after a sent mail and only for a different address,
  // 180 s after a report that could not be prepared, and 360 s after a failure or lack of memory.
  const Case cases[] = {
      // After a mail that went out: only a new address, never within 60 s.
      {kMailSent, 59, false, false},
      {kMailSent, 60, false, true},
      {kMailSent, 86400, true, false},
      {kMailSent, -3600, false, true},
      {kMailSent, -3600, true, false},
      // A report that could not be prepared: 180 s.
      {kMailNotPrepared, 59, false, false},
      {kMailNotPrepared, 179, true, false},
      {kMailNotPrepared, 180, true, true},
      {kMailNotPrepared, -10, true, true},
      // A failed mail, or no memory for it: 360 s.
      {kMailFailed, 180, false, false},
      {kMailFailed, 359, true, false},
      {kMailFailed, 360, true, true},
      {kMailFailed, -86400, true, true},
      {kMailNoMemory, 359, true, false},
      {kMailNoMemory, 360, true, true},
  };
  // This is also the fixture's public interface address, so same_address keeps it and otherwise a
  // different public address replaces it.
  const char* kMailed = "2001:db8:5::10";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "result " << c.result << " after "
                                      << c.elapsed << " s");
    host_.v6 = {V6("::1"), V6("fe80::1"),
                V6(c.same_address ? kMailed : "2001:db8:5::99")};
    // A negative elapsed puts the last attempt in the future; it counts as due, except after a
    // sent mail with the same address.
    Restart(g_now.load() - c.elapsed, c.result, kMailed);
    EXPECT_EQ(mail_.AddressChanged(), c.due);
  }
}

// With interface probing, the first public address in interface order is compared with the mailed
// one.
TEST_F(AddressMailTest, InterfaceProbingTakesTheFirstPublicAddress) {
  Restart(0, kMailSent, "2001:db8:5::10");
  // Local addresses before it do not count, later public ones neither.
  host_.v6 = {V6("::1"), V6("fe80::7"), V6("fec0::3"), V6("2001:db8:5::10"),
              V6("2001:db8:5::11")};
  EXPECT_FALSE(mail_.AddressChanged());
  host_.v6 = {V6("fe80::7"), V6("2001:db8:5::11"), V6("2001:db8:5::10")};
  // Here ::11 comes first, so it is taken even though the mailed ::10 is also present.
  EXPECT_TRUE(mail_.AddressChanged());
  // No public address at all: nothing to mail.
  host_.v6 = {V6("::1"), V6("fe80::7")};
  EXPECT_FALSE(mail_.AddressChanged());
  host_.v6.clear();
  EXPECT_FALSE(mail_.AddressChanged());
  // Interface probing never asks for a source address.
  EXPECT_TRUE(host_.asked.empty());
}

TEST_F(AddressMailTest, SourceProbingAsksTheFixedDestinationsInTurn) {
  setup_.mail.probe_enum = false;
  Restart(0, kMailSent, "2001:db8:5::10");
  // 1000057 % 100 == 57, so the two ports asked are 21662 + 57 = 21719 and 19282 + 57 = 19339.
  g_ms.store(1000057);  // ms % 100 == 57

  // The first look-up fails on the zero entry, so the second destination is asked and its answer,
  // ::20, differs from the mailed ::10.
  host_.sources = {Address{}, V6("2001:db8:5::20")};
  EXPECT_TRUE(mail_.AddressChanged());
  ASSERT_EQ(host_.asked.size(), 2u);
  EXPECT_EQ(host_.asked[0].first, kProbeTarget1);
  EXPECT_EQ(host_.asked[0].second, 21662 + 57);
  EXPECT_EQ(host_.asked[1].first, kProbeTarget2);
  EXPECT_EQ(host_.asked[1].second, 19282 + 57);

  // The first answer serves alone; the mailed address is no change.
  host_.asked.clear();
  host_.sources = {V6("2001:db8:5::10")};
  EXPECT_FALSE(mail_.AddressChanged());
  EXPECT_EQ(host_.asked.size(), 1u);

  host_.asked.clear();
  host_.sources.clear();
  // Both look-ups fail, both are recorded, and a missing source address is not a change.
  EXPECT_FALSE(mail_.AddressChanged());
  EXPECT_EQ(host_.asked.size(), 2u);
}

TEST_F(AddressMailTest, ReportListsTheHostsAddressesAndPorts) {
  // The zero IPv4 entry must not appear in the report; the other three are listed in order.
  host_.v4 = {V4("127.0.0.1"), 0, V4("192.0.2.10"), V4("10.1.2.3")};
  host_.v6 = {V6("::1"), V6("fe80::1:2"), V6("2001:db8:5::10"), V6("fd00::9")};
  // The callback answers true for IPv4 only, which the report shows as "warning 4" for IPv4 and
  // "ok" for IPv6.
  mail_.SetFirewallFull([](bool ipv4) { return ipv4; });
  mail_.Configure(setup_);
  g_ms.store(777777);
  char buffer[kReportBufferSize];
  const int n = mail_.ComposeReport(buffer, sizeof(buffer));
  ASSERT_GT(n, 0);
  ASSERT_EQ(static_cast<size_t>(n), strlen(buffer));
  const std::string report = buffer;

  // The header carries the millisecond clock in decimal and the second clock in hex.
  char head[200];
  snprintf(head, sizeof(head), "Zorva report (777777 : %llx):\r\n",
           static_cast<unsigned long long>(g_now.load()));
  const std::string expected_start =
      std::string(head) +
      "Ftp port [ipv4:ipv6]=2121:2122 (Firewall: warning 4:ok)\r\n"
      "Ipv4 :127.0.0.1\r\n"
      "Ipv4 :192.0.2.10\r\n"
      "Ipv4 :10.1.2.3\r\n"
      "Ipv6 [local] :0:0:0:0:0:0:0:1\r\n"
      "Ipv6 [local] :fe80:0:0:0:0:0:1:2\r\n"
      "Ipv6 [internet] :2001:db8:5:0:0:0:0:10\r\n"
      "Ipv6 [internet] :fd00:0:0:0:0:0:0:9\r\n"
      "Information: it seems you have enabled random ipv6 address in server, "
      "suggest to disable it\r\n"
      "Date time: " + ClockText(g_now.load(), false, ' ') + "\r\n";
  EXPECT_EQ(report.substr(0, expected_start.size()), expected_start);

  const std::string rest = report.substr(expected_start.size());
  // These lines hold values that differ per report, so only their shape is checked.
  const std::regex random_lines(
      "Verify-Key: [0-9a-f]+:[0-9a-f]+\r\n"
      "Security-IP: [0-9a-f]+:[0-9a-f]+\r\n"
      "Data-id: [0-9]+-[0-9]+ :277\r\n"
      "Ip-token: [0-9a-f]+:[0-9a-f]+\r\n"
      "\r\n\r\n\\*{8}\r\nThis is not a spam mail!\r\n"
      "This mail is sended by Zorva software for private ipv6 dns\r\n"
      "For more information: README.md of the ZorvaSvr sources\r\n"
      "\\*{8}\r\n");
  EXPECT_TRUE(std::regex_match(rest, random_lines)) << rest;
  EXPECT_EQ(mail_.PrepareError(), 0);
}

TEST_F(AddressMailTest, RandomAddressHintNeedsSeveralPublicAddresses) {
  struct Case {
    std::vector<const char*> addresses;
    bool hint;
  };
  // The hint appears when there is more than one public address; loopback, link-local and fec0
  // addresses are not counted.
  const Case cases[] = {
      // Loopback and link-local come with every IPv6 host.
      {{"::1", "fe80::1", "2001:db8::5"}, false},
      {{"::1", "fe80::1", "fe80::2", "fec0::1", "2001:db8::5"}, false},
      {{"2001:db8::5", "2001:db8::6"}, true},
      {{"::1", "fe80::1", "2001:db8::5", "2001:db8::a:b:c"}, true},
  };
  mail_.Configure(setup_);
  for (const Case& c : cases) {
    host_.v6.clear();
    for (const char* a : c.addresses) host_.v6.push_back(V6(a));
    char buffer[kReportBufferSize];
    ASSERT_GT(mail_.ComposeReport(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(strstr(buffer, "random ipv6 address") != nullptr, c.hint)
        << c.addresses.size() << " addresses";
  }
}

TEST_F(AddressMailTest, ReportIsNotPreparedWithoutAPublicAddress) {
  struct Case {
    const char* name;
    bool probe_enum;
    std::vector<const char*> interfaces;
    std::vector<const char*> sources;  // "" fails that look-up
    int result;
    int prepare_error;
  };
  // Each failure returns its own negative result and sets a matching prepare error; the last case
  // succeeds because the second source look-up answers with a public address.
  const Case cases[] = {
      {"no interface address", true, {}, {}, kReportNoInterface, kPrepareNoInterface},
      {"only local ones", true, {"::1", "fe80::1"}, {}, kReportNoPublic,
       kPrepareNoPublic},
      {"no source address", false, {"2001:db8::5"}, {"", ""}, kReportNoSource,
       kPrepareNoSource},
      {"local source address", false, {"2001:db8::5"}, {"fe80::4"},
       kReportNotPublic, kPrepareNotPublic},
      {"second try serves", false, {"2001:db8::5"}, {"", "2001:db8::6"}, 1, 0},
  };
  for (const Case& c : cases) {
    setup_.mail.probe_enum = c.probe_enum;
    mail_.Configure(setup_);
    host_.v6.clear();
    for (const char* a : c.interfaces) host_.v6.push_back(V6(a));
    host_.sources.clear();
    // An empty string becomes the all-zero address, which the FakeHost treats as a failed look-up.
    for (const char* a : c.sources) host_.sources.push_back(*a ? V6(a) : Address{});
    host_.asked.clear();
    char buffer[kReportBufferSize];
    const int n = mail_.ComposeReport(buffer, sizeof(buffer));
    if (c.result > 0) {
      EXPECT_GT(n, 0) << c.name;
    } else {
      EXPECT_EQ(n, c.result) << c.name;
    }
    EXPECT_EQ(mail_.PrepareError(), c.prepare_error) << c.name;
  }
}

// For the report the two destinations are made from the millisecond clock rather than being the
// fixed probe targets.
TEST_F(AddressMailTest, SourceProbingForTheReportUsesClockMadeDestinations) {
  setup_.mail.probe_enum = false;
  mail_.Configure(setup_);
  g_ms.store(54321);
  host_.sources = {Address{}, V6("2001:db8::6")};
  char buffer[kReportBufferSize];
  ASSERT_GT(mail_.ComposeReport(buffer, sizeof(buffer)), 0);
  ASSERT_EQ(host_.asked.size(), 2u);
  Address first{};
  Address second{};
  MakeReportTarget6(0, 54321, first.data());
  MakeReportTarget6(1, 54321, second.data());
  EXPECT_EQ(host_.asked[0].first, Text6(first.data()));
  // 54321 % 200 = 121, so the ports are 61801 and 62226.
  EXPECT_EQ(host_.asked[0].second, 61680 + 54321 % 200);
  EXPECT_EQ(host_.asked[1].first, Text6(second.data()));
  EXPECT_EQ(host_.asked[1].second, 62105 + 54321 % 200);
}

TEST_F(AddressMailTest, MailWithoutServerSettingsIsNeverAttempted) {
  setup_.mail.server_addr.clear();
  // Configure reports unusable settings with false; neither the owner's request nor ten minutes of
  // ticks then start a thread.
  EXPECT_FALSE(mail_.Configure(setup_));
  mail_.RequestMail();
  host_.v6 = {V6("2001:db8::99")};
  for (int minute = 0; minute < 10; ++minute) {
    g_now += 60;
    EXPECT_FALSE(mail_.MinuteTick());
  }
  EXPECT_FALSE(mail_.MailThreadRunning());
  EXPECT_EQ(mail_.Status().not_prepared + mail_.Status().failed, 0);
}

TEST_F(AddressMailTest, NoPublicAddressIsRetriedAfter180Seconds) {
  LogCapture log(dir_.Sub("zlog.txt"));
  ASSERT_TRUE(log.started());
  // Attach hands over pointers to the log objects; the capture must outlive every use by the mail.
  mail_.Attach(log.log(), log.stage());
  host_.v6 = {V6("::1"), V6("fe80::1")};
  ASSERT_TRUE(mail_.Configure(setup_));

  // Without a public address there is no change to mail ...
  g_now += 60;
  EXPECT_FALSE(mail_.MinuteTick());
  // ... but the owner's request starts one, which cannot be prepared.
  mail_.RequestMail();
  const int64_t attempt = g_now.load();
  // The owner's request starts a mail right away even though no address changed, and the pending
  // flag is cleared once it has started.
  ASSERT_TRUE(mail_.MinuteTick());
  EXPECT_FALSE(mail_.ForcePending());
  ASSERT_TRUE(WaitUntilIdle(mail_));
  KZ_AddressMailStatus s = mail_.Status();
  EXPECT_EQ(s.last_result, kMailNotPrepared);
  EXPECT_EQ(s.prepare_error, kPrepareNoPublic);
  EXPECT_EQ(s.last_attempt, attempt);
  EXPECT_EQ(s.not_prepared, 1);
  // Nothing was sent, so nothing is stored.
  EXPECT_EQ(ReadFile(setup_.state_path), "");

  // The retry is due 180 s after the attempt: 120 and 179 s are too early, 180 s starts the second
  // try.
  g_now += 120;
  EXPECT_FALSE(mail_.MinuteTick());
  g_now += 59;
  EXPECT_FALSE(mail_.MinuteTick());
  g_now += 1;
  ASSERT_TRUE(mail_.MinuteTick());
  ASSERT_TRUE(WaitUntilIdle(mail_));
  EXPECT_EQ(mail_.Status().not_prepared, 2);

  const std::string text = log.Text();
  const std::string stamp = TimeText(attempt, 0);
  EXPECT_NE(text.find(stamp + " Send mail: prepare failed [-505]\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Timerdaemon: found ipv6 change, will try to send dns mail\r\n"),
            std::string::npos)
      << text;
}

TEST_F(AddressMailTest, FullMailGoesOutAndIsRemembered) {
  FakeSmtp server;
  ASSERT_TRUE(server.Start());
  setup_.mail = ReadySettings(server.port());
  LogCapture log(dir_.Sub("zlog.txt"));
  mail_.Attach(log.log(), log.stage());
  host_.v6 = {V6("::1"), V6("fe80::1"), V6("2001:db8:5::10")};
  // With this set, starting a mail for a new address calls the remove-long-maps callback once.
  setup_.removelong_onipv6change = true;
  ASSERT_TRUE(mail_.Configure(setup_));
  int removals = 0;
  mail_.SetRemoveLongMaps([&removals] { ++removals; });

  g_now += 60;
  // The state starts empty, so the public ::10 is a new address and the first tick starts the
  // mail.
  ASSERT_TRUE(mail_.MinuteTick());
  EXPECT_EQ(removals, 1);
  // Within the minute nothing further starts, whether it still runs or not.
  EXPECT_FALSE(mail_.MinuteTick());
  ASSERT_TRUE(WaitUntilIdle(mail_));
  server.Join();

  KZ_AddressMailStatus s = mail_.Status();
  EXPECT_EQ(s.last_result, kMailSent);
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(s.smtp_error, 0);
  EXPECT_EQ(Text6(s.mailed_address), "2001:db8:5:0:0:0:0:10");
  EXPECT_NE(server.message.find("X-zorva-ipv6: \"2001:db8:5:0:0:0:0:10 "),
            std::string::npos)
      << server.message;
  // The extra header ends with the IPv6 FTP port from the setup.
  EXPECT_NE(server.message.find(" 2122\"\r\n"), std::string::npos);
  EXPECT_NE(server.message.find("\r\n\r\nZorva report ("), std::string::npos);
  EXPECT_NE(server.message.find("Ipv6 [internet] :2001:db8:5:0:0:0:0:10\r\n"),
            std::string::npos);

  uint64_t ip0 = 0;
  uint64_t ip1 = 0;
  SplitMailedAddress(V6("2001:db8:5::10").data(), &ip0, &ip1);
  const std::string state = ReadFile(setup_.state_path);
  EXPECT_NE(state.find("result=1"), std::string::npos) << state;
  EXPECT_NE(state.find("ip0=" + std::to_string(ip0)), std::string::npos);
  EXPECT_NE(state.find("ip1=" + std::to_string(ip1)), std::string::npos);
  // The clock has not moved since the tick, so the stored time equals the attempt time.
  EXPECT_NE(state.find("time=" + std::to_string(g_now.load())), std::string::npos);

  // The same address later on sends nothing more.
  for (int minute = 0; minute < 5; ++minute) {
    g_now += 60;
    EXPECT_FALSE(mail_.MinuteTick());
  }
  EXPECT_EQ(removals, 1);

  const std::string text = log.Text();
  EXPECT_NE(text.find(TimeText(s.last_attempt, 0) + " Send mail: success to send mail\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos);
}

// The stored address matches the host's and was mailed two hours ago, so no tick starts a mail.
TEST_F(AddressMailTest, RestartWithTheSameAddressWaitsUntilNmal) {
  FakeSmtp server;
  ASSERT_TRUE(server.Start());
  setup_.mail = ReadySettings(server.port());
  setup_.removelong_onipv6change = true;
  int removals = 0;
  mail_.SetRemoveLongMaps([&removals] { ++removals; });
  Restart(g_now.load() - 7200, kMailSent, "2001:db8:5::10");

  for (int minute = 0; minute < 10; ++minute) {
    g_now += 60;
    EXPECT_FALSE(mail_.MinuteTick());
  }
  EXPECT_FALSE(server.connected);

  // A request sets force, which sends even for the unchanged address and still calls the
  // remove-long-maps callback once.
  mail_.RequestMail();
  EXPECT_TRUE(mail_.Status().force);
  g_now += 60;
  ASSERT_TRUE(mail_.MinuteTick());
  ASSERT_TRUE(WaitUntilIdle(mail_));
  server.Join();
  EXPECT_TRUE(server.connected);
  EXPECT_FALSE(server.message.empty());
  EXPECT_EQ(mail_.LastResult(), kMailSent);
  EXPECT_EQ(removals, 1);
  EXPECT_NE(ReadFile(setup_.state_path).find("time=" + std::to_string(g_now.load())),
            std::string::npos);
}

TEST_F(AddressMailTest, FailedMailIsLoggedStoredAndRetriedAfter360Seconds) {
  struct Case {
    const char* name;
    FakeSmtp::Script script;
    int error;
    const char* logged;  // after the time text
  };
  // One server refuses the login with a reply containing a control byte; the other accepts the
  // connection but never greets.
  FakeSmtp::Script refuse;
  refuse.auth_reply = "504 5.7.4 Unrecognized\x01 authentication\r\n";
  FakeSmtp::Script mute;
  mute.greet = false;
  // The logged server reply stops before the control byte.
  const Case cases[] = {
      {"refused login", refuse, kSmtpLoginRefused,
       " Send mail: failed to send mail,error=-10034 [504 5.7.4 Unrecognized]\r\n"},
      {"no greeting", mute, kSmtpNoGreeting,
       " Send mail: failed to send mail,error=-10016\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtp server(c.script);
    ASSERT_TRUE(server.Start());
    setup_.mail = ReadySettings(server.port());
    setup_.removelong_onipv6change = true;
    int removals = 0;
    mail_.SetRemoveLongMaps([&removals] { ++removals; });
    // A fresh log directory per case keeps each case's log text separate.
    TempDir logs;
    LogCapture log(logs.Sub("zlog.txt"));
    mail_.Attach(log.log(), log.stage());
    // Mailed earlier: ::10; the host now has ::11.
    Restart(g_now.load() - 600, kMailSent, "2001:db8:5::10");
    host_.v6 = {V6("2001:db8:5::11")};

    const int64_t failed_before = mail_.Status().failed;
    ASSERT_TRUE(mail_.MinuteTick());
    ASSERT_TRUE(WaitUntilIdle(mail_));
    server.Join();
    // The clock did not move during the mail, so this is the attempt time that is stored and
    // logged.
    const int64_t failed_at = g_now.load();
    KZ_AddressMailStatus s = mail_.Status();
    EXPECT_EQ(s.last_result, kMailFailed);
    EXPECT_EQ(s.smtp_error, c.error);
    EXPECT_EQ(s.failed, failed_before + 1);
    // The stored address stays the one that was mailed.
    EXPECT_EQ(Text6(s.mailed_address), "2001:db8:5:0:0:0:0:10");
    // A separate reader shows the failure, its time and the unchanged mailed address reached the
    // state file.
    KZ_SmtpClient reader_client;
    KZ_AddressMail reader(reader_client);
    reader.Configure(setup_);
    EXPECT_EQ(reader.LastResult(), kMailFailed);
    EXPECT_EQ(reader.LastAttempt(), failed_at);
    EXPECT_EQ(Text6(reader.Status().mailed_address), "2001:db8:5:0:0:0:0:10");

    // Retries of the same mail leave the long maps alone.
    g_now += 359;
    EXPECT_FALSE(mail_.MinuteTick());
    g_now += 1;
    EXPECT_TRUE(mail_.AddressChanged());
    EXPECT_EQ(removals, 1);

    const std::string text = log.Text();
    EXPECT_NE(text.find(TimeText(failed_at, 0) + c.logged), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    // The credentials must not appear in base64 either.
    KZ_Base64 b64;
    ASSERT_TRUE(b64.Encode(kPassword));
    EXPECT_EQ(text.find(b64.Output()), std::string::npos);
    // The log and the counter are local to this loop pass, so the mail must drop its pointers to
    // them before they are destroyed.
    mail_.Attach(nullptr, nullptr);
    mail_.SetRemoveLongMaps(nullptr);
  }
}

TEST_F(AddressMailTest, StoppingEndsAMailWaitingForTheServer) {
  // The silent server lets the client connect and send but never replies.
  FakeSmtp::Script silent;
  silent.silent = true;
  FakeSmtp server(silent);
  ASSERT_TRUE(server.Start());
  setup_.mail = ReadySettings(server.port());
  ASSERT_TRUE(mail_.Configure(setup_));
  g_now += 60;
  ASSERT_TRUE(mail_.MinuteTick());
  // Let it reach the dialogue, where the server never answers.
  for (int i = 0; i < 400 && server.line_count.load() == 0; ++i) SleepMs(5);
  const int64_t before = CoarseMs64();
  // Stopping must end the blocked dialogue well within 3 s, and the interrupted mail counts as
  // failed.
  mail_.StopMailThread();
  EXPECT_LT(CoarseMs64() - before, 3000);
  EXPECT_FALSE(mail_.MailThreadRunning());
  EXPECT_EQ(mail_.LastResult(), kMailFailed);
  server.Join();
}

TEST_F(AddressMailTest, MailStoppedBeforeItBeganIsNotPrepared) {
  mail_.Configure(setup_);
  // With the stop flag already set, RunMail runs on the test's thread and gives up before
  // preparing, still recording the attempt time and counting one not-prepared mail.
  std::atomic<bool> stop{true};
  mail_.RunMail(&stop);
  KZ_AddressMailStatus s = mail_.Status();
  EXPECT_EQ(s.last_result, kMailNotPrepared);
  EXPECT_EQ(s.last_attempt, g_now.load());
  EXPECT_EQ(s.not_prepared, 1);
  EXPECT_EQ(s.sent + s.failed, 0);
}

}  // namespace
