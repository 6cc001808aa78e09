// KZ_SmtpClient: sends one mail at a time through the configured SMTP
// server, over IPv4 or IPv6, in plain TCP or in TLS from the first byte,
// with AUTH LOGIN, one recipient and up to three copy recipients. Owns its
// socket, its TLS client context and session, the message buffer and the
// reply buffers, all released by Disconnect.
//
// Threads: one thread at a time configures it and runs SendMail (the mail
// thread). Another thread may call Disconnect while SendMail runs: it then
// only shuts the socket down so that the sender's waits end, and the
// sender releases everything itself. The caller's stop flag is watched in
// every wait. The client writes no log; the password and its Base64 form
// are never kept after they were sent.
#ifndef ZORVA_MAIL_SMTP_CLIENT_H
#define ZORVA_MAIL_SMTP_CLIENT_H

#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/lock.h"
#include "base/tls_conn.h"
#include "mail/mail_settings.h"
#include "mail/smtp_text.h"

// Last error of SendMail; 0 after a success.
constexpr int kSmtpBodyTooLong = -1010;
constexpr int kSmtpNoMemory = -1011;
constexpr int kSmtpNoSender = -12001;
constexpr int kSmtpNoUser = -12002;
constexpr int kSmtpNoPassword = -12003;
constexpr int kSmtpNoRecipient = -12004;
constexpr int kSmtpNoPort = -12005;
constexpr int kSmtpNoServer = -10001;
constexpr int kSmtpTlsSetup = -11001;
constexpr int kSmtpNoIPv6Address = -10003;
constexpr int kSmtpNoIPv4Address = -10004;
constexpr int kSmtpSocketFailed = -10005;
// Connecting: a wait failed (or the stop flag was set), the connection
// failed or could not be confirmed, it was not confirmed writable, or it
// took more than kSmtpConnectLimitSeconds.
constexpr int kSmtpConnectWaitFailed = -10021;
constexpr int kSmtpConnectFailed = -10022;
constexpr int kSmtpConnectNotWritable = -10023;
constexpr int kSmtpConnectTimedOut = -10025;
// TLS handshake: a step failed; it ran out of time (or the stop flag was
// set); a wait for writing or reading failed.
constexpr int kSmtpHandshakeFailed = -11003;
constexpr int kSmtpHandshakeTimedOut = -11005;
constexpr int kSmtpHandshakeWriteWait = -11006;
constexpr int kSmtpHandshakeReadWait = -11007;
// The greeting is missing or not a 2xx reply.
constexpr int kSmtpNoGreeting = -10016;
constexpr int kSmtpReplyTimedOut = -10017;
constexpr int kSmtpTlsSendFailed = -10031;
constexpr int kSmtpPlainSendFailed = -10032;
constexpr int kSmtpNoReply = -10033;
// Refusals; the server's reply line stays in LastReply().
constexpr int kSmtpLoginRefused = -10034;
constexpr int kSmtpPasswordRefused = -10050;
constexpr int kSmtpSenderRefused = -10053;
constexpr int kSmtpRecipientRefused = -10055;
constexpr int kSmtpDataRefused = -10056;
constexpr int kSmtpMessageRefused = -10057;
// Message transfer: send error or closed connection, failed wait, stop
// flag, time limit.
constexpr int kSmtpTransferFailed = -10061;
constexpr int kSmtpTransferWaitFailed = -10062;
constexpr int kSmtpTransferStopped = -10066;
constexpr int kSmtpTransferTimedOut = -10075;

// Results of the reply reader besides a final line's length
// (LastReadResult). kSmtpReplyBadLine (-2) is one of them.
constexpr int kSmtpReadStoppedInWait = 0;
constexpr int kSmtpReadStopped = -1;
constexpr int kSmtpReadBufferFull = -5;
constexpr int kSmtpReadWaitFailed = -10;
constexpr int kSmtpReadTimedOut = -17;
constexpr int kSmtpReadFailed = -20;

// Limits of the configured texts; a longer text is not taken.
constexpr size_t kSmtpMaxName = 129;      // user, password, encode text
constexpr size_t kSmtpMaxAddress = 254;   // sender, recipients, subject
constexpr size_t kSmtpMaxServer = 499;
constexpr size_t kSmtpMaxAddressText = 79;
constexpr size_t kSmtpMaxPortText = 15;

// Sizes and time limits of one mail.
constexpr int kSmtpMessageBufferSize = 6144;
// A body of this many characters or more is refused.
constexpr int kSmtpBodyLimit = 4000;
constexpr int kSmtpReplyBufferSize = 2000;
constexpr int kSmtpConnectLimitSeconds = 120;
constexpr int kSmtpHandshakeLimitSeconds = 55;
constexpr int kSmtpReplyLimitSeconds = 65;
constexpr int kSmtpTransferLimitSeconds = 100;
constexpr int kSmtpConnectWaitMs = 200;
constexpr int kSmtpIoWaitMs = 100;
constexpr int kSmtpHandshakeIdleMs = 20;
constexpr int kSmtpTlsReadTries = 3;
constexpr int kSmtpTlsVerifyDepth = 5;
constexpr int kSmtpSendBufferBytes = 16384;
constexpr int kSmtpRecvBufferBytes = 8192;

