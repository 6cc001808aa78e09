// The connect-mode commands against a server in this process: files and
// listings over the control connection (CGET, CPUT, CLST), registrations
// with the fixed data port (CONN, CONS), MODC and RESP.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "ext/connect_commands.h"
#include "ext/control_frames.h"
#include "support/control_relay_client.h"
#include "support/fake_services.h"
#include "support/file_service_fixture.h"

namespace {

// Drives the connect-mode commands through a real server started by the FileServiceTest fixture
// and checks replies, files on disk, traffic sums and service log lines. Each test logs in and
// issues commands over the control connection, reading relay frames back with RelayReader, or
// writes straight into a live session found with SessionOf to arm protection state. Uploads go
// through CputStart, which stops at the ready frame; the test then sends the framed stream itself
// and uses a NOOP reply to know the server reads commands again. CONN and CONS tests open a second
// connection to the fixed port, prove the key built from the argument and the announced random
// part, and transfer with RETR. The last test runs the handlers against FakeServices and compares
// the ordered events it records.
constexpr size_t kBlock = 524288;

// Deterministic pseudo-random bytes: the seed is scrambled once, then a linear congruential step
// runs per byte and bits from 23 upward of the state become the byte. The same size and seed
// always rebuild the same content, so a check can regenerate it, as the broken-off upload test
// does with Pattern(1000, 9). Size zero gives an empty string.
std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 23);
  }
  return data;
}

// Reads the whole file as binary; a file that cannot be opened yields no characters, so a missing
// file compares as the empty string, which the polling loop on half.bin relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Expected reply for a connect-mode failure: the relay frame of "500 " plus the number, so
// Failure(12) is the frame of "500 12".
std::string Failure(int n) { return RelayFrame("500 " + std::to_string(n)); }

class ConnectCommandTest : public FileServiceTest {
 protected:
  // Extended commands are switched on in the Zorva_ftp section first; extra settings, such as a
  // whole Zorva_option section, are appended after it.
  void StartRelay(const std::string& settings = std::string()) {
    Start("[Zorva_ftp]\nNo_cmdextend=0\n" + settings);
  }

  // Scans every slot in both the IPv4 and IPv6 tables. A login as "joe.back" shows up here as user
  // "joe" with backup_login set, which is why the tests pass "joe" and true. Returns nullptr when
  // nothing matches; the pointer is the server's own session, so tests write protection and key
  // fields into it directly.
  KZ_FtpSession* SessionOf(const char* user, bool backup) {
    for (int slot = 0; slot < server_->MaxUsers(); ++slot) {
      for (bool ipv6 : {false, true}) {
        KZ_FtpSession* s = server_->Session(slot, ipv6);
        if (s != nullptr && s->in_use.load() && s->logged_in &&
            (s->backup_login != 0) == backup && strcmp(s->user_name, user) == 0) {
          return s;
        }
      }
    }
    return nullptr;
  }

  // CGET: the bytes and the closing line.
  static bool Cget(FtpTestClient& c, const std::string& argument, std::string* data,
                   std::string* last) {
    if (!c.Send("CGET " + argument + "\r\n")) return false;
    // The reader collects the frames after the command: payload into data, the closing frame into
    // last; false means the send or the download read failed.
    RelayReader reader(c);
    return reader.Download(data, last);
  }

  // CPUT up to the ready line; the caller sends the stream.
  static std::string CputStart(FtpTestClient& c, const std::string& argument) {
    if (!c.Send("CPUT " + argument + "\r\n")) return "";
    RelayReader reader(c);
    std::string line;
    // Any failure gives an empty string, so the caller's comparison with the ready frame fails.
    return reader.Take(15, &line) ? line : "";
  }

  // Waits until the service counted the bytes of ended sessions.
  bool WaitBytes(int64_t down, int64_t up) {
    // Polls up to 200 times 10 ms, about two seconds, and both sums must match exactly.
    for (int i = 0; i < 200; ++i) {
      int64_t now_down = 0;
      int64_t now_up = 0;
      server_->TrafficSums(&now_down, &now_up);
      if (now_down == down && now_up == up) return true;
      SleepMs(10);
    }
    return false;
  }
  // Used only to print the current sums when WaitBytes times out.
  int64_t BytesDown() {
    int64_t down = 0;
    int64_t up = 0;
    server_->TrafficSums(&down, &up);
    return down;
  }
  int64_t BytesUp() {
    int64_t down = 0;
    int64_t up = 0;
    server_->TrafficSums(&down, &up);
    return up;
  }
};

