// Connection records and their list commands, KILL, GIP6 and the commands
// that point administrators to DUMP. The handlers run on the session's
// worker; every record, firewall and account table guards itself.
#include "ext/record_commands.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "base/clock.h"
#include "base/host_address.h"
#include "base/net_address.h"
#include "base/time_text.h"
#include "ext/ext_services.h"
#include "ftp/ftp_account.h"
#include "ftp/login_digest.h"
#include "guard/connection_records.h"

namespace {

// GIP6 draws its probe port from 50000 to 59999 by adding NowMs32() modulo 10000 to this base. For
// example, 1234567 ms gives 50000 + 4567 = 54567.
constexpr uint16_t kGip6PortBase = 50000;
constexpr uint32_t kGip6PortSpread = 10000;
// A global unicast address toward which the host's IPv6 source address is
// chosen; no packet is ever sent to it.
constexpr char kGip6Probe[] = "2a00:1450:4001:81b::200e";

const char kKillUsage[] =
    "450-usage: kill type position\r\n450-type 1=ftp ipv4 type 2=ftp ipv6 3=http\r\n450 .\r\n";

// The reply_buffer holds the formatted list of length bytes.
bool SendRecordReply(KZ_CommandContext& c, int length) {
  // A formatter length of zero or below means nothing usable was written, so the client gets a 450
  // line instead of an empty or partial buffer.
  if (length <= 0) return c.Reply("450 list failed\r\n");
  return c.ReplyBytes(c.session.reply_buffer, length);
}

// Formats one record into the session's reply_buffer and sends it. The closing text is handed to
// the formatter as the last line of that particular list.
bool SendRecord(KZ_CommandContext& c, KZ_NetRecord& record, bool is_ftp, const char* closing) {
  KZ_FtpSession& s = c.session;
  return SendRecordReply(
      c, FormatRecordReply(record, is_ftp, closing, s.reply_buffer, sizeof(s.reply_buffer)));
}

// Works like SendRecord, but puts the IPv4 and IPv6 records into one reply. It is used for the
// lists that are kept per address family.
bool SendRecordPair(KZ_CommandContext& c, KZ_NetRecord& ipv4, KZ_NetRecord& ipv6, bool is_ftp,
                    const char* closing) {
  KZ_FtpSession& s = c.session;
  return SendRecordReply(c, FormatRecordPairReply(ipv4, ipv6, is_ftp, closing, s.reply_buffer,
                                                  sizeof(s.reply_buffer)));
}

}  // namespace

// The true flag picks the FTP form of the record lines; the HTTP lists in CmdVhls and CmdWlls pass
// false.
bool CmdVfcl(KZ_CommandContext& c, char*) {
  return SendRecordPair(c, c.ftp.Record(KZ_FtpServices::kRecordConnV4),
                        c.ftp.Record(KZ_FtpServices::kRecordConnV6), true, kFtpConnectListEnd);
}

bool CmdVfls(KZ_CommandContext& c, char*) {
  return SendRecordPair(c, c.ftp.Record(KZ_FtpServices::kRecordLoginV4),
                        c.ftp.Record(KZ_FtpServices::kRecordLoginV6), true, kFtpLoginListEnd);
}

bool CmdVhls(KZ_CommandContext& c, char*) {
  return SendRecordPair(c, c.ext->HttpRecord(KZ_ExtServices::kHttpRecordV4),
                        c.ext->HttpRecord(KZ_ExtServices::kHttpRecordV6), false,
                        kHttpConnectListEnd);
}

// Bad logins are kept in a single record for both families, so only one table is formatted.
bool CmdVbls(KZ_CommandContext& c, char*) {
  return SendRecord(c, c.ftp.Record(KZ_FtpServices::kRecordBadLogin), true,
                    kFtpBadLoginListEnd);
}

bool CmdWlls(KZ_CommandContext& c, char*) {
  return SendRecord(c, c.ext->HttpRecord(KZ_ExtServices::kHttpRecordVisitors), false,
                    kHttpVisitorListEnd);
}

bool CmdFdls(KZ_CommandContext& c, char*) {
  return SendRecord(c, c.ftp.Record(KZ_FtpServices::kRecordDownload), true,
                    kFtpDownloadListEnd);
}

// Downloads and uploads are separate records, so FDLS and FULS each send one table.
bool CmdFuls(KZ_CommandContext& c, char*) {
  return SendRecord(c, c.ftp.Record(KZ_FtpServices::kRecordUpload), true, kFtpUploadListEnd);
}

bool CmdKill(KZ_CommandContext& c, char* argument) {
  int type = 0;
  int position = -1;
  // Both numbers must parse, the type must be 1 to 3 and the position must not be negative;
  // anything else gets the usage text. For example, "2 5" targets IPv6 FTP session 5.
  if (sscanf(argument, "%d %d", &type, &position) != 2 || type < 1 || type > 3 ||
      position < 0) {
    return c.Reply(kKillUsage);
  }
  if (type == 3) {
    // For type 3 the HTTP side decides: a negative result means no such session, a positive one
    // means it was ended, and zero means it was idle.
    int killed = c.ext->KillHttpSession(position);
    if (killed < 0) return c.Reply("550 out of range\r\n");
    return c.Reply(killed > 0 ? "203 done\r\n" : "200 skipped\r\n");
  }
  bool target_v6 = type == 2;
  // A family whose service is disabled is answered like a position outside the table.
  bool enabled = target_v6 ? c.settings.service_enablev6 : c.settings.service_enablev4;
  KZ_FtpSession* target = enabled ? c.ftp.Session(position, target_v6) : nullptr;
  if (target == nullptr) return c.Reply("550 out of range\r\n");
  // An idle slot has nothing to end, so it is reported as skipped and its flag is left alone.
  if (target->in_use.load() == 0) return c.Reply("200 skipped\r\n");
  // Only the closing flag is set; this handler does not wait for the session to finish before it
  // replies.
  target->closing.store(true);
  // The codes 201 and 202 tell the client which family the flagged FTP session belonged to.
  return c.Reply(target_v6 ? "202 done\r\n" : "201 done\r\n");
}

