// The message-board commands: post a line (ABBS), read both boards (GBBS),
// wipe them (DBBS, administrators). The board itself guards its data; these
// handlers run on the session's worker thread.
#include <string.h>

#include "ext/bbs_board.h"
#include "service/z_ftp_svr.h"

namespace {

// Longest GBBS reply.
constexpr size_t kBoardReplyMax = 2000;

}  // namespace

bool KZ_ZFtpSvr::CmdAbbs(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (!config_.bbs_enable || !board_.IsStarted()) {
    return Reply(slot, ipv6, "500 bbs not active\r\n");
  }
  const size_t length = strlen(argument);
  if (length == 0) return Reply(slot, ipv6, "500 bad parameter\r\n");
  const bool posted = board_.Post(s.admin != 0, argument, length);
  return Reply(slot, ipv6, posted ? "200 command ok\r\n" : "200 command fail\r\n");
}

bool KZ_ZFtpSvr::CmdGbbs(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (!config_.bbs_enable || !board_.IsStarted()) {
    return Reply(slot, ipv6, "500 bbs not active\r\n");
  }
  static_assert(kBoardReplyMax <= KZ_FtpSession::kReplyMax, "GBBS reply fits the reply buffer");
  const int length = board_.Format(s.reply_buffer, kBoardReplyMax);
  if (length <= 0) return Reply(slot, ipv6, "200 unknwon error\r\n");
  return SendReplyOrClose(slot, ipv6, s.reply_buffer, length);
}

bool KZ_ZFtpSvr::CmdDbbs(int slot, bool ipv6, char*) {
  if (!config_.bbs_enable || !board_.IsStarted()) {
    return Reply(slot, ipv6, "500 bbs not active\r\n");
  }
  board_.Clear();
  return Reply(slot, ipv6, "200 command done\r\n");
}
