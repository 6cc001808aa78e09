// KZ_FtpSession: one FTP session slot. The server allocates Max_users of
// them per address family at start; a connection only adds sockets, a TLS
// connection, an open file and pool blocks to a slot.
//
// Threads: the listener fills a slot only while `in_use` is clear and then
// hands it to one worker, which owns it until Release() clears `in_use`. The
// stop sequence only sets `closing` and shuts the control socket down (under
// fd_lock, so it never touches a descriptor the worker is closing).
#ifndef ZORVA_FTP_FTP_SESSION_H
#define ZORVA_FTP_FTP_SESSION_H

#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "base/fast_random.h"
#include "base/lock.h"
#include "base/relaxed.h"
#include "base/semaphore.h"
#include "base/staging_log.h"
#include "base/stdio_file.h"
#include "base/tls_conn.h"

// The parts of a session record. Each holds one group of a connection's
// state with its initial values; a new connection starts from fresh parts
// (ResetForAccept assigns each part as a whole), so no field of the last
// connection can survive into the next one. Fields keep their names: the
// session record derives from its parts.

// The control connection and the login.
struct KZ_SessionControl {
  static constexpr int kTextMax = 128;
  static constexpr int kWorkMax = 512;
  static constexpr int kReplyMax = 4000;
  static constexpr int kInputMax = 1680;
  static constexpr int kLogMax = 1680;
  static constexpr uint32_t kNoClass = 16;

  uint8_t family_v4 = 1;
  KZ_Relaxed<uint8_t> local_net{1};
  KZ_Relaxed<uint8_t> tls_control{0};
  KZ_Relaxed<uint8_t> logged_in{0};
  KZ_Relaxed<uint8_t> backup_login{0};
  KZ_Relaxed<uint8_t> admin{0};
  KZ_Relaxed<uint8_t> http_ext{0};
  KZ_Relaxed<uint8_t> https_first{0};
  KZ_Relaxed<uint8_t> ftp_mode{1};
  KZ_Relaxed<uint16_t> read_error{0};
  KZ_Relaxed<uint16_t> io_error{0};
  KZ_Relaxed<uint16_t> io_marker{0};
  uint16_t tls_want_control = 0;
  KZ_Relaxed<uint16_t> login_type{0};
  KZ_Relaxed<int32_t> input_length{0};
  KZ_Relaxed<int32_t> access_level{0};
  // Bytes the client sent behind the command line being run.
  int32_t pending_bytes = 0;
  uint32_t account_class = kNoClass;
  KZ_Relaxed<int64_t> bad_cmd_times{0};
  KZ_Relaxed<int64_t> wait_times{0};
  uint8_t peer_address[16] = {};
  sockaddr_storage peer_sockaddr = {};
  char user_name[kTextMax + 1] = {};
  char password_text[kTextMax + 1] = {};
  // Login challenge and PASA's extra values.
  uint64_t challenge = 0;
  uint64_t client_value_a = 0;
  uint64_t client_value_b = 0;
  char web_token[40] = {};
  std::string current_dir = "/";
  // Backup root of a backup login (empty otherwise).
  std::string share_root;
  char work_buffer[kWorkMax] = {};
  char label_buffer[kWorkMax] = {};
  char reply_buffer[kReplyMax] = {};
  char input_buffer[kInputMax + 1] = {};
  char log_buffer[kLogMax] = {};
};

// The data connection and how the next one is made (modes: 0 none, 1 fixed
// port, 2 passive, 3 active).
struct KZ_SessionData {
  static constexpr int kDataNone = 0;
  static constexpr int kDataFixed = 1;
  static constexpr int kDataPassive = 2;
  static constexpr int kDataActive = 3;
  static constexpr int kFixedKeyMax = 50;

  KZ_Relaxed<uint8_t> tls_data{0};
  uint16_t tls_want_data = 0;
  uint8_t data_quiet_close = 0;
  int32_t data_mode = kDataNone;
  uint16_t passive_port = 0;
  uint16_t active_port = 0;
  uint8_t mode_c = 0;
  // The fixed-port registration key; PASA's response text shares it.
  char fixed_port_key[kFixedKeyMax + 1] = {};
  // Listing flags of the command being run (NLST names only, MLSD facts).
  uint8_t name_list = 0;
  KZ_Relaxed<uint8_t> mlsd{0};
  // Line limit of a listing sent over the control connection.
  int32_t list_line_limit = 0;
};

// File transfers: the byte sums and the REST offset of the next one.
struct KZ_SessionTransfer {
  KZ_Relaxed<int64_t> upload{0};
  KZ_Relaxed<int64_t> download{0};
  int64_t restart_offset = 0;
};

// Command protection: the session key made by CINT and the signature of the
// next protected command announced by NEXP.
struct KZ_SessionProtect {
  static constexpr int kProtectTextMax = 128;

  int32_t protect_active = 0;
  int32_t protect_kind = 0;
  uint32_t protect_step = 0;
  uint64_t protect_counter = 0;
  uint64_t protect_salt = 0;
  char protect_key[kProtectTextMax + 1] = {};
  char protect_signature[kProtectTextMax + 1] = {};
};

