// File transfers against a server in this process: downloads and uploads
// with restart offsets, how an upload ends (orderly close, reset, ABOR),
// protected data connections, the refusals before a transfer, and the
// joint conversation spoken by a client written from the protocol rules.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ftp/joint_transfer.h"
#include "support/ftp_transfer_client.h"
#include "support/server_fixture.h"
#include "support/test_accounts.h"

namespace {

// Deterministic bytes that do not repeat with any short period.
std::string Pattern(size_t size, uint32_t seed) {
  // The string is sized up front so the loop fills each byte by index, and the result is exactly
  // `size` bytes long.
  std::string out(size, '\0');
  // OR-ing in 1 keeps the state nonzero, because a xorshift state of zero stays zero forever. It
  // also means an even seed and the odd seed just above it give the same bytes: seeds 2 and 3 both
  // start from 3.
  uint32_t x = seed | 1;
  for (size_t i = 0; i < size; ++i) {
    // These three lines are the 13/17/5 xorshift step on a 32-bit state. The unsigned arithmetic
    // wraps, so it never overflows.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the top eight bits of the state after one step.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before any later read. A failed open is not reported.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses stop the first argument from being parsed as a function declaration. A
  // missing file gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st;
  // This is true for directories as well as files.
  return stat(path.c_str(), &st) == 0;
}

int64_t ModifiedTime(const std::string& path) {
  struct stat st;
  // Gives whole seconds, or -1 when stat fails, so a missing file never matches a real time.
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// A logged-in control connection and the slot the server gave it.
struct Login {
  // The control connection owns the socket, and moving the Login moves it.
  std::unique_ptr<FtpTestClient> control;
  // Stays -1 when the USER reply carries no '|' part.
  int slot = -1;
};

class TransferTest : public ServerTest {
 protected:
  // Extra settings are appended after the log level, so a caller can add whole sections, as the
  // command-protection test does.
  void Start(const std::string& settings = std::string()) {
    ServerSetup setup;
    setup.settings = kLogLevel1 + settings;
    setup.dirs = {"docs", "docs/sub", "backup"};
    setup.shares = "0*docs*{dir}/docs\n";
    setup.accounts = RootAndJoeAccounts("Backup_dir={dir}/backup\n");
    ServerTest::Start(setup);
    // These are host paths. Tests write files there directly and check them after transfers.
    docs_ = Path("docs");
    backup_ = Path("backup");
  }

  // tls: the control connection is secured first and data connections are
  // protected (PROT P).
  Login LogIn(const std::string& user, bool tls = false) {
    Login login;
    login.control = Greeted();
    FtpTestClient& c = *login.control;
    if (tls) {
      // AUTH TLS is sent before USER, so the credentials already travel encrypted.
      EXPECT_EQ(c.Command("AUTH TLS").substr(0, 4), "234 ");
      EXPECT_TRUE(c.StartTls());
    }
    std::string reply = c.Command("USER " + user);
    // The USER reply ends in '|' followed by two hex numbers, an id and the slot. For example,
    // "...|1f 3" gives id 0x1f and slot 3. The slot is later used to look up the server's session.
    size_t bar = reply.find('|');
    unsigned id = 0;
    EXPECT_NE(bar, std::string::npos) << reply;
    if (bar != std::string::npos) {
      EXPECT_EQ(sscanf(reply.c_str() + bar + 1, "%x %x", &id, &login.slot), 2) << reply;
    }
    // Any user name starting with "root" gets rootpw and every other name gets joepw, so
    // "joe.BACK" logs in with joe's password. Only the first 13 characters of the reply are
    // compared.
    EXPECT_EQ(c.Command(std::string("PASS ") + (user.rfind("root", 0) == 0 ? "rootpw" : "joepw"))
                  .substr(0, 13),
              "230 Login OK ");
    if (tls) {
      // PBSZ and PROT are sent after login, because they only apply to the data connections that
      // follow.
      EXPECT_EQ(c.Command("PBSZ 0"), "200 PBSZ=0\r\n");
      EXPECT_EQ(c.Command("PROT P"), "200 data protection level set to \"private\"\r\n");
    }
    return login;
  }

  // PASV, and the data client connected to the announced port.
  void Passive(FtpTestClient& c, FtpTransferClient* data) {
    // An ASSERT here only returns from this helper. The calling test goes on and its later
    // expectations fail instead.
    std::string reply = c.Command("PASV");
    ASSERT_EQ(reply.substr(0, 4), "227 ") << reply;
    // The port to connect to is taken from the 227 reply text.
    ASSERT_TRUE(data->Connect(FtpTransferClient::PassivePort(reply)));
  }

  // Downloads a file over a fresh passive connection; the final reply goes
  // to *final.
  std::string Download(FtpTestClient& c, const std::string& line, std::string* final,
                       bool tls = false) {
    // The data client is local, so its connection is closed when the helper returns.
    FtpTransferClient data;
    Passive(c, &data);
    // The server answers 150 before data flows. The final reply is read only after the data has
    // ended, because the server sends it then.
    EXPECT_EQ(c.Command(line), "150 start connect and transfer\r\n") << line;
    if (tls) {
      // The TLS handshake on the data connection starts after the 150, once the server has
      // accepted the connection.
      EXPECT_TRUE(data.StartTls());
    }
    std::string bytes;
    // Reads until the server closes the data connection, which marks the end of the file.
    EXPECT_TRUE(data.ReadToEnd(&bytes)) << line;
    *final = c.ReadReply();
    return bytes;
  }

  // Uploads bytes and ends the data connection in order; returns the reply.
  std::string Upload(FtpTestClient& c, const std::string& line, const std::string& bytes,
                     bool tls = false, bool close_alert = true) {
    FtpTransferClient data;
    Passive(c, &data);
    EXPECT_EQ(c.Command(line), "150 start connect and transfer\r\n") << line;
    if (tls) {
      EXPECT_TRUE(data.StartTls());
    }
    EXPECT_TRUE(data.Send(bytes));
    // With close_alert false, a protected connection is closed without the TLS close alert, as the
    // ProtectedDataBothWays test exercises.
    data.Close(close_alert);
    // The server ends the upload when it sees the close, so its reply can only be read after this.
    return c.ReadReply();
  }

  // Bytes the session has taken in over its data connections so far.
  int64_t Received(const Login& login) {
    // Reads the session's `download` counter, which these tests treat as the bytes taken in over
    // data connections.
    return server_->Session(login.slot, false)->download.get();
  }
  // Waits until the session has taken in at least `bytes` over its data
  // connections.
  bool WaitReceived(const Login& login, int64_t bytes, int timeout_ms = 20000) {
    // The loop polls about once a millisecond, so timeout_ms is roughly a time in milliseconds. It
    // makes timeout_ms + 1 checks before giving up.
    for (int waited = 0; waited <= timeout_ms; ++waited) {
      if (Received(login) >= bytes) return true;
      SleepMs(1);
    }
    return false;
  }
  // Waits until the session's sends on the data connection found the
  // socket full and wait for room.
  bool WaitSendsBlocked(const Login& login, int timeout_ms = 20000) {
    // This reference is held across the loop, so the session must stay alive while waiting.
    const KZ_FtpSession& s = *server_->Session(login.slot, false);
    for (int waited = 0; waited <= timeout_ms; ++waited) {
      // The server writes this exact mark into io_marker while its data send waits for room.
      if (s.io_marker.get() == kSendWaitsForRoom) return true;
      SleepMs(1);
    }
    return false;
  }

  // The mark a session's data send leaves while it waits for room.
  static constexpr uint16_t kSendWaitsForRoom = 1772;

  // These stay empty until Start runs.
  std::string docs_;
  std::string backup_;
};

// For example, Done(10) gives "226 file transfer done: 10\r\n". The count is the number of bytes
// sent, not the file size.
std::string Done(size_t bytes) {
  return "226 file transfer done: " + std::to_string(bytes) + "\r\n";
}

}  // namespace

TEST_F(TransferTest, DownloadsWithRestartOffsets) {
  Start();
  const std::string content = Pattern(1300000, 7);  // three reads of the buffer
  WriteFile(docs_ + "/big.bin", content);
  Login login = LogIn("joe");
  FtpTestClient& c = *login.control;
  std::string final;

  // The first transfer reads the whole file with an absolute path and no offset.
  EXPECT_EQ(Download(c, "RETR /docs/big.bin", &final), content);
  EXPECT_EQ(final, Done(content.size()));

  // REST is refused with 500 until PASV has prepared a data connection.
  EXPECT_EQ(c.Command("REST 100"), "500 transfer not ready\r\n") << "no data connection yet";
  EXPECT_EQ(c.Command("CWD /docs"), "250 \"/docs\" is current working directory\r\n");
  {
    FtpTransferClient data;
    Passive(c, &data);
    struct Case {
      const char* line;
      const char* reply;
    } cases[] = {
        {"REST -5", "350 reset at 0\r\n"},
        {"REST abc", "350 reset at 0\r\n"},
        {"REST", "500 transfer not ready\r\n"},
        {"REST 100", "350 reset at 100\r\n"},
    };
    // A negative or non-numeric offset is answered as 0, and a bare REST is refused. Each accepted
    // REST replaces the last, so the final case's 100 is the one RETR uses.
    for (const Case& k : cases) EXPECT_EQ(c.Command(k.line), k.reply) << k.line;
    EXPECT_EQ(c.Command("RETR ./big.bin"), "150 start connect and transfer\r\n");
    std::string tail;
    EXPECT_TRUE(data.ReadToEnd(&tail));
    // The tail starts at byte 100, so Done reports 1300000 - 100 = 1299900 bytes.
    EXPECT_EQ(tail, content.substr(100));
    EXPECT_EQ(c.ReadReply(), Done(content.size() - 100));
  }
  // Each transfer uses up its data connection and its offset, so RETR without a new PASV is
  // refused before any 150.
  EXPECT_EQ(c.Command("RETR big.bin"), "550 connect mode not ready\r\n")
      << "the offset and the connection went with the last transfer";

  {  // An offset beyond the end fails after the 150.
    FtpTransferClient data;
    Passive(c, &data);
    // An offset one past the end (1300001) is still accepted by REST. The failure only shows after
    // the 150, as a 426.
    EXPECT_EQ(c.Command("REST " + std::to_string(content.size() + 1)),
              "350 reset at " + std::to_string(content.size() + 1) + "\r\n");
    EXPECT_EQ(c.Command("RETR big.bin"), "150 start connect and transfer\r\n");
    EXPECT_EQ(c.ReadReply(), "426 file transfer failed\r\n");
  }
  {  // An offset exactly at the end sends nothing and succeeds.
    FtpTransferClient data;
    Passive(c, &data);
    // The 350 reply is not checked here. Only the transfer that follows matters.
    c.Command("REST " + std::to_string(content.size()));
    EXPECT_EQ(c.Command("RETR big.bin"), "150 start connect and transfer\r\n");
    std::string none;
    EXPECT_TRUE(data.ReadToEnd(&none));
    EXPECT_EQ(none, "");
    EXPECT_EQ(c.ReadReply(), Done(0));
  }
  // No bytes arrive for a directory or a missing file. The data connection just closes and the
  // reply is 426.
  EXPECT_EQ(Download(c, "RETR sub", &final), "");
  EXPECT_EQ(final, "426 file transfer failed\r\n") << "a directory is no file";
  EXPECT_EQ(Download(c, "RETR missing.bin", &final), "");
  EXPECT_EQ(final, "426 file transfer failed\r\n");
  // None of the failed downloads above raise the server's read_failures counter.
  EXPECT_EQ(server_->Stats().read_failures.load(), 0);
}

TEST_F(TransferTest, RefusalsBeforeTheTransfer) {
  Start();
  WriteFile(backup_ + "/a.txt", "abc");
  Login share = LogIn("joe");
  // A plain share login refuses every upload verb before it looks at the data connection or the
  // name.
  EXPECT_EQ(share.control->Command("STOR a.txt"), "550 must be in backup mode\r\n");
  EXPECT_EQ(share.control->Command("APPE a.txt"), "550 must be in backup mode\r\n");
  EXPECT_EQ(share.control->Command("STOU"), "550 must be in backup mode\r\n");
  EXPECT_EQ(share.control->Command("STOM x"), "550 must be in backup mode\r\n");
  // RETR with no PASV is refused for lack of a data connection, not for the file.
  EXPECT_EQ(share.control->Command("RETR a.txt"), "550 connect mode not ready\r\n");

  // The ".BACK" login uses the same account in backup mode. Its "/" is the backup directory, as
  // the PWD and the file checks below show.
  Login backup = LogIn("joe.BACK");
  FtpTestClient& c = *backup.control;
  // The unprepared cases show the data connection is checked before the name. The prepared cases
  // reach the name checks: "..", a doubled slash, ':' and '*' inside a name are unsafe, and a
  // missing directory gives "bad pathfile".
  struct Case {
    const char* line;
    bool prepared;  // PASV first
    const char* reply;
  } cases[] = {
      {"RETR a.txt", false, "550 connect mode not ready\r\n"},
      {"STOR a.txt", false, "550 connect mode not ready\r\n"},
      {"RETR", true, "550 bad parameters\r\n"},
      {"RETR ../a.txt", true, "550 unsafe filename\r\n"},
      {"RETR /x//a.txt", true, "550 unsafe filename\r\n"},
      {"STOR a:b", true, "550 unsafe filename\r\n"},
      {"APPE a*b", true, "550 unsafe filename\r\n"},
      {"RETR x/a.txt", true, "550 bad pathfile\r\n"},
      {"STOR *", true, "550 parameter not ready\r\n"},
      {"RETR x*", true, "550 parameter not ready\r\n"},
      {"RETM", true, "550 parameter not ready\r\n"},
  };
  for (const Case& k : cases) {
    // Each case gets a fresh data client, left unconnected when the case is not prepared.
    FtpTransferClient data;
    if (k.prepared) Passive(c, &data);
    EXPECT_EQ(c.Command(k.line), k.reply) << k.line;
  }
  // None of these refusals end the session or change a.txt.
  EXPECT_EQ(c.Command("PWD"), "257 \"/\" is current path\r\n") << "the session goes on";
  EXPECT_EQ(ReadFile(backup_ + "/a.txt"), "abc");
}

TEST_F(TransferTest, CommandProtectionGuardsEveryTransfer) {
  // With Command_protect=2, every transfer verb is refused even after a successful PASV.
  Start("[Zorva_option]\nCommand_protect=2\n");
  WriteFile(backup_ + "/a.txt", "abc");
  Login login = LogIn("joe.BACK");
  FtpTestClient& c = *login.control;
  for (const char* line : {"RETR a.txt", "STOR b.txt", "APPE a.txt", "STOU", "RETM x", "STOM x"}) {
    FtpTransferClient data;
    Passive(c, &data);
    EXPECT_EQ(c.Command(line), "550 command protect fail\r\n") << line;
  }
  // The refused STOR creates no file.
  EXPECT_FALSE(Exists(backup_ + "/b.txt"));
  EXPECT_EQ(c.Command("NOOP"), "200 Command OK\r\n");
}

TEST_F(TransferTest, UploadsEndWithTheClientsOrderlyClose) {
  Start();
  Login login = LogIn("joe.BACK");
  FtpTestClient& c = *login.control;

  EXPECT_EQ(Upload(c, "STOR ten.txt", "0123456789"), Done(10));
  EXPECT_EQ(ReadFile(backup_ + "/ten.txt"), "0123456789");

  const std::string big = Pattern(1500000, 3);
  // An absolute name resolves from the backup directory's root.
  EXPECT_EQ(Upload(c, "STOR /big.bin", big), Done(big.size()));
  EXPECT_EQ(ReadFile(backup_ + "/big.bin"), big);
  // A second STOR of the same name truncates the file and does not overwrite in place.
  EXPECT_EQ(Upload(c, "STOR big.bin", "short"), Done(5)) << "a new upload truncates";
  EXPECT_EQ(ReadFile(backup_ + "/big.bin"), "short");
  // A zero-byte upload still creates the file and reports 0 bytes.
  EXPECT_EQ(Upload(c, "STOR empty.txt", ""), Done(0));
  EXPECT_TRUE(Exists(backup_ + "/empty.txt"));

  // STOU makes its own name, which starts with "Unique__X" and ends with ".utmp". Exactly one such
  // file is expected.
  EXPECT_EQ(Upload(c, "STOU", "unique"), Done(6));
  std::vector<std::string> made;
  // Files left by the earlier uploads in this test are skipped by the prefix check.
  for (const auto& entry : std::filesystem::directory_iterator(backup_)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("Unique__X", 0) == 0) made.push_back(name);
  }
  ASSERT_EQ(made.size(), 1u);
  // The name is at least 9 characters long because of its prefix, so taking the last 5 cannot
  // underflow.
  EXPECT_EQ(made[0].substr(made[0].size() - 5), ".utmp");
  EXPECT_EQ(ReadFile(backup_ + "/" + made[0]), "unique");

  char list[2048];
  // After uploads only, the upload record lists the client address. The download record has no
  // entry for it, because this test ran no RETR.
  server_->Record(KZ_ZFtpSvr::kRecordUpload).List(list, sizeof(list), true, 16);
  EXPECT_NE(std::string(list).find("127.0.0.1"), std::string::npos) << list;
  server_->Record(KZ_ZFtpSvr::kRecordDownload).List(list, sizeof(list), true, 16);
  EXPECT_EQ(std::string(list).find("127.0.0.1"), std::string::npos) << list;
}

TEST_F(TransferTest, RestartAndAppendOnUpload) {
  Start();
  Login login = LogIn("joe.BACK");
  FtpTestClient& c = *login.control;
  // part.txt starts as 10 bytes, and each case below changes it in turn.
  WriteFile(backup_ + "/part.txt", "0123456789");
  struct Case {
    const char* rest;  // nullptr: no REST
    const char* line;
    const char* bytes;
    const char* reply;
    const char* after;  // part.txt afterwards
  } cases[] = {
      {"REST 4", "STOR part.txt", "ab", "226 file transfer done: 2\r\n", "0123ab6789"},
      {"REST 3", "APPE part.txt", "XY", "226 file transfer done: 2\r\n", "0123ab6789XY"},
      {nullptr, "APPE part.txt", "Z", "226 file transfer done: 1\r\n", "0123ab6789XYZ"},
      {"REST 14", "STOR part.txt", "no", "426 file transfer failed\r\n", "0123ab6789XYZ"},
      {"REST 5", "STOR missing.txt", "no", "426 file transfer failed\r\n", "0123ab6789XYZ"},
  };
  // The cases show the rules. REST 4 with STOR overwrites bytes 4-5 in place without truncating.
  // APPE always appends at the end, whatever REST 3 said. REST 14 is past the 13-byte file, so the
  // upload fails and the file is unchanged. A restart on a missing file fails without creating it.
  for (const Case& k : cases) {
    FtpTransferClient data;
    Passive(c, &data);
    if (k.rest != nullptr) {
      EXPECT_EQ(c.Command(k.rest).substr(0, 4), "350 ") << k.rest;
    }
    EXPECT_EQ(c.Command(k.line), "150 start connect and transfer\r\n") << k.line;
    // The send result is ignored, because in the failing cases the server may already have ended
    // the transfer.
    data.Send(std::string(k.bytes));
    data.Close();
    EXPECT_EQ(c.ReadReply(), k.reply) << k.rest << " " << k.line;
    EXPECT_EQ(ReadFile(backup_ + "/part.txt"), k.after) << k.rest << " " << k.line;
  }
  EXPECT_FALSE(Exists(backup_ + "/missing.txt")) << "a restart never creates the file";
}

TEST_F(TransferTest, AResetOrAbortedUploadFailsAndKeepsWhatArrived) {
  Start();
  Login login = LogIn("joe.BACK");
  FtpTestClient& c = *login.control;
  const std::string bytes = Pattern(300000, 11);
  {
    FtpTransferClient data;
    Passive(c, &data);
    // The counter is taken before STOR, so the difference afterwards counts only this upload.
    const int64_t before = Received(login);
    EXPECT_EQ(c.Command("STOR reset.bin"), "150 start connect and transfer\r\n");
    EXPECT_TRUE(data.Send(bytes));
    // The cut comes once the server has taken some of the bytes in; what
    // still sat in its socket is lost with the reset.
    ASSERT_TRUE(WaitReceived(login, before + 1));
    // A reset instead of an orderly close makes the upload fail, but the file keeps its data.
    data.Reset();
    EXPECT_EQ(c.ReadReply(), "426 file transfer failed\r\n");
    // This is read after the 426, so the counter has stopped moving. The file must hold exactly
    // this many bytes.
    const int64_t arrived = Received(login) - before;
    ASSERT_TRUE(Exists(backup_ + "/reset.bin"));
    std::string kept = ReadFile(backup_ + "/reset.bin");
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(static_cast<int64_t>(kept.size()), arrived) << "every byte taken in is kept";
    EXPECT_TRUE(kept == bytes.substr(0, kept.size())) << "the kept bytes are what was sent";
  }
  {
    FtpTransferClient data;
    Passive(c, &data);
    const int64_t before = Received(login);
    EXPECT_EQ(c.Command("STOR abort.bin"), "150 start connect and transfer\r\n");
    EXPECT_TRUE(data.Send(bytes));
    // ABOR once every byte has reached the server, which then waits for more.
    ASSERT_TRUE(WaitReceived(login, before + static_cast<int64_t>(bytes.size())));
    // The clock starts just before ABOR, so the bound below measures how fast the server reacts to
    // it.
    const int64_t start = CoarseMs64();
    EXPECT_TRUE(c.Send("ABOR\r\n"));
    EXPECT_EQ(c.ReadReply(), "426 file transfer failed\r\n");
    EXPECT_LT(CoarseMs64() - start, 3500);
    // ABOR gets two replies: 426 ends the transfer, then 226 answers ABOR itself.
    EXPECT_EQ(c.ReadReply(), "226 Command OK\r\n");
    // Not EXPECT_EQ: a failure would print 300 kB.
    EXPECT_TRUE(ReadFile(backup_ + "/abort.bin") == bytes) << "what arrived before ABOR was written";
  }
  EXPECT_EQ(Upload(c, "STOR after.txt", "fine"), Done(4)) << "the session goes on";
}

TEST_F(TransferTest, AborStopsALargeDownload) {
  Start();
  // 16u << 20 is 16777216 bytes, far more than the socket buffers can hold while nobody reads.
  WriteFile(docs_ + "/huge.bin", Pattern(16u << 20, 5));
  Login login = LogIn("joe");
  FtpTestClient& c = *login.control;
  // The data connection stays open and unread for the whole test.
  FtpTransferClient data;
  Passive(c, &data);
  EXPECT_EQ(c.Command("RETR /docs/huge.bin"), "150 start connect and transfer\r\n");
  // The client reads nothing: ABOR comes once the server's sends back up.
  ASSERT_TRUE(WaitSendsBlocked(login));
  const int64_t start = CoarseMs64();
  EXPECT_TRUE(c.Send("ABOR\r\n"));
  EXPECT_EQ(c.ReadReply(), "426 file transfer failed\r\n");
  EXPECT_LT(CoarseMs64() - start, 3500);
  EXPECT_EQ(c.ReadReply(), "226 Command OK\r\n");
  // The control connection still answers normally after the abort.
  EXPECT_EQ(c.Command("PWD"), "257 \"/\" is current path\r\n");
  char list[2048];
  server_->Record(KZ_ZFtpSvr::kRecordDownload).List(list, sizeof(list), true, 16);
  // An aborted download is still listed in the download record.
  EXPECT_NE(std::string(list).find("127.0.0.1"), std::string::npos) << list;
}

TEST_F(TransferTest, ProtectedDataBothWays) {
  Start();
  Login login = LogIn("joe.BACK", true);
  FtpTestClient& c = *login.control;
  const std::string bytes = Pattern(700000, 9);
  // The 700000-byte upload goes over a protected data connection and ends with a TLS close alert.
  EXPECT_EQ(Upload(c, "STOR tls.bin", bytes, true, true), Done(bytes.size()));
  EXPECT_EQ(ReadFile(backup_ + "/tls.bin"), bytes);
  EXPECT_EQ(Upload(c, "STOR bare.bin", "no close alert", true, false), Done(14))
      << "many clients end TLS data connections without a close alert";
  EXPECT_EQ(ReadFile(backup_ + "/bare.bin"), "no close alert");
  std::string final;
  // The file just uploaded is read back over a protected connection and must match byte for byte.
  EXPECT_EQ(Download(c, "RETR tls.bin", &final, true), bytes);
  EXPECT_EQ(final, Done(bytes.size()));
  {
    FtpTransferClient data;
    Passive(c, &data);
    const int64_t before = Received(login);
    EXPECT_EQ(c.Command("STOR cut.bin"), "150 start connect and transfer\r\n");
    // The TLS handshake finishes here before any bytes are sent, so the later reset falls inside
    // the data transfer.
    EXPECT_TRUE(data.StartTls());
    EXPECT_TRUE(data.Send(bytes));
    // Cut inside the transfer, not inside the server's side of the handshake.
    ASSERT_TRUE(WaitReceived(login, before + 1));
    data.Reset();
    EXPECT_EQ(c.ReadReply(), "426 file transfer failed\r\n");
  }
}

// ------------------------------------------------------------ joint transfers

namespace {

// The client side of the joint conversation, written from the protocol
// rules: every line is TEXT|TAG, TAG = SHA-256 of client key, text and
// server key (as "%llx"), hex, first digit '2', 60 characters.
class JointClient {
 public:
  // The data client is not owned here and must outlive this object.
  JointClient(FtpTransferClient* data, uint64_t client_key, uint64_t server_key)
      : data_(data), client_key_(client_key), server_key_(server_key) {}