TEST_F(ConnectCommandTest, CgetSendsFilesByteForByte) {
  StartRelay();
  // Sizes cover empty, one byte, exactly one kBlock and a multi-megabyte file whose last block is
  // partial; each seed is size + 1, so no two files share content.
  const size_t sizes[] = {0, 1, kBlock, 3 * 1024 * 1024 + 12345};
  int64_t total = 0;
  for (bool tls : {false, true}) {
    // The pass runs once in clear and once over TLS, and total keeps adding across both passes.
    auto c = LoggedIn("joe.back", "joepw", false, tls);
    for (size_t size : sizes) {
      const std::string name = "get" + std::to_string(size) + ".bin";
      const std::string content = Pattern(size, static_cast<unsigned>(size) + 1);
      WriteFile(backup_ + "/" + name, content);
      std::string data, last;
      ASSERT_TRUE(Cget(*c, "0|" + name, &data, &last)) << name << " tls=" << tls;
      EXPECT_EQ(last, RelayFrame("228 0")) << name;
      EXPECT_TRUE(data == content) << name << ": " << data.size() << " bytes arrived";
      total += static_cast<int64_t>(size);
    }
    // From an offset on, and the offset at the very end.
    std::string data, last;
    // old.txt holds the 8 bytes "old data": offset 3 leaves " data", 5 bytes, and offset 8 equals
    // the length, which still succeeds with an empty payload.
    ASSERT_TRUE(Cget(*c, "3|old.txt", &data, &last));
    EXPECT_EQ(data, " data");
    EXPECT_EQ(last, RelayFrame("228 0"));
    ASSERT_TRUE(Cget(*c, "8|old.txt", &data, &last));
    EXPECT_EQ(data, "");
    EXPECT_EQ(last, RelayFrame("228 0"));
    total += 5;
    // A plain NOOP reply proves the control connection is back in command mode after the relay
    // frames.
    EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n");
    EXPECT_EQ(c->Command("QUIT"), "200 Command OK\r\n");
  }
  // The blocks count as bytes sent to clients; the framing does not.
  EXPECT_TRUE(WaitBytes(total, 0)) << BytesDown();
}

TEST_F(ConnectCommandTest, CgetInsideAShare) {
  StartRelay();
  auto c = LoggedIn("joe", "joepw");
  // CWD into a share is needed because CGET at the share root fails, as FailureNumbers checks.
  EXPECT_EQ(c->Command("CWD /docs").substr(0, 4), "250 ");
  std::string data, last;
  ASSERT_TRUE(Cget(*c, "0|a.txt", &data, &last));
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(last, RelayFrame("228 0"));
  // A symbolic link to a file is a regular file when opened.
  ASSERT_TRUE(Cget(*c, "1|link.txt", &data, &last));
  // Offset 1 skips one byte, so the linked "hello" arrives as "ello".
  EXPECT_EQ(data, "ello");
}

TEST_F(ConnectCommandTest, CputStoresFilesByteForByte) {
  StartRelay();
  const size_t sizes[] = {0, 1, kBlock, 3 * 1024 * 1024 + 12345};
  int64_t total = 0;
  for (bool tls : {false, true}) {
    auto c = LoggedIn("joe.back", "joepw", false, tls);
    for (size_t size : sizes) {
      // The "s" suffix gives the TLS pass its own files, so each comparison checks a freshly
      // created file.
      const std::string name = "put" + std::to_string(size) + (tls ? "s" : "") + ".bin";
      const std::string content = Pattern(size, static_cast<unsigned>(size) + 7);
      ASSERT_EQ(CputStart(*c, "0|" + name), RelayFrame("218 0")) << name;
      // Full blocks, and odd ones that straddle the server's reads.
      ASSERT_TRUE(c->Send(RelayUploadStream(content, size > kBlock ? kBlock : 1000)));
      // The NOOP reply is read before the file, so the server has consumed the stream and gone
      // back to commands before the content is compared.
      EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n") << name;
      EXPECT_TRUE(ReadFile(backup_ + "/" + name) == content) << name;
      total += static_cast<int64_t>(size);
    }
    // An offset overwrites from there and keeps the rest.
    WriteFile(backup_ + "/mid.txt", "0123456789");
    // Offset 4 into "0123456789" overwrites two bytes: "0123" + "ab" + "6789".
    ASSERT_EQ(CputStart(*c, "4|mid.txt"), RelayFrame("218 0"));
    ASSERT_TRUE(c->Send(RelayUploadStream("ab", 1)));
    EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n");
    EXPECT_EQ(ReadFile(backup_ + "/mid.txt"), "0123ab6789");
    total += 2;
    // An existing file without offset is replaced.
    ASSERT_EQ(CputStart(*c, "0|mid.txt"), RelayFrame("218 0"));
    ASSERT_TRUE(c->Send(RelayUploadStream("new", 2)));
    EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n");
    EXPECT_EQ(ReadFile(backup_ + "/mid.txt"), "new");
    total += 3;
    EXPECT_EQ(c->Command("QUIT"), "200 Command OK\r\n");
  }
  // Both passes of uploads and both offset writes add to the upload sum; downloads stay zero.
  EXPECT_TRUE(WaitBytes(0, total)) << BytesUp();
}