bool CmdGip6(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  if (!c.settings.service_enablev6) return c.Reply("550 ipv6 was disabled\r\n");
  char text[kIPv6TextSize];
  // With gip6_all, each interface address becomes a "200-" continuation line and "200 ." closes
  // the reply. Finding no addresses therefore still gives a complete reply.
  if (c.settings.gip6_all) {
    uint8_t addresses[kMaxInterfaceAddresses][16];
    uint32_t scopes[kMaxInterfaceAddresses];
    char error[kInterfaceErrorTextSize];
    int count = InterfaceAddresses6(addresses, scopes, error, sizeof(error));
    std::string reply;
    for (int i = 0; i < count; ++i) {
      FormatIPv6(addresses[i], text, sizeof(text));
      reply += "200-";
      reply += text;
      reply += "\r\n";
    }
    reply += "200 .\r\n";
    return c.ReplyBytes(reply.c_str(), static_cast<int>(reply.size()));
  }
  uint8_t source[16];
  uint16_t port = static_cast<uint16_t>(kGip6PortBase + NowMs32() % kGip6PortSpread);
  // Otherwise only one address is reported: the source the host would choose toward the probe
  // address, found with the drawn port.
  if (!SourceAddress6(source, kGip6Probe, port)) {
    return c.Reply("450 failed to get local ipv6 address\r\n");
  }
  FormatIPv6(source, text, sizeof(text));
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", text);
  return c.Reply(s.reply_buffer);
}

bool CmdUseDump(KZ_CommandContext& c, char*) {
  return c.Reply("550  please use dump command\r\n");
}

bool CmdCipw(KZ_CommandContext& c, char*) {
  // Both the FTP and the HTTP firewall tables are emptied before the single confirmation is sent.
  c.ftp.FireWall().ClearAll();
  c.ext->HttpFireWall().ClearAll();
  return c.Reply("200 firewall clean\r\n");
}

bool CmdVful(KZ_CommandContext& c, char*) {
  constexpr size_t kListLimit = 925;
  std::string reply;
  char line[1024];
  // The limit is checked before each account, so the last line appended can take the reply past
  // 925 bytes; any accounts after that are left out.
  for (uint32_t index = 0; index < kAccountClasses && reply.size() < kListLimit; ++index) {
    const KZ_AccountRecord& account = c.ftp.Accounts().Record(index);
    if (!account.active) continue;
    // The admin class is always shown as "Admin". Other classes show their label, or "Unknown"
    // when the label is null.
    const char* type = index == kAdminAccountClass ? "Admin" : account.label;
    if (type == nullptr) type = "Unknown";
    int64_t last_login;
    uint8_t address[16];
    bool was_ipv6;
    {
      // The time, address and family are copied under the login lock so that all three describe
      // the same login.
      KZ_LockGuard guard(c.ftp.LoginLock());
      last_login = account.last_login;
      memcpy(address, account.last_address, sizeof(address));
      was_ipv6 = account.last_family == 1;
    }
    // An account with no recorded login (a time of zero or less) gets a short line ending in "--".
    if (last_login <= 0) {
      snprintf(line, sizeof(line), "200-Account_%s[%s] --\r\n", type, account.user_name);
    } else {
      char peer[kIPv6TextSize];
      if (was_ipv6) {
        FormatIPv6(address, peer, sizeof(peer));
      } else {
        // An IPv4 address sits in the first four bytes of the 16-byte field.
        uint32_t v4;
        memcpy(&v4, address, sizeof(v4));
        FormatIPv4(v4, peer, sizeof(peer));
      }
      snprintf(line, sizeof(line), "200-Account_%s[%s] time:%s ip:%s backup:%s level:%d\r\n",
               type, account.user_name, ClockText(last_login, false, ' ').c_str(), peer,
               account.backup_dir[0] != '\0' ? "Yes" : "No", account.level);
    }
    reply += line;
  }
  reply += "200 ftp account list\r\n";
  return c.ReplyBytes(reply.c_str(), static_cast<int>(reply.size()));
}

bool CmdRspc(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  unsigned long long value = 0;
  // The value is read as hexadecimal, so "1f" becomes 31. An empty argument or one with no hex
  // digits gets a 500 reply.
  if (argument[0] == '\0' || sscanf(argument, "%llx", &value) != 1) {
    return c.Reply("500 bad parameter\r\n");
  }
  // Uses the response code of the caller's own account class, combined with this session's key.
  const KZ_AccountRecord& account = c.ftp.Accounts().Record(s.account_class);
  if (account.response_code[0] == '\0') return c.Reply("550 empty response code\r\n");
  std::string response = LoginResponse(account.response_code, s.session_key, value);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", response.c_str());
  return c.Reply(s.reply_buffer);
}

bool CmdNmal(KZ_CommandContext& c, char*) {
  // The next minute tick of the timer thread sends it.
  c.ext->RequestAddressMail();
  return c.Reply("200 resend dns mail\r\n");
}
