// Connect-mode commands for clients that cannot use ordinary data
// connections: CONN and CONS register the session with the fixed-port
// service, MODC makes PASV/EPSV answer with the fixed port, RESP decides
// whether that service answers the client's handshake; CGET, CPUT and CLST
// move a file or a listing over the control connection itself, a file as
// 15-byte framing lines each followed by a raw block.
//
// Runs on the session's worker thread only; the registration is handed to
// the fixed-port service, which guards it with its own lock.
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/m_mem_x_pool.h"
#include "base/socket_io.h"
#include "base/tls_conn.h"
#include "ext/control_frames.h"
#include "fs/beneath.h"
#include "fs/file_system.h"
#include "ftp/virtual_path.h"
#include "service/z_ftp_svr.h"

namespace {

constexpr size_t kTransferBufferSize = kFrameBlockMax;
constexpr int kProtectDownload = 1;
constexpr int kProtectUpload = 2;
constexpr uint16_t kSecurityCget = 4903;
constexpr uint16_t kSecurityCput = 4904;
constexpr uint32_t kProxyClass = 7;
// Posts of an earlier registration that may still sit on the signal.
constexpr int kSignalDrainMax = 100;

// Failure numbers of CGET and CPUT (the client sees "500 n").
constexpr int kFailAccess = 1;
constexpr int kFailEmpty = 2;
constexpr int kFailProtect = 3;
constexpr int kFailDirectory = 10;
constexpr int kFailBuffer = 11;
constexpr int kFailGetOpen = 12;
constexpr int kFailGetShort = 13;
constexpr int kFailGetSeek = 14;
constexpr int kFailPutShort = 12;
constexpr int kFailPutSeek = 13;
constexpr int kFailPutOpen = 15;

// ControlReceiveExact.
constexpr uint16_t kRecvTimeout = 9301;
constexpr uint16_t kRecvClosingAfter = 9302;
constexpr uint16_t kRecvFailed = 9303;
constexpr uint16_t kRecvWaitFailed = 9304;
constexpr uint16_t kRecvClosing = 9305;
constexpr uint16_t kMarkerReceiving = 1441;
constexpr uint16_t kMarkerWaiting = 1442;
constexpr int kPassesPerTimeCheck = 4;
constexpr int kWriteWaitMs = 3000;
constexpr int kReadWaitMs = 20000;

bool HasElapsed(int64_t start, int64_t now, int64_t limit) {
  return now < start || now - start >= limit;
}

bool SendFrame(KZ_ZFtpSvr& server, int slot, bool ipv6, const char* line, bool log) {
  const int seconds = static_cast<int>(server.Config().file_transfertimeout);
  if (server.SendReply(slot, ipv6, line, kFrameLineLength, seconds, log)) return true;
  server.Session(slot, ipv6)->closing.store(true);
  return false;
}

// The framed failure line; false when it could not be sent.
bool RelayFailure(KZ_ZFtpSvr& server, int slot, bool ipv6, int number) {
  char line[kFrameLineLength + 1];
  FrameStatusLine(kFrameFailed, static_cast<unsigned>(number % 100), line);
  return server.Reply(slot, ipv6, line);
}

// Steps shared by CGET and CPUT before the disk is touched: who may, the
// protection signature, the argument, and the real path of the file. 0 or
// the failure number.
int PrepareRelay(KZ_ZFtpSvr& server, KZ_FtpSession& s, char* argument, bool upload,
                 std::string* root, std::string* path, int64_t* offset) {
  const bool area_ok = upload ? s.backup_login != 0 : s.backup_login != 0 || s.current_dir != "/";
  if (!s.logged_in || !area_ok || s.account_class == kProxyClass) return kFailAccess;
  if (argument[0] == '\0') return kFailEmpty;
  if (server.ProtectRequired(s) &&
      !server.ProtectCheck(s, argument, upload ? kProtectUpload : kProtectDownload)) {
    return kFailProtect;
  }
  std::string name;
  int parsed = ParseRelayArgument(argument, offset, &name);
  if (parsed != 0) return parsed;
  const KZ_PathScope scope = server.PathScope(s);
  std::string dir;
  if (!ResolveCurrentDir(scope, s.current_dir.c_str(), &dir) || dir.empty()) {
    return kFailDirectory;
  }
  *path = CollapseSlashes(dir + "/" + name);
  *root = ContainingRoot(scope, path->c_str());
  if (server.Config().extend_security && !Covers(scope, s.logged_in != 0, path->c_str())) {
    s.read_error = upload ? kSecurityCput : kSecurityCget;
    server.Stats().security_errors.fetch_add(1, std::memory_order_relaxed);
    return upload ? kFailEmpty : kFailAccess;
  }
  return 0;
}

char* HeldTransferBuffer(KZ_FtpSession& s) {
  char* buffer = s.transfer_buffer.get();
  if (buffer == nullptr) {
    buffer = static_cast<char*>(PoolAlloc(ProcessPool(), kTransferBufferSize));
    s.transfer_buffer = buffer;
  }
  return buffer;
}

// CONN and CONS after the old registration and data connection are gone.
bool EnterConnectMode(KZ_ZFtpSvr& server, int slot, bool ipv6, const char* argument,
                      bool tls) {
  KZ_FtpSession& s = *server.Session(slot, ipv6);
  if (argument[0] == '\0') {
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "450 %u bad parameter found\r\n",
             server.FixedDataPort(ipv6));
    return server.Reply(slot, ipv6, s.reply_buffer);
  }
  if (tls && !(s.tls_control && s.tls_control_conn.Active())) {
    return server.Reply(slot, ipv6, "450 please use conn command\r\n");
  }
  uint64_t value = 0;
  if (!ReadHexValue(argument, &value)) return server.Reply(slot, ipv6, "450 bad parameter found\r\n");

