/*
 * Formats log lines for handlers, and both do nothing below their log level. StageLine passes the
 * arguments to the session's staging buffer; LoginLogLine formats into a stack buffer of kLogMax
 * bytes and sends the text to the login log.
 */
#include "ftp/command_context.h"

#include <stdarg.h>

#include "base/log_levels.h"

void StageLine(const KZ_CommandContext& c, int min_level, const char* format, ...) {
  if (c.settings.log_level < min_level) return;
  va_list args;
  va_start(args, format);
  c.session.StageFormatted(format, args);
  va_end(args);
}

void LoginLogLine(const KZ_CommandContext& c, const char* format, ...) {
  if (c.settings.log_level < kLogBasic) return;
  char text[KZ_FtpSession::kLogMax];
  va_list args;
  va_start(args, format);
  const int n = FormatCut(text, sizeof(text), format, args);
  va_end(args);
  if (n > 0) c.ftp.LoginLogText(text, n);
}