  // Hashes client key, text and server key as lowercase hex with no padding. With this file's
  // keys, "EXIT 0*x" hashes "1234abcdEXIT 0*xfeed5678cafe". The 64-digit digest then loses its
  // last 4 digits.
  std::string Tag(const std::string& text) const {
    // 24 bytes holds the 16 hex digits of any 64-bit key plus the terminator.
    char key[24];
    std::string all;
    snprintf(key, sizeof(key), "%llx", static_cast<unsigned long long>(client_key_));
    all = key + text;
    snprintf(key, sizeof(key), "%llx", static_cast<unsigned long long>(server_key_));
    all += key;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), d);
    std::string hex;
    char two[3];
    for (unsigned char b : d) {
      snprintf(two, sizeof(two), "%02x", b);
      hex += two;
    }
    hex[0] = '2';
    return hex.substr(0, 60);
  }

  // Only the text is tagged. The '|' and the line end are added around it.
  bool Send(const std::string& text) { return data_->Send(text + "|" + Tag(text) + "\r\n"); }

  // The next server line with its TAG checked; "" when it is missing or
  // its TAG is wrong.
  std::string Receive() {
    std::string line = data_->ReadLine();
    // 63 is the shortest valid line: a 60-character TAG, the '|', and "\r\n", with empty text. A
    // shorter line or one without "\r\n" counts as missing.
    if (line.size() < 63 || line.compare(line.size() - 2, 2, "\r\n") != 0) return "";
    line.resize(line.size() - 2);
    // rfind takes the last '|', so the text itself may contain '|'.
    size_t bar = line.rfind('|');
    if (bar == std::string::npos) return "";
    std::string text = line.substr(0, bar);
    return line.substr(bar + 1) == Tag(text) ? text : "";
  }

