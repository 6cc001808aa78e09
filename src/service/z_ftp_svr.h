// KZ_ZFtpSvr: the server object. It owns every subsystem of the running
// service and its daemon threads (timer, io, and later listen, mail and
// backup), and runs the start and stop sequences.
//
// Threads: the main thread (or the power thread) runs StartService and
// StopService; the timer and io threads run their bodies here and touch the
// server only through their control records, timer_wakeup_, the io queue and
// members that guard themselves.
#ifndef ZORVA_SERVICE_Z_FTP_SVR_H
#define ZORVA_SERVICE_Z_FTP_SVR_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <string>

#include "base/daemon_log.h"
#include "base/lock.h"
#include "base/m_mem_x_pool.h"
#include "base/min_mem_log.h"
#include "base/os_log.h"
#include "base/semaphore.h"
#include "base/tls_contexts.h"
#include "ext/ip_fire_wall.h"
#include "service/svr_config.h"
#include "service/thread_control.h"

class KZ_MyService;

// Server version shown in the banner and the status output.
constexpr unsigned kVersionMajor = 4;
constexpr unsigned kVersionMinor = 0;
constexpr int kVersionRelease = 1;

// A copy job for the io thread.
struct KZ_IoJob {
  int type = 0;
  std::string source;
  std::string dest;
};

class KZ_ZFtpSvr {
 public:
  using PowerCallback = int (*)(KZ_MyService* owner, bool reboot);
  using IoJobRunner = void (*)(KZ_ZFtpSvr* server, const KZ_IoJob& job);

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
  static constexpr int kStampMax = 64;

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
  const char* Banner() const { return banner_; }
  int64_t StartTime() const { return start_time_; }
  bool GuardsIntact() const;

  // io thread: queues a copy job (at most kIoJobMax) and wakes the thread.
  bool QueueIoJob(const KZ_IoJob& job);
  size_t IoJobCount();
  void ClearIoJobs();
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
  bool IoRunning() const { return io_thread_.running.load(); }

  // Writes one start/stop progress line into the service's staging buffer;
  // with Debug_mode it reaches the file before the next step begins.
  void Progress(const char* line);
  // Writes straight to the service log (only when Log_level is above 0): the
  // time stamp, one more blank, the text and CR LF when asked. Refuses empty
  // texts and texts over kServiceLineMax bytes.
  bool ServiceLogLine(const char* text, int length, bool with_stamp,
                      bool with_line_end);

  KZ_DaemonLog& ServiceLog() { return service_log_; }
  KZ_IPFireWall& FireWall() { return firewall_; }
  KZ_MMemXPool& MemoryPool() { return pool_; }
  const KZ_TlsContexts& TlsContexts() const { return tls_; }
  KZ_DaemonLog& LoginLog() { return login_log_; }
  // Path of one of the three log files ("zlog.txt", "zfail.txt", "wlog.txt").
  std::string LogFilePath(const char* name) const;

 private:
  bool StartTimerThread();
  void StopTimerThread();
  bool StartIoThread();
  void StopIoThread();
  static void TimerBody(KZ_ThreadControl* control);
  static void IoBody(KZ_ThreadControl* control);
  static void WakeTimer(KZ_ThreadControl* control);
  static void WakeIo(KZ_ThreadControl* control);
  void RunIoJobs(int max_jobs);
  bool StartLogs();
  void StopLogs();

  // Work of the timer ticks.
  void OnMapTick();
  void OnMailTick();
  void OnBackupTick();

  enum class State { kConstructed, kStarting, kRunning, kStopped };

  std::string program_dir_;
  State state_ = State::kConstructed;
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
  KZ_MyService* owner_ = nullptr;
  PowerCallback power_callback_ = nullptr;
  unsigned char guard3_[kGuardSize];
};

// The program directory as the service derives it from the executable's
// path: everything up to and including the last "/", "/" when there is no
// "/" after the first character, "." for an empty path; backslashes count
// as "/".
std::string ProgramDirFromExePath(const std::string& exe_path);

#endif
