// Connection records and their list commands, KILL, GIP6 and the commands
// that point administrators to DUMP.
#include <stdio.h>
#include <string.h>

#include "base/clock.h"
#include "base/host_address.h"
#include "base/net_address.h"
#include "base/time_text.h"
#include "ftp/ftp_account.h"
#include "ftp/login_digest.h"
#include "guard/net_record.h"
#include "service/z_ftp_svr.h"

namespace {

constexpr int kBadLoginSlots = 32;
constexpr int kRecordSlots = 16;
constexpr uint16_t kGip6PortBase = 50000;
constexpr uint32_t kGip6PortSpread = 10000;
// A global unicast address toward which the host's IPv6 source address is
// chosen; no packet is ever sent to it.
constexpr char kGip6Probe[] = "2a00:1450:4001:81b::200e";

const char kKillUsage[] =
    "450-usage: kill type position\r\n450-type 1=ftp ipv4 type 2=ftp ipv6 3=http\r\n450 .\r\n";

}  // namespace

void KZ_ZFtpSvr::StartRecords() {
  if (config_.service_enablev4) {
    records_[kRecordConnV4].Start(kRecordSlots);
    records_[kRecordLoginV4].Start(kRecordSlots);
  }
  if (config_.service_enablev6) {
    records_[kRecordConnV6].Start(kRecordSlots);
    records_[kRecordLoginV6].Start(kRecordSlots);
  }
  records_[kRecordBadLogin].Start(kBadLoginSlots);
  records_[kRecordDownload].Start(kRecordSlots);
  records_[kRecordUpload].Start(kRecordSlots);
  records_[kRecordLongMap].Start(kRecordSlots);
}

void KZ_ZFtpSvr::StopRecords() {
  for (KZ_NetRecord& record : records_) record.Stop();
}

bool KZ_ZFtpSvr::SendRecordReply(int slot, bool ipv6, int length) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (length <= 0) return Reply(slot, ipv6, "450 list failed\r\n");
  return SendReplyOrClose(slot, ipv6, s.reply_buffer, length);
}

bool KZ_ZFtpSvr::SendReplyOrClose(int slot, bool ipv6, const char* text, int length) {
  if (SendReply(slot, ipv6, text, length, kReplyTimeout, true)) return true;
  KZ_FtpSession* s = Session(slot, ipv6);
  if (s != nullptr) s->closing.store(true);
  return false;
}

bool KZ_ZFtpSvr::CmdVfcl(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  return SendRecordReply(slot, ipv6,
                         FormatRecordPairReply(records_[kRecordConnV4], records_[kRecordConnV6],
                                               true, kFtpConnectListEnd, s.reply_buffer,
                                               sizeof(s.reply_buffer)));
}

bool KZ_ZFtpSvr::CmdVfls(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  return SendRecordReply(slot, ipv6,
                         FormatRecordPairReply(records_[kRecordLoginV4], records_[kRecordLoginV6],
                                               true, kFtpLoginListEnd, s.reply_buffer,
                                               sizeof(s.reply_buffer)));
}

bool KZ_ZFtpSvr::CmdVhls(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  return SendRecordReply(slot, ipv6,
                         FormatRecordPairReply(web_.RecordsV4(), web_.RecordsV6(), false,
                                               kHttpConnectListEnd, s.reply_buffer,
                                               sizeof(s.reply_buffer)));
}

bool KZ_ZFtpSvr::CmdVbls(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  return SendRecordReply(slot, ipv6,
                         FormatRecordReply(records_[kRecordBadLogin], true, kFtpBadLoginListEnd,
                                           s.reply_buffer, sizeof(s.reply_buffer)));
}

bool KZ_ZFtpSvr::CmdWlls(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  return SendRecordReply(slot, ipv6,
                         FormatRecordReply(web_.RecordsAll(), false,
                                           kHttpVisitorListEnd, s.reply_buffer,
                                           sizeof(s.reply_buffer)));
}

bool KZ_ZFtpSvr::CmdFdls(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  return SendRecordReply(slot, ipv6,
                         FormatRecordReply(records_[kRecordDownload], true, kFtpDownloadListEnd,
                                           s.reply_buffer, sizeof(s.reply_buffer)));
}