  // After a READ reply: the DATA frames up to the DEOF; false when a frame
  // is malformed or its checksum (mode 1: A, 2: B, 0: none) is wrong.
  bool ReceiveBlocks(int mode, std::string* content, unsigned* clean_end) {
    KZ_JointChecksums sums = ServiceJointChecksums();
    for (;;) {
      std::string header = Receive();
      unsigned long long rnd = 0, checksum = 0;
      unsigned sequence = 0;
      int length = 0;
      // The two literal zeros must match but are not stored, so a full DEOF gives 3 conversions.
      // The third number becomes *clean_end.
      if (sscanf(header.c_str(), "DEOF %llx %x 0 0 %u", &rnd, &sequence, clean_end) == 3) {
        return true;
      }
      // A DATA header needs all four fields, a length from 1 to 512000, and a sequence of at least
      // 10. Anything else, including an empty line from Receive, fails.
      if (sscanf(header.c_str(), "DATA %llx %x %d %llx", &rnd, &sequence, &length, &checksum) !=
              4 ||
          length <= 0 || length > 512000 || sequence < 10) {
        return false;
      }
      std::string block;
      // The block's raw bytes follow the tagged header line directly, exactly `length` of them.
      if (!data_->ReadExact(&block, static_cast<size_t>(length))) return false;
      // In mode 0 the server must send a checksum of 0. Otherwise function a or b of the service's
      // checksums must match.
      uint64_t expected = mode == 0   ? 0
                          : mode == 1 ? sums.a(block.data(), block.size())
                                      : sums.b(block.data(), block.size());
      if (checksum != expected) return false;
      *content += block;
    }
  }