// The session's last ordinary map (MAPF, MAPS), which its next one replaces:
// the table slot (-1 none), the three link numbers (unicode 0: none) and the
// extensions of the file and of any subtitle file found.
struct KZ_SessionMaps {
  static constexpr int kMapExtensionSize = 8;

  int32_t last_map_slot = -1;
  uint64_t last_map_unicode = 0;
  uint64_t last_map_dir64 = 0;
  uint64_t last_map_hash = 0;
  char last_map_extension[kMapExtensionSize] = {};
  char last_map_subtitle_extension[kMapExtensionSize] = {};
};

// Joint transfers: block checksums on, the keys of a pending joint transfer,
// and the second checksum mode (JKEY mode 2; JKEY never clears it).
struct KZ_SessionJoint {
  KZ_Relaxed<uint8_t> joint_crc{0};
  uint64_t joint_key_a = 0;
  uint64_t joint_key_b = 0;
  uint8_t joint_mode2 = 0;
};

// Connect mode: the relay's answer flag and its token.
struct KZ_SessionConnect {
  KZ_Relaxed<uint8_t> con_res{0};
  uint64_t relay_token = 0;
};

class KZ_FtpSession : public KZ_SessionControl,
                      public KZ_SessionData,
                      public KZ_SessionTransfer,
                      public KZ_SessionProtect,
                      public KZ_SessionMaps,
                      public KZ_SessionJoint,
                      public KZ_SessionConnect {
 public:
  static constexpr int kDirMax = 1280;
  static constexpr int kNoCommand = 127;

  // Loop states, for the status lines.
  static constexpr int kStateFirewall = 1;
  static constexpr int kStateGreeting = 2;
  static constexpr int kStateGreeted = 10;
  static constexpr int kStateReading = 11;
  static constexpr int kStateLineFound = 12;
  static constexpr int kStateLengthCheck = 15;
  static constexpr int kStateTrimming = 16;
  static constexpr int kStateDispatching = 20;
  static constexpr int kStateReturned = 21;
  static constexpr int kStateClosing = 98;
  static constexpr int kStateReleasing = 100;

  KZ_FtpSession();
  virtual ~KZ_FtpSession();
  KZ_FtpSession(const KZ_FtpSession&) = delete;
  KZ_FtpSession& operator=(const KZ_FtpSession&) = delete;

  // Prepares the slot for a new connection of the given family.
  void ResetForAccept(uint32_t seed, bool family_v4, int64_t now);
  // Ends the data connection (socket, TLS, open file).
  void CloseData(bool quiet, bool clear_pending);
  // Ends the data and the control connection; the slot stays taken.
  void CloseAll(bool quiet);
  // Frees everything and, last, the slot itself.
  void Release();
  // Shuts the control socket down in both directions (service stop).
  void ShutdownControl();

  // "Ftp <%d:%x %s %llx ssl:%d> %u code:%u %u "
  const char* Label();
  // "<label> <exit now>\r\n" into the staging log.
  void ExitLine();
  // "Ftp <...> cmd=%d code:%u %u ip=%s time=%s user=%s pass=%s :"
  const char* FailText();
  // The session holds a transfer buffer from the pool (status lines).
  bool HoldsTransferBuffer() const { return transfer_buffer.get() != nullptr; }

  // Formats one line into log_buffer (cut to fit) and hands it to the
  // staging buffer.
  void StageFormatted(const char* format, va_list args);

  // The peer address as text (dotted quad or the IPv6 text form).
  void PeerText(char* out, size_t size) const;

  // Slot bookkeeping shared with the listener and the stop sequence.
  std::atomic<uint8_t> in_use{0};
  std::atomic<bool> closing{false};

  // Per-slot identity and state that outlives a connection or is shared
  // with other threads; ResetForAccept sets each of them.
  uint16_t session_number = 0;
  std::atomic<int> loop_state{0};
  KZ_Relaxed<uint32_t> session_id{0};
  std::atomic<int> command_code{kNoCommand};
  std::atomic<int> control_fd{-1};
  std::atomic<int> data_fd{-1};
  KZ_Relaxed<int64_t> start_time{0};
  std::atomic<int64_t> last_activity{0};
  uint64_t session_key = 0;

  // Transfer buffer taken from the process pool while a transfer runs.
  KZ_Relaxed<char*> transfer_buffer{nullptr};
  KZ_TlsConn tls_control_conn;
  KZ_TlsConn tls_data_conn;

  KZ_Semaphore semaphore;
  KZ_MFile file;
  KZ_NoLockRandom64 random;
  KZ_MinMemLog stage;

 private:
  void MakeSessionId();
  void CloseControl(bool quiet);

  // Guards closing control_fd against the stop sequence's shutdown.
  KZ_Lock fd_lock_;
  char fail_buffer_[kWorkMax] = {};
};

// Formats into out (size bytes), cutting what does not fit: the length
// written, 0 when nothing was.
int FormatCut(char* out, size_t size, const char* format, va_list args);

#endif
