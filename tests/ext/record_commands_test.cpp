// The record commands, and DUMP's walk over the status source, without a
// server: the handlers run over a context built in memory, whose services
// are a fake holding real records, firewalls and session slots and keeping
// every reply the handlers send.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ext/ext_services.h"
#include "ext/record_commands.h"
#include "ext/status_commands.h"
#include "ext/status_source.h"
#include "ftp/command_context.h"
#include "ftp/ftp_settings.h"
#include "support/utc_zone.h"

namespace {

constexpr int64_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC
int64_t FixedNow() { return kT0; }

constexpr int kSlots = 4;
constexpr uint32_t kAddress1 = 0x0a010101;  // 10.1.1.1
constexpr uint32_t kAddress2 = 0x0a010102;
constexpr uint32_t kAddress3 = 0x0a010103;

// The services of one administrator session (IPv4 slot 0). Sessions are
// slots of two small arrays; the web server's kill answers by index: 0
// ended, 1 idle, others out of range.
class FakeServices : public KZ_FtpServices, public KZ_ExtServices, public KZ_StatusSource {
 public:
  FakeServices() {
    for (KZ_NetRecord& record : records_) record.Start(kSlots);
    for (KZ_NetRecord& record : http_records_) record.Start(kSlots);
  }

  std::string TakeReplies() {
    std::string text;
    text.swap(replies_);
    return text;
  }
  int mail_requests = 0;
  // DUMP 3: this many worker slots, each listed with a line of this length.
  int worker_slots = 0;
  size_t worker_line_bytes = 0;

  // ---- KZ_FtpServices ----
  KZ_FtpSession* Session(int slot, bool ipv6) override {
    if (slot < 0 || slot >= kSlots) return nullptr;
    return &(ipv6 ? sessions_v6_ : sessions_v4_)[slot];
  }
  int MaxUsers() const override { return kSlots; }
  int64_t Now() const override { return kT0; }
  bool SendReply(int, bool, const char* text, int length, int, bool) override {
    replies_.append(text, static_cast<size_t>(length));
    return true;
  }
  bool Reply(int, bool, const char* text) override {
    replies_ += text;
    return true;
  }
  bool SendReplyOrClose(int, bool, const char* text, int length) override {
    replies_.append(text, static_cast<size_t>(length));
    return true;
  }
  bool ControlReceiveExact(int, bool, char*, int, int64_t) override { return false; }
  bool ControlListing(int, bool, const char*) override { return false; }
  bool IsDataReady(KZ_FtpSession&) override { return false; }
  bool OpenDataConnection(int, bool) override { return false; }
  bool StartDataTls(KZ_FtpSession&, bool, int) override { return false; }
  bool SendAll(KZ_FtpSession&, const char*, int64_t, int) override { return false; }
  bool ReceiveExact(KZ_FtpSession&, char*, int, int) override { return false; }
  bool ReceiveSome(KZ_FtpSession&, char*, int, int, int*, bool*) override { return false; }
  bool ReceiveLine(KZ_FtpSession&, char*, int, int, int*) override { return false; }
  void ReleaseData(KZ_FtpSession&, bool, bool) override {}
  unsigned FixedDataPort(bool) override { return 0; }
  KZ_PathScope PathScope(const KZ_FtpSession&) const override { return KZ_PathScope(); }
  KZ_SvrStats& Stats() override { return stats_; }
  KZ_NetRecord& Record(int index) override { return records_[index]; }
  void RecordPeer(int, const KZ_FtpSession&) override {}
  const KZ_FtpAccount& Accounts() const override { return accounts_; }
  const KZ_FtpResource& Shares() const override { return shares_; }
  KZ_IPFireWall& FireWall() override { return firewall_; }
  const KZ_TlsContexts& TlsContexts() const override { return tls_; }
  bool TempAccountsAllowed() const override { return true; }
  KZ_Lock& LoginLock() override { return login_lock_; }
  void NoteLastLogin(uint32_t, bool, const uint8_t*) override {}
  void ForgiveHttpAddress(const uint8_t*, bool) override {}
  void LoginLogText(const char*, int) override {}
  int HealthCode() override { return 0; }
  int64_t StartTime() const override { return kT0; }
  int OpenPassiveSocket(int, bool, unsigned*) override { return -1; }
  WebLink WebLinkFor(bool, bool) const override { return WebLink{}; }
  // What the record and status commands never use.
  KZ_MapFiles& MapFiles() override { abort(); }
  const KZ_HttpSettings& HttpSettings() const override { abort(); }
  void ArmSpeedTest(bool, const uint8_t*, uint64_t, uint64_t) override {}
  bool RegisterFixedPort(bool, const uint8_t*, const char*, int, bool, bool, uint16_t,
                         KZ_Semaphore*) override {
    return false;
  }
  void RequestBackup() override {}
  bool EnqueueCopy(const KZ_IoJob&) override { return false; }
  void ClearIoJobs() override {}
  void SetBookmarks(uint32_t, const char*, const char*) override {}
  KZ_AdminControl& Admin() override { abort(); }

