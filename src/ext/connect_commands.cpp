// Connect-mode commands for clients that cannot use ordinary data
// connections: CONN and CONS register the session with the fixed-port
// service, MODC makes PASV/EPSV answer with the fixed port, RESP decides
// whether that service answers the client's handshake; CGET, CPUT and CLST
// move a file or a listing over the control connection itself, a file as
// 15-byte framing lines each followed by a raw block.
//
// Runs on the session's worker thread only; the registration is handed to
// the fixed-port service, which guards it with its own lock.
#include "ext/connect_commands.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "base/block_pool.h"
#include "base/log_levels.h"
#include "ext/control_frames.h"
#include "ext/ext_services.h"
#include "fs/beneath.h"
#include "fs/file_system.h"
#include "ftp/command_protection.h"
#include "ftp/fixed_port_service.h"
#include "ftp/list_commands.h"
#include "ftp/virtual_path.h"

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

bool SendFrame(KZ_CommandContext& c, const char* line, bool log) {
  const int seconds = static_cast<int>(c.settings.file_transfertimeout);
  if (c.ftp.SendReply(c.slot, c.ipv6, line, kFrameLineLength, seconds, log)) return true;
  c.session.closing.store(true);
  return false;
}

// The framed failure line; false when it could not be sent.
bool RelayFailure(KZ_CommandContext& c, int number) {
  char line[kFrameLineLength + 1];
  FrameStatusLine(kFrameFailed, static_cast<unsigned>(number % 100), line);
  return c.Reply(line);
}

// Steps shared by CGET and CPUT before the disk is touched: who may, the
// protection signature, the argument, and the real path of the file. 0 or
// the failure number.
int PrepareRelay(KZ_CommandContext& c, KZ_FtpSession& s, char* argument, bool upload,
                 std::string* root, std::string* path, int64_t* offset) {
  const bool area_ok = upload ? s.backup_login != 0 : s.backup_login != 0 || s.current_dir != "/";
  if (!s.logged_in || !area_ok || s.account_class == kProxyClass) return kFailAccess;
  if (argument[0] == '\0') return kFailEmpty;
  if (ProtectRequired(c.settings, s) &&
      !ProtectCheck(s, argument, upload ? kProtectUpload : kProtectDownload)) {
    return kFailProtect;
  }
  std::string name;
  int parsed = ParseRelayArgument(argument, offset, &name);
  if (parsed != 0) return parsed;
  const KZ_PathScope scope = c.ftp.PathScope(s);
  std::string dir;
  if (!ResolveCurrentDir(scope, s.current_dir.c_str(), &dir) || dir.empty()) {
    return kFailDirectory;
  }
  *path = CollapseSlashes(dir + "/" + name);
  *root = ContainingRoot(scope, path->c_str());
  if (c.settings.extend_security && !Covers(scope, s.logged_in != 0, path->c_str())) {
    s.read_error = upload ? kSecurityCput : kSecurityCget;
    c.ftp.Stats().security_errors.fetch_add(1, std::memory_order_relaxed);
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
bool EnterConnectMode(KZ_CommandContext& c, const char* argument, bool tls) {
  KZ_FtpSession& s = c.session;
  if (argument[0] == '\0') {
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "450 %u bad parameter found\r\n",
             c.ftp.FixedDataPort(c.ipv6));
    return c.Reply(s.reply_buffer);
  }
  if (tls && !(s.tls_control && s.tls_control_conn.Active())) {
    return c.Reply("450 please use conn command\r\n");
  }
  uint64_t value = 0;
  if (!ReadHexValue(argument, &value)) return c.Reply("450 bad parameter found\r\n");

  const uint16_t tag = static_cast<uint16_t>(value & 0xFFFF);
  const uint64_t r = s.random.Next();
  const std::string key = ConnectKey(value, r);
  for (int i = 0; i < kSignalDrainMax && s.semaphore.TryWait(); ++i) {
  }
  if (key.size() != KZ_EFtpCon::kKeyLength ||
      !c.ext->RegisterFixedPort(c.ipv6, s.peer_address, key.c_str(), c.slot, tls,
                                s.con_res != 0, tag, &s.semaphore)) {
    return c.Reply("550 failed to enter extend-connect mode\r\n");
  }
  snprintf(s.fixed_port_key, sizeof(s.fixed_port_key), "%s", key.c_str());
  s.relay_token = value;
  s.tls_data = tls ? 1 : 0;
  s.data_mode = KZ_FtpSession::kDataFixed;
  s.mode_c = 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "222 %x %x %llx\r\n",
           c.ftp.FixedDataPort(c.ipv6), static_cast<unsigned>(c.slot),
           static_cast<unsigned long long>(r));
  return c.Reply(s.reply_buffer);
}

}  // namespace

bool CmdConn(KZ_CommandContext& c, char* argument) {
  c.ftp.ReleaseData(c.session, false, false);
  return EnterConnectMode(c, argument, false);
}

bool CmdCons(KZ_CommandContext& c, char* argument) {
  c.ftp.ReleaseData(c.session, false, false);
  return EnterConnectMode(c, argument, true);
}

bool CmdModc(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  int64_t n = 0;
  if (!ReadDecimalValue(argument, &n)) return c.Reply("450 bad parameter\r\n");
  s.mode_c = n != 0 ? 1 : 0;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 set mode c to %s\r\n",
           n != 0 ? "on" : "off");
  return c.Reply(s.reply_buffer);
}