  // DATA frames of at most `block` bytes each, then DEOF with the time.
  bool SendFile(const std::string& bytes, size_t block, int mode, uint64_t time) {
    KZ_JointChecksums sums = ServiceJointChecksums();
    // Frames are cut at `block` bytes. For example, 700000 bytes with a block of 520192 go out as
    // 520192 bytes and then 179808 bytes.
    for (size_t at = 0; at < bytes.size(); at += block) {
      std::string piece = bytes.substr(at, block);
      uint64_t checksum = mode == 0   ? 0
                          : mode == 1 ? sums.a(piece.data(), piece.size())
                                      : sums.b(piece.data(), piece.size());
      char text[128];
      // The first field is 0x51 plus the offset, and the sequence is a fixed 20, which meets the
      // at-least-10 rule that ReceiveBlocks checks on the server's frames.
      snprintf(text, sizeof(text), "DATA %llx %x %zu %llx", 0x51ULL + at, 20u, piece.size(),
               static_cast<unsigned long long>(checksum));
      // The header goes as a tagged line, and the piece follows it untagged.
      if (!Send(text) || !data_->Send(piece)) return false;
    }
    char text[128];
    // In the upload test, a time of 0 leaves the file's modification time as the server sets it.
    snprintf(text, sizeof(text), "DEOF 77 30 %llx 0", static_cast<unsigned long long>(time));
    return Send(text);
  }

