#include "mail/smtp_client.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "base/base64.h"
#include "base/clock.h"
#include "base/host_address.h"
#include "base/socket_io.h"
#include "base/tls_contexts.h"

namespace {

// Copies text into a field of max_chars characters. A text that is too
// long, or that holds a line break and so could end a command or header
// line early, is not taken.
void CopyText(char* field, size_t max_chars, const char* text) {
  field[0] = '\0';
  if (text == nullptr) return;
  size_t length = strnlen(text, max_chars + 1);
  if (length > max_chars || strpbrk(text, "\r\n") != nullptr) return;
  memcpy(field, text, length);
  field[length] = '\0';
}

bool HasUnprintable(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
       *p != '\0'; ++p) {
    if (*p < 0x20 || *p > 0x7E) return true;
  }
  return false;
}

bool IsNumericAddress(const char* host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host, address) == 1 ||
         inet_pton(AF_INET6, host, address) == 1;
}

}  // namespace

KZ_SmtpClient::KZ_SmtpClient() : clock_(NowSeconds) {
  username_[0] = '\0';
  password_[0] = '\0';
  send_to_[0] = '\0';
  mail_from_[0] = '\0';
  CopyText(address_text_, kSmtpMaxAddressText, "0");
  CopyText(port_text_, kSmtpMaxPortText, "0");
  for (char* cc : cc_) cc[0] = '\0';
  subject_[0] = '\0';
  server_[0] = '\0';
  CopyText(encode_string_, kSmtpMaxName, kDefaultEncodeString);
  reply_[0] = '\0';
  last_reply_[0] = '\0';
}

KZ_SmtpClient::~KZ_SmtpClient() {
  Release();
  OPENSSL_cleanse(password_, sizeof(password_));
}

void KZ_SmtpClient::Configure(const KZ_MailSettings& settings) {
  use_ipv6_ = settings.ipv6_sendmail;
  use_tls_ = settings.tls_sendmail;
  enabled_ = settings.enable_sendmail;
  probe_ = settings.probe_enum;
  port_ = settings.server_port;
  CopyText(username_, kSmtpMaxName, settings.mail_username.c_str());
  OPENSSL_cleanse(password_, sizeof(password_));
  CopyText(password_, kSmtpMaxName, settings.mail_password.c_str());
  CopyText(send_to_, kSmtpMaxAddress, settings.mail_sendto.c_str());
  CopyText(mail_from_, kSmtpMaxAddress, settings.mail_from.c_str());
  CopyText(cc_[0], kSmtpMaxAddress, settings.mail_cc.c_str());
  CopyText(cc_[1], kSmtpMaxAddress, settings.mail_cc1.c_str());
  CopyText(cc_[2], kSmtpMaxAddress, settings.mail_cc2.c_str());
  CopyText(subject_, kSmtpMaxAddress, settings.mail_subject.c_str());
  CopyText(server_, kSmtpMaxServer, settings.server_addr.c_str());
  CopyText(encode_string_, kSmtpMaxName, settings.encode_string.c_str());
  if (encode_string_[0] == '\0') {
    CopyText(encode_string_, kSmtpMaxName, kDefaultEncodeString);
  }
}

void KZ_SmtpClient::SetAddressText(const char* text) {
  CopyText(address_text_, kSmtpMaxAddressText, text);
  if (address_text_[0] == '\0') CopyText(address_text_, 1, "0");
}

void KZ_SmtpClient::SetPortText(const char* text) {
  CopyText(port_text_, kSmtpMaxPortText, text);
  if (port_text_[0] == '\0') CopyText(port_text_, 1, "0");
}

void KZ_SmtpClient::SetClock(KZ_SecondsClock clock) {
  clock_ = clock != nullptr ? clock : NowSeconds;
}

void KZ_SmtpClient::SetSocket(int socket) {
  KZ_LockGuard guard(lock_);
  socket_ = socket;
}

void KZ_SmtpClient::Claim() {
  for (;;) {
    {
      KZ_LockGuard guard(lock_);
      if (!busy_) {
        busy_ = true;
        return;
      }
    }
    SleepMs(1);
  }
}

void KZ_SmtpClient::Unclaim() {
  KZ_LockGuard guard(lock_);
  busy_ = false;
}

void KZ_SmtpClient::Disconnect() {
  {
    KZ_LockGuard guard(lock_);
    if (busy_) {
      // The sender may be blocked in a wait on this socket; this wakes it,
      // and it releases the rest itself.
      if (socket_ >= 0) ShutdownSocket(socket_, 0);
      return;
    }
    busy_ = true;
  }
  Release();
  Unclaim();
}