  const uint16_t tag = static_cast<uint16_t>(value & 0xFFFF);
  const uint64_t r = s.random.Next();
  const std::string key = ConnectKey(value, r);
  for (int i = 0; i < kSignalDrainMax && s.semaphore.TryWait(); ++i) {
  }
  if (key.size() != KZ_EFtpCon::kKeyLength ||
      !server.FixedPortService().Register(ipv6, s.peer_address, key.c_str(), slot, tls,
                                          s.con_res != 0, tag, &s.semaphore)) {
    return server.Reply(slot, ipv6, "550 failed to enter extend-connect mode\r\n");
  }
  snprintf(s.fixed_port_key, sizeof(s.fixed_port_key), "%s", key.c_str());
  s.relay_token = value;
  s.tls_data = tls ? 1 : 0;
  s.data_mode = KZ_FtpSession::kDataFixed;
  s.mode_c = 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "222 %x %x %llx\r\n",
           server.FixedDataPort(ipv6), static_cast<unsigned>(slot),
           static_cast<unsigned long long>(r));
  return server.Reply(slot, ipv6, s.reply_buffer);
}

}  // namespace

bool KZ_ZFtpSvr::CmdConn(int slot, bool ipv6, char* argument) {
  ReleaseData(*Session(slot, ipv6), false, false);
  return EnterConnectMode(*this, slot, ipv6, argument, false);
}

bool KZ_ZFtpSvr::CmdCons(int slot, bool ipv6, char* argument) {
  ReleaseData(*Session(slot, ipv6), false, false);
  return EnterConnectMode(*this, slot, ipv6, argument, true);
}