 private:
  FtpTransferClient* data_;
  uint64_t client_key_;
  uint64_t server_key_;
};

// Reads a reply "CODE id seq flag..." and checks the sequence field:
// slot + request + 1 + (ms % modulus), raised by minimum below it.
struct JointReply {
  int code = 0;
  unsigned long long id = 0;
  unsigned sequence = 0;
  std::vector<long long> values;
};

JointReply ParseReply(const std::string& text) {
  JointReply r;
  char rest[256] = {};
  // Code, id and sequence are required, or the result is an empty reply with code 0. The rest is
  // optional, and %255[^\n] fits it into the 256-byte buffer.
  if (sscanf(text.c_str(), "%d %llx %x%255[^\n]", &r.code, &r.id, &r.sequence, rest) < 3) {
    return JointReply();
  }
  long long v;
  int used = 0;
  const char* p = rest;
  // %n counts the characters used, including leading blanks. For example, " 1 1100000 42" gives
  // the values 1, 1100000 and 42, and the loop stops at the first thing that is not a number.
  while (sscanf(p, "%lld%n", &v, &used) == 1) {
    r.values.push_back(v);
    p += used;
  }
  return r;
}

bool SequenceFits(unsigned sequence, int slot, unsigned request, unsigned modulus) {
  // For example, slot 3 and request 5 give low 9, so with modulus 100 any sequence from 9 to 108
  // fits.
  unsigned low = static_cast<unsigned>(slot) + request + 1;
  return sequence >= low && sequence < low + modulus;
}

}  // namespace