TEST_F(ConnectCommandTest, CputClientMayGiveUpAndKeepsTheSession) {
  StartRelay();
  auto c = LoggedIn("joe.back", "joepw");
  ASSERT_EQ(CputStart(*c, "0|given.txt"), RelayFrame("218 0"));
  // A 3-byte data frame followed by a "599" frame ends the upload from the client side; the server
  // keeps what arrived and sends nothing, so the next reply read must be NOOP's.
  ASSERT_TRUE(c->Send(RelayFrame("218-3") + "abc" + RelayFrame("599 4")));
  EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n") << "no reply to the give-up";
  EXPECT_EQ(ReadFile(backup_ + "/given.txt"), "abc");
}

TEST_F(ConnectCommandTest, CputStreamSplitAnywhereArrivesWhole) {
  StartRelay();
  auto c = LoggedIn("joe.back", "joepw");
  const std::string content = "first\r\nline" + Pattern(20, 3);
  // The command and the whole upload in one stream: bytes that arrive right
  // behind the command line are the start of the upload, never commands.
  const std::string stream = "CPUT 0|split.bin\r\n" + RelayUploadStream(content, 9);
  // Every cut point from 1 to size - 1 is tried, including cuts inside the command line and inside
  // frame headers; the 3 ms pause separates the two pieces in time.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_TRUE(c->Send(stream.substr(0, cut)));
    SleepMs(3);
    ASSERT_TRUE(c->Send(stream.substr(cut)));
    std::string line = c->ReadLine();
    // When the first piece already carries bytes past the command line, this line may come before
    // the ready frame, as PipelinedBytesAreAnsweredFirst shows for CGET; it is skipped when
    // present.
    if (line == "550 not zero \r\n") line = c->ReadLine();
    ASSERT_EQ(line, RelayFrame("218 0")) << "cut " << cut;
    ASSERT_EQ(c->Command("NOOP"), "200 Command OK\r\n") << "cut " << cut;
    // Offset 0 replaces split.bin each round, so every cut must leave the same content.
    ASSERT_EQ(ReadFile(backup_ + "/split.bin"), content) << "cut " << cut;
  }
}

TEST_F(ConnectCommandTest, CputBrokenOffEndsTheSessionAndKeepsWhatArrived) {
  StartRelay();
  {
    auto c = LoggedIn("joe.back", "joepw");
    ASSERT_EQ(CputStart(*c, "0|half.bin"), RelayFrame("218 0"));
    const std::string block = Pattern(1000, 9);
    // Frame lengths are hex, "3e8" being 1000: one whole block goes out, then a second header
    // followed by only 500 of its bytes before the close.
    ASSERT_TRUE(c->Send(RelayFrame("218-3e8") + block + RelayFrame("218-3e8") +
                        block.substr(0, 500)));
    SleepMs(50);
    c->Close();
  }
  // The server stays; the file holds the whole blocks that arrived.
  auto next = LoggedIn("joe.back", "joepw");
  EXPECT_EQ(next->Command("NOOP"), "200 Command OK\r\n");
  // Polls up to about two seconds until the first block's 1000 bytes are on disk; a missing file
  // reads as empty and keeps the loop going.
  for (int i = 0; i < 200 && ReadFile(backup_ + "/half.bin").size() != 1000; ++i) SleepMs(10);
  EXPECT_EQ(ReadFile(backup_ + "/half.bin"), Pattern(1000, 9));
  std::string data, last;
  ASSERT_TRUE(Cget(*next, "0|half.bin", &data, &last));
  EXPECT_EQ(data, Pattern(1000, 9));
  // The block broke off: the receive failed because the client closed.
  server_->StopService();
  EXPECT_NE(instance_->ReadConfig("zlog.txt").find("<cput failed> read_error=7905 io_error=9303"),
            std::string::npos);
}

