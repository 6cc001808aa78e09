// KZ_ZFtpSvr: the server object. It owns every subsystem of the running
// service and its daemon threads (listener, timer, io; the mail and backup
// runners, the worker pool and the web server own theirs), and runs the
// start and stop sequences. Command handlers never see it: it implements the
// interfaces they are handed (the sections below, one per interface).
//
// Threads: the main thread (or the power thread) runs StartService and
// StopService; the timer and io threads run their bodies here and touch the
// server only through their control records, timer_wakeup_, the io queue and
// members that guard themselves.
#ifndef ZORVA_SERVICE_SERVER_H
#define ZORVA_SERVICE_SERVER_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "base/block_pool.h"
#include "base/clock.h"
#include "base/daemon_log.h"
#include "base/lock.h"
#include "base/os_log.h"
#include "base/semaphore.h"
#include "base/staging_log.h"
#include "base/thread_control.h"
#include "base/tls_contexts.h"
#include "ext/backup_runner.h"
#include "ext/ext_services.h"
#include "ext/message_board.h"
#include "ext/status_report.h"
#include "ext/status_source.h"
#include "ftp/command_context.h"
#include "ftp/command_protection.h"
#include "ftp/command_table.h"
#include "ftp/data_channel.h"
#include "ftp/fixed_port_service.h"
#include "ftp/ftp_account.h"
#include "ftp/ftp_resource.h"
#include "ftp/ftp_services.h"
#include "ftp/ftp_session.h"
#include "ftp/session_loop.h"
#include "ftp/virtual_path.h"
#include "guard/connection_records.h"
#include "guard/firewall.h"
#include "http/map_table.h"
#include "http/web_server.h"
#include "mail/address_mail.h"
#include "mail/smtp_client.h"
#include "service/service_settings.h"
#include "service/worker_pool.h"

class KZ_MyService;