class JointTransferTest : public TransferTest {
 protected:
  static constexpr uint64_t kClientKey = 0x1234abcdULL;
  static constexpr uint64_t kServerKey = 0xfeed5678cafeULL;
  static constexpr int kWaitLimitMs = 20000;

  // Gives the session the keys (and the checksum wish) a key exchange would
  // leave behind. The worker is idle between two lines: seeing it wait
  // orders its earlier writes before ours, and the flag it checks after
  // reading the next line carries ours to it.
  void SetJointKeys(int slot, bool checksums) {
    KZ_FtpSession& s = *server_->Session(slot, false);
    // An ASSERT here only returns from this helper, so the test carries on without the keys set.
    for (int waited = 0; s.loop_state.load() != KZ_FtpSession::kStateReading; ++waited) {
      ASSERT_LT(waited, kWaitLimitMs) << "the session never went back to its read";
      SleepMs(1);
    }
    s.joint_key_a = kClientKey;
    s.joint_key_b = kServerKey;
    s.joint_crc = checksums ? 1 : 0;
    s.closing.store(false);
  }

  // PASV, keys, and the joint command up to its 150.
  void Begin(Login& login, const std::string& line, FtpTransferClient* data, bool checksums = true) {
    // PASV finishes first, so the worker is back at its read by the time the keys are written.
    Passive(*login.control, data);
    SetJointKeys(login.slot, checksums);
    EXPECT_EQ(login.control->Command(line), "150 start connect and transfer\r\n") << line;
  }
};