  // ---- KZ_ExtServices ----
  KZ_BBSBoard& Board() override { return board_; }
  KZ_NetRecord& HttpRecord(HttpRecordIndex index) override { return http_records_[index]; }
  KZ_IPFireWall& HttpFireWall() override { return http_firewall_; }
  int KillHttpSession(int index) override { return index == 0 ? 1 : index == 1 ? 0 : -1; }
  void RequestAddressMail() override { ++mail_requests; }
  KZ_StatusSource& Status() override { return *this; }

  // ---- KZ_StatusSource ----
  int64_t ServiceStartTime() const override { return kT0; }
  bool ServiceGuardsIntact() const override { return true; }
  std::string LogFolderFile(const char* name) const override { return name; }
  void EndedTraffic(int64_t* down, int64_t* up) override { *down = *up = 0; }
  KZ_LogFigures LogFigures() override { return KZ_LogFigures(); }
  bool BackupEnabled() const override { return false; }
  bool MailProbesByEnum() const override { return true; }
  bool IoThreadRunning() const override { return false; }
  size_t IoQueueLength() override { return 0; }
  uint64_t IoJobsRun() const override { return 0; }
  int WorkerPoolLine(char*, size_t, bool) override { return 0; }
  int WorkerSlots() override { return worker_slots; }
  int WorkerLine(int index, char* buffer, size_t size) override {
    std::string line = "200-thread " + std::to_string(index) + " ";
    line.resize(worker_line_bytes - 2, 'x');
    return snprintf(buffer, size, "%s\r\n", line.c_str());
  }
  bool MemoryPoolText(char*, size_t) override { return false; }
  int DescribeFtpSession(int slot, bool ipv6, char* buffer, size_t size,
                         bool multi_line) override {
    KZ_FtpSession* s = Session(slot, ipv6);
    if (s == nullptr || s->in_use.load() == 0) return 0;
    return snprintf(buffer, size, "200%c%d in use\r\n", multi_line ? '-' : ' ', slot);
  }
  KZ_WebFigures WebFigures() override { return KZ_WebFigures(); }
  int DescribeHttpSession(int, char*, size_t, bool) override { return 0; }
  KZ_FixedPortFigures FixedPortFigures() override { return KZ_FixedPortFigures(); }
  int FixedPortLine(bool, int, bool, char*, size_t) override { return 0; }
  KZ_MapFiles& MappedFiles() override { return map_files_; }
  KZ_AddressMailStatus AddressMailStatus() override { return KZ_AddressMailStatus(); }
  const KZ_BackupRunner& BackupFigures() const override { return backup_; }

 private:
  std::string replies_;
  KZ_FtpSession sessions_v4_[kSlots];
  KZ_FtpSession sessions_v6_[kSlots];
  KZ_NetRecord records_[kRecordCount] = {
      KZ_NetRecord(FixedNow), KZ_NetRecord(FixedNow), KZ_NetRecord(FixedNow),
      KZ_NetRecord(FixedNow), KZ_NetRecord(FixedNow), KZ_NetRecord(FixedNow),
      KZ_NetRecord(FixedNow), KZ_NetRecord(FixedNow)};
  KZ_NetRecord http_records_[3] = {KZ_NetRecord(FixedNow), KZ_NetRecord(FixedNow),
                                   KZ_NetRecord(FixedNow)};
  KZ_SvrStats stats_;
  KZ_FtpAccount accounts_;
  KZ_FtpResource shares_;
  KZ_IPFireWall firewall_;
  KZ_IPFireWall http_firewall_{true};
  KZ_TlsContexts tls_;
  KZ_Lock login_lock_;
  KZ_BBSBoard board_;
  KZ_MapFiles map_files_;
  KZ_BackupRunner backup_;
};

class RecordCommandsTest : public ::testing::Test {
 protected:
  // Runs a handler as the administrator's session and returns its replies.
  std::string Run(KZ_CommandHandler handler, const char* argument = "") {
    char text[256];
    snprintf(text, sizeof(text), "%s", argument);
    KZ_CommandContext c{fake_, &fake_, settings_, *fake_.Session(0, false), 0, false};
    EXPECT_TRUE(handler(c, text)) << argument;
    return fake_.TakeReplies();
  }

