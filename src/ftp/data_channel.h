// KZ_DataChannel: the data connection of one FTP session. The data-mode
// commands prepare it (PORT, PASV, the fixed-port registration); the
// transfer and listing commands open it (accepting, connecting, or taking
// it from the fixed-port service), put TLS on it when asked and move bytes
// over it with time limits. It also receives raw bytes on the control
// connection for the commands that stream over it.
// Every wait also watches the control connection, so a client that sends a
// command instead ends the wait.
//
// A channel holds only references: the session, the settings, the
// fixed-port service, the TLS contexts and the clock. It keeps no state of
// its own, so the service makes one for each call over a session (the cost
// of a few stores, no allocation): what lasts is in the session
// (descriptors, TLS connection, io_error, io_marker, the byte counts).
//
// Threads: only the worker that owns the session's slot uses a channel over
// it. The fixed-port service guards itself; the TLS contexts and settings
// are read-only while sessions run.
#ifndef ZORVA_FTP_DATA_CHANNEL_H
#define ZORVA_FTP_DATA_CHANNEL_H

#include <stdint.h>

#include "base/tls_contexts.h"
#include "ftp/fixed_port_service.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_settings.h"

class KZ_DataChannel {
 public:
  // The clock of the time limits (seconds).
  using ClockFn = int64_t (*)();

  KZ_DataChannel(KZ_FtpSession& session, const KZ_FtpSettings& settings, KZ_EFtpCon& fixed_port,
                 const KZ_TlsContexts& tls, ClockFn clock)
      : s_(session), settings_(settings), econ_(fixed_port), tls_(tls), clock_(clock) {}

  KZ_FtpSession& Session() const { return s_; }

  // ---- opening ----
  // The data connection is prepared: a fixed-port key, a listening passive
  // socket, or an active port above 1024; never while the session closes.
  bool IsReady() const;
  // Opens the prepared connection (slot and family of the session): accepts
  // the passive connection from the session's peer only, connects to the
  // active port, or waits for the fixed-port service to hand it over. False
  // with io_error set (60xx) when it could not.
  bool Open(int slot, bool ipv6);
  // Opens the listening socket of a passive data connection for the slot
  // (it needs no session yet): the slot's first free port in the
  // Basic_dataport range when that is set, else one the system picks above
  // 1024. The descriptor, which the caller makes the session's data_fd, or
  // -1.
  static int OpenPassiveSocket(const KZ_FtpSettings& settings, int slot, bool ipv6,
                               unsigned* port_out);
  // Puts TLS on the open data connection when the session asked for it,
  // within seconds. False with io_error set (90xx, 93xx, 94xx).
  bool StartTls(bool ipv6, int seconds);
  // Releases the session's fixed-port registration and closes its data
  // connection.
  void Release(bool quiet, bool clear_pending);

  // ---- moving bytes (each counted in the session's upload or download) ----
  // Sends all length bytes within seconds. False with io_error set (70xx,
  // 73xx, 74xx).
  bool SendAll(const char* data, int64_t length, int seconds);
  // Receives exactly length bytes within seconds.
  bool ReceiveExact(char* buffer, int length, int seconds);
  // True only when the buffer was filled. False otherwise, with *count the
  // bytes that did arrive and *ended set when the client closed the data
  // connection in order (a TCP end, or a TLS end with or without its close
  // alert); a reset, an error, a time-out, a command on the control
  // connection or the session ending leave it clear.
  bool ReceiveSome(char* buffer, int length, int seconds, int* count, bool* ended);
  // Receives until the bytes held contain a line feed; *count the bytes
  // held. False when the buffer fills first, on a time-out or an error.
  bool ReceiveLine(char* buffer, int length, int seconds, int* count);

  // ---- the control connection as a byte stream ----
  // Receives exactly length bytes on the control connection within seconds:
  // first the bytes the client sent behind the command line (pending_bytes,
  // which it consumes), then from the socket. False with io_error 9301 (time
  // limit), 9302/9305 (session closing), 9303 (error or the client closed)
  // or 9304 (waiting failed).
  bool ControlReceiveExact(char* buffer, int length, int64_t seconds);

 private:
  int64_t Now() const { return clock_(); }
  bool AcceptPassive(bool ipv6);
  bool ConnectActive(bool ipv6);
  bool WaitFixedPort(int slot, bool ipv6);
  // One read of the data connection: bytes, 0 (wait), kNetPeerClosed for the
  // client's orderly end, kNetError otherwise.
  int DataRead(char* buffer, int size);
  // One wait for readability of the data socket (or writability when TLS
  // wants it); codes are the caller's failure codes {control readable,
  // control exception, data exception, poll error}. 0 to go on, or the code
  // to fail with.
  int WaitDataReadable(const int codes[4]);

  KZ_FtpSession& s_;
  const KZ_FtpSettings& settings_;
  KZ_EFtpCon& econ_;
  const KZ_TlsContexts& tls_;
  ClockFn clock_;
};

#endif