TEST_F(JointTransferTest, DownloadConversation) {
  Start();
  const std::string content = Pattern(1100000, 21);  // blocks of 512000, 512000, 76000
  WriteFile(docs_ + "/j.bin", content);
  Login login = LogIn("joe");
  FtpTestClient& c = *login.control;
  EXPECT_EQ(c.Command("CWD /docs"), "250 \"/docs\" is current working directory\r\n");
  FtpTransferClient data;
  // "RETR *" opens a joint download conversation in /docs.
  Begin(login, "RETR *", &data);
  JointClient joint(&data, kClientKey, kServerKey);

  // The request fields are id 1a, request 5 and the name after '*'. The reply values are an exists
  // flag, the size, and the modification time in seconds.
  ASSERT_TRUE(joint.Send("FILE 1a 5*j.bin"));
  JointReply r = ParseReply(joint.Receive());
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.id, 0x1aULL);
  // Replies to FILE carry a sequence within 100 of slot + request + 1.
  EXPECT_TRUE(SequenceFits(r.sequence, login.slot, 5, 100)) << r.sequence;
  ASSERT_EQ(r.values.size(), 3u);
  EXPECT_EQ(r.values[0], 1);
  EXPECT_EQ(r.values[1], static_cast<long long>(content.size()));
  EXPECT_EQ(r.values[2], ModifiedTime(docs_ + "/j.bin"));

  // Blanks before the verb and after "|" are skipped; the TAG covers the
  // text from the verb on.
  struct Query {
    const char* line;
    int flag;
  } queries[] = {
      {"file 1b 6*missing", 0},
      {"MDIR 2 7 0*sub", 1},
      {"MDIR 2 8 0*j.bin", 0},
  };
  for (const Query& q : queries) {
    // The line is framed by hand so it can carry blanks. A lowercase verb is also accepted, and
    // the TAG is computed over the line without its leading blanks.
    ASSERT_TRUE(data.Send(std::string("  ") + q.line + "| " + joint.Tag(q.line) + "\r\n"));
    r = ParseReply(joint.Receive());
    EXPECT_EQ(r.code, 200) << q.line;
    ASSERT_FALSE(r.values.empty()) << q.line;
    EXPECT_EQ(r.values[0], q.flag) << q.line;
  }

  struct Read {
    const char* line;
    int mode;
    size_t offset;
  } reads[] = {
      {"READ 3 9 0 1*j.bin", 1, 0},
      {"READ 4 9 600000 2*j.bin", 2, 600000},
      {"READ 5 9 0*j.bin", 0, 0},
  };
  for (const Read& k : reads) {
    ASSERT_TRUE(joint.Send(k.line));
    r = ParseReply(joint.Receive());
    EXPECT_EQ(r.code, 200) << k.line;
    // Replies to READ carry a sequence within 120 of slot + request + 1.
    EXPECT_TRUE(SequenceFits(r.sequence, login.slot, 9, 120)) << r.sequence;
    std::string got;
    // clean starts at 9, so the check below proves that DEOF overwrote it with 1.
    unsigned clean = 9;
    EXPECT_TRUE(joint.ReceiveBlocks(k.mode, &got, &clean)) << k.line;
    EXPECT_EQ(clean, 1u) << k.line;
    // With an offset of 600000, the expected bytes are the last 500000 of the file.
    EXPECT_TRUE(got == content.substr(k.offset)) << k.line;
  }
  // A READ of a missing file gets 500, and the conversation goes on.
  ASSERT_TRUE(joint.Send("READ 6 9 0 1*missing"));
  EXPECT_EQ(ParseReply(joint.Receive()).code, 500);

  ASSERT_TRUE(joint.Send("EXIT 0*x"));
  EXPECT_EQ(c.ReadReply(), "226 joint transfer done\r\n");
  std::string rest;
  // After EXIT, the server closes the data connection with nothing left in it.
  EXPECT_TRUE(data.ReadToEnd(&rest));
  EXPECT_EQ(rest, "");
  // The keys were cleared by the finished conversation, so a new joint command is refused.
  EXPECT_EQ(c.Command("RETM"), "550 parameter not ready\r\n") << "keys serve one transfer";
}

TEST_F(JointTransferTest, DownloadWithoutChecksumsSendsZero) {
  Start();
  WriteFile(docs_ + "/j.bin", "joint");
  Login login = LogIn("joe");
  login.control->Command("CWD /docs");
  FtpTransferClient data;
  // Checksums are off, so every DATA frame must carry 0.
  Begin(login, "RETM", &data, false);
  JointClient joint(&data, kClientKey, kServerKey);
  ASSERT_TRUE(joint.Send("READ 3 9 0 1*j.bin"));
  EXPECT_EQ(ParseReply(joint.Receive()).code, 200);
  std::string got;
  unsigned clean = 0;
  EXPECT_TRUE(joint.ReceiveBlocks(0, &got, &clean)) << "the session did not ask for checksums";
  EXPECT_EQ(got, "joint");
  ASSERT_TRUE(joint.Send("EXIT 0*x"));
  EXPECT_EQ(login.control->ReadReply(), "226 joint transfer done\r\n");
}