  UtcZone utc_;
  KZ_FtpSettings settings_;
  FakeServices fake_;
};

std::string FtpLine(const char* address) {
  return std::string("200-Ftp: ") + address + " time:22:13:20 2023-11-14 [1]\r\n";
}

std::string HttpLine(const char* address) {
  return std::string("200-Http: ") + address + " time:22:13:20 2023-11-14 [1]\r\n";
}

TEST_F(RecordCommandsTest, EachListCommandSendsItsOwnRecord) {
  fake_.Record(KZ_FtpServices::kRecordBadLogin).AddIPv4(kAddress1, 0);
  fake_.Record(KZ_FtpServices::kRecordDownload).AddIPv4(kAddress2, 0);
  fake_.Record(KZ_FtpServices::kRecordLoginV4).AddIPv4(kAddress3, 0);
  fake_.Record(KZ_FtpServices::kRecordConnV4).AddIPv4(kAddress1, 0);
  fake_.HttpRecord(KZ_ExtServices::kHttpRecordVisitors).AddIPv4(kAddress2, 0);
  fake_.HttpRecord(KZ_ExtServices::kHttpRecordV4).AddIPv4(kAddress3, 0);
  struct Case {
    const char* name;
    KZ_CommandHandler handler;
    std::string reply;
  } cases[] = {
      {"VBLS", CmdVbls, FtpLine("10.1.1.1") + "200 ftp bad login ip list .\r\n"},
      {"FDLS", CmdFdls, FtpLine("10.1.1.2") + "200 ftp download list\r\n"},
      {"FULS", CmdFuls, "200 ftp upload list\r\n"},
      {"VFLS", CmdVfls, FtpLine("10.1.1.3") + "200 ftp login user list\r\n"},
      {"VFCL", CmdVfcl, FtpLine("10.1.1.1") + "200 ftp connect list\r\n"},
      {"WLLS", CmdWlls, HttpLine("10.1.1.2") + "200 http normal user list\r\n"},
      {"VHLS", CmdVhls, HttpLine("10.1.1.3") + "200 http connect list\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.handler), c.reply) << c.name;
}

TEST_F(RecordCommandsTest, KillMarksTheSessionItNames) {
  const char kUsage[] =
      "450-usage: kill type position\r\n450-type 1=ftp ipv4 type 2=ftp ipv6 3=http\r\n450 .\r\n";
  struct Case {
    bool ipv6_enabled;
    const char* argument;
    const char* reply;
    // The FTP session that must be closing afterwards (family, slot), or
    // none when slot is -1.
    bool closed_v6;
    int closed_slot;
  } cases[] = {
      {true, "", kUsage, false, -1},
      {true, "4 0", kUsage, false, -1},
      {true, "1 -1", kUsage, false, -1},
      {true, "1 1", "201 done\r\n", false, 1},
      {true, "1 0", "200 skipped\r\n", false, -1},
      {true, "1 4", "550 out of range\r\n", false, -1},
      {true, "2 2", "202 done\r\n", true, 2},
      {false, "2 2", "550 out of range\r\n", false, -1},
      {true, "3 0", "203 done\r\n", false, -1},
      {true, "3 1", "200 skipped\r\n", false, -1},
      {true, "3 7", "550 out of range\r\n", false, -1},
  };
  for (const Case& c : cases) {
    for (int family = 0; family < 2; ++family) {
      for (int k = 0; k < kSlots; ++k) {
        KZ_FtpSession* s = fake_.Session(k, family == 1);
        s->closing.store(false);
        s->in_use.store(0);
      }
    }
    fake_.Session(1, false)->in_use.store(1);
    fake_.Session(2, true)->in_use.store(1);
    settings_.service_enablev6 = c.ipv6_enabled;
    EXPECT_EQ(Run(CmdKill, c.argument), c.reply) << c.argument;
    for (int family = 0; family < 2; ++family) {
      for (int k = 0; k < kSlots; ++k) {
        const bool expected = c.closed_slot == k && c.closed_v6 == (family == 1);
        EXPECT_EQ(fake_.Session(k, family == 1)->closing.load(), expected)
            << c.argument << " family " << family << " slot " << k;
      }
    }
  }
}

TEST_F(RecordCommandsTest, SingleReplyCommandsAndWhatTheyChange) {
  ASSERT_TRUE(fake_.FireWall().Init());
  ASSERT_TRUE(fake_.HttpFireWall().Init());
  uint8_t key[KZ_IPFireWall::kKeySize];
  KZ_IPFireWall::MakeIPv4Key(kAddress1, key);
  fake_.FireWall().AddFail(key, true);
  fake_.HttpFireWall().AddFail(key, true);
  ASSERT_EQ(fake_.FireWall().UsedCount(true), 1);
  ASSERT_EQ(fake_.HttpFireWall().UsedCount(true), 1);
  settings_.service_enablev6 = false;
  struct Case {
    const char* name;
    KZ_CommandHandler handler;
    const char* reply;
  } cases[] = {
      {"GIP6", CmdGip6, "550 ipv6 was disabled\r\n"},
      {"FSLS", CmdUseDump, "550  please use dump command\r\n"},
      {"NMAL", CmdNmal, "200 resend dns mail\r\n"},
      {"CIPW", CmdCipw, "200 firewall clean\r\n"},
      {"RSPC", CmdRspc, "500 bad parameter\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.handler), c.reply) << c.name;
  EXPECT_EQ(fake_.mail_requests, 1);
  EXPECT_EQ(fake_.FireWall().UsedCount(true), 0);
  EXPECT_EQ(fake_.HttpFireWall().UsedCount(true), 0);
}

TEST_F(RecordCommandsTest, DumpWalksTheTablesTheStatusSourceOffers) {
  fake_.Session(1, false)->in_use.store(1);
  fake_.Session(3, false)->in_use.store(1);
  fake_.Record(KZ_FtpServices::kRecordUpload).AddIPv4(kAddress2, 0);
  EXPECT_EQ(Run(CmdDump, "0 4"), "200-1 in use\r\n200-3 in use\r\n200 ftp ipv4 session list .\r\n");
  EXPECT_EQ(Run(CmdDump, "0 4 3"), "200 3 in use\r\n");
  EXPECT_EQ(Run(CmdDump, "0 4 4"), "450 out of range\r\n");
  EXPECT_EQ(Run(CmdDump, "11 4"), "200 ftp download operation list .\r\n");
  std::string uploads = Run(CmdDump, "11 6");
  EXPECT_EQ(uploads.substr(0, strlen("200-0 type=0 ip=10.1.1.2 ")), "200-0 type=0 ip=10.1.1.2 ")
      << uploads;
  const std::string uploads_end = "200 ftp upload operation list .\r\n";
  ASSERT_GT(uploads.size(), uploads_end.size());
  EXPECT_EQ(uploads.substr(uploads.size() - uploads_end.size()), uploads_end);

  // Forty 100-byte worker lines: the listing stops at the cap and says so.
  fake_.worker_slots = 40;
  fake_.worker_line_bytes = 100;
  struct Case {
    bool limit_4kbuff;
    size_t lines;
  } cases[] = {{true, 39}, {false, 40}};
  for (const Case& c : cases) {
    settings_.limit_4kbuff = c.limit_4kbuff;
    std::string reply = Run(CmdDump, "3 4");
    const std::string closing = c.lines < 40 ? "200 thread pool list ...\r\n"
                                             : "200 thread pool list .\r\n";
    ASSERT_EQ(reply.size(), c.lines * 100 + closing.size()) << c.limit_4kbuff;
    EXPECT_EQ(reply.substr(c.lines * 100), closing);
  }
}

}  // namespace