class KZ_ZFtpSvr : public KZ_FtpServices,
                   public KZ_ExtServices,
                   public KZ_AdminControl,
                   public KZ_StatusSource,
                   public KZ_SessionHost {
 public:
  using PowerCallback = int (*)(KZ_MyService* owner, bool reboot);
  using IoJobRunner = void (*)(KZ_ZFtpSvr* server, const KZ_IoJob& job);
  using ClockFn = int64_t (*)();

  static constexpr int kGuardSize = 16;
  static constexpr unsigned char kGuardByte = 0xF8;
  static constexpr size_t kBannerMax = 512;
  static constexpr size_t kIoJobMax = 256;
  static constexpr long kIoQueueBytes = 2048;
  static constexpr long kIoMsgRun = 1044;
  static constexpr long kIoMsgStop = 1045;
  static constexpr unsigned kTimerWaitMs = 5000;
  static constexpr unsigned kMapTickMs = 30000;
  static constexpr unsigned kMailTickMs = 60000;
  static constexpr unsigned kBackupTickMs = 100000;
  static constexpr int kServiceLineMax = 1279;
  static constexpr int kMinUsers = 2;
  static constexpr int kMaxUsers = 63;
  static constexpr int kListenBacklog = 20;
  static constexpr int kPoolStartWaitMs = 5000;
  static constexpr int kAcceptBurst = 32;

  // The listener wakes at least this often, also without connections, to
  // hand its staged lines over to the service log.
  static constexpr int kListenWaitMs = 30000;
  static constexpr int kStampMax = 64;

  // How long a stop lets a SHUT reply still being written go out before it
  // cuts the control connections.
  static constexpr int kPowerReplyWaitMs = 3000;

  // A hand-over normally takes microseconds; one older than this was lost.
  static constexpr int kHandOverLimitMs = 10000;

  // The longest the stop waits for any one thread or group of sessions.
  static constexpr int kStopLimitMs = 5000;
  static constexpr size_t kStopLineSize = 160;

  // program_dir empty: the directory of the running executable.
  explicit KZ_ZFtpSvr(const std::string& program_dir = std::string());
  virtual ~KZ_ZFtpSvr();
  KZ_ZFtpSvr(const KZ_ZFtpSvr&) = delete;
  KZ_ZFtpSvr& operator=(const KZ_ZFtpSvr&) = delete;

  bool StartService();

  // Stops whatever runs; tolerates a half-built service. Always true.
  bool StopService();

  void SetOwner(KZ_MyService* owner, PowerCallback callback) {
    owner_ = owner;
    power_callback_ = callback;
  }
  KZ_MyService* Owner() const { return owner_; }
  PowerCallback PowerEntry() const { return power_callback_; }

  const std::string& ProgramDir() const { return program_dir_; }
  const KZ_SvrConfig& Config() const { return config_; }
  bool GuardsIntact() const;

  // io thread: queues a copy job (at most kIoJobMax) and wakes the thread.
  bool QueueIoJob(const KZ_IoJob& job);
  size_t IoJobCount();
  void SetIoJobRunner(IoJobRunner runner) { io_job_runner_ = runner; }
  uint64_t IoRuns() const { return io_runs_.load(std::memory_order_relaxed); }

  // Timer thread: advances the three tick counters by ms and runs the work
  // that falls due. The thread calls it after every wait; tests call it
  // directly instead of waiting.
  void TimerAdvance(unsigned ms);
  uint64_t MapTicks() const { return map_ticks_.load(std::memory_order_relaxed); }
  uint64_t MailTicks() const { return mail_ticks_.load(std::memory_order_relaxed); }
  uint64_t BackupTicks() const { return backup_ticks_.load(std::memory_order_relaxed); }
  bool TimerRunning() const { return timer_thread_.running.load(); }
  bool ListenRunning() const { return listen_thread_.running.load(); }
  bool IoRunning() const { return io_thread_.running.load(); }

  // Test seam: the clock of the session timeouts (seconds).
  void SetClock(ClockFn clock) { clock_ = clock; }

  // The byte sums of ended sessions (stats_.bytes_down, bytes_up), read
  // together under service_lock_ as the worker that ends a session adds to
  // them; any thread.
  void TrafficSums(int64_t* down, int64_t* up);
  KZ_ZorvaThreadPool& ThreadPool() { return thread_pool_; }

  // Lowest free slot of the family, or -1.
  int FindFreeSession(bool ipv6);

  // Sessions of the family in use by the client of address (SameClient).
  // Listener thread only: it alone writes the slots' peer addresses.
  int SessionsOfClient(const uint8_t* address, bool ipv6);

  // The ports the listeners got (the configured ones; tests read them).
  int ListenFd(bool ipv6) const { return ipv6 ? listen_fd6_.load() : listen_fd4_.load(); }

  // The FTP task body run by a pool worker: 0 when the session ran, -1
  // without a server, -2 for a slot outside the array.
  int SessionTask(int slot, bool ipv6);

  // Frees the slot of a session whose hand-over no worker took.
  static void FtpReclaimEntry(int slot, bool ipv6, void* data);
  static void FtpTaskEntry(int slot, bool ipv6, int reserved,
                           const std::atomic<bool>* stop, void* data);

  // The loop of the session s, which is the slot of the family ipv6, over
  // the service's command set, settings and services. Only the thread that
  // owns the slot runs it (the worker, or a test driving a session line by
  // line).
  KZ_SessionLoop LoopFor(int slot, bool ipv6, KZ_FtpSession& s);

  // The data connection of the session s.
  KZ_DataChannel ChannelFor(KZ_FtpSession& s) {
    return KZ_DataChannel(s, config_, econ_, tls_, clock_);
  }
  int SessionListLine(int slot, bool ipv6, char* buffer, size_t size);
  int SessionStatusLine(int slot, bool ipv6, char* buffer, size_t size);

  // Writes the configuration report config/zreport.txt under the program
  // directory, replacing the old one. False when it cannot be written.
  bool WriteReportFile();

  // The io thread's job runner (SetIoJobRunner): copy jobs of RCPY.
  static void RunBackupIoJob(KZ_ZFtpSvr* server, const KZ_IoJob& job);
  KZ_BackupRunner& Backup() { return backup_; }

  // The last power request of SHUT: 0 none, 1 reboot, 2 halt.
  int PowerRequest() const { return power_request_.load(); }

  // Loads myshare.txt and myaccount.ini (the listener does it when it starts).
  bool LoadAccountsAndShares();

  // Writes one start/stop progress line into the service's staging buffer;
  // with Debug_mode it reaches the file before the next step begins.
  void Progress(const char* line);

  // Writes straight to the service log (only when Log_level is above 0): the
  // time stamp, one more blank, the text and CR LF when asked. Refuses empty
  // texts and texts over kServiceLineMax bytes.
  bool ServiceLogLine(const char* text, int length, bool with_stamp,
                      bool with_line_end);
  KZ_DaemonLog& ServiceLog() { return service_log_; }
  KZ_AddressMail& AddressMail() { return address_mail_; }
  KZ_WebSvr& Web() { return web_; }
  KZ_EFtpCon& FixedPortService() { return econ_; }
  KZ_MMemXPool& MemoryPool() { return pool_; }
  KZ_DaemonLog& LoginLog() { return login_log_; }

  // Path of one of the three log files ("zlog.txt", "zfail.txt", "wlog.txt").
  std::string LogFilePath(const char* name) const;

  // ---- KZ_FtpServices: what every command handler may ask ----
  int64_t StartTime() const override { return start_time_; }
  int64_t Now() const override { return clock_(); }
  KZ_SvrStats& Stats() override { return stats_; }

  // The slot, or nullptr when the family has no array or slot is out of range.
  KZ_FtpSession* Session(int slot, bool ipv6) override;
  int MaxUsers() const override { return max_users_; }

  // Sends the whole text on the control connection within timeout_seconds.
  bool SendReply(int slot, bool ipv6, const char* text, int length, int timeout_seconds,
                 bool log) override;

  // SendReply with the handlers' usual limit; marks the session closing when
  // the reply cannot be sent.
  bool Reply(int slot, bool ipv6, const char* text) override;

  int OpenPassiveSocket(int slot, bool ipv6, unsigned* port_out) override;
  WebLink WebLinkFor(bool ipv6, bool https_first) const override;

  // Receives exactly length bytes on the control connection within seconds:
  // first the bytes the client sent behind the command line (pending_bytes,
  // which it consumes), then from the socket. False with io_error 9301 (time
  // limit), 9302/9305 (session closing), 9303 (error or the client closed)
  // or 9304 (waiting failed).
  bool ControlReceiveExact(int slot, bool ipv6, char* buffer, int length, int64_t seconds) override;
  KZ_NetRecord& Record(int index) override { return records_[index]; }
  const KZ_FtpAccount& Accounts() const override { return accounts_; }
  const KZ_FtpResource& Shares() const override { return shares_; }

  // Temporary accounts may log in (TEMP switches it).
  bool TempAccountsAllowed() const override { return temp_accounts_allowed_.load(); }
  KZ_Lock& LoginLock() override { return login_lock_; }
  void NoteLastLogin(uint32_t index, bool ipv6, const uint8_t* address) override;
  void ForgiveHttpAddress(const uint8_t* address, bool ipv4) override;
  void LoginLogText(const char* text, int length) override;

  // What a session's paths may reach.
  KZ_PathScope PathScope(const KZ_FtpSession& s) const override;

  // Counts a hit of the session's peer in a record.
  void RecordPeer(int record, const KZ_FtpSession& s) override;
  bool IsDataReady(KZ_FtpSession& s) override;
  bool OpenDataConnection(int slot, bool ipv6) override;
  bool StartDataTls(KZ_FtpSession& s, bool ipv6, int seconds) override;
  bool SendAll(KZ_FtpSession& s, const char* data, int64_t length, int seconds) override;
  bool ReceiveExact(KZ_FtpSession& s, char* buffer, int length, int seconds) override;

  // True only when the buffer was filled. False otherwise, with *count the
  // bytes that did arrive and *ended set when the client closed the data
  // connection in order (a TCP end, or a TLS end with or without its close
  // alert); a reset, an error, a time-out, a command on the control
  // connection or the session ending leave it clear.
  bool ReceiveSome(KZ_FtpSession& s, char* buffer, int length, int seconds, int* count,
                   bool* ended) override;
  bool ReceiveLine(KZ_FtpSession& s, char* buffer, int length, int seconds,
                   int* count) override;
  bool SendReplyOrClose(int slot, bool ipv6, const char* text, int length) override;

  // Releases the session's fixed-port registration and closes its data
  // connection.
  void ReleaseData(KZ_FtpSession& s, bool quiet, bool clear_pending) override;

  // The fixed data-connection port of a family, 0 when that side is not
  // running.
  unsigned FixedDataPort(bool ipv6) override;

  // The first failing health check (TEST), 0 when all pass.
  int HealthCode() override;
  KZ_IPFireWall& FireWall() override { return firewall_; }
  const KZ_TlsContexts& TlsContexts() const override { return tls_; }

  // ---- KZ_SessionHost: what the session loop asks of the service ----
  const char* Banner() const override { return banner_; }

  // An ended session's bytes join the sums under service_lock_.
  void AddEndedTraffic(int64_t upload, int64_t download) override;

  // ---- KZ_ExtServices: the tables of the service's own command families ----
  // Maps and web.
  KZ_MapFiles& MapFiles() override { return map_files_; }
  const KZ_HttpSettings& HttpSettings() const override { return web_.Settings(); }
  void ArmSpeedTest(bool owner_ipv4, const uint8_t* owner_address, uint64_t dir64,
                    uint64_t hash) override;

  // Connect mode.
  bool RegisterFixedPort(bool ipv6, const uint8_t* peer, const char* key, int slot, bool tls,
                         bool answer, uint16_t tag, KZ_Semaphore* signal) override;

  // Backup and io jobs.
  void RequestBackup() override { backup_.RequestBackup(); }
  bool EnqueueCopy(const KZ_IoJob& job) override;
  void ClearIoJobs() override;
  void SetBookmarks(uint32_t account, const char* dir, const char* name) override;

  // Administration, the web server's records and firewall, the mail.
  KZ_AdminControl& Admin() override { return *this; }
  KZ_NetRecord& HttpRecord(HttpRecordIndex index) override;
  KZ_IPFireWall& HttpFireWall() override;
  int KillHttpSession(int index) override;
  void RequestAddressMail() override;

  // The server is its own status source.
  KZ_StatusSource& Status() override { return *this; }

  // The message board (ABBS, GBBS, DBBS); started with the memory pool when
  // Bbs_enable is on.
  KZ_BBSBoard& Board() override { return board_; }

  // ---- KZ_AdminControl: power, temporary accounts, hot and top resources ----
  bool PowerEntrySet() const override { return power_callback_ != nullptr && owner_ != nullptr; }
  PowerResult RequestPower(bool reboot) override;
  void PowerReplyDone() override { power_replies_.fetch_sub(1); }
  void SetTempAccountsAllowed(bool allowed) override { temp_accounts_allowed_.store(allowed); }
  void AnnounceResource(Resource which, const std::string& path) override;
  bool ReadResource(Resource which, std::string* path) override;

  // ---- KZ_StatusSource: what the status commands read ----
  bool ServiceGuardsIntact() const override { return GuardsIntact(); }
  std::string LogFolderFile(const char* name) const override { return LogFilePath(name); }
  void EndedTraffic(int64_t* down, int64_t* up) override { TrafficSums(down, up); }
  KZ_LogFigures LogFigures() override;
  bool BackupEnabled() const override { return config_.enable_backup; }
  bool MailProbesByEnum() const override { return config_.mail.probe_enum; }
  bool IoThreadRunning() const override { return IoRunning(); }
  size_t IoQueueLength() override { return IoJobCount(); }
  uint64_t IoJobsRun() const override { return IoRuns(); }
  int WorkerPoolLine(char* buffer, size_t size, bool with_crlf) override;
  int WorkerSlots() override;
  int WorkerLine(int index, char* buffer, size_t size) override;
  bool MemoryPoolText(char* buffer, size_t size) override;
  int DescribeFtpSession(int slot, bool ipv6, char* buffer, size_t size,
                         bool multi_line) override;
  KZ_WebFigures WebFigures() override;
  int DescribeHttpSession(int index, char* buffer, size_t size, bool multi_line) override;
  KZ_FixedPortFigures FixedPortFigures() override;
  int FixedPortLine(bool pending, int index, bool ipv6, char* buffer, size_t size) override;
  KZ_AddressMailStatus AddressMailStatus() override { return address_mail_.Status(); }
  const KZ_BackupRunner& BackupFigures() const override { return backup_; }

 private:
  // Raises the open-file limit for what the settings may need; warns in the
  // service log when the hard limit is too low.
  void EnsureDescriptors();

  bool StartTimerThread();
  bool StopTimerThread();
  bool StartIoThread();
  bool StopIoThread();
  static void TimerBody(KZ_ThreadControl* control);
  void PrepareTimer();
  static void IoBody(KZ_ThreadControl* control);
  static void WakeTimer(KZ_ThreadControl* control);
  static void WakeIo(KZ_ThreadControl* control);
  void RunIoJobs(int max_jobs);
  bool StartLogs();
  void StopLogs();
  bool AllocateSessions();
  void ShutdownAllSessions();
  // Ends every session and frees the arrays; false (arrays kept) when a
  // session did not end within the stop limit.
  bool EndAllSessions();
  bool OpenListenSockets();
  void CloseListenSockets();
  bool StartListenThread();
  bool StopListenThread();
  static void ListenBody(KZ_ThreadControl* control);
  static void WakeListener(KZ_ThreadControl* control);
  void AcceptBurst(int listen_fd, bool ipv6, uint32_t* seed);
  void StartRecords();
  void StopRecords();

  // Work of the timer ticks.
  void OnMapTick();
  void OnMailTick();
  void OnBackupTick();

  enum class State { kConstructed, kStarting, kRunning, kStopped };

  std::string program_dir_;
  State state_ = State::kConstructed;
  KZ_ThreadControl listen_thread_;
  std::atomic<int> listen_fd4_{-1};
  std::atomic<int> listen_fd6_{-1};
  KZ_ThreadControl timer_thread_;
  KZ_ThreadControl io_thread_;
  KZ_SvrConfig config_;
  unsigned char guard1_[kGuardSize];
  char banner_[kBannerMax + 1];
  unsigned char guard2_[kGuardSize];
  int64_t start_time_ = 0;
  KZ_MinMemLog service_stage_;
  KZ_MinMemLog timer_stage_;
  KZ_MinMemLog listener_stage_;
  KZ_MMemXPool pool_;
  KZ_DaemonLog service_log_;
  KZ_DaemonLog login_log_;
  KZ_Semaphore timer_wakeup_;
  KZ_IPFireWall firewall_;
  KZ_TlsContexts tls_;
  KZ_FtpAccount accounts_;
  KZ_FtpResource shares_;
  std::atomic<bool> temp_accounts_allowed_{true};
  // The hot and the top resource; both under service_lock_.
  KZ_SharedResource hot_resource_;
  KZ_SharedResource top_resource_;
  std::atomic<int> power_request_{0};
  // SHUT commands between their power request and the end of their reply.
  std::atomic<int> power_replies_{0};
  KZ_BBSBoard board_;
  KZ_EFtpCon econ_;
  KZ_SmtpClient mail_;
  KZ_AddressMail address_mail_{mail_};
  KZ_BackupRunner backup_;
  KZ_NetRecord records_[kRecordCount];
  KZ_MapFiles map_files_;
  KZ_ZorvaThreadPool thread_pool_;
  KZ_WebSvr web_;
  KZ_Lock login_lock_;
  KZ_SvrStats stats_;
  ClockFn clock_ = NowSeconds;
  Kz_OsLog os_log_;
  KZ_Lock service_lock_;
  std::deque<KZ_IoJob> io_jobs_;
  IoJobRunner io_job_runner_ = nullptr;
  std::atomic<uint64_t> io_runs_{0};
  unsigned timer_map_ms_ = 0;
  unsigned timer_mail_ms_ = 0;
  unsigned timer_backup_ms_ = 0;
  std::atomic<uint64_t> map_ticks_{0};
  std::atomic<uint64_t> mail_ticks_{0};
  std::atomic<uint64_t> backup_ticks_{0};
  std::unique_ptr<KZ_FtpSession[]> sessions_v4_;
  std::unique_ptr<KZ_FtpSession[]> sessions_v6_;
  int max_users_ = 0;
  KZ_MyService* owner_ = nullptr;
  PowerCallback power_callback_ = nullptr;
  // The command table the session loop runs (the service's command set).
  const KZ_CommandSet* commands_ = nullptr;
  unsigned char guard3_[kGuardSize];
};

// The program directory as the service derives it from the executable's
// path: everything up to and including the last "/", "/" when there is no
// "/" after the first character, "." for an empty path; backslashes count
// as "/".
std::string ProgramDirFromExePath(const std::string& exe_path);

#endif