void KZ_SmtpClient::Release() {
  if (socket_ >= 0 && tls_.Active()) {
    TlsClose(tls_);
  } else {
    tls_.Free();
  }
  SSL_CTX_free(tls_context_);
  tls_context_ = nullptr;
  message_.reset();
  message_length_ = 0;
  {
    KZ_LockGuard guard(lock_);
    if (socket_ >= 0) {
      ShutdownSocket(socket_, 0);
      CloseSocket(socket_);
      socket_ = -1;
    }
  }
  pending_ = 0;
  reply_[0] = '\0';
  last_reply_[0] = '\0';
}

int64_t KZ_SmtpClient::Elapsed(int64_t* start) const {
  int64_t now = clock_();
  if (now < *start) *start = now;
  return now - *start;
}

bool KZ_SmtpClient::SendMail(const char* body) {
  Claim();
  bool ok = Send(body);
  Unclaim();
  return ok;
}

bool KZ_SmtpClient::Send(const char* body) {
  Release();
  last_error_ = 0;
  last_read_result_ = 0;
  const int64_t start = clock_();
  if (body != nullptr && strnlen(body, kSmtpBodyLimit) >= kSmtpBodyLimit) {
    last_error_ = kSmtpBodyTooLong;
    return false;
  }
  message_.reset(new (std::nothrow) char[kSmtpMessageBufferSize]);
  if (!message_) {
    last_error_ = kSmtpNoMemory;
    return false;
  }
  // The subject goes into the header as it is, so a control character in
  // it must not reach even the first mail.
  if (HasUnprintable(subject_)) subject_[0] = '\0';
  message_length_ = Compose(body, start);
  if (message_length_ < 0) {
    last_error_ = kSmtpBodyTooLong;
    return false;
  }

  int result = Connect();
  if (result == 0) result = WaitConnected();
  if (result == 0 && use_tls_) result = Handshake();
  if (result != 0) {
    last_error_ = result;
    return false;
  }

  // The greeting; a server that refuses service gets no credentials.
  if (ReadReply() <= 0) {
    if (last_error_ == 0) last_error_ = kSmtpNoGreeting;
    return false;
  }
  const int greeting = SmtpReplyCode(last_reply_);
  if (greeting < 200 || greeting > 299) {
    last_error_ = kSmtpNoGreeting;
    return false;
  }
  if (!Dialogue()) return false;

  result = TransferMessage();
  if (result != 0) {
    last_error_ = result;
    return false;
  }
  // The server's verdict on the message itself.
  if (ReadReply() <= 0) {
    if (last_error_ == 0) last_error_ = kSmtpNoReply;
    return false;
  }
  const int verdict = SmtpReplyCode(last_reply_);
  if (verdict < 200 || verdict > 299) {
    last_error_ = kSmtpMessageRefused;
    return false;
  }

  // The mail is accepted; the answer to QUIT changes nothing.
  static const char kQuit[] = "QUIT\r\n";
  if (SendAll(kQuit, sizeof(kQuit) - 1)) ReadReply();
  last_error_ = 0;
  return true;
}

int KZ_SmtpClient::Compose(const char* body, int64_t now) {
  KZ_MailHeaderFields fields;
  fields.mail_from = mail_from_;
  fields.send_to = send_to_;
  fields.address_text = address_text_;
  fields.encode_string = encode_string_;
  fields.port_text = port_text_;
  fields.subject = subject_;
  fields.seconds = now;
  fields.ms = NowMs32();
  return ComposeMailMessage(fields, body, message_.get(),
                            kSmtpMessageBufferSize);
}

