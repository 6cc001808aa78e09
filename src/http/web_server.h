// KZ_WebSvr: the HTTP(S) server of the mapped files. It owns up to four
// listening sockets (HTTP and HTTPS on IPv4 and IPv6), the fixed array of
// KZ_HttpSession slots, its main thread that accepts connections and hands
// each to a pool worker, the web log ("wlog.txt"), its own (lenient) IP
// firewall, three connection records (HTTP connections per family, and the
// visitors that found a mapped file) and the speed test that an FTP command
// arms. The map table, the memory pool, the worker pool and the TLS
// contexts belong to the service and are only pointed to.
//
// Threads: Configure, the setters, StartWebLog, Start, Stop and the
// destructor run on the thread that controls the service, never while
// another of them runs. The main thread accepts; pool workers run sessions
// (SessionTask); the timer thread reaches SessionServingMap through the map
// table and sweeps the firewall; FTP workers call the status, Kill, speed-
// test and record accessors. lock_ guards the transferred sum and the speed
// test and is never held while another lock is taken. Counters written by
// the main thread alone are relaxed atomics. The session array, once
// allocated, stays until the destructor or the next Start, so a status
// reader racing with Stop reads a reset slot, never freed memory.
#ifndef ZORVA_HTTP_WEB_SERVER_H
#define ZORVA_HTTP_WEB_SERVER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/daemon_log.h"
#include "base/fast_random.h"
#include "base/lock.h"
#include "base/staging_log.h"
#include "guard/connection_records.h"
#include "guard/firewall.h"
#include "http/http_session.h"
#include "http/http_settings.h"

class KZ_MapFiles;
class KZ_MMemXPool;
class KZ_TlsContexts;

class KZ_WebSvr {
 public:
  using ClockFn = int64_t (*)();

  // Start results (LastError); each failure also leaves its message in
  // ErrorText and, with logging on, in the web log.
  static constexpr int kStartOk = 0;
  static constexpr int kErrSessionsExist = -1;
  static constexpr int kErrNoMapTable = -2;
  static constexpr int kErrNoMemoryPool = -3;
  static constexpr int kErrNoThreadPool = -4;
  static constexpr int kErrNoMemory = -6;
  // Not fatal: the server runs without its firewall.
  static constexpr int kErrFireWall = -10;
  static constexpr int kErrSocketOptions = -11;
  static constexpr int kErrCreate4 = -21;
  static constexpr int kErrBind4 = -22;
  static constexpr int kErrListen4 = -23;
  static constexpr int kErrCreate4Tls = -32;
  static constexpr int kErrBind4Tls = -33;
  // Shared by both HTTPS sockets; the message tells them apart.
  static constexpr int kErrListenTls = -34;
  static constexpr int kErrCreate6 = -35;
  static constexpr int kErrBind6 = -36;
  static constexpr int kErrListen6 = -37;
  static constexpr int kErrCreate6Tls = -38;
  static constexpr int kErrBind6Tls = -39;
  static constexpr int kErrNoFamily = -41;
  static constexpr int kErrThread = -50;
  static constexpr int kErrNoTls4 = -71;
  static constexpr int kErrNoTls6 = -72;

  // Session count and head timeout as the server accepts them.
  static constexpr int kMinSessions = 8;
  static constexpr int kLowSessions = 72;
  static constexpr int kMaxSessions = 256;
  static constexpr int kMinGetTimeout = 8;
  static constexpr int kLowGetTimeout = 48;
  static constexpr int kMaxGetTimeout = 128;

  static constexpr int kRecordSlots = 16;
  static constexpr int kAcceptBurst = 32;
  static constexpr int kListenWaitMs = 600000;
  static constexpr int kBacklog = 20;
  static constexpr int kTlsBacklog = 16;
  static constexpr size_t kThreadStack = 4u * 1024u * 1024u;
  // An armed speed test answers only this long.
  static constexpr int64_t kSpeedTestWindow = 65;
  static constexpr uint64_t kSpeedTestUnicode = 1;
  static constexpr char kSpeedTestExtension[] = "mem";
  static constexpr int kLogLineMax = 1279;
  static constexpr size_t kErrorTextMax = 199;
  static constexpr char kWebLogName[] = "wlog.txt";

