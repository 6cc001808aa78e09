// The message-board commands: post a line (ABBS), read both boards (GBBS),
// wipe them (DBBS, administrators). The board itself guards its data; these
// handlers run on the session's worker thread.
#include "ext/board_commands.h"

#include <string.h>

#include "ext/ext_services.h"
#include "ext/message_board.h"

namespace {

// Longest GBBS reply.
constexpr size_t kBoardReplyMax = 2000;

}  // namespace

bool CmdAbbs(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!c.settings.bbs_enable || !c.ext->Board().IsStarted()) {
    return c.Reply("500 bbs not active\r\n");
  }
  const size_t length = strlen(argument);
  if (length == 0) return c.Reply("500 bad parameter\r\n");
  const bool posted = c.ext->Board().Post(s.admin != 0, argument, length);
  return c.Reply(posted ? "200 command ok\r\n" : "200 command fail\r\n");
}

bool CmdGbbs(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  if (!c.settings.bbs_enable || !c.ext->Board().IsStarted()) {
    return c.Reply("500 bbs not active\r\n");
  }
  static_assert(kBoardReplyMax <= KZ_FtpSession::kReplyMax, "GBBS reply fits the reply buffer");
  const int length = c.ext->Board().Format(s.reply_buffer, kBoardReplyMax);
  if (length <= 0) return c.Reply("200 unknwon error\r\n");
  return c.ReplyBytes(s.reply_buffer, length);
}

bool CmdDbbs(KZ_CommandContext& c, char*) {
  if (!c.settings.bbs_enable || !c.ext->Board().IsStarted()) {
    return c.Reply("500 bbs not active\r\n");
  }
  c.ext->Board().Clear();
  return c.Reply("200 command done\r\n");
}
