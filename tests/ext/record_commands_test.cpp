// The record commands, and DUMP's walk over the status source, without a
// server: the handlers run over a context built in memory, whose services
// are a fake holding real records, firewalls and session slots and keeping
// every reply the handlers send.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ext/ext_services.h"
#include "ext/record_commands.h"
#include "ext/status_commands.h"
#include "ext/status_source.h"
#include "ftp/command_context.h"
#include "ftp/ftp_settings.h"
#include "support/fake_services.h"
#include "support/utc_zone.h"

namespace {

// Slot count per address family in the fake. The KILL test clears every slot of both families
// before each case, so no mark carries over from the case before.
constexpr int kSlots = FakeServices::kSlots;
constexpr uint32_t kAddress1 = 0x0a010101;  // 10.1.1.1
constexpr uint32_t kAddress2 = 0x0a010102;
constexpr uint32_t kAddress3 = 0x0a010103;

// The administrator's session is IPv4 slot 0. Of the web sessions, 0 is
// busy and 1 idle.
class RecordCommandsTest : public ::testing::Test {
 protected:
  // Web session 0 is busy and 1 idle, so in the KILL cases "3 0" is done and "3 1" is skipped.
  void SetUp() override { fake_.http_sessions = {true, false}; }

  // Runs a handler as the administrator's session and returns its replies.
  std::string Run(KZ_CommandHandler handler, const char* argument = "") {
    // Starts false, so a handler that never reports the session going on fails the check below
    // instead of passing by default.
    bool going_on = false;
    std::string replies = fake_.Answer(handler, argument, false, &going_on);
    // Every handler in this file must leave the session going on. The argument is streamed so a
    // failing case can be found.
    EXPECT_TRUE(going_on) << argument;
    return replies;
  }

  UtcZone utc_;
  FakeServices fake_;
};

// A record entry of one hit at the fake's time, 2023-11-14 22:13:20 UTC.
std::string FtpLine(const char* address) {
  // The trailing [1] matches the single AddIPv4 call each record gets in the tests.
  return std::string("200-Ftp: ") + address + " time:22:13:20 2023-11-14 [1]\r\n";
}

std::string HttpLine(const char* address) {
  return std::string("200-Http: ") + address + " time:22:13:20 2023-11-14 [1]\r\n";
}

// FULS reads the upload record, which nothing here fills, so its reply is the closing line alone.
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
  // Replies hold only what one handler sent, so each case compares its whole text.
  for (const Case& c : cases) EXPECT_EQ(Run(c.handler), c.reply) << c.name;
}

TEST_F(RecordCommandsTest, KillMarksTheSessionItNames) {
  // Sent for a missing argument, an unknown type (4) or a negative position.
  const char kUsage[] =
      "450-usage: kill type position\r\n450-type 1=ftp ipv4 type 2=ftp ipv6 3=http\r\n450 .\r\n";
  struct Case {
    bool ipv6_enabled;
    const char* argument;
    const char* reply;
    // The FTP session that must be closing afterwards (family, slot), or
    // none when slot is -1.
    bool closed_v6;
    // A closed_slot of -1 with closed_v6 false means no FTP session of either family may be
    // closing after the case.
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
  // Cleared for every case so that closing marks and busy slots from the case before cannot
  // satisfy or spoil the check after this one.
  for (const Case& c : cases) {
    for (int family = 0; family < 2; ++family) {
      for (int k = 0; k < kSlots; ++k) {
        KZ_FtpSession* s = fake_.Session(k, family == 1);
        s->closing.store(false);
        s->in_use.store(0);
      }
    }
    // Only IPv4 slot 1 and IPv6 slot 2 are in use. The cases expect "1 0" to be skipped and the
    // position 4 to be past the last IPv4 slot.
    fake_.Session(1, false)->in_use.store(1);
    fake_.Session(2, true)->in_use.store(1);
    // With IPv6 off, "2 2" is out of range even though the IPv6 slot is in use.
    fake_.settings.service_enablev6 = c.ipv6_enabled;
    EXPECT_EQ(Run(CmdKill, c.argument), c.reply) << c.argument;
    for (int family = 0; family < 2; ++family) {
      for (int k = 0; k < kSlots; ++k) {
        // True for exactly one family and slot pair, or for none when closed_slot is -1. An HTTP
        // kill ("3 0") must therefore leave every FTP session alone.
        const bool expected = c.closed_slot == k && c.closed_v6 == (family == 1);
        EXPECT_EQ(fake_.Session(k, family == 1)->closing.load(), expected)
            << c.argument << " family " << family << " slot " << k;
      }
    }
  }
}

TEST_F(RecordCommandsTest, SingleReplyCommandsAndWhatTheyChange) {
  // Both firewalls hold one failing IPv4 entry before the cases run. CIPW is expected to empty
  // both of them, which the checks after the loop confirm.
  ASSERT_TRUE(fake_.FireWall().Init());
  ASSERT_TRUE(fake_.HttpFireWall().Init());
  uint8_t key[KZ_IPFireWall::kKeySize];
  KZ_IPFireWall::MakeIPv4Key(kAddress1, key);
  fake_.FireWall().AddFail(key, true);
  fake_.HttpFireWall().AddFail(key, true);
  ASSERT_EQ(fake_.FireWall().UsedCount(true), 1);
  ASSERT_EQ(fake_.HttpFireWall().UsedCount(true), 1);
  // Makes GIP6 refuse; no other case depends on IPv6.
  fake_.settings.service_enablev6 = false;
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
  // The fake logs each mail request, and NMAL must cause exactly one.
  EXPECT_EQ(fake_.Count("address mail requested"), 1);
  EXPECT_EQ(fake_.FireWall().UsedCount(true), 0);
  EXPECT_EQ(fake_.HttpFireWall().UsedCount(true), 0);
}

// Only IPv4 slots 1 and 3 are in use. The list form names each of them with "200-"; the
// single-entry form "0 4 3" answers with a plain "200 " line; position 4 is out of range.
TEST_F(RecordCommandsTest, DumpWalksTheTablesTheStatusSourceOffers) {
  fake_.Session(1, false)->in_use.store(1);
  fake_.Session(3, false)->in_use.store(1);
  fake_.Record(KZ_FtpServices::kRecordUpload).AddIPv4(kAddress2, 0);
  EXPECT_EQ(Run(CmdDump, "0 4"), "200-1 in use\r\n200-3 in use\r\n200 ftp ipv4 session list .\r\n");
  EXPECT_EQ(Run(CmdDump, "0 4 3"), "200 3 in use\r\n");
  EXPECT_EQ(Run(CmdDump, "0 4 4"), "450 out of range\r\n");
  // The only record entry is an upload, so the IPv4 form of type 11 lists no downloads, while the
  // IPv6 form below lists the upload.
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
    fake_.settings.limit_4kbuff = c.limit_4kbuff;
    std::string reply = Run(CmdDump, "3 4");
    const std::string closing = c.lines < 40 ? "200 thread pool list ...\r\n"
                                             : "200 thread pool list .\r\n";
    // For example, with the cap on: 39 * 100 bytes of lines, then the closing line, and nothing
    // else.
    ASSERT_EQ(reply.size(), c.lines * 100 + closing.size()) << c.limit_4kbuff;
    EXPECT_EQ(reply.substr(c.lines * 100), closing);
  }
}

}  // namespace