TEST_F(JointTransferTest, UploadConversation) {
  Start();
  Login login = LogIn("joe.BACK");
  FtpTestClient& c = *login.control;
  FtpTransferClient data;
  Begin(login, "STOR *", &data);
  JointClient joint(&data, kClientKey, kServerKey);
  const uint64_t stamp = 0x5f5e1000;  // 2020-09-13

  // MDIR with a time creates the directory and sets its modification time to that value.
  ASSERT_TRUE(joint.Send("MDIR 1 5 5f5e1000*newdir"));
  JointReply r = ParseReply(joint.Receive());
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(SequenceFits(r.sequence, login.slot, 5, 100)) << r.sequence;
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(r.values[0], 1);
  EXPECT_EQ(ModifiedTime(backup_ + "/newdir"), static_cast<int64_t>(stamp));

  const std::string first = Pattern(700000, 4);
  ASSERT_TRUE(joint.Send("OPEN 2 6 0 1*up.bin"));
  r = ParseReply(joint.Receive());
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(SequenceFits(r.sequence, login.slot, 6, 120)) << r.sequence;
  // 520192 bytes is the largest frame the server accepts: one byte more fails in
  // BrokenConversationsFail.
  ASSERT_TRUE(joint.SendFile(first, 520192, 1, stamp));
  const std::string second = Pattern(1000, 8);
  // With 1 in the third field, the second upload lands after the bytes already in up.bin. It uses
  // checksum b.
  ASSERT_TRUE(joint.Send("OPEN 3 7 1 2*up.bin"));
  EXPECT_EQ(ParseReply(joint.Receive()).code, 200);
  // The 1000 bytes go as frames of 300, 300, 300 and 100.
  ASSERT_TRUE(joint.SendFile(second, 300, 2, 0));
  ASSERT_TRUE(joint.Send("FILE 4 8*up.bin"));
  r = ParseReply(joint.Receive());
  ASSERT_EQ(r.values.size(), 3u);
  EXPECT_EQ(r.values[0], 1);
  // The size reported after both uploads is 700000 + 1000 = 701000.
  EXPECT_EQ(r.values[1], static_cast<long long>(first.size() + second.size()));
  EXPECT_EQ(ReadFile(backup_ + "/up.bin"), first + second);

  // A name with '/' gets no reply. The server ends the conversation and answers 426 on the control
  // connection.
  ASSERT_TRUE(joint.Send("OPEN 5 9 0 1*newdir/x"));  // a name is one component
  std::string nothing = joint.Receive();
  EXPECT_EQ(nothing, "");
  EXPECT_EQ(c.ReadReply(), "426 joint transfer done\r\n");
  EXPECT_EQ(ModifiedTime(backup_ + "/up.bin") > static_cast<int64_t>(stamp), true)
      << "the appended upload came without a time";

  // A second conversation removes what the first made.
  WriteFile(backup_ + "/newdir/inner.txt", "x");
  FtpTransferClient again;
  // A new PASV and new keys are needed for a second conversation, since the first one used up
  // both.
  Begin(login, "STOM", &again);
  JointClient joint2(&again, kClientKey, kServerKey);
  struct Change {
    const char* line;
    int flag;
  } changes[] = {
      {"DELF 6 10 0*up.bin", 1},
      {"DELF 6 11 0*up.bin", 1},
      {"DELF 6 12 0*newdir", 1},
      {"DELD 7 13 0*newdir", 1},
      {"DELD 7 14 0*newdir", 1},
  };
  // Every change answers 1, even a repeated delete of a name already gone. DELD removes newdir
  // even though inner.txt was in it.
  for (const Change& k : changes) {
    ASSERT_TRUE(joint2.Send(k.line));
    r = ParseReply(joint2.Receive());
    EXPECT_EQ(r.code, 200) << k.line;
    ASSERT_EQ(r.values.size(), 1u) << k.line;
    EXPECT_EQ(r.values[0], k.flag) << k.line;
  }
  EXPECT_FALSE(Exists(backup_ + "/up.bin"));
  EXPECT_FALSE(Exists(backup_ + "/newdir"));
  // EXIT, like the other verbs, is accepted in lowercase.
  ASSERT_TRUE(joint2.Send("exit 0*x"));
  EXPECT_EQ(c.ReadReply(), "226 joint transfer done\r\n");
}

TEST_F(JointTransferTest, BrokenConversationsFail) {
  Start();
  Login login = LogIn("joe.BACK");
  FtpTestClient& c = *login.control;
  // The TAG has the right shape (60 digits, the first being '2') but is not the hash, so the
  // server rejects the line.
  const std::string wrong_tag = "FILE 1 5*x|" + std::string(60, '2') + "\r\n";
  struct Case {
    const char* label;
    std::string open;  // an OPEN request first, when not empty
    std::string raw;   // then these bytes as they are
    // The counter is cumulative over the cases. Only the checksum case raises it, so it is 1 from
    // then on.
    int64_t checksum_failures;  // counted so far
  } cases[] = {
      {"wrong TAG", "", wrong_tag, 0},
      {"unknown verb", "", "", 0},
      {"a frame over 520192 bytes", "OPEN 1 5 0 1*f.bin", "", 0},
      {"a wrong block checksum", "OPEN 1 5 0 1*g.bin", "", 1},
      {"a name that leaves the directory", "", "", 1},
      {"bytes behind OPEN", "", "", 1},
  };
  // Each case runs its own STOM conversation, and each one must end with 426.
  for (Case& k : cases) {
    FtpTransferClient data;
    Begin(login, "STOM", &data);
    JointClient joint(&data, kClientKey, kServerKey);
    const std::string label = k.label;
    if (!k.open.empty()) {
      ASSERT_TRUE(joint.Send(k.open));
      EXPECT_EQ(ParseReply(joint.Receive()).code, 200) << label;
    }
    if (label == "wrong TAG") {
      data.Send(k.raw);
    } else if (label == "unknown verb") {
      joint.Send("ABCD 1 5*x");
    } else if (label == "a frame over 520192 bytes") {
      // The frame is one byte over the largest allowed, so it fails even before the checksum is
      // checked.
      joint.Send("DATA 1 20 520193 0");
      data.Send(std::string(520193, 'x'));
    } else if (label == "a wrong block checksum") {
      // The OPEN for g.bin chose mode 1, so a made-up checksum of 0x1234 fails the check against
      // function a.
      joint.Send("DATA 1 20 4 1234");
      data.Send("abcd");
    } else if (label == "a name that leaves the directory") {
      joint.Send("FILE 1 5*..");
    } else {
      // The raw bytes of "DATA" arrive in the same write as the tagged OPEN line, before the
      // server has replied to it.
      data.Send("OPEN 1 5 0 0*h.bin|" +
                joint.Tag("OPEN 1 5 0 0*h.bin") + "\r\nDATA");
    }
    EXPECT_EQ(c.ReadReply(), "426 joint transfer done\r\n") << label;
    EXPECT_EQ(server_->Stats().joint_failures.load(), k.checksum_failures) << label;
  }
  // g.bin was created by its OPEN but stays empty.
  EXPECT_TRUE(ReadFile(backup_ + "/g.bin").empty()) << "a block that failed its check is not written";
  // After six failed conversations, the control session still answers.
  EXPECT_EQ(c.Command("NOOP"), "200 Command OK\r\n");
}