// Seconds since the epoch; replaceable so that tests can let time pass.
using KZ_SecondsClock = int64_t (*)();

class KZ_SmtpClient {
 public:
  KZ_SmtpClient();
  virtual ~KZ_SmtpClient();
  KZ_SmtpClient(const KZ_SmtpClient&) = delete;
  KZ_SmtpClient& operator=(const KZ_SmtpClient&) = delete;

  // Takes the [ZSvrMailSet] settings. A text longer than its limit is not
  // taken (left empty); an empty encode text keeps the built-in one.
  // Certificate checking stays off whatever cert_verify says.
  void Configure(const KZ_MailSettings& settings);
  // The host address text and the FTP port text the mail headers carry;
  // null or over-long texts leave "0".
  void SetAddressText(const char* text);
  void SetPortText(const char* text);
  // The caller's stop flag, or null for none; must outlive every SendMail.
  void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
  // Null restores the wall clock.
  void SetClock(KZ_SecondsClock clock);

  // Composes and sends one mail with body as its text (null for none).
  // True on success; otherwise false with LastError() saying where it
  // stopped. The connection stays open until the next Disconnect.
  bool SendMail(const char* body);

  // Closes TLS, frees the TLS context and the message buffer, closes the
  // socket and clears the reply buffers. From another thread while
  // SendMail runs, only shuts the socket down to wake it.
  void Disconnect();

  int LastError() const { return last_error_; }
  // The final line of the last reply read, without CR LF; may be empty.
  const char* LastReply() const { return last_reply_; }
  // The reply reader's last result: the final line's length, or one of
  // its negative codes (kSmtpRead..., kSmtpReplyBadLine).
  int LastReadResult() const { return last_read_result_; }

  bool Enabled() const { return enabled_; }
  bool Probe() const { return probe_; }

 private:
  // The whole of SendMail between the busy marks.
  bool Send(const char* body);
  // Disconnect's work; the sending thread or an idle client only.
  void Release();
  int Compose(const char* body, int64_t now);
  int Connect();
  int WaitConnected();
  int Handshake();
  // The reply reader: the final line's length, or a negative code.
  int ReadReply();
  // Sends all of text; false when the connection fails, the stop flag is
  // set or it takes longer than kSmtpReplyLimitSeconds.
  bool SendAll(const char* text, int length);
  // Sends a command and checks the code of its reply against lo..hi; a
  // range with lo > hi accepts any reply. Sets the last error and returns
  // false when the send fails, the reply is missing or the code is outside.
  bool Command(const char* text, int length, int lo, int hi, int refusal);
  bool Dialogue();
  int TransferMessage();

  bool Stopped() const { return stop_ != nullptr && stop_->load(); }
  // Seconds since *start by the client's clock; a clock that went back
  // restarts the count.
  int64_t Elapsed(int64_t* start) const;
  // Waits for the socket in the direction the TLS session asked for, or
  // for writing without TLS.
  bool WaitForTransfer(int ms);
  void SetSocket(int socket);
  // Marks the client busy, waiting out a Disconnect of another thread.
  void Claim();
  void Unclaim();

  // Settings.
  bool use_ipv6_ = false;
  bool use_tls_ = false;
  bool enabled_ = false;
  bool probe_ = true;
  uint16_t port_ = 25;
  char username_[kSmtpMaxName + 1];
  char password_[kSmtpMaxName + 1];
  char send_to_[kSmtpMaxAddress + 1];
  char mail_from_[kSmtpMaxAddress + 1];
  char address_text_[kSmtpMaxAddressText + 1];
  char port_text_[kSmtpMaxPortText + 1];
  char cc_[3][kSmtpMaxAddress + 1];
  char subject_[kSmtpMaxAddress + 1];
  char server_[kSmtpMaxServer + 1];
  char encode_string_[kSmtpMaxName + 1];

  // Runtime state of the sending thread.
  int pending_ = 0;
  int last_error_ = 0;
  int last_read_result_ = 0;
  int64_t phase_start_ = 0;
  const std::atomic<bool>* stop_ = nullptr;
  KZ_SecondsClock clock_;
  KZ_TlsConn tls_;
  SSL_CTX* tls_context_ = nullptr;
  std::unique_ptr<char[]> message_;
  char reply_[kSmtpReplyBufferSize + 1];
  char last_reply_[kSmtpMaxReplyLine + 1];

  int message_length_ = 0;

  // Guards socket_ and busy_. busy_ is set while SendMail or Disconnect
  // works on the client; a Disconnect that finds it set only shuts the
  // socket down. The busy thread writes socket_ only under the lock.
  KZ_Lock lock_;
  int socket_ = -1;
  bool busy_ = false;
};

#endif
