// KZ_CommandContext: everything a command handler is handed. Its own session
// record and slot, the settings (read-only), the FTP services (control and
// data connection, path scope, shared tables, counters) and, for the
// service's own command families, their tables. A handler never sees the
// server.
//
// Threads: a context lives on the stack of the worker that runs the
// session, for one command.
#ifndef ZORVA_FTP_COMMAND_CONTEXT_H
#define ZORVA_FTP_COMMAND_CONTEXT_H

#include "ftp/ftp_services.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_settings.h"

// The tables of the service's own command families (board, map table, io
// jobs, administration); declared with those families. The FTP side only
// carries the pointer from the server to their handlers.
class KZ_ExtServices;

struct KZ_CommandContext {
  KZ_FtpServices& ftp;
  KZ_ExtServices* ext;
  const KZ_FtpSettings& settings;
  KZ_FtpSession& session;
  int slot;
  bool ipv6;

  // The reply with the handlers' usual limit; false (session closing) when
  // it cannot be sent.
  bool Reply(const char* text) const { return ftp.Reply(slot, ipv6, text); }
  bool ReplyBytes(const char* text, int length) const {
    return ftp.SendReplyOrClose(slot, ipv6, text, length);
  }
};

// Handlers take their context and the argument (writable: some upper-case
// or cut it) and return false to end the session.
using KZ_CommandHandler = bool (*)(KZ_CommandContext& c, char* argument);

// Stages one line for the service log in the session's buffer when
// Log_level is at least min_level.
void StageLine(const KZ_CommandContext& c, int min_level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Writes one line to the login log when Log_level is above 0.
void LoginLogLine(const KZ_CommandContext& c, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