bool KZ_ZFtpSvr::CmdModc(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  int64_t n = 0;
  if (!ReadDecimalValue(argument, &n)) return Reply(slot, ipv6, "450 bad parameter\r\n");
  s.mode_c = n != 0 ? 1 : 0;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 set mode c to %s\r\n",
           n != 0 ? "on" : "off");
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdResp(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  int64_t n = 0;
  if (!ReadDecimalValue(argument, &n)) return Reply(slot, ipv6, "500 bad parameter\r\n");
  s.con_res = n == 0 ? 1 : 0;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 reponse:%s\r\n", n == 0 ? "ON" : "OFF");
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::CmdClst(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  ReleaseData(s, false);
  s.list_line_limit = ControlListLimit(argument);
  if (!s.backup_login && s.current_dir == "/") return ControlListing(slot, ipv6, nullptr);
  std::string dir;
  if (!ResolveCurrentDir(PathScope(s), s.current_dir.c_str(), &dir) || dir.empty()) {
    return Reply(slot, ipv6, "460 unknown error found\r\n");
  }
  return ControlListing(slot, ipv6, dir.c_str());
}

bool KZ_ZFtpSvr::CmdCget(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  std::string root;
  std::string path;
  int64_t offset = 0;
  int failure = PrepareRelay(*this, s, argument, false, &root, &path, &offset);
  if (failure != 0) return RelayFailure(*this, slot, ipv6, failure);
  RecordPeer(kRecordDownload, s);

  char* buffer = HeldTransferBuffer(s);
  if (buffer == nullptr) return RelayFailure(*this, slot, ipv6, kFailBuffer);
  // Only regular files: a FIFO would hold the worker until a writer appears.
  if (!s.file.Adopt(OpenRegularForRead(root.c_str(), path.c_str(), nullptr), "rb")) {
    return RelayFailure(*this, slot, ipv6, kFailGetOpen);
  }
  FILE* stream = s.file.Stream();
  if (offset > 0) {
    if (OpenFileSize(stream) < offset) {
      s.file.Close();
      return RelayFailure(*this, slot, ipv6, kFailGetShort);
    }
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
      s.file.Close();
      return RelayFailure(*this, slot, ipv6, kFailGetSeek);
    }
  }

  char line[kFrameLineLength + 1];
  for (;;) {
    if (s.closing.load()) return false;
    const size_t n = fread(buffer, 1, kTransferBufferSize, stream);
    if (n == 0) {
      const bool clean_end = feof(stream) && !ferror(stream);
      s.file.Close();
      if (!clean_end) {
        stats_.read_failures.fetch_add(1, std::memory_order_relaxed);
        return RelayFailure(*this, slot, ipv6, 0);
      }
      FrameStatusLine(kFrameDone, 0, line);
      return SendFrame(*this, slot, ipv6, line, true);
    }
    FrameBlockLine(static_cast<uint32_t>(n), line);
    if (!SendFrame(*this, slot, ipv6, line, false)) return false;
    if (s.closing.load()) return false;
    const int seconds = static_cast<int>(config_.file_transfertimeout);
    if (!SendReply(slot, ipv6, buffer, static_cast<int>(n), seconds, false)) {
      s.closing.store(true);
      return false;
    }
    s.upload += static_cast<int64_t>(n);
  }
}

