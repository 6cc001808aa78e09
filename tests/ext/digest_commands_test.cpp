// Digest and key commands against a server in this process: the exact
// replies by login, file digests checked with OpenSSL, the early ends of the
// long runs, and command protection with signatures a client makes itself.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include "base/clock.h"
#include "support/client_digests.h"
#include "support/server_fixture.h"
#include "support/test_accounts.h"

namespace {

using Greeting = UserGreeting;

// The benchmarks' full runs (a gigabyte and more each) are part of the
// optimised suite only; the sanitizer suites would spend minutes on code
// that their shorter tests already cover, and a skip there would read as a
// check left undone.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZORVA_FULL_BENCHMARK_RUNS 1
#endif

// Selects the login in As: kNobody stays logged out, and the rest index the account names there in
// this order.
enum Who { kNobody, kGuest, kAdmin, kProxy };

class DigestCommandsTest : public ServerTest {
 protected:
  // Extra settings are appended after log level 1. The docs share is at level 0, and the joe
  // accounts get the backup folder. pat is the account kProxy logs in as.
  void Start(const std::string& settings = std::string()) {
    ServerSetup setup;
    setup.settings = kLogLevel1 + settings;
    setup.dirs = {"docs", "docs/sub", "backup"};
    setup.shares = "0*docs*{dir}/docs\n";
    setup.accounts =
        RootAndJoeAccounts("Backup_dir={dir}/backup\n") +
        "[User_proxy]\nActive_Mode=1\nUser_Name=pat\nPass_Word=patpw\nAccess_Level=2\n";
    ServerTest::Start(setup);
    docs_ = Path("docs");
    backup_ = Path("backup");
  }
  Greeting User(FtpTestClient& c, const std::string& name) { return SendUser(c, name); }
  // Opens and greets a connection and, for anyone but kNobody, sends USER and PASS of name plus
  // "pw", expecting "230 Login OK". The greeting's id, slot and key can be handed back for
  // challenges and status reads.
  std::unique_ptr<FtpTestClient> As(Who who, bool ipv6 = false, Greeting* greeting = nullptr) {
    // Indexed by Who, so this order must match the enum.
    static const char* const kNames[] = {nullptr, "joe", "root", "pat"};
    auto c = Greeted(ipv6);
    if (who != kNobody) {
      Greeting g = User(*c, kNames[who]);
      if (greeting != nullptr) *greeting = g;
      EXPECT_EQ(c->Command(Printf("PASS %spw", kNames[who])).substr(0, 13), "230 Login OK ");
    }
    return c;
  }
  // Waits until the ended session gave its slot back; afterwards its record
  // may be read from this thread.
  void AwaitSlotFree(int slot) {
    // Polls every 2 ms, for about 4 seconds at most, until FindFreeSession returns this slot. The
    // assert then fails if it never did.
    for (int i = 0; i < 2000 && server_->FindFreeSession(false) != slot; ++i) SleepMs(2);
    ASSERT_EQ(server_->FindFreeSession(false), slot);
  }
  // Waits until the session runs the command of this code; what the client
  // sends from then on arrives while the handler works.
  void AwaitRunning(int slot, int code) {
    // Polls for up to about 10 seconds in 2 ms steps. The session must be dispatching and its
    // command code must match.
    KZ_FtpSession& s = *server_->Session(slot, false);
    for (int i = 0; i < 5000; ++i) {
      if (s.loop_state.load() == KZ_FtpSession::kStateDispatching &&
          s.command_code.load() == code) {
        return;
      }
      SleepMs(2);
    }
    ADD_FAILURE() << "command " << code << " never ran";
  }
  std::string WriteFile(const std::string& path, size_t size) {
    // A Mersenne Twister seeded with the size makes the same size always give the same bytes. The
    // bytes are returned so the test can digest them itself.
    std::string data(size, '\0');
    std::mt19937 gen(static_cast<unsigned>(size));
    for (char& ch : data) ch = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << data;
    return data;
  }