  // SessionServingMap answers besides a session index.
  static constexpr int kServingNone = -5;
  static constexpr int kServingNotRunning = -2;
  static constexpr int kServingNoSessions = -3;
  static constexpr int kServingNoServer = -1;

  // Kill answers.
  static constexpr int kKillDone = 1;
  static constexpr int kKillSkipped = 0;
  static constexpr int kKillOutOfRange = -1;

  // SessionTask's answer for a slot outside the array.
  static constexpr int kTaskBadSlot = -2;

  // clock: seconds since the epoch, for every time limit of the sessions.
  explicit KZ_WebSvr(ClockFn clock = NowSeconds);
  virtual ~KZ_WebSvr();
  KZ_WebSvr(const KZ_WebSvr&) = delete;
  KZ_WebSvr& operator=(const KZ_WebSvr&) = delete;

  // The HTTP settings and the firewall's (already made lenient by the
  // loader). Take effect at the next Start.
  void Configure(const KZ_HttpSettings& settings, const KZ_IPWallSettings& wall);
  void SetMemoryPool(KZ_MMemXPool* pool) { memory_pool_ = pool; }
  // Hands an accepted session (slot, family, TLS) to a worker of the
  // service's pool: false when no worker took it. data is this server,
  // for the pool's TaskEntry and ReclaimEntry.
  using TaskSubmit = bool (*)(void* pool, int slot, bool ipv6, bool tls, void* data);
  void SetTaskSubmit(TaskSubmit submit, void* pool) {
    submit_ = submit;
    submit_pool_ = pool;
  }
  void SetMapTable(KZ_MapFiles* table) { map_table_ = table; }
  void SetTlsContexts(const KZ_TlsContexts* contexts) { tls_contexts_ = contexts; }

  // Starts the web log, directory + "/wlog.txt", wrapping at max_size.
  // True without doing anything when Log_level is 0 (the log is off).
  bool StartWebLog(const std::string& directory, uint64_t max_size);

  // Prepares the sessions, the firewall, the records and the sockets and
  // starts the main thread. False with LastError and ErrorText telling why;
  // a failed start leaves no socket, session or thread behind.
  bool Start();
  // Stops the main thread and every session, waits for the sessions to end
  // and stops the records, the firewall and the web log. Safe on a server
  // that never started or failed to start. Each wait is bounded by the stop
  // limit; when the main thread or a session does not end in time the call
  // names it in the log, keeps what it may still use and returns false.
  bool Stop();
  // Any thread; takes effect at the next Stop.
  void SetStopLimit(int limit_ms) { stop_limit_ms_.store(limit_ms); }
  static constexpr int kDefaultStopLimitMs = 5000;

  // The pool's entry for a session whose hand-over no worker took: closes
  // it unserved and frees the slot; data is the KZ_WebSvr.
  static void ReclaimEntry(int slot, bool ipv6, void* data);
  // The pool's HTTP task entry; data is the KZ_WebSvr.
  static void TaskEntry(int slot, bool ipv6, int reserved, const std::atomic<bool>* stop,
                        void* data);
  // Runs the session of slot on the calling worker: 1 when the file was
  // sent completely, 0 otherwise, kTaskBadSlot for a slot outside the array.
  int SessionTask(int slot, const std::atomic<bool>* worker_stop);

  // The map table's serving hook (context: the KZ_WebSvr). Takes no lock.
  static int ServingHook(void* context, int session_hint, int slot, uint32_t serial,
                         bool is_ipv4);
  // The in-use session whose open map is slot with serial, for a client of
  // that family, trying session_hint first; or kServingNone,
  // kServingNotRunning, kServingNoSessions.
  int SessionServingMap(int session_hint, int slot, uint32_t serial, bool is_ipv4);