TEST_F(ConnectCommandTest, CputBadFramesEndTheSession) {
  StartRelay();
  // The first frame announces 0x80001 bytes, one more than kBlock; the others break the length
  // (zero or not hex), the code, the separator or the line end.
  struct Case {
    std::string frame;
    const char* why;  // the session's read_error, in the service log
  } cases[] = {
      {RelayFrame("218-80001"), "read_error=7905 "},  // more than one buffer
      {RelayFrame("218-0"), "read_error=7905 "},
      {RelayFrame("218-zz"), "read_error=7902 "},
      {RelayFrame("2x8 0"), "read_error=7901 "},
      {RelayFrame("300 0"), "read_error=7904 "},
      {std::string("218x1        \r\n"), "read_error=7909 "},
      {std::string("218-1        \n\n"), "read_error=7909 "},
  };
  for (const Case& k : cases) {
    auto c = LoggedIn("joe.back", "joepw");
    ASSERT_EQ(CputStart(*c, "0|bad.bin"), RelayFrame("218 0"));
    // Each case opens with a valid 2-byte frame, so the file must hold "ok" afterwards, then the
    // bad frame and 20 filler bytes that must not be written.
    ASSERT_TRUE(c->Send(RelayFrame("218-2") + "ok" + k.frame + std::string(20, 'x')));
    EXPECT_TRUE(c->ClosedByPeer()) << k.frame;
    EXPECT_EQ(ReadFile(backup_ + "/bad.bin"), "ok") << k.frame;
    // The session's failure line follows the close; the next session must
    // not log before it.
    c.reset();
    ASSERT_TRUE(WaitSessionsEnded(*server_)) << k.frame;
  }
  server_->StopService();
  const std::string log = instance_->ReadConfig("zlog.txt");
  size_t at = 0;
  for (const Case& k : cases) {
    // Each search starts at the previous match, so the log must hold the failure lines in case
    // order.
    at = log.find("<cput failed> ", at);
    ASSERT_NE(at, std::string::npos) << k.frame << log;
    // 14 is the length of "<cput failed> ", so at now points at the text that must begin with the
    // expected read_error.
    at += 14;
    EXPECT_EQ(log.compare(at, strlen(k.why), k.why), 0) << k.frame << log.substr(at, 40);
  }
}

TEST_F(ConnectCommandTest, FailureNumbers) {
  StartRelay();
  // A 50-byte file for the offset-past-end cases; it is checked afterwards to be unchanged.
  WriteFile(backup_ + "/fifty.bin", std::string(50, 'f'));
  {
    auto anonymous = Greeted();
    for (const char* line : {"CGET 0|a.txt", "CPUT 0|a.txt"}) {
      EXPECT_EQ(anonymous->Command(line), Failure(1)) << line;
    }
  }
  auto share = LoggedIn("joe", "joepw");
  EXPECT_EQ(share->Command("CGET 0|a.txt"), Failure(1)) << "share root";
  EXPECT_EQ(share->Command("CWD /docs").substr(0, 4), "250 ");
  EXPECT_EQ(share->Command("CPUT 0|new.txt"), Failure(1)) << "uploads need backup mode";
  EXPECT_FALSE(Exists(docs_ + "/new.txt"));
  auto proxy = LoggedIn("px", "pxpw");
  EXPECT_EQ(proxy->Command("CWD /docs").substr(0, 4), "250 ");
  EXPECT_EQ(proxy->Command("CGET 0|a.txt"), Failure(1)) << "proxy class";

  auto c = LoggedIn("joe.back", "joepw");
  // The table pins the numbers: no argument 2, no "|" separator 5, an empty name or one with "../"
  // or a slash 6, an offset that does not parse ("x", "1e3") 7, a negative offset 8, a missing
  // file or a directory for CGET 12. An offset past a file's end gives 13 for CGET but 12 for
  // CPUT, and CPUT with an offset on a missing file or onto a directory gives 15.
  struct Case {
    const char* line;
    int failure;
  } cases[] = {
      {"CGET", 2},
      {"CPUT", 2},
      {"CGET old.txt", 5},
      {"CPUT 0", 5},
      {"CGET 0|", 6},
      {"CGET 0|../old.txt", 6},
      {"CPUT 0|2026/x", 6},
      {"CGET x|old.txt", 7},
      {"CPUT 1e3|old.txt", 7},
      {"CGET -1|old.txt", 8},
      {"CPUT -5|old.txt", 8},
      {"CGET 0|missing.txt", 12},
      {"CGET 0|2026", 12},
      {"CGET 100|fifty.bin", 13},
      {"CPUT 100|fifty.bin", 12},
      {"CPUT 5|missing.txt", 15},
      {"CPUT 0|2026", 15},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), Failure(k.failure)) << k.line;
  // None of the failing lines may leave traces: no new file, fifty.bin unchanged, 2026 still a
  // directory, and the session still answers.
  EXPECT_FALSE(Exists(backup_ + "/missing.txt"));
  EXPECT_EQ(ReadFile(backup_ + "/fifty.bin"), std::string(50, 'f'));
  EXPECT_TRUE(IsDir(backup_ + "/2026"));
  EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n");
}

TEST_F(ConnectCommandTest, PipelinedBytesAreAnsweredFirst) {
  StartRelay();
  auto c = LoggedIn("joe.back", "joepw");
  // The command and a NOOP in one send: the server first reports the extra bytes with "550 not
  // zero", then runs the download, then answers NOOP.
  ASSERT_TRUE(c->Send("CGET 0|old.txt\r\nNOOP\r\n"));
  EXPECT_EQ(c->ReadLine(), "550 not zero \r\n");
  RelayReader reader(*c);
  std::string data, last;
  ASSERT_TRUE(reader.Download(&data, &last));
  EXPECT_EQ(data, "old data");
  EXPECT_EQ(c->ReadLine(), "200 Command OK\r\n") << "the pipelined command still runs";

  // For CLST the extra bytes get a "426 aborted by multi command" line, yet the listing and the
  // NOOP reply still follow.
  ASSERT_TRUE(c->Send("CLST\r\nNOOP\r\n"));
  EXPECT_EQ(c->ReadLine(), "426 aborted by multi command\r\n");
  std::string listing = c->ReadReply();
  EXPECT_NE(listing.find("|old.txt\r\n"), std::string::npos) << listing;
  EXPECT_EQ(c->ReadLine(), "200 Command OK\r\n");
}