  struct Case {
    Who who;
    const char* before;  // sent first when not null; its reply is not checked
    const char* line;
    const char* reply;   // a regular expression for the whole reply
  };
  // Each case gets a fresh connection, so state left by one row, such as a CINT key or a JKEY
  // step, cannot reach the next. The whole reply must match the expression.
  void RunCases(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const Case& k = cases[i];
      auto c = As(k.who);
      if (k.before != nullptr) c->Command(k.before);
      std::string reply = c->Command(k.line);
      EXPECT_TRUE(std::regex_match(reply, std::regex(k.reply)))
          << k.line << " (as " << k.who << "): " << reply;
    }
  }

  std::string docs_;
  std::string backup_;
};

}  // namespace

TEST_F(DigestCommandsTest, RepliesByLogin) {
  // Shake code 12345 is echoed in decimal by SHAK and as 3039, its hex form, in the MKEY reply.
  Start("[Zorva_option]\nFtp_shakecode=12345\n");
  // In the JKEY rows a second argument of 1 or 2 gives 201. With no second argument, or with 3
  // after a preceding "JKEY 1a 2", the reply is 200.
  const Case cases[] = {
      {kNobody, nullptr, "SHAK 1f", "200 12345 0\r\n"},
      {kNobody, nullptr, "SHAK", "200 12345 0\r\n"},
      {kGuest, nullptr, "SHAK 1f", "550 use before login\r\n"},
      {kNobody, nullptr, "MKEY 5", "220 [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ 0 [0-9a-f]+ 3039 \\|400\r\n"},
      {kNobody, nullptr, "MKY1", "220 [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ 0 [0-9a-f]+ 3039 \\|400\r\n"},
      {kGuest, nullptr, "MKEY 5", "550 unkonwn command\r\n"},
      {kNobody, nullptr, "XSEC", "200 [0-9a-f]+ [0-9a-f]+\r\n"},
      {kProxy, nullptr, "XSEC", "200 [0-9a-f]+ [0-9a-f]+\r\n"},
      {kNobody, nullptr, "CCHK", "550 login first\r\n"},
      {kGuest, nullptr, "CCHK", "500 old command , please update your client program\r\n"},
      {kNobody, nullptr, "Q256", "550  unknown command\r\n"},
      {kGuest, nullptr, "URND", "550  unknown command\r\n"},
      {kNobody, nullptr, "JKEY 1a", "550 login first\r\n"},
      {kProxy, nullptr, "JKEY 1a", "550 unknown command\r\n"},
      {kGuest, nullptr, "JKEY 0", "450 bad parameter\r\n"},
      {kGuest, nullptr, "JKEY zz 1", "450 bad parameter\r\n"},
      {kGuest, nullptr, "JKEY", "450 bad parameter\r\n"},
      {kGuest, nullptr, "JKEY 1a", "200 [0-9a-f]+\r\n"},
      {kGuest, nullptr, "JKEY 1a 1", "201 [0-9a-f]+\r\n"},
      {kGuest, nullptr, "JKEY 1a 2", "201 [0-9a-f]+\r\n"},
      {kGuest, "JKEY 1a 2", "JKEY 1a 3", "200 [0-9a-f]+\r\n"},
      {kGuest, nullptr, "T256", "550 unknown command\r\n"},
      {kGuest, nullptr, "TECC", "550 unknown command\r\n"},
      {kNobody, nullptr, "TECC", "550 login first\r\n"},
      {kProxy, nullptr, "F256 x", "550 unknown command\r\n"},
      {kGuest, nullptr, "F256", "550 bad parameter\r\n"},
      {kGuest, "CWD docs", "F256 ../x", "550 bad filename\r\n"},
      {kGuest, "CWD docs", "F256 ..", "550 bad filename\r\n"},
      {kGuest, "CWD docs", "F256 a*b", "550 bad filename\r\n"},
      {kGuest, "CWD docs", "F256 a:b", "550 bad filename\r\n"},
      {kGuest, nullptr, "F256 x", "550 bad directory\r\n"},
      {kGuest, "CWD docs", "F256 missing", "550 file not exist or failed to open\r\n"},
      {kGuest, "CWD docs", "F256 sub", "550 file not exist or failed to open\r\n"},
      {kNobody, nullptr, "CINT 5", "550 login first\r\n"},
      {kGuest, nullptr, "CINT 5", "450 command protect disabled or key already exist\r\n"},
      {kGuest, nullptr, "NEXP 1 5*x", "550 0 not ready\r\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));

  // A refused MKEY after login counts as a bad command.
  Greeting g;
  // MKEY and MKY1 sent after login are both refused, and the status line then counts two bad
  // commands.
  auto c = As(kGuest, false, &g);
  EXPECT_EQ(c->Command("MKEY"), "550 unkonwn command\r\n");
  EXPECT_EQ(c->Command("MKY1 3"), "550 unkonwn command\r\n");
  char line[2048];
  ASSERT_GT(server_->SessionStatusLine(g.slot, false, line, sizeof(line)), 0);
  EXPECT_NE(std::string(line).find("bad cmd times:2("), std::string::npos) << line;
}

TEST_F(DigestCommandsTest, RepliesUnderOtherSettings) {
  // With the joint CRC off, JKEY with 1 or 2 answers 200. With command protection on, CINT
  // succeeds once per session and a second attempt is refused.
  Start("[Zorva_extend]\nFtp_jointcrc=0\n[Zorva_option]\nCommand_protect=1\n");
  // A signature must be exactly 128 characters after "kind counter*". Lengths 127 and 129, a
  // missing kind, or no asterisk part are all bad parameters.
  const std::string sig127 = "NEXP 1 5*" + std::string(127, 'a');
  const std::string sig129 = "NEXP 1 5*" + std::string(129, 'a');
  const std::string no_kind = "NEXP x*" + std::string(128, 'a');
  const std::string sig128 = "NEXP 1 5*" + std::string(128, 'a');
  const Case cases[] = {
      {kGuest, nullptr, "JKEY 1a 2", "200 [0-9a-f]+\r\n"},
      {kGuest, nullptr, "JKEY 1a 1", "200 [0-9a-f]+\r\n"},
      {kGuest, nullptr, "CINT zz", "550 bad parameter found\r\n"},
      {kGuest, nullptr, "CINT", "550 bad parameter found\r\n"},
      {kGuest, nullptr, "CINT 5", "200 [0-9a-f]+ [0-9a-f]+\r\n"},
      {kGuest, "CINT 5", "CINT 6", "450 command protect disabled or key already exist\r\n"},
      {kProxy, nullptr, "CINT 5", "550 unknown command\r\n"},
      {kGuest, nullptr, "NEXP 1 5*x", "550 0 not ready\r\n"},
      {kGuest, "CINT 5", sig127.c_str(), "550 bad parameter found\r\n"},
      {kGuest, "CINT 5", sig129.c_str(), "550 bad parameter found\r\n"},
      {kGuest, "CINT 5", no_kind.c_str(), "550 bad parameter found\r\n"},
      {kGuest, "CINT 5", "NEXP 1 5", "550 bad parameter found\r\n"},
      {kGuest, "CINT 5", sig128.c_str(), "200 [0-9]+\r\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(DigestCommandsTest, PreLoginRepliesFollowTheSettings) {
  // With these settings SHAK's flag becomes 1, MKEY answers 221 with 1 in its fourth field, and
  // the shake code 255 shows as ff.
  Start("[Zorva_ftp]\nLogin_v4musttls=1\n[Zorva_extend]\nUse_accountsha=1\n"
        "[Zorva_option]\nFtp_shakecode=255\n");
  const Case cases[] = {
      {kNobody, nullptr, "SHAK", "200 255 1\r\n"},
      {kNobody, nullptr, "MKEY", "221 [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ 1 [0-9a-f]+ ff \\|400\r\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(DigestCommandsTest, MkeyAnnouncesTheSessionAndShakeCodesBecomeTheChallenge) {
  Start();
  {
    auto c = Greeted();
    Greeting g = User(*c, "joe");
    unsigned id = 0, slot = 99;
    unsigned long long started = 0, key = 0;
    int code = 0, sha = -1;
    std::string reply = c->Command("MKEY 0");
    // Reads the code, id, start time, slot, flag and key. Every field after the code except the
    // flag is parsed as hex.
    ASSERT_EQ(sscanf(reply.c_str(), "%d %x %llx %x %d %llx", &code, &id, &started, &slot, &sha,
                     &key),
              6)
        << reply;
    EXPECT_EQ(code, 220);
    EXPECT_EQ(id, g.id);
    EXPECT_EQ(static_cast<int>(slot), g.slot);
    EXPECT_EQ(key, g.key);
    EXPECT_LE(static_cast<int64_t>(started), NowSeconds());
    EXPECT_GT(static_cast<int64_t>(started), NowSeconds() - 60);
    // MKEY 0 left the challenge at 0.
    EXPECT_EQ(c->Command("PAS6 " + D256("joepw", 0, g.id, g.key)), "230 Login OK |2 0\r\n");
  }
  // Each step sends one or two lines, each answered with a 2xx reply, then logs in against the
  // expected challenge. The last shake code set counts, except that MKEY 0 after SHAK 1f keeps 1f,
  // and a SHAK that does not parse keeps the earlier abc.
  struct Step {
    const char* lines[2];
    unsigned long long challenge;
  } steps[] = {
      {{"SHAK 1f", nullptr}, 0x1f},
      {{"SHAK 0", nullptr}, 0},
      {{"MKEY 2b", nullptr}, 0x2b},
      {{"SHAK 1f", "MKEY 0"}, 0x1f},
      {{"MKY1 abc", "SHAK zz"}, 0xabc},
  };
  for (const Step& step : steps) {
    auto c = Greeted();
    Greeting g = User(*c, "joe");
    for (const char* line : step.lines) {
      if (line != nullptr) {
        EXPECT_EQ(c->Command(line).substr(0, 1), "2") << line;
      }
    }
    EXPECT_EQ(c->Command("PAS6 " + D256("joepw", step.challenge, g.id, g.key)),
              "230 Login OK |2 0\r\n")
        << step.lines[0];
  }
}

TEST_F(DigestCommandsTest, FileDigestsMatchOpenSsl) {
  Start();
  // Sizes around multiples of 524288, plus an empty file, are compared with OpenSSL's SHA-256.
  std::string big = WriteFile(docs_ + "/big.bin", 3 * 524288 + 1000);
  WriteFile(docs_ + "/empty", 0);
  std::string exact = WriteFile(backup_ + "/exact.bin", 524288);
  const int64_t runs = server_->Stats().hash_runs.load();

  auto c = As(kGuest);
  EXPECT_EQ(c->Command("CWD docs").substr(0, 4), "250 ");
  EXPECT_EQ(c->Command("F256 big.bin"), "200 " + Sha256(big) + "\r\n");
  EXPECT_EQ(c->Command("F256 empty"), "200 " + Sha256("") + "\r\n");
  EXPECT_EQ(c->Command("F256 ./big.bin"), "550 bad filename\r\n");
  // Only the two successful digests count in hash_runs; the refused "./big.bin" does not.
  EXPECT_EQ(server_->Stats().hash_runs.load(), runs + 2);

  auto backup = Greeted();
  // As joe.back, the session resolves exact.bin in the backup folder.
  User(*backup, "joe.back");
  EXPECT_EQ(backup->Command("PASS joepw"), "230 Login OK |2 0\r\n");
  EXPECT_EQ(backup->Command("F256 exact.bin"), "200 " + Sha256(exact) + "\r\n");
  EXPECT_EQ(server_->Stats().hash_runs.load(), runs + 3);
}

TEST_F(DigestCommandsTest, FileDigestStopsForANewCommand) {
  Start();
  // Sparse: reading it costs no disk, and it takes far longer to digest
  // than the client waits before it interrupts.
  const std::string path = docs_ + "/huge.bin";
  WriteFile(path, 1);
  ASSERT_EQ(truncate(path.c_str(), 8LL << 30), 0);
  Greeting g;
  auto c = As(kGuest, false, &g);
  EXPECT_EQ(c->Command("CWD docs").substr(0, 4), "250 ");
  const int64_t started = CoarseMs64();
  ASSERT_TRUE(c->Send("F256 huge.bin\r\n"));
  // Waits until the digest is running, so ABOR arrives while the handler works.
  AwaitRunning(g.slot, 51);
  SleepMs(20);
  ASSERT_TRUE(c->Send("ABOR\r\n"));
  // The interrupted digest answers 450 first and ABOR its own 226 after it. The 30-second bound
  // shows the 8 GiB digest stopped early.
  EXPECT_EQ(c->ReadReply(60000), "450 unknown error\r\n");
  EXPECT_EQ(c->ReadReply(), "226 Command OK\r\n");
  EXPECT_LT(CoarseMs64() - started, 30000);
  EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n");
}

TEST_F(DigestCommandsTest, FileDigestEndsWithTheService) {
  Start();
  const std::string path = docs_ + "/huge.bin";
  WriteFile(path, 1);
  ASSERT_EQ(truncate(path.c_str(), 8LL << 30), 0);
  Greeting g;
  auto c = As(kGuest, false, &g);
  EXPECT_EQ(c->Command("CWD docs").substr(0, 4), "250 ");
  ASSERT_TRUE(c->Send("F256 huge.bin\r\n"));
  AwaitRunning(g.slot, 51);
  SleepMs(20);
  const int64_t started = CoarseMs64();
  // Stopping the service mid-digest must finish within 30 seconds and close the connection, and no
  // 200 digest reply may arrive.
  server_->StopService();
  EXPECT_LT(CoarseMs64() - started, 30000);
  EXPECT_TRUE(c->ClosedByPeer());
  EXPECT_EQ(c->Pending().find("200 "), std::string::npos) << c->Pending();
}

TEST_F(DigestCommandsTest, Sha256BenchmarkStopsForANewCommand) {
  Start();
  Greeting g;
  auto c = As(kAdmin, false, &g);
  // The NOOP sent while the benchmark runs ends it with 500, and the NOOP is answered afterwards.
  ASSERT_TRUE(c->Send("T256 9\r\n"));
  AwaitRunning(g.slot, 96);
  SleepMs(20);
  ASSERT_TRUE(c->Send("NOOP\r\n"));
  EXPECT_EQ(c->ReadReply(120000), "500 benchmark failed\r\n");
  EXPECT_EQ(c->ReadReply(), "200 Command OK\r\n");
}

#ifdef ZORVA_FULL_BENCHMARK_RUNS
// Three TECC forms: no argument, one argument, and a second argument of 1. Only the last reports
// ver=1.
TEST_F(DigestCommandsTest, ChecksumBenchmarkReplies) {
  Start();
  auto c = As(kAdmin);
  struct Row {
    const char* line;
    const char* reply;
  } rows[] = {
      {"TECC", "200 Crc rate : [0-9]+ ms per GB :[0-9a-f]+ ver=0\r\n"},
      {"TECC 7", "200 Crc rate : [0-9]+ ms per GB :[0-9a-f]+ ver=0\r\n"},
      {"TECC 7 1", "200 Crc rate : [0-9]+ ms per GB :[0-9a-f]+ ver=1\r\n"},
  };
  for (const Row& k : rows) {
    ASSERT_TRUE(c->Send(std::string(k.line) + "\r\n"));
    std::string reply = c->ReadReply(120000);
    EXPECT_TRUE(std::regex_match(reply, std::regex(k.reply))) << k.line << ": " << reply;
  }
}

TEST_F(DigestCommandsTest, Sha256BenchmarkDigestsTwoGigabytes) {
  Start();
  // The benchmark's input, rebuilt here from its description.
  std::string buffer(1 << 20, '\x54');
  const uint32_t n = 400;
  const uint32_t complement = ~n;
  memcpy(&buffer[0], &n, 4);
  memcpy(&buffer[4], &complement, 4);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
  // 2048 passes of the 1 MiB buffer make the two gigabytes, with the same marks as in the CPU
  // benchmark test.
  for (uint64_t k = 1; k <= 2048; ++k) {
    uint64_t value = ((k - 1) % 16 + 1) * (255ull << 32) + n + (1ull << 39);
    memcpy(&buffer[400 * 1024 + 12 * (k - 1)], &value, 8);
    EVP_DigestUpdate(ctx, buffer.data(), buffer.size());
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);

  auto c = As(kAdmin);
  // A non-numeric argument still runs the full 2048 passes. The reply is a number followed by the
  // hex digest.
  ASSERT_TRUE(c->Send("T256 x\r\n"));
  std::string reply = c->ReadReply(300000);
  EXPECT_TRUE(std::regex_match(reply, std::regex("200 [0-9]+ " + Hex(digest, 32) + "\r\n")))
      << reply;
}
#endif  // ZORVA_FULL_BENCHMARK_RUNS

// Before CINT, NEXP answers "0 not ready". CINT returns the salt and a server value, and the
// client derives the key from these and the password. Each accepted NEXP returns a step that the
// client adds to its salt before signing the next one.
TEST_F(DigestCommandsTest, ProtectedCommandPassesOnceWithItsSignature) {
  Start("[Zorva_option]\nCommand_protect=1\n");
  Greeting g;
  auto c = As(kGuest, false, &g);
  EXPECT_EQ(c->Command("NEXP 4 1*" + std::string(128, 'a')), "550 0 not ready\r\n");
  unsigned long long salt = 0, server_value = 0;
  std::string reply = c->Command("CINT 1234");
  ASSERT_EQ(sscanf(reply.c_str(), "200 %llx %llx", &salt, &server_value), 2) << reply;
  const std::string key = ProtectKey(0x1234, "joepw", salt, server_value);

  // Two announcements move the salt on by the step each reply handed out.
  unsigned step = 0;
  reply = c->Command("NEXP 4 1*" + std::string(128, 'a'));
  ASSERT_EQ(sscanf(reply.c_str(), "200 %u", &step), 1) << reply;
  EXPECT_GE(step, 1u);
  salt += step;
  reply = c->Command("NEXP 1 7*" + std::string(128, 'b'));
  ASSERT_EQ(sscanf(reply.c_str(), "200 %u", &step), 1) << reply;
  salt += step;
  const std::string argument = "docs/report.txt";
  // The signature covers the argument, the key, kind 4, counter 0xabd and the current salt.
  const std::string signature = Signature(argument, key, 4, 0xabd, salt);
  reply = c->Command("NEXP 4 abd*" + signature);
  ASSERT_EQ(reply.substr(0, 4), "200 ") << reply;
  EXPECT_EQ(c->Command("QUIT"), "200 Command OK\r\n");
  AwaitSlotFree(g.slot);

  // After the session ends, its record keeps the key and the announced signature. ProtectCheck
  // passes only for the same kind and argument, and refusals leave the signature in place. A pass
  // moves the counter from 0xabd to 0xabe and uses the signature up.
  KZ_FtpSession& s = *server_->Session(g.slot, false);
  EXPECT_EQ(std::string(s.protect_key), key);
  EXPECT_TRUE(ProtectRequired(server_->Config(), s));
  EXPECT_FALSE(ProtectCheck(s, argument.c_str(), 1)) << "another kind";
  EXPECT_FALSE(ProtectCheck(s, "docs/other.txt", 4)) << "another argument";
  EXPECT_TRUE(ProtectCheck(s, argument.c_str(), 4))
      << "refusals leave the signature in place";
  EXPECT_EQ(s.protect_counter, 0xabeull);
  EXPECT_FALSE(ProtectCheck(s, argument.c_str(), 4)) << "a replay";
}