bool KZ_ZFtpSvr::CmdFuls(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  return SendRecordReply(slot, ipv6,
                         FormatRecordReply(records_[kRecordUpload], true, kFtpUploadListEnd,
                                           s.reply_buffer, sizeof(s.reply_buffer)));
}

bool KZ_ZFtpSvr::CmdKill(int slot, bool ipv6, char* argument) {
  int type = 0;
  int position = -1;
  if (sscanf(argument, "%d %d", &type, &position) != 2 || type < 1 || type > 3 ||
      position < 0) {
    return Reply(slot, ipv6, kKillUsage);
  }
  if (type == 3) {
    int killed = web_.Kill(position);
    if (killed < 0) return Reply(slot, ipv6, "550 out of range\r\n");
    return Reply(slot, ipv6, killed > 0 ? "203 done\r\n" : "200 skipped\r\n");
  }
  bool target_v6 = type == 2;
  bool enabled = target_v6 ? config_.service_enablev6 : config_.service_enablev4;
  KZ_FtpSession* target = enabled ? Session(position, target_v6) : nullptr;
  if (target == nullptr) return Reply(slot, ipv6, "550 out of range\r\n");
  if (target->in_use.load() == 0) return Reply(slot, ipv6, "200 skipped\r\n");
  target->closing.store(true);
  return Reply(slot, ipv6, target_v6 ? "202 done\r\n" : "201 done\r\n");
}

bool KZ_ZFtpSvr::CmdGip6(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (!config_.service_enablev6) return Reply(slot, ipv6, "550 ipv6 was disabled\r\n");
  char text[kIPv6TextSize];
  if (config_.gip6_all) {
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
    return SendReplyOrClose(slot, ipv6, reply.c_str(), static_cast<int>(reply.size()));
  }
  uint8_t source[16];
  uint16_t port = static_cast<uint16_t>(kGip6PortBase + NowMs32() % kGip6PortSpread);
  if (!SourceAddress6(source, kGip6Probe, port)) {
    return Reply(slot, ipv6, "450 failed to get local ipv6 address\r\n");
  }
  FormatIPv6(source, text, sizeof(text));
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", text);
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdUseDump(int slot, bool ipv6, char*) {
  return Reply(slot, ipv6, "550  please use dump command\r\n");
}

bool KZ_ZFtpSvr::CmdCipw(int slot, bool ipv6, char*) {
  firewall_.ClearAll();
  web_.FireWall().ClearAll();
  return Reply(slot, ipv6, "200 firewall clean\r\n");
}

bool KZ_ZFtpSvr::CmdVful(int slot, bool ipv6, char*) {
  constexpr size_t kListLimit = 925;
  std::string reply;
  char line[1024];
  for (uint32_t index = 0; index < kAccountClasses && reply.size() < kListLimit; ++index) {
    const KZ_AccountRecord& account = accounts_.Record(index);
    if (!account.active) continue;
    const char* type = index == kAdminAccountClass ? "Admin" : account.label;
    if (type == nullptr) type = "Unknown";
    int64_t last_login;
    uint8_t address[16];
    bool was_ipv6;
    {
      KZ_LockGuard guard(login_lock_);
      last_login = account.last_login;
      memcpy(address, account.last_address, sizeof(address));
      was_ipv6 = account.last_family == 1;
    }
    if (last_login <= 0) {
      snprintf(line, sizeof(line), "200-Account_%s[%s] --\r\n", type, account.user_name);
    } else {
      char peer[kIPv6TextSize];
      if (was_ipv6) {
        FormatIPv6(address, peer, sizeof(peer));
      } else {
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
  return SendReplyOrClose(slot, ipv6, reply.c_str(), static_cast<int>(reply.size()));
}

bool KZ_ZFtpSvr::CmdRspc(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  unsigned long long value = 0;
  if (argument[0] == '\0' || sscanf(argument, "%llx", &value) != 1) {
    return Reply(slot, ipv6, "500 bad parameter\r\n");
  }
  const KZ_AccountRecord& account = accounts_.Record(s.account_class);
  if (account.response_code[0] == '\0') return Reply(slot, ipv6, "550 empty response code\r\n");
  std::string response = LoginResponse(account.response_code, s.session_key, value);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", response.c_str());
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdNmal(int slot, bool ipv6, char*) {
  // The next minute tick of the timer thread sends it.
  address_mail_.RequestMail();
  return Reply(slot, ipv6, "200 resend dns mail\r\n");
}
