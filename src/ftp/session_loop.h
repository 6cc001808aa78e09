// KZ_SessionLoop: one FTP session from the admission to the end: the
// firewall and network-type checks, the greeting, the command loop with its
// time limits and line rules, the dispatch over the command set with the
// access gate and the loop's extras around each handler, the reply and
// line-reading primitives of the control connection, and the end of the
// session. It runs over parts handed in (KZ_SessionParts): the command set,
// the settings, the FTP services (which the handlers get too), the service's
// own tables for the ext handlers (carried, never used here), and
// KZ_SessionHost, what the loop alone needs of the service. The data
// connection is the session's KZ_DataChannel.
//
// A loop holds only references (the parts are copied: they are references
// too) and the slot; everything that lasts is in the session record, so a
// loop may be made for one call (a reply) as well as for the whole session.
//
// Threads: only the worker that owns the session's slot (or a test driving
// a session line by line) runs a loop over it. The parts are shared by every
// session's loop: the command set and settings are read-only, the services
// guard their own tables.
#ifndef ZORVA_FTP_SESSION_LOOP_H
#define ZORVA_FTP_SESSION_LOOP_H

#include <stdint.h>

#include "ftp/command_context.h"
#include "ftp/command_table.h"
#include "ftp/data_channel.h"
#include "ftp/ftp_services.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_settings.h"

// What the session loop needs of the service beyond KZ_FtpServices.
class KZ_SessionHost {
 public:
  // The greeting, with its CR LF.
  virtual const char* Banner() const = 0;
  // Adds an ended session's byte counts (sent, received) to the service's
  // sums, under the lock their readers take.
  virtual void AddEndedTraffic(int64_t upload, int64_t download) = 0;

 protected:
  ~KZ_SessionHost() = default;
};

// What every session's loop runs over; the service owns all of it.
struct KZ_SessionParts {
  const KZ_CommandSet& commands;
  const KZ_FtpSettings& settings;
  KZ_FtpServices& ftp;
  KZ_ExtServices* ext;  // handed to the handlers only
  KZ_SessionHost& host;
};

class KZ_SessionLoop {
 public:
  // The usual time limit of a reply (seconds).
  static constexpr int kReplyTimeout = 65;
  // Replies shorter than this are staged for the log (Log_level above 1).
  static constexpr int kReplyLogLimit = 1408;
  // Longest single wait for the control socket to take a reply.
  static constexpr int kSendWaitMs = 3000;
  // Longest single wait for command bytes after login.
  static constexpr int kReadWaitMs = 20000;

  // The loop of the channel's session, which the worker holds as slot of
  // the family ipv6.
  KZ_SessionLoop(const KZ_SessionParts& parts, KZ_DataChannel channel, int slot, bool ipv6)
      : parts_(parts), channel_(channel), s_(channel.Session()), slot_(slot), ipv6_(ipv6) {}

  // The whole session: admission, greeting, the command loop, the end. The
  // slot is free again when it returns.
  void Run();
  // One pass of the command loop: reads until a whole line is held (when
  // none is), then runs that line (login time limit, length rules,
  // dispatch, the access gate, the handler and the loop extras) and keeps
  // the pipelined bytes behind it. False when the session must end.
  bool Step();
  // Closes the session's connections, adds its byte sums and frees the
  // slot; the owner of the slot calls it once, last.
  void End();

  // Sends the whole text (length 0: up to its NUL) on the control
  // connection within timeout_seconds; log stages it for the service log.
  bool SendReply(const char* text, int length, int timeout_seconds, bool log);
  // SendReply with the usual limit; marks the session closing when the
  // reply cannot be sent.
  bool Reply(const char* text);
  // SendReply of length bytes with the usual limit; marks the session
  // closing when it fails.
  bool SendReplyOrClose(const char* text, int length);
  // Reads command bytes until a line is held or timeout_seconds pass; no
  // single wait for data is longer than wait_ms.
  bool ReadLine(int64_t timeout_seconds, int wait_ms = kReadWaitMs);
  // The common access gate: >0 allowed, 0 refused (reply sent), <0 the
  // refusal could not be sent.
  int CheckAccess(const KZ_CommandAccess& access);

 private:
  int64_t Now() const { return parts_.ftp.Now(); }
  bool RunCommand(int code, char* argument, int* pipelined);
  void StageLine(int min_level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LoginLogLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const KZ_SessionParts parts_;
  KZ_DataChannel channel_;
  KZ_FtpSession& s_;
  const int slot_;
  const bool ipv6_;
};

#endif