  // The status line of a session ("200 ..."; "200-..." and nothing for an
  // idle slot in the multi-line form; "450 ..." when there is nothing to
  // show). Returns the length, 0 when nothing was written.
  int DescribeSession(int index, char* buffer, size_t size, bool multi_line);

  // Sessions in use: all, or of one family.
  int SessionsInUse();
  int SessionsInUse(bool ipv4);
  // Not running, stopping, or no session in use.
  bool IsIdle();

  // A line for the web log when Log_level is above 0: with stamp, the time
  // stamp and one more blank first; "\r\n" after it on request. length <= 0
  // takes the text's own length; texts outside 1..kLogLineMax are refused.
  bool WebLog(const char* text, int length, bool stamp, bool line_end);

  // KILL: the session of index ends at its next check.
  int Kill(int index);
  // True when the server's lock is free at this moment.
  bool CheckLock();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  bool StopRequested() const { return stop_requested_.load(std::memory_order_acquire); }

  // SNMF: arms the one-shot speed test for the owner's address (kMapAddressBytes,
  // IPv4 as the host-order number in the first four bytes). A new arm
  // replaces the old.
  void ArmSpeedTest(bool owner_ipv4, const uint8_t* owner_address, uint64_t dir64,
                    uint64_t hash);
  bool SpeedTestArmed();
  // A session's request for the speed-test link: true (and the test
  // disarmed, its hit time kept) when every number, the family, the address
  // and the extension match an arm younger than kSpeedTestWindow; an older
  // arm is disarmed on the way.
  bool ClaimSpeedTest(uint64_t unicode, uint64_t dir64, uint64_t hash, bool is_ipv4,
                      const uint8_t* address, const char* extension);
  int64_t SpeedTestHitTime();

  // What the sessions and the FTP commands read.
  KZ_IPFireWall& FireWall() { return firewall_; }
  KZ_NetRecord& RecordsV4() { return records_v4_; }
  KZ_NetRecord& RecordsV6() { return records_v6_; }
  KZ_NetRecord& RecordsAll() { return records_all_; }
  KZ_DaemonLog& WebLogFile() { return web_log_; }
  KZ_MapFiles* MapTable() const { return map_table_; }
  KZ_MMemXPool* MemoryPool() const { return memory_pool_; }
  // The HTTPS context of a family, or null.
  SSL_CTX* TlsContext(bool is_ipv4) const;
  const std::atomic<bool>* StopFlag() const { return &stop_requested_; }
  int64_t Now() const { return clock_(); }
  void AddTransferred(int64_t bytes);

  const KZ_HttpSettings& Settings() const { return settings_; }
  int LogLevel() const { return settings_.log_level; }
  int NetType(bool is_ipv4) const {
    return is_ipv4 ? settings_.net_typev4 : settings_.net_typev6;
  }
  bool ProtectMode() const { return settings_.http_protectmode; }
  bool Send404() const { return settings_.http_send404; }
  bool BadHead404() const { return settings_.http_badhead404; }
  int GetTimeout() const { return get_timeout_; }
  int SendTimeout() const { return settings_.file_sendtimeout; }
  int MaxSessions() const { return session_count_.load(std::memory_order_acquire); }
  bool EnabledV4() const { return settings_.service_enablev4; }
  bool EnabledV6() const { return settings_.service_enablev6; }
  bool HttpsV4() const { return settings_.enable_httpsv4; }
  bool HttpsV6() const { return settings_.enable_httpsv6; }
  uint16_t PortV4() const { return settings_.service_portv4; }
  uint16_t PortV6() const { return settings_.service_portv6; }
  uint16_t TlsPortV4() const { return settings_.service_sslv4port; }
  uint16_t TlsPortV6() const { return settings_.service_sslv6port; }