TEST_F(ConnectCommandTest, ClstListsWithAndWithoutLimit) {
  StartRelay();
  for (int i = 0; i < 40; ++i) WriteFile(backup_ + "/f" + std::to_string(i), "x");
  // Fixing the directory's time makes its listing line predictable for the exact check below.
  struct utimbuf t = {kFixedTime, kFixedTime};
  ASSERT_EQ(utime((backup_ + "/2026").c_str(), &t), 0);
  auto c = LoggedIn("joe.back", "joepw");
  // Counts listing lines by their "200-" prefix; the closing line starts with "200 " and is not
  // counted.
  auto entries = [](const std::string& reply) {
    size_t n = 0;
    for (size_t at = reply.find("200-"); at != std::string::npos; at = reply.find("200-", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::string closing = "200 0 0 0 |..\r\n";
  const size_t all = 42;  // 40 files, old.txt and the directory 2026
  // A limit of 32 or 33 caps the listing, while 10, a huge number and a non-number all list every
  // entry.
  struct Case {
    const char* line;
    size_t entries;
  } cases[] = {
      {"CLST", all}, {"CLST 32", 32}, {"CLST 33", 33}, {"CLST 10", all}, {"CLST 1000000", all},
      {"CLST x", all},
  };
  for (const Case& k : cases) {
    std::string reply = c->Command(k.line);
    EXPECT_EQ(entries(reply), k.entries) << k.line;
    ASSERT_GE(reply.size(), closing.size());
    EXPECT_EQ(reply.substr(reply.size() - closing.size()), closing) << k.line;
  }
  EXPECT_NE(c->Command("CLST").find("200-0 0 5f5e1000 |2026\r\n"), std::string::npos);
  EXPECT_EQ(c->Command("CWD 2026").substr(0, 4), "250 ");
  // An empty directory lists only the closing line.
  EXPECT_EQ(c->Command("CLST"), closing);

  // At the share root: the shares the account sees.
  auto share = LoggedIn("joe", "joepw");
  // At the share root each entry is a share: docs is listed and vault is not.
  std::string root = share->Command("CLST");
  EXPECT_EQ(root.compare(0, 8, "200-0 0 "), 0) << root;
  EXPECT_NE(root.find(" |docs\r\n"), std::string::npos) << root;
  EXPECT_EQ(root.find("vault"), std::string::npos) << root;
  EXPECT_EQ(root.compare(root.size() - 5, 5, "|..\r\n"), 0) << root;
  EXPECT_EQ(share->Command("CWD /docs/sub").substr(0, 4), "250 ");
  EXPECT_EQ(share->Command("CLST"), "200-4 1 5f5e1000 |deep.txt\r\n" + closing);
  // Without login CLST asks for login first, and the proxy class does not know the command.
  EXPECT_EQ(Greeted()->Command("CLST"), "550 login first\r\n");
  EXPECT_EQ(LoggedIn("px", "pxpw")->Command("CLST"), "550 unknown command\r\n");
}

TEST_F(ConnectCommandTest, RefusedWhileExtendedCommandsAreOff) {
  Start();  // No_cmdextend is on by default
  auto c = LoggedIn("joe.back", "joepw");
  for (const char* line : {"CGET 0|old.txt", "CPUT 0|x.txt", "CLST"}) {
    EXPECT_EQ(c->Command(line), "550 unkown command\r\n") << line;
  }
  // The refused upload leaves no file behind.
  EXPECT_FALSE(Exists(backup_ + "/x.txt"));
}

TEST_F(ConnectCommandTest, ProtectedDownloadsAndUploadsNeedTheirKind) {
  // Command_protect=2 makes both commands need an announced signature; without one they fail with
  // 3 and no file is created.
  StartRelay("[Zorva_option]\nCommand_protect=2\n");
  auto c = LoggedIn("joe.back", "joepw");
  EXPECT_EQ(c->Command("CGET 0|old.txt"), Failure(3));
  EXPECT_EQ(c->Command("CPUT 0|p.txt"), Failure(3));
  EXPECT_FALSE(Exists(backup_ + "/p.txt"));

  KZ_FtpSession* s = SessionOf("joe", true);
  ASSERT_NE(s, nullptr);
  // Arms protection directly in the live session: key, counter 3 and salt 0x77 are set and the
  // signature is computed over the exact argument with ProtectSignature, so the command must
  // repeat that argument byte for byte.
  auto announce = [&](const char* argument, int kind) {
    s->protect_active = 1;
    s->protect_kind = kind;
    snprintf(s->protect_key, sizeof(s->protect_key), "%s", "session-key");
    s->protect_counter = 3;
    s->protect_salt = 0x77;
    std::string signature = ProtectSignature(argument, "session-key", kind, 3, 0x77);
    snprintf(s->protect_signature, sizeof(s->protect_signature), "%s", signature.c_str());
  };
  announce("0|p.txt", 1);
  // A kind-1 announcement does not cover an upload.
  EXPECT_EQ(c->Command("CPUT 0|p.txt"), Failure(3)) << "uploads are kind 2";
  announce("0|p.txt", 2);
  ASSERT_EQ(CputStart(*c, "0|p.txt"), RelayFrame("218 0"));
  ASSERT_TRUE(c->Send(RelayUploadStream("signed", 4)));
  EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n");
  EXPECT_EQ(ReadFile(backup_ + "/p.txt"), "signed");
  // After the accepted upload the same armed signature no longer passes.
  EXPECT_EQ(c->Command("CPUT 0|p.txt"), Failure(3)) << "a signature serves once";

  // A fresh kind-1 announcement lets the download through.
  announce("0|p.txt", 1);
  std::string data, last;
  ASSERT_TRUE(Cget(*c, "0|p.txt", &data, &last));
  EXPECT_EQ(data, "signed");
  EXPECT_EQ(last, RelayFrame("228 0"));
}

TEST_F(ConnectCommandTest, ModcAndResp) {
  StartRelay();
  auto c = LoggedIn("joe.back", "joepw");
  // MODC takes a number, any nonzero value meaning on; RESP is inverted, 0 turning answers on and
  // 1 off; missing or non-numeric arguments fail with 450 for MODC and 500 for RESP.
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"MODC 1", "200 set mode c to on\r\n"},  {"MODC 0", "200 set mode c to off\r\n"},
      {"MODC 7", "200 set mode c to on\r\n"},  {"MODC", "450 bad parameter\r\n"},
      {"MODC on", "450 bad parameter\r\n"},    {"RESP 0", "200 reponse:ON\r\n"},
      {"RESP 1", "200 reponse:OFF\r\n"},       {"RESP", "500 bad parameter\r\n"},
      {"RESP x", "500 bad parameter\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c->Command(k.line), k.reply) << k.line;

  // Mode c: PASV and EPSV name the fixed port instead of opening one.
  EXPECT_EQ(c->Command("MODC 1"), "200 set mode c to on\r\n");
  // In mode c PASV reports econ_port, the same port EPSV names.
  EXPECT_EQ(FtpDataClient::PassivePort(c->Command("PASV")), instance_->econ_port);
  EXPECT_EQ(c->Command("EPSV"),
            "229 Entering extend pasv mode (|||" + std::to_string(instance_->econ_port) + "|)\r\n");
  // Closing a prepared connection without a transfer keeps mode c.
  EXPECT_EQ(c->Command("CWD /").substr(0, 4), "250 ");
  EXPECT_EQ(FtpDataClient::PassivePort(c->Command("PASV")), instance_->econ_port);
  EXPECT_EQ(c->Command("MODC 0"), "200 set mode c to off\r\n");
  // With mode c off PASV opens a port of its own, positive and different from econ_port.
  int port = FtpDataClient::PassivePort(c->Command("PASV"));
  EXPECT_GT(port, 0);
  EXPECT_NE(port, instance_->econ_port);
  EXPECT_EQ(Greeted()->Command("MODC 1"), "550 login first\r\n");
  EXPECT_EQ(LoggedIn("px", "pxpw")->Command("RESP 0"), "550 unknown command\r\n");
}

// CONN/CONS, then the client's connection to the fixed port with the key
// made from its value and the server's, then a download over it.
struct Registered {
  // Fixed data port from the reply, given in hex.
  unsigned port = 0;
  // Must equal the session's session_number; the data connection presents it in its handshake.
  unsigned index = 0;
  // Random part from the server, combined with the client's value by ConnectKey.
  unsigned long long r = 0;
};

// Parses the three hex fields of a "222" registration reply, so "222 7e4 3 ..." gives port 2020
// and index 3; success also needs the characters read after r to compare equal to "\r\n".
bool ReadRegistration(const std::string& reply, Registered* out) {
  char end[4] = {};
  return sscanf(reply.c_str(), "222 %x %x %llx%3c", &out->port, &out->index, &out->r, end) == 4 &&
         strcmp(end, "\r\n") == 0;
}

TEST_F(ConnectCommandTest, ConnRegistersWithTheFixedPort) {
  StartRelay();
  auto c = LoggedIn("joe.back", "joepw");
  const std::string port = std::to_string(instance_->econ_port);
  // CONN with no argument names the fixed port in its 450 reply; a non-hex argument gets the reply
  // without it.
  EXPECT_EQ(c->Command("CONN"), "450 " + port + " bad parameter found\r\n");
  EXPECT_EQ(c->Command("CONN xyz"), "450 bad parameter found\r\n");
  // CONS on this connection, which has no TLS, is refused and pointed at CONN.
  EXPECT_EQ(c->Command("CONS 1a2b3"), "450 please use conn command\r\n");

  for (bool answer : {true, false}) {
    EXPECT_EQ(c->Command(answer ? "RESP 0" : "RESP 1"),
              answer ? "200 reponse:ON\r\n" : "200 reponse:OFF\r\n");
    Registered reg;
    // Registration puts the session into fixed data mode with mode c on, and the announced index
    // is the session's number.
    ASSERT_TRUE(ReadRegistration(c->Command("CONN 1a2b3"), &reg));
    EXPECT_EQ(reg.port, static_cast<unsigned>(instance_->econ_port));
    KZ_FtpSession* s = SessionOf("joe", true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(reg.index, s->session_number);
    EXPECT_EQ(s->data_mode, KZ_FtpSession::kDataFixed);
    EXPECT_EQ(s->mode_c, 1);

    FixedPortClient data;
    ASSERT_TRUE(data.Connect(instance_->econ_port, false));
    // The handshake proves ConnectKey of the hex argument 0x1a2b3 and the announced r.
    ASSERT_TRUE(data.Handshake(reg.index, ConnectKey(0x1a2b3, reg.r)));
    if (answer) {
      // With answers on, the fixed port confirms with the argument's last four hex digits,
      // zero-padded: 1a2b3 gives a2b3.
      EXPECT_EQ(data.ReadClear(10), "200 a2b3\r\n");
    } else {
      EXPECT_EQ(data.ReadClear(10, 300), "") << "no answer with RESP 1";
    }
    // Either way RETR then sends over the fixed-port connection and reports the byte count, 8 for
    // old.txt.
    EXPECT_EQ(c->Command("RETR old.txt"), "150 start connect and transfer\r\n");
    EXPECT_EQ(data.ReadAll(), "old data");
    EXPECT_EQ(c->ReadReply(), "226 file transfer done: 8\r\n");
  }

  // A client that proves another key gets nothing; the session goes on.
  Registered reg;
  ASSERT_TRUE(ReadRegistration(c->Command("CONN 5"), &reg));
  FixedPortClient wrong;
  ASSERT_TRUE(wrong.Connect(instance_->econ_port, false));
  // Registered with 5 but proves the key for 6.
  ASSERT_TRUE(wrong.Handshake(reg.index, ConnectKey(6, reg.r)));
  // The wrong connection reads nothing within the wait, and the control session keeps answering.
  EXPECT_EQ(wrong.ReadAll(5000), "");
  EXPECT_EQ(c->Command("NOOP"), "200 Command OK\r\n");
}

TEST_F(ConnectCommandTest, ConsWantsTlsOnBothConnections) {
  StartRelay();
  // The control connection is logged in over TLS.
  auto c = LoggedIn("joe.back", "joepw", false, true);
  EXPECT_EQ(c->Command("RESP 0"), "200 reponse:ON\r\n");
  Registered reg;
  ASSERT_TRUE(ReadRegistration(c->Command("CONS ff"), &reg));
  EXPECT_EQ(reg.port, static_cast<unsigned>(instance_->econ_port));
  FixedPortClient data;
  ASSERT_TRUE(data.Connect(instance_->econ_port, false));
  ASSERT_TRUE(data.Handshake(reg.index, ConnectKey(0xff, reg.r)));
  // CONS confirms with 234 instead of 200, and ff is padded to 00ff.
  EXPECT_EQ(data.ReadClear(10), "234 00ff\r\n");
  const std::string content = Pattern(200000, 5);
  WriteFile(backup_ + "/tls.bin", content);
  EXPECT_EQ(c->Command("RETR tls.bin"), "150 start connect and transfer\r\n");
  // TLS on the data connection starts only after RETR's 150 reply, and the 200000-byte file must
  // arrive intact over it.
  ASSERT_TRUE(data.StartTls());
  EXPECT_TRUE(data.ReadAll() == content);
  EXPECT_EQ(c->ReadReply(), "226 file transfer done: 200000\r\n");

  // CONN on the same session asks for a data connection in clear.
  ASSERT_TRUE(ReadRegistration(c->Command("CONN 10"), &reg));
  FixedPortClient clear;
  ASSERT_TRUE(clear.Connect(instance_->econ_port, false));
  ASSERT_TRUE(clear.Handshake(reg.index, ConnectKey(0x10, reg.r)));
  // Code 200 here, and 10 padded to 0010.
  EXPECT_EQ(clear.ReadClear(10), "200 0010\r\n");
  EXPECT_EQ(c->Command("RETR old.txt"), "150 start connect and transfer\r\n");
  EXPECT_EQ(clear.ReadAll(), "old data");
  EXPECT_EQ(c->ReadReply(), "226 file transfer done: 8\r\n");
}

TEST_F(ConnectCommandTest, ConnOverIpv6) {
  StartRelay();
  auto c = LoggedIn("joe.back", "joepw", true);
  Registered reg;
  ASSERT_TRUE(ReadRegistration(c->Command("CONN abc"), &reg));
  EXPECT_EQ(reg.port, static_cast<unsigned>(instance_->econ_port));
  FixedPortClient data;
  // The control login and the data connection both use IPv6, and the fixed port has the same
  // number as over IPv4.
  ASSERT_TRUE(data.Connect(instance_->econ_port, true));
  ASSERT_TRUE(data.Handshake(reg.index, ConnectKey(0xabc, reg.r)));
  EXPECT_EQ(c->Command("RETR old.txt"), "150 start connect and transfer\r\n");
  EXPECT_EQ(data.ReadAll(), "old data");
  EXPECT_EQ(c->ReadReply(), "226 file transfer done: 8\r\n");
}

}  // namespace

// CONN and CONS over a recording stand-in of the service, no server: the
// old data connection goes first, then the registration the fixed-port
// service gets (slot, TLS, whether to answer, the tag, and the key the reply
// lets the client compute) and the reply; a refused registration leaves the
// session out of connect mode. "{r}" stands for the random part the reply
// announces.
TEST(ConnectCommandsWithoutServer, ConnRegistersTheSessionWithTheFixedPort) {
  // The handler runs as command slot 3, so a registration names slot=3 and the reply's index is 3.
  constexpr int kCommandSlot = 3;
  struct Case {
    KZ_CommandHandler handler;
    const char* argument;
    bool register_accepts;
    std::vector<std::string> events;
  } cases[] = {
      {CmdConn, "1a2b3", true,
       {"release data", "register ipv4 slot=3 tls=0 answer=1 tag=a2b3",
        "reply 222 7e4 3 {r}\r\n"}},
      {CmdConn, "5", false,
       {"release data", "register ipv4 slot=3 tls=0 answer=1 tag=5",
        "reply 550 failed to enter extend-connect mode\r\n"}},
      {CmdCons, "ff", true, {"release data", "reply 450 please use conn command\r\n"}},
      {CmdConn, "", true, {"release data", "reply 450 2020 bad parameter found\r\n"}},
      {CmdConn, "xyz", true, {"release data", "reply 450 bad parameter found\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    FakeServices services(kCommandSlot);
    // 2020 appears in hex as 7e4 in a registration reply and in decimal in the 450 reply for an
    // empty argument; con_res = 1 shows up as answer=1.
    services.fixed_port[0] = 2020;
    services.register_accepts = c.register_accepts;
    services.session.con_res = 1;
    EXPECT_TRUE(services.Run(c.handler, c.argument));

    const std::vector<std::string> replies = services.Replies();
    // Each handler call produces exactly one reply.
    ASSERT_EQ(replies.size(), 1u);
    unsigned port = 0;
    unsigned slot = 0;
    unsigned long long r = 0;
    // Only a "222" registration reply parses to three values; refusals leave r at 0, and their
    // expected events carry no "{r}".
    const bool registered = sscanf(replies[0].c_str(), "222 %x %x %llx", &port, &slot, &r) == 3;
    std::vector<std::string> expected = c.events;
    // last refers into the copy, so replacing "{r}" with r in hex rewrites the expected reply line
    // in place.
    std::string& last = expected.back();
    const size_t mark = last.find("{r}");
    if (mark != std::string::npos) {
      char r_text[32];
      snprintf(r_text, sizeof(r_text), "%llx", r);
      last.replace(mark, 3, r_text);
    }
    // Events must match in order, "release data" first in every case, refused ones included.
    EXPECT_EQ(services.events, expected);
    // Fixed data mode must be set exactly when a registration reply came back, so the refused case
    // "5" leaves it unset.
    EXPECT_EQ(services.session.data_mode == KZ_FtpSession::kDataFixed, registered);
    if (registered) {
      uint64_t value = 0;
      // ReadHexValue turns the argument into the client's value, 0x1a2b3 in the accepted case, and
      // the key the service got must be ConnectKey of that value and r.
      ASSERT_TRUE(ReadHexValue(c.argument, &value));
      EXPECT_EQ(services.registered_key, ConnectKey(value, r));
      // The session keeps the same key, holds the value as relay_token and has mode c on.
      EXPECT_EQ(services.session.fixed_port_key, services.registered_key);
      EXPECT_EQ(services.session.relay_token, value);
      EXPECT_EQ(services.session.mode_c, 1);
    }
  }
}
