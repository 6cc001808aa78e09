// File transfers over the prepared data connection: RETR, STOR, APPE and
// STOU move one file; RETM and STOM (and RETR/STOR with "*") run the joint
// conversation; REST sets the offset of the next transfer. Every transfer
// consumes the data connection: the session loop closes it afterwards.
#include "ftp/transfer_commands.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "base/block_pool.h"
#include "base/socket_io.h"
#include "fs/beneath.h"
#include "fs/file_system.h"
#include "fs/path_rules.h"
#include "ftp/command_protection.h"
#include "ftp/ftp_services.h"
#include "ftp/joint_transfer.h"
#include "ftp/virtual_path.h"

namespace {

constexpr size_t kTransferBufferSize = 524288;
// Socket buffer of a passive listening socket before a transfer; the
// accepted socket inherits it.
constexpr int kDataTlsSeconds = 65;
constexpr int kProtectDownload = 1;
constexpr int kProtectUpload = 2;
constexpr uint16_t kSecurityRetr = 4901;
constexpr uint16_t kSecurityStore = 4902;
constexpr uint16_t kSecurityStom = 4950;
constexpr uint16_t kSecurityRetm = 4951;
constexpr int kCodeAppe = 35;

// The client sent something on the control connection (ABOR, a keep-alive
// NOOP) or the connection broke: a transfer in progress stops.
bool ControlPending(const KZ_FtpSession& s) {
  bool ready = false;
  return !WaitReadable(s.control_fd.load(), ready, 0) || ready;
}

// The session's 512 KiB buffer, taken from the pool on its first transfer;
// CloseData gives it back.
char* TransferBuffer(KZ_FtpSession& s) {
  char* buffer = s.transfer_buffer.get();
  if (buffer == nullptr) {
    buffer = static_cast<char*>(PoolAlloc(ProcessPool(), kTransferBufferSize));
    s.transfer_buffer = buffer;
  }
  return buffer;
}

// Sends the file from the restart offset on; *bytes counts what was sent.
bool FileSend(KZ_CommandContext& c, const std::string& root, const std::string& path,
              int64_t* bytes) {
  KZ_FtpSession& s = c.session;
  // Only regular files: a FIFO would hold the worker until a writer appears.
  if (!s.file.Adopt(OpenRegularForRead(root.c_str(), path.c_str(), nullptr), "rb")) return false;
  FILE* stream = s.file.Stream();
  if (s.restart_offset > 0) {
    if (OpenFileSize(stream) < s.restart_offset ||
        fseeko(stream, static_cast<off_t>(s.restart_offset), SEEK_SET) != 0) {
      return false;
    }
  }
  char* buffer = s.transfer_buffer.get();
  const int seconds = static_cast<int>(c.settings.file_transfertimeout);
  for (;;) {
    size_t n = fread(buffer, 1, kTransferBufferSize, stream);
    if (n == 0) {
      if (feof(stream) && !ferror(stream)) {
        s.file.Close();
        return true;
      }
      c.ftp.Stats().read_failures.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!c.ftp.SendAll(s, buffer, static_cast<int64_t>(n), seconds)) return false;
    *bytes += static_cast<int64_t>(n);
    if (s.closing.load()) return false;
    if (!feof(stream) && ControlPending(s)) return false;
  }
}

// Writes what the client sends until it closes the data connection in
// order; anything else ends the upload as a failure. What was written stays.
bool FileReceive(KZ_CommandContext& c, const std::string& root, const std::string& path,
                 bool append, int64_t* bytes) {
  KZ_FtpSession& s = c.session;
  const KZ_WriteMode mode = append                 ? KZ_WriteMode::kAppend
                            : s.restart_offset > 0 ? KZ_WriteMode::kUpdate
                                                   : KZ_WriteMode::kTruncate;
  if (!s.file.Adopt(OpenRegularForWrite(root.c_str(), path.c_str(), mode), StreamModeOf(mode))) {
    return false;
  }
  if (mode == KZ_WriteMode::kUpdate &&
      (OpenFileSize(s.file.Stream()) < s.restart_offset ||
       fseeko(s.file.Stream(), static_cast<off_t>(s.restart_offset), SEEK_SET) != 0)) {
    return false;
  }
  FILE* stream = s.file.Stream();
  char* buffer = s.transfer_buffer.get();
  const int seconds = static_cast<int>(c.settings.file_transfertimeout);
  const int room = static_cast<int>(kTransferBufferSize);
  for (;;) {
    if (s.closing.load()) return false;
    int count = 0;
    bool ended = false;
    bool full = c.ftp.ReceiveSome(s, buffer, room, seconds, &count, &ended);
    if (count > 0) {
      if (fwrite(buffer, 1, static_cast<size_t>(count), stream) != static_cast<size_t>(count)) {
        c.ftp.Stats().write_failures.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      *bytes += count;
    }
    if (full) {
      if (ControlPending(s)) return false;
      continue;
    }
    if (!ended) return false;
    // A close that cannot write what stdio still holds has lost data.
    if (!s.file.Close()) {
      c.ftp.Stats().write_failures.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
}

// Opens the data connection after the 150 reply, with TLS when wanted, and
// makes sure the transfer buffer exists. False after the 426 reply (or when
// even the 150 could not be sent: then the session is closing).
bool OpenForTransfer(KZ_CommandContext& c) {
  KZ_FtpSession& s = c.session;
  if (!c.Reply("150 start connect and transfer\r\n")) return false;
  if (!c.ftp.OpenDataConnection(c.slot, c.ipv6) || s.data_mode == KZ_FtpSession::kDataNone) {
    c.Reply("426 data stream connect failed\r\n");
    return false;
  }
  if (s.tls_data && !c.ftp.StartDataTls(s, c.ipv6, kDataTlsSeconds)) {
    c.Reply("426 data stream ssl connect failed\r\n");
    return false;
  }
  if (TransferBuffer(s) == nullptr) {
    c.Reply("426 server error 11\r\n");
    return false;
  }
  return true;
}

bool PlainTransfer(KZ_CommandContext& c, char* argument, bool upload) {
  KZ_FtpSession& s = c.session;
  s.data_quiet_close = 0;
  c.ftp.RecordPeer(upload ? KZ_FtpServices::kRecordUpload : KZ_FtpServices::kRecordDownload, s);
  if (!ProtectGate(c, argument, upload ? kProtectUpload : kProtectDownload)) {
    return !s.closing.load();
  }
  if (!c.ftp.IsDataReady(s)) return c.Reply("550 connect mode not ready\r\n");
  if (argument[0] == '\0') return c.Reply("550 bad parameters\r\n");
  const std::string cleaned = CleanArgument(argument, false);
  if (!IsSafeRelativePath(cleaned.c_str())) {
    return c.Reply("550 unsafe filename\r\n");
  }
  const KZ_PathScope scope = c.ftp.PathScope(s);
  std::string real;
  if (!ResolveFileArgument(scope, s.current_dir.c_str(), argument, &real)) {
    return c.Reply("550 bad pathfile\r\n");
  }
  if (c.settings.extend_security && !Covers(scope, s.logged_in != 0, real.c_str())) {
    s.read_error = upload ? kSecurityStore : kSecurityRetr;
    c.ftp.Stats().security_errors.fetch_add(1, std::memory_order_relaxed);
    return c.Reply("550 bad pathfile\r\n");
  }
  if (real.empty() || !IsSafeAbsolutePathEnd(real.c_str())) {
    return c.Reply("550 bad pathfile\r\n");
  }
  if (!OpenForTransfer(c)) return !s.closing.load();

  const std::string root = ContainingRoot(scope, real.c_str());
  int64_t bytes = 0;
  bool done = upload ? FileReceive(c, root, real, s.command_code.load() == kCodeAppe, &bytes)
                     : FileSend(c, root, real, &bytes);
  if (upload) s.file.Close();
  if (!done) return c.Reply("426 file transfer failed\r\n");
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "226 file transfer done: %lld\r\n",
           static_cast<long long>(bytes));
  s.data_quiet_close = 1;
  return c.Reply(s.reply_buffer);
}

bool JointTransfer(KZ_CommandContext& c, char* argument, bool upload) {
  KZ_FtpSession& s = c.session;
  s.data_quiet_close = 0;
  c.ftp.RecordPeer(upload ? KZ_FtpServices::kRecordUpload : KZ_FtpServices::kRecordDownload, s);
  if (!ProtectGate(c, argument, upload ? kProtectUpload : kProtectDownload)) {
    return !s.closing.load();
  }
  if (s.joint_key_a == 0 && s.joint_key_b == 0) {
    return c.Reply("550 parameter not ready\r\n");
  }
  if (!c.ftp.IsDataReady(s)) return c.Reply("550 connect mode not ready\r\n");
  if (!OpenForTransfer(c)) return !s.closing.load();

  const KZ_PathScope scope = c.ftp.PathScope(s);
  std::string base;
  if (!ResolveCurrentDir(scope, s.current_dir.c_str(), &base)) {
    return c.Reply("426 bad work dir found\r\n");
  }
  if (c.settings.extend_security && !Covers(scope, s.logged_in != 0, base.c_str())) {
    s.read_error = upload ? kSecurityStom : kSecurityRetm;
    c.ftp.Stats().security_errors.fetch_add(1, std::memory_order_relaxed);
    return c.Reply("426 security error\r\n");
  }

  KZ_JointTransfer conversation(c, ContainingRoot(scope, base.c_str()), base,
                                ServiceJointChecksums());
  KZ_JointTransfer::Result result = upload ? conversation.Upload() : conversation.Download();
  if (result == KZ_JointTransfer::Result::kEnding) return false;
  s.data_quiet_close = 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "%d joint transfer done\r\n",
           result == KZ_JointTransfer::Result::kSuccess ? 226 : 426);
  return c.Reply(s.reply_buffer);
}

}  // namespace

bool CmdRetr(KZ_CommandContext& c, char* argument) {
  return PlainTransfer(c, argument, false);
}

bool CmdStor(KZ_CommandContext& c, char* argument) {
  return PlainTransfer(c, argument, true);
}

bool CmdRetm(KZ_CommandContext& c, char* argument) {
  return JointTransfer(c, argument, false);
}

bool CmdStom(KZ_CommandContext& c, char* argument) {
  return JointTransfer(c, argument, true);
}

bool CmdRest(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!c.ftp.IsDataReady(s) || argument[0] == '\0') {
    return c.Reply("500 transfer not ready\r\n");
  }
  long long offset = 0;
  if (sscanf(argument, "%lld", &offset) != 1 || offset < 0) offset = 0;
  s.restart_offset = offset;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "350 reset at %lld\r\n", offset);
  return c.Reply(s.reply_buffer);
}