bool KZ_ZFtpSvr::CmdCput(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  std::string root;
  std::string path;
  int64_t offset = 0;
  int failure = PrepareRelay(*this, s, argument, true, &root, &path, &offset);
  if (failure != 0) return RelayFailure(*this, slot, ipv6, failure);
  RecordPeer(kRecordUpload, s);

  char* buffer = HeldTransferBuffer(s);
  if (buffer == nullptr) return RelayFailure(*this, slot, ipv6, kFailBuffer);
  // Never write into a directory, a FIFO or a device that happens to carry
  // the name.
  const KZ_WriteMode mode = offset > 0 ? KZ_WriteMode::kUpdate : KZ_WriteMode::kTruncate;
  if (!s.file.Adopt(OpenRegularForWrite(root.c_str(), path.c_str(), mode), StreamModeOf(mode))) {
    return RelayFailure(*this, slot, ipv6, kFailPutOpen);
  }
  FILE* stream = s.file.Stream();
  if (offset > 0) {
    if (OpenFileSize(stream) < offset) {
      s.file.Close();
      return RelayFailure(*this, slot, ipv6, kFailPutShort);
    }
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
      s.file.Close();
      return RelayFailure(*this, slot, ipv6, kFailPutSeek);
    }
  }

  char line[kFrameLineLength + 1];
  FrameStatusLine(kFrameBlock, 0, line);
  if (!SendFrame(*this, slot, ipv6, line, false)) return false;
  const int64_t seconds = config_.file_transfertimeout;
  uint16_t refusal = 0;
  while (!s.closing.load()) {
    if (!ControlReceiveExact(slot, ipv6, line, kFrameLineLength, seconds)) break;
    KZ_FrameHeader header;
    refusal = ParseFrameLine(line, kFrameLineLength, &header);
    if (refusal != 0) break;
    if (header.code != kFrameBlock) {
      // The end, or the client gave up: what arrived stays, and it must
      // reach the disk before anyone else reads the file.
      if (!s.file.Close()) stats_.write_failures.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (!ControlReceiveExact(slot, ipv6, buffer, static_cast<int>(header.length), seconds)) {
      refusal = kFrameLengthRange;
      break;
    }
    s.download += static_cast<int64_t>(header.length);
    if (fwrite(buffer, 1, header.length, stream) != header.length) {
      stats_.write_failures.fetch_add(1, std::memory_order_relaxed);
      refusal = kFrameShortWrite;
      break;
    }
  }
  if (refusal != 0) s.read_error = refusal;
  // What was written before the failure stays.
  s.file.Close();
  StageLine(s, 1, "%s <cput failed> read_error=%u io_error=%u\r\n", s.Label(),
            s.read_error.get(), s.io_error.get());
  s.closing.store(true);
  return false;
}

bool KZ_ZFtpSvr::ControlReceiveExact(int slot, bool ipv6, char* buffer, int length,
                                     int64_t seconds) {
  KZ_FtpSession* session = Session(slot, ipv6);
  if (session == nullptr || buffer == nullptr || length < 0) return false;
  KZ_FtpSession& s = *session;
  s.io_marker = 0;
  if (s.closing.load()) {
    s.io_error = kRecvClosing;
    return false;
  }
  int got = 0;
  if (s.pending_bytes > 0 && length > 0) {
    // Bytes the client sent right behind the command line are the start of
    // the stream, not further commands.
    const int take = s.pending_bytes < length ? s.pending_bytes : length;
    memcpy(buffer, s.input_buffer + s.input_length - s.pending_bytes, static_cast<size_t>(take));
    s.pending_bytes -= take;
    got = take;
  }
  if (got == length) return true;

  const int fd = s.control_fd.load();
  const int64_t start = Now();
  int passes = 0;
  for (;;) {
    if (++passes % kPassesPerTimeCheck == 0 && HasElapsed(start, Now(), seconds)) {
      s.io_error = kRecvTimeout;
      return false;
    }
    s.io_marker = kMarkerReceiving;
    const bool via_tls = s.tls_control != 0 && s.tls_control_conn.Active();
    const int n = via_tls ? TlsRead(s.tls_control_conn, buffer + got, length - got)
                          : RecvSome(fd, buffer + got, length - got, 0);
    if (s.closing.load()) {
      s.io_error = kRecvClosingAfter;
      return false;
    }
    if (n > 0) {
      got += n;
      if (got >= length) {
        s.io_marker = 0;
        return true;
      }
      continue;
    }
    if (n < 0) {
      s.io_error = kRecvFailed;
      return false;
    }
    s.io_marker = kMarkerWaiting;
    bool ready = false;
    const bool wait_ok = via_tls && s.tls_control_conn.Want() == kTlsWantWrite
                             ? WaitWritable(fd, ready, kWriteWaitMs)
                             : WaitReadable(fd, ready, kReadWaitMs);
    if (!wait_ok) {
      s.io_error = kRecvWaitFailed;
      return false;
    }
    if (s.closing.load()) {
      s.io_error = kRecvClosing;
      return false;
    }
  }
}