  int LastError() const { return last_error_.load(std::memory_order_relaxed); }
  // Empty when the last start had no error.
  std::string ErrorText();
  int64_t Accepted() const { return accepted_.load(std::memory_order_relaxed); }
  int64_t RefusedFull() const { return refused_full_.load(std::memory_order_relaxed); }
  int64_t RefusedPool() const { return refused_pool_.load(std::memory_order_relaxed); }
  int64_t LostHandOvers() const { return lost_handovers_.load(std::memory_order_relaxed); }
  int64_t BadTasks() const { return bad_task_.load(std::memory_order_relaxed); }
  // Mapped files that could not be read while they were being sent.
  int64_t DiskErrors() const { return disk_errors_.load(std::memory_order_relaxed); }
  void CountDiskError() { disk_errors_.fetch_add(1, std::memory_order_relaxed); }
  int64_t Transferred();

  // Applies the server's own limits to a session count and a head timeout;
  // pure.
  static int ClampSessions(int count);
  static int ClampGetTimeout(int seconds);

 private:
  // A line of the stop's own, written without the main thread's buffer.
  void StopLog(const char* format, int number);
  struct Listener {
    std::atomic<int> fd{-1};
    bool ipv6 = false;
    bool tls = false;
  };
  struct SpeedTest {
    bool armed = false;
    bool owner_ipv4 = true;
    int64_t armed_at = 0;
    int64_t hit_at = 0;
    uint8_t owner[kMapAddressBytes] = {};
    uint64_t unicode = kSpeedTestUnicode;
    uint64_t dir64 = 0;
    uint64_t hash = 0;
  };

  static void* MainThread(void* arg);
  void AcceptLoop();
  void HandleAccepted(int fd, const sockaddr_storage& peer, bool ipv6, bool tls);
  // Opens the enabled sockets; kStartOk or the failing code (message set).
  int OpenListeners();
  void CloseListeners(bool shutdown_first);
  // Records code and message (the format takes the code) for the status
  // output and the web log.
  void StartError(int code, const char* format);
  void MainLog(int min_level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Undoes what a failed Start built.
  void Unwind();

  const ClockFn clock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> started_{false};
  Listener listeners_[4];
  KZ_HttpSettings settings_;
  KZ_IPWallSettings wall_settings_;
  int get_timeout_ = 55;
  std::atomic<int> last_error_{kStartOk};
  std::atomic<int64_t> accepted_{0};
  std::atomic<int64_t> refused_full_{0};
  std::atomic<int64_t> refused_pool_{0};
  std::atomic<int64_t> lost_handovers_{0};
  std::atomic<int> stop_limit_ms_{kDefaultStopLimitMs};
  static constexpr size_t kStopLineSize = 128;
  std::atomic<int64_t> bad_task_{0};
  std::atomic<int64_t> disk_errors_{0};
  const KZ_TlsContexts* tls_contexts_ = nullptr;
  KZ_MapFiles* map_table_ = nullptr;
  TaskSubmit submit_ = nullptr;
  void* submit_pool_ = nullptr;
  KZ_MMemXPool* memory_pool_ = nullptr;
  std::unique_ptr<KZ_HttpSession[]> sessions_;
  std::atomic<int> session_count_{0};
  bool hook_set_ = false;

  // Guarded by lock_.
  int64_t transferred_ = 0;
  SpeedTest speed_test_;
  char error_text_[kErrorTextMax + 1] = {};
  KZ_Lock lock_;

  KZ_DaemonLog web_log_;
  KZ_IPFireWall firewall_{true};
  KZ_NetRecord records_v4_;
  KZ_NetRecord records_v6_;
  KZ_NetRecord records_all_;
  KZ_NoLockRandom64 random_;
  // The main thread's staging buffer; Start and Stop use it while the main
  // thread does not run.
  KZ_MinMemLog stage_log_;
  char main_line_[KZ_HttpSession::kLogLineSize] = {};
};

#endif
