#include "ftp/command_context.h"
#include "base/log_levels.h"

#include <stdarg.h>
#include <stdio.h>

void StageLine(const KZ_CommandContext& c, int min_level, const char* format, ...) {
  if (c.settings.log_level < min_level) return;
  KZ_FtpSession& s = c.session;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(s.log_buffer, sizeof(s.log_buffer), format, args);
  va_end(args);
  if (n <= 0) return;
  if (n >= static_cast<int>(sizeof(s.log_buffer))) n = sizeof(s.log_buffer) - 1;
  s.stage.Write(s.log_buffer, n, true, false);
}

void LoginLogLine(const KZ_CommandContext& c, const char* format, ...) {
  if (c.settings.log_level < kLogBasic) return;
  char text[KZ_FtpSession::kLogMax];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n <= 0) return;
  if (n >= static_cast<int>(sizeof(text))) n = sizeof(text) - 1;
  c.ftp.LoginLogText(text, n);
}