int KZ_SmtpClient::Connect() {
  if (mail_from_[0] == '\0') return kSmtpNoSender;
  if (username_[0] == '\0') return kSmtpNoUser;
  if (password_[0] == '\0') return kSmtpNoPassword;
  if (send_to_[0] == '\0') return kSmtpNoRecipient;
  if (port_ == 0) return kSmtpNoPort;
  if (server_[0] == '\0') return kSmtpNoServer;

  if (use_tls_) {
    if (!TlsInit()) return kSmtpTlsSetup;
    tls_context_ = SSL_CTX_new(TLS_client_method());
    // The mail carries the server's current address; it gets the same
    // protocol floor as every other link of the daemon.
    if (tls_context_ == nullptr || !TlsApplyPolicy(tls_context_, false)) {
      ERR_clear_error();
      return kSmtpTlsSetup;
    }
    SSL_CTX_set_mode(tls_context_, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                       SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Mail servers are reached by name or address without a trust store of
    // the service's own; the link is encrypted but the peer not checked.
    SSL_CTX_set_verify(tls_context_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_verify_depth(tls_context_, kSmtpTlsVerifyDepth);
  }

  uint32_t ipv4 = 0;
  uint8_t ipv6[16] = {};
  const int found = ResolveHost(server_, &ipv4, ipv6, port_);
  if (use_ipv6_ && found < kResolvedIPv6) return kSmtpNoIPv6Address;
  if (!use_ipv6_ && found != kResolvedIPv4 && found != kResolvedBoth) {
    return kSmtpNoIPv4Address;
  }

  const int socket = use_ipv6_ ? OpenSocket6(true) : OpenSocket4(true);
  if (socket < 0) return kSmtpSocketFailed;
  SetSocket(socket);
  phase_start_ = clock_();
  if (!SetBlocking(socket, false)) return kSmtpSocketFailed;
  // Tuning only; the mail goes out without them too.
  SetOobInline(socket, 1);
  SetSendBuffer(socket, kSmtpSendBufferBytes);
  SetRecvBuffer(socket, kSmtpRecvBufferBytes);
  SetReuseAddress(socket, 1);
  SetNoDelay(socket, 1);
  const bool started = use_ipv6_ ? ConnectNonBlocking6(socket, ipv6, port_)
                                 : ConnectNonBlocking4(socket, ipv4, port_);
  return started ? 0 : kSmtpConnectFailed;
}

int KZ_SmtpClient::WaitConnected() {
  for (;;) {
    if (Stopped()) return kSmtpConnectWaitFailed;
    bool ready = false;
    if (!WaitWritable(socket_, ready, kSmtpConnectWaitMs)) {
      return kSmtpConnectWaitFailed;
    }
    if (ready) break;
    if (Elapsed(&phase_start_) > kSmtpConnectLimitSeconds) {
      return kSmtpConnectTimedOut;
    }
  }
  bool ready = false;
  if (!WaitWritable(socket_, ready, 0)) return kSmtpConnectFailed;
  if (!ready) return kSmtpConnectNotWritable;
  // A refused or unreachable connect also reports the socket writable.
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
      error != 0) {
    return kSmtpConnectFailed;
  }
  return 0;
}

int KZ_SmtpClient::Handshake() {
  if (!tls_.AttachClient(tls_context_, socket_)) return kSmtpTlsSetup;
  if (!IsNumericAddress(server_)) {
    SSL_set_tlsext_host_name(tls_.Handle(), server_);
  }
  for (;;) {
    if (Stopped()) return kSmtpHandshakeTimedOut;
    bool ready = false;
    switch (tls_.HandshakeStep()) {
      case KZ_TlsStep::kDone:
        return 0;
      case KZ_TlsStep::kWantWrite:
        if (!WaitWritable(socket_, ready, kSmtpIoWaitMs)) {
          return kSmtpHandshakeWriteWait;
        }
        break;
      case KZ_TlsStep::kWantRead:
        if (!WaitReadable(socket_, ready, kSmtpIoWaitMs)) {
          return kSmtpHandshakeReadWait;
        }
        break;
      case KZ_TlsStep::kNoError:
        SleepMs(kSmtpHandshakeIdleMs);
        break;
      default:
        return kSmtpHandshakeFailed;
    }
    if (Elapsed(&phase_start_) > kSmtpHandshakeLimitSeconds) {
      return kSmtpHandshakeTimedOut;
    }
  }
}

int KZ_SmtpClient::ReadReply() {
  int64_t start = clock_();
  last_reply_[0] = '\0';
  for (;;) {
    if (Stopped()) return last_read_result_ = kSmtpReadStopped;
    int length = TakeSmtpReply(reply_, &pending_, last_reply_);
    reply_[pending_] = '\0';
    if (length != kSmtpReplyNeedMore) return last_read_result_ = length;
    if (pending_ >= kSmtpReplyBufferSize) {
      return last_read_result_ = kSmtpReadBufferFull;
    }
    if (Elapsed(&start) > kSmtpReplyLimitSeconds) {
      last_error_ = kSmtpReplyTimedOut;
      return last_read_result_ = kSmtpReadTimedOut;
    }
    // The TLS library may hold a whole record that did not fit last time;
    // the socket then stays quiet although there is more to read.
    const bool buffered =
        tls_.Active() && SSL_pending(tls_.Handle()) > 0;
    if (!buffered) {
      bool ready = false;
      if (!WaitReadable(socket_, ready, kSmtpIoWaitMs)) {
        return last_read_result_ = kSmtpReadWaitFailed;
      }
      if (Stopped()) return last_read_result_ = kSmtpReadStoppedInWait;
      if (!ready) continue;
    }
    const int room = kSmtpReplyBufferSize - pending_;
    int n = 0;
    if (tls_.Active()) {
      for (int i = 0; i < kSmtpTlsReadTries && n == 0; ++i) {
        n = TlsRead(tls_, reply_ + pending_, room);
        if (n == 0 && tls_.Want() == kTlsWantNone) break;
      }
    } else {
      n = RecvSome(socket_, reply_ + pending_, room, 0);
    }
    if (n < 0) return last_read_result_ = kSmtpReadFailed;
    pending_ += n;
    reply_[pending_] = '\0';
  }
}

bool KZ_SmtpClient::WaitForTransfer(int ms) {
  bool ready = false;
  if (tls_.Active() && tls_.Want() == kTlsWantRead) {
    return WaitReadable(socket_, ready, ms);
  }
  return WaitWritable(socket_, ready, ms);
}

bool KZ_SmtpClient::SendAll(const char* text, int length) {
  int64_t start = clock_();
  int sent = 0;
  for (;;) {
    if (Stopped()) return false;
    int n = tls_.Active() ? TlsWrite(tls_, text + sent, length - sent)
                          : SendSome(socket_, text + sent, length - sent, 0);
    if (n < 0) return false;
    sent += n;
    if (sent >= length) return true;
    if (!WaitForTransfer(kSmtpIoWaitMs)) return false;
    if (Elapsed(&start) > kSmtpReplyLimitSeconds) return false;
  }
}

bool KZ_SmtpClient::Command(const char* text, int length, int lo, int hi,
                            int refusal) {
  if (!SendAll(text, length)) {
    last_error_ = tls_.Active() ? kSmtpTlsSendFailed : kSmtpPlainSendFailed;
    return false;
  }
  if (ReadReply() <= 0) {
    if (last_error_ == 0) last_error_ = kSmtpNoReply;
    return false;
  }
  if (lo > hi) return true;
  const int code = SmtpReplyCode(last_reply_);
  if (code < lo || code > hi) {
    last_error_ = refusal;
    return false;
  }
  return true;
}

bool KZ_SmtpClient::Dialogue() {
  // Room for the longest command: an address of kSmtpMaxAddress characters,
  // or the Base64 form of a 129-character name.
  char line[kSmtpMaxAddress + 32];
  static_assert((kSmtpMaxName + 2) / 3 * 4 + 3 <= sizeof(line),
                "a Base64 name fits a command line");
  static const char kEhlo[] = "EHLO Zorva_server\r\n";
  static const char kAuth[] = "AUTH LOGIN\r\n";
  if (!Command(kEhlo, sizeof(kEhlo) - 1, 200, 299, kSmtpLoginRefused) ||
      !Command(kAuth, sizeof(kAuth) - 1, 334, 334, kSmtpLoginRefused)) {
    return false;
  }

  KZ_Base64 base64;
  if (!base64.Encode(username_)) {
    last_error_ = kSmtpNoMemory;
    return false;
  }
  int n = snprintf(line, sizeof(line), "%s\r\n", base64.Output());
  if (!Command(line, n, 334, 334, kSmtpLoginRefused)) return false;

  if (!base64.Encode(password_)) {
    last_error_ = kSmtpNoMemory;
    return false;
  }
  n = snprintf(line, sizeof(line), "%s\r\n", base64.Output());
  // Encoding an empty text wipes the object's copy of the password.
  base64.Encode("");
  const bool accepted = Command(line, n, 200, 299, kSmtpPasswordRefused);
  OPENSSL_cleanse(line, sizeof(line));
  if (!accepted) return false;

  n = snprintf(line, sizeof(line), "MAIL FROM:<%s>\r\n", mail_from_);
  if (!Command(line, n, 200, 399, kSmtpSenderRefused)) return false;
  n = snprintf(line, sizeof(line), "RCPT TO:<%s>\r\n", send_to_);
  if (!Command(line, n, 200, 399, kSmtpRecipientRefused)) return false;
  // A copy recipient the server refuses does not stop the mail.
  for (const char* cc : cc_) {
    if (cc[0] == '\0') continue;
    n = snprintf(line, sizeof(line), "RCPT TO:<%s>\r\n", cc);
    if (!Command(line, n, 1, 0, 0)) return false;
  }
  static const char kData[] = "DATA\r\n";
  return Command(kData, sizeof(kData) - 1, 200, 399, kSmtpDataRefused);
}

int KZ_SmtpClient::TransferMessage() {
  const char* message = message_.get();
  const int length = message_length_;
  phase_start_ = clock_();
  int sent = 0;
  while (sent < length) {
    if (Stopped()) return kSmtpTransferStopped;
    int n = tls_.Active() ? TlsWrite(tls_, message + sent, length - sent)
                          : SendSome(socket_, message + sent, length - sent, 0);
    if (n < 0) return kSmtpTransferFailed;
    sent += n;
    if (sent >= length) break;
    if (!WaitForTransfer(kSmtpIoWaitMs)) return kSmtpTransferWaitFailed;
    SleepMs(0);
    if (Elapsed(&phase_start_) > kSmtpTransferLimitSeconds) {
      return kSmtpTransferTimedOut;
    }
  }
  return 0;
}