bool CmdResp(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  int64_t n = 0;
  if (!ReadDecimalValue(argument, &n)) return c.Reply("500 bad parameter\r\n");
  s.con_res = n == 0 ? 1 : 0;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 reponse:%s\r\n", n == 0 ? "ON" : "OFF");
  return c.Reply(s.reply_buffer);
}

bool CmdClst(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  c.ftp.ReleaseData(s, false, true);
  s.list_line_limit = ControlListLimit(argument);
  if (!s.backup_login && s.current_dir == "/") {
    return ControlListing(c, nullptr);
  }
  std::string dir;
  if (!ResolveCurrentDir(c.ftp.PathScope(s), s.current_dir.c_str(), &dir) || dir.empty()) {
    return c.Reply("460 unknown error found\r\n");
  }
  return ControlListing(c, dir.c_str());
}

bool CmdCget(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  std::string root;
  std::string path;
  int64_t offset = 0;
  int failure = PrepareRelay(c, s, argument, false, &root, &path, &offset);
  if (failure != 0) return RelayFailure(c, failure);
  c.ftp.RecordPeer(KZ_FtpServices::kRecordDownload, s);

  char* buffer = HeldTransferBuffer(s);
  if (buffer == nullptr) return RelayFailure(c, kFailBuffer);
  // Only regular files: a FIFO would hold the worker until a writer appears.
  if (!s.file.Adopt(OpenRegularForRead(root.c_str(), path.c_str(), nullptr), "rb")) {
    return RelayFailure(c, kFailGetOpen);
  }
  FILE* stream = s.file.Stream();
  if (offset > 0) {
    if (OpenFileSize(stream) < offset) {
      s.file.Close();
      return RelayFailure(c, kFailGetShort);
    }
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
      s.file.Close();
      return RelayFailure(c, kFailGetSeek);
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
        c.ftp.Stats().read_failures.fetch_add(1, std::memory_order_relaxed);
        return RelayFailure(c, 0);
      }
      FrameStatusLine(kFrameDone, 0, line);
      return SendFrame(c, line, true);
    }
    FrameBlockLine(static_cast<uint32_t>(n), line);
    if (!SendFrame(c, line, false)) return false;
    if (s.closing.load()) return false;
    const int seconds = static_cast<int>(c.settings.file_transfertimeout);
    if (!c.ftp.SendReply(c.slot, c.ipv6, buffer, static_cast<int>(n), seconds, false)) {
      s.closing.store(true);
      return false;
    }
    s.upload += static_cast<int64_t>(n);
  }
}

bool CmdCput(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  std::string root;
  std::string path;
  int64_t offset = 0;
  int failure = PrepareRelay(c, s, argument, true, &root, &path, &offset);
  if (failure != 0) return RelayFailure(c, failure);
  c.ftp.RecordPeer(KZ_FtpServices::kRecordUpload, s);

  char* buffer = HeldTransferBuffer(s);
  if (buffer == nullptr) return RelayFailure(c, kFailBuffer);
  // Never write into a directory, a FIFO or a device that happens to carry
  // the name.
  const KZ_WriteMode mode = offset > 0 ? KZ_WriteMode::kUpdate : KZ_WriteMode::kTruncate;
  if (!s.file.Adopt(OpenRegularForWrite(root.c_str(), path.c_str(), mode), StreamModeOf(mode))) {
    return RelayFailure(c, kFailPutOpen);
  }
  FILE* stream = s.file.Stream();
  if (offset > 0) {
    if (OpenFileSize(stream) < offset) {
      s.file.Close();
      return RelayFailure(c, kFailPutShort);
    }
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
      s.file.Close();
      return RelayFailure(c, kFailPutSeek);
    }
  }

  char line[kFrameLineLength + 1];
  FrameStatusLine(kFrameBlock, 0, line);
  if (!SendFrame(c, line, false)) return false;
  const int64_t seconds = c.settings.file_transfertimeout;
  uint16_t refusal = 0;
  while (!s.closing.load()) {
    if (!c.ftp.ControlReceiveExact(c.slot, c.ipv6, line, kFrameLineLength, seconds)) break;
    KZ_FrameHeader header;
    refusal = ParseFrameLine(line, kFrameLineLength, &header);
    if (refusal != 0) break;
    if (header.code != kFrameBlock) {
      // The end, or the client gave up: what arrived stays, and it must
      // reach the disk before anyone else reads the file.
      if (!s.file.Close()) c.ftp.Stats().write_failures.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (!c.ftp.ControlReceiveExact(c.slot, c.ipv6, buffer, static_cast<int>(header.length),
                                   seconds)) {
      refusal = kFrameLengthRange;
      break;
    }
    s.download += static_cast<int64_t>(header.length);
    if (fwrite(buffer, 1, header.length, stream) != header.length) {
      c.ftp.Stats().write_failures.fetch_add(1, std::memory_order_relaxed);
      refusal = kFrameShortWrite;
      break;
    }
  }
  if (refusal != 0) s.read_error = refusal;
  // What was written before the failure stays.
  s.file.Close();
  StageLine(c, kLogBasic, "%s <cput failed> read_error=%u io_error=%u\r\n", s.Label(),
            s.read_error.get(), s.io_error.get());
  s.closing.store(true);
  return false;
}
