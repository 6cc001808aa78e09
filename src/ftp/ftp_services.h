// KZ_FtpServices: what an FTP command handler may ask of the running service
// beyond its own session record: the other sessions' slots, the control and
// data connections of a session, the path scope of a login, the shared
// tables (connection records, accounts, shares, firewall) and the counters.
// The server implements it; a handler reaches it only through its
// KZ_CommandContext, never the server itself.
//
// Threads: handlers call it from their session's worker; every table behind
// it guards itself (see each table's header), and the session-scoped calls
// touch only the session of the slot they are given.
#ifndef ZORVA_FTP_FTP_SERVICES_H
#define ZORVA_FTP_FTP_SERVICES_H

#include <stdint.h>

#include "base/lock.h"
#include "base/tls_contexts.h"
#include "ftp/ftp_account.h"
#include "ftp/ftp_resource.h"
#include "ftp/ftp_session.h"
#include "ftp/svr_stats.h"
#include "ftp/virtual_path.h"
#include "guard/connection_records.h"
#include "guard/firewall.h"

class KZ_FtpServices {
 public:
  // The connection records the service keeps.
  enum RecordIndex {
    kRecordConnV4 = 0,
    kRecordConnV6 = 1,
    kRecordLoginV4 = 2,
    kRecordLoginV6 = 3,
    kRecordBadLogin = 4,
    kRecordDownload = 5,
    kRecordUpload = 6,
    kRecordLongMap = 7,
    kRecordCount = 8,
  };

  // ---- sessions ----
  // The slot, or nullptr when the family has no array or slot is out of
  // range.
  virtual KZ_FtpSession* Session(int slot, bool ipv6) = 0;
  virtual int MaxUsers() const = 0;
  // The clock of the session time limits (seconds).
  virtual int64_t Now() const = 0;
  // When the service started (seconds, wall clock); the share root's
  // listing dates its entries with it.
  virtual int64_t StartTime() const = 0;

  // ---- control connection ----
  // Sends the whole text on the control connection within timeout_seconds.
  virtual bool SendReply(int slot, bool ipv6, const char* text, int length, int timeout_seconds,
                         bool log) = 0;
  // SendReply with the handlers' usual limit; marks the session closing when
  // the reply cannot be sent.
  virtual bool Reply(int slot, bool ipv6, const char* text) = 0;
  // SendReply of length bytes; marks the session closing when it fails.
  virtual bool SendReplyOrClose(int slot, bool ipv6, const char* text, int length) = 0;
  // Receives exactly length bytes on the control connection within seconds:
  // first the bytes the client sent behind the command line (pending_bytes,
  // which it consumes), then from the socket. False with io_error 9301 (time
  // limit), 9302/9305 (session closing), 9303 (error or the client closed)
  // or 9304 (waiting failed).
  virtual bool ControlReceiveExact(int slot, bool ipv6, char* buffer, int length,
                                   int64_t seconds) = 0;
  // ---- data connection ----
  virtual bool IsDataReady(KZ_FtpSession& s) = 0;
  virtual bool OpenDataConnection(int slot, bool ipv6) = 0;
  virtual bool StartDataTls(KZ_FtpSession& s, bool ipv6, int seconds) = 0;
  virtual bool SendAll(KZ_FtpSession& s, const char* data, int64_t length, int seconds) = 0;
  virtual bool ReceiveExact(KZ_FtpSession& s, char* buffer, int length, int seconds) = 0;
  // True only when the buffer was filled. False otherwise, with *count the
  // bytes that did arrive and *ended set when the client closed the data
  // connection in order; see KZ_DataChannel::ReceiveSome.
  virtual bool ReceiveSome(KZ_FtpSession& s, char* buffer, int length, int seconds, int* count,
                           bool* ended) = 0;
  virtual bool ReceiveLine(KZ_FtpSession& s, char* buffer, int length, int seconds,
                           int* count) = 0;
  // Releases the session's fixed-port registration and closes its data
  // connection.
  virtual void ReleaseData(KZ_FtpSession& s, bool quiet, bool clear_pending) = 0;
  // The fixed data-connection port of a family, 0 when that side is not
  // running.
  virtual unsigned FixedDataPort(bool ipv6) = 0;
  // Opens the listening socket of a passive data connection for the slot:
  // the slot's first free port in the Basic_dataport range when that is
  // set, else one the system picks above 1024. The descriptor, which the
  // caller makes the session's data_fd, or -1.
  virtual int OpenPassiveSocket(int slot, bool ipv6, unsigned* port_out) = 0;

  // ---- paths and tables ----
  // What a session's paths may reach.
  virtual KZ_PathScope PathScope(const KZ_FtpSession& s) const = 0;
  virtual KZ_SvrStats& Stats() = 0;
  virtual KZ_NetRecord& Record(int index) = 0;
  // Counts a hit of the session's peer in a record.
  virtual void RecordPeer(int record, const KZ_FtpSession& s) = 0;
  virtual const KZ_FtpAccount& Accounts() const = 0;
  virtual const KZ_FtpResource& Shares() const = 0;
  virtual KZ_IPFireWall& FireWall() = 0;
  virtual const KZ_TlsContexts& TlsContexts() const = 0;

  // ---- login ----
  // Temporary accounts may log in (TEMP switches it).
  virtual bool TempAccountsAllowed() const = 0;
  // Serialises the account checks of concurrent logins.
  virtual KZ_Lock& LoginLock() = 0;
  // Notes the time and address of a successful login of the account.
  virtual void NoteLastLogin(uint32_t index, bool ipv6, const uint8_t* address) = 0;
  // A login from the address succeeded: the HTTP firewall forgets it.
  virtual void ForgiveHttpAddress(const uint8_t* address, bool ipv4) = 0;
  // Appends the text to the login log behind a time stamp.
  virtual void LoginLogText(const char* text, int length) = 0;
  // Where PASA sends a client for the web side of its session.
  struct WebLink {
    unsigned port = 0;
    bool https = false;
  };
  // The web server's HTTPS port when the client asks for HTTPS first and
  // the family serves it, else its plain port.
  virtual WebLink WebLinkFor(bool ipv6, bool https_first) const = 0;

  // ---- health ----
  // The first failing health check (TEST), 0 when all pass.
  virtual int HealthCode() = 0;

 protected:
  ~KZ_FtpServices() = default;
};

#endif
