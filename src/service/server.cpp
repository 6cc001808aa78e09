#include "service/server.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_wait.h"
#include "base/clock.h"
#include "base/descriptor_limit.h"
#include "base/log_levels.h"
#include "base/message_queue.h"
#include "ext/command_set.h"
#include "service/timer_periods.h"

namespace {

constexpr size_t kExePathMax = 4095;
constexpr int kBadLoginSlots = 32;
constexpr int kRecordSlots = 16;

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ProgramDirFromExePath(const std::string& exe_path) {
  if (exe_path.empty()) return ".";
  std::string path = exe_path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  size_t last = path.rfind('/');
  if (last == std::string::npos || last == 0) return "/";
  return path.substr(0, last + 1);
}

KZ_ZFtpSvr::KZ_ZFtpSvr(const std::string& program_dir) {
  TlsInit();
  if (!program_dir.empty()) {
    program_dir_ = ProgramDirFromExePath(program_dir + "/");
  } else {
    char exe[kExePathMax + 1];
    ssize_t n = readlink("/proc/self/exe", exe, kExePathMax);
    program_dir_ = ProgramDirFromExePath(n > 0 ? std::string(exe, n) : "");
  }
  // Backup copies count their disk failures with the transfers' ones, and
  // the io thread's jobs are the backup area's copies.
  backup_.SetDiskFailureCounters(&stats_.read_failures, &stats_.write_failures);
  SetIoJobRunner(RunBackupIoJob);
  commands_ = &FtpCommandSet();
  memset(guard1_, kGuardByte, sizeof(guard1_));
  memset(guard2_, kGuardByte, sizeof(guard2_));
  memset(guard3_, kGuardByte, sizeof(guard3_));
  banner_[0] = '\0';
}

KZ_ZFtpSvr::~KZ_ZFtpSvr() {
  if (state_ == State::kStarting || state_ == State::kRunning) StopService();
}

bool KZ_ZFtpSvr::GuardsIntact() const {
  for (int i = 0; i < kGuardSize; ++i) {
    if (guard1_[i] != kGuardByte || guard2_[i] != kGuardByte ||
        guard3_[i] != kGuardByte) {
      return false;
    }
  }
  return true;
}

void KZ_ZFtpSvr::Progress(const char* line) {
  service_stage_.Write(line, 0, true, false);
  if (config_.debug_mode) {
    service_stage_.Flush();
    service_log_.RequestFlush();
  }
}

bool KZ_ZFtpSvr::ServiceLogLine(const char* text, int length, bool with_stamp,
                                bool with_line_end) {
  if (config_.log_level < kLogBasic || text == nullptr) return false;
  if (length <= 0) length = static_cast<int>(strlen(text));
  if (length == 0 || length > kServiceLineMax) return false;
  char line[kStampMax + kServiceLineMax + 4];
  int used = 0;
  if (with_stamp) {
    used = KZ_MinMemLog::FormatStamp(NowSeconds(), line, kStampMax);
    if (used < 0) used = 0;
    line[used++] = ' ';
  }
  memcpy(line + used, text, length);
  used += length;
  if (with_line_end) {
    line[used++] = '\r';
    line[used++] = '\n';
  }
  return service_log_.Append(line, used);
}

std::string KZ_ZFtpSvr::LogFilePath(const char* name) const {
  if (!config_.log_path.empty()) return config_.log_path + "/" + name;
  return CollapseSlashes(program_dir_ + "/config/" + name);
}

bool KZ_ZFtpSvr::StartLogs() {
  // 5. Service log.
  service_log_.Configure(config_.log_maxsize, KZ_DaemonLog::kDefaultFlushInterval,
                         LogFilePath("zlog.txt").c_str());
  if (!service_log_.Start()) os_log_.Write("failed to start ftp log", false);

  // 6. Login log.
  login_log_.Configure(config_.log_maxsize, KZ_DaemonLog::kDefaultFlushInterval,
                       LogFilePath("zfail.txt").c_str());
  if (!login_log_.Start()) {
    ServiceLogLine("Warning: failed to start bad login log daemon\r\n", 0, true, false);
    os_log_.Write("failed to start login log daemon", false);
  }

  // 7. Staging buffers of the start/stop sequence, the timer and the listener.
  service_stage_.SetTarget(&service_log_);
  if (!service_stage_.Start()) {
    if (config_.debug_mode) {
      ServiceLogLine("Warning: failed to start min log for service start\r\n", 0, true,
                     false);
    }
    os_log_.Write("failed to start min log for service start", false);
  }
  timer_stage_.SetTarget(&service_log_);
  timer_stage_.Start();
  listener_stage_.SetTarget(&service_log_);
  listener_stage_.Start();
  return true;
}

void KZ_ZFtpSvr::StopLogs() {
  service_stage_.Flush();
  timer_stage_.Flush();
  listener_stage_.Flush();
  service_stage_.Stop();
  timer_stage_.Stop();
  listener_stage_.Stop();
  service_log_.Stop();
  login_log_.Stop();
}

// A full server needs more descriptors than a default soft limit of 1024
// gives; the soft limit is raised up to the hard one, and a hard limit that
// is still too low is reported once, at start.
void KZ_ZFtpSvr::EnsureDescriptors() {
  constexpr uint64_t kListeners = 8;  // FTP, HTTP, HTTPS and fixed-port, two families
  KZ_DescriptorDemand demand;
  demand.ftp_sessions = 2u * config_.max_users;
  demand.http_sessions = static_cast<uint64_t>(KZ_WebSvr::ClampSessions(config_.http.max_session));
  demand.pending = KZ_EFtpCon::kPendingSlots * 2u;
  demand.listeners = kListeners;
  const uint64_t needed = DescriptorsNeeded(demand);
  uint64_t soft = 0;
  uint64_t hard = 0;
  const KZ_DescriptorLimit result = EnsureDescriptorLimit(needed, &soft, &hard);
  if (result == KZ_DescriptorLimit::kHardTooLow || result == KZ_DescriptorLimit::kFailed) {
    char line[160];
    const int n = snprintf(line, sizeof(line),
                           "Warning: open file limit %llu (hard %llu) is below the %llu "
                           "descriptors the settings may need\r\n",
                           static_cast<unsigned long long>(soft),
                           static_cast<unsigned long long>(hard),
                           static_cast<unsigned long long>(needed));
    ServiceLogLine(line, n, true, false);
  }
}

void KZ_ZFtpSvr::StartRecords() {
  if (config_.service_enablev4) {
    records_[kRecordConnV4].Start(kRecordSlots);
    records_[kRecordLoginV4].Start(kRecordSlots);
  }
  if (config_.service_enablev6) {
    records_[kRecordConnV6].Start(kRecordSlots);
    records_[kRecordLoginV6].Start(kRecordSlots);
  }
  records_[kRecordBadLogin].Start(kBadLoginSlots);
  records_[kRecordDownload].Start(kRecordSlots);
  records_[kRecordUpload].Start(kRecordSlots);
  records_[kRecordLongMap].Start(kRecordSlots);
}

void KZ_ZFtpSvr::StopRecords() {
  for (KZ_NetRecord& record : records_) record.Stop();
}

bool KZ_ZFtpSvr::StartService() {
  state_ = State::kStarting;
  // 1. System log.
  os_log_.Open();
  os_log_.Write("service start", false);

  // 2. The configuration directory must exist.
  std::string config_dir = CollapseSlashes(program_dir_ + "/config");
  if (!IsDirectory(config_dir)) {
    os_log_.Write("could not found sub directory of config", true);
    return false;
  }

  // 3. Start time and settings; without a readable set.ini the built-in
  // values stay.
  start_time_ = NowSeconds();
  std::string ini = CollapseSlashes(program_dir_ + "/config/set.ini");
  if (!config_.LoadConfig(ini.c_str(), program_dir_)) {
    os_log_.Write("failed to load config file", false);
    config_.ResolveTlsFiles(program_dir_);
  }

  // 4. Banner.
  snprintf(banner_, sizeof(banner_),
           "220 Welcome to zorva server %u.%02u |%llx\r\n", kVersionMajor,
           kVersionMinor,
           static_cast<unsigned long long>(config_.ftp_shakecode));

  // 5.-7. Logs and staging buffers.
  StartLogs();
  EnsureDescriptors();

  // 8. The mapped-file table logs into the service log.
  map_files_.SetLog(&service_log_);
  map_files_.Configure(config_.filemap, config_.log_level);

  // 9.
  Progress("\r\n******Zorva service start******\r\n");
  Progress("Zorva service: load config files ...\r\n");

  econ_.SetLog(&service_log_);
  econ_.SetEnabled(config_.service_enablev4, config_.service_enablev6);

  // 10. Memory pool; from here on it serves the whole process.
  Progress("Zorva service: start memory pool ...\r\n");
  if (!pool_.Start(config_.mpool_large, config_.mpool_big, config_.mpool_middle,
                   config_.mpool_small, false)) {
    Progress("Zorva service: failed to start memory pool\r\n");
    os_log_.Write("failed to start memory pool", true);
    return false;
  }
  SetProcessPool(&pool_);
  web_.SetMemoryPool(&pool_);
  web_.SetTaskSubmit(KZ_ZorvaThreadPool::SubmitHttp, &thread_pool_);
  if (config_.bbs_enable) board_.Start();

  // 11. Web log.
  web_.Configure(config_.http, config_.http_wall);
  if (config_.log_level >= kLogBasic) {
    std::string log_dir =
        config_.log_path.empty() ? CollapseSlashes(program_dir_ + "/config") : config_.log_path;
    if (!web_.StartWebLog(log_dir, static_cast<uint64_t>(config_.log_maxsize))) {
      ServiceLogLine("Warning: failed to start web log\r\n", 0, true, false);
      os_log_.Write("failed to start web log", false);
    }
  }

  // 12. TLS server contexts. The IPv6 one is also needed for an IPv6 HTTPS
  // port, whatever the FTP switch says.
  Progress("Zorva service: load ssl file ...\r\n");
  KZ_TlsContextParams tls_params;
  tls_params.certificate_file = config_.tls_certificatefile.c_str();
  tls_params.key_file = config_.tls_privatekeyfile.c_str();
  tls_params.pass_phrase = config_.tls_privatekeypass.empty()
                               ? kBuiltinTlsPassPhrase
                               : config_.tls_privatekeypass.c_str();
  tls_params.need_v4 = config_.service_ipv4tls || config_.http.enable_httpsv4;
  tls_params.need_v6 = config_.service_ipv6tls || config_.http.service_sslv6port != 0;
  if ((tls_params.need_v4 || tls_params.need_v6) &&
      !TlsLoadServerContexts(tls_, tls_params)) {
    Progress("Zorva service: failed to load ssl file\r\n");
    os_log_.Write("failed to load ssl file", true);
    return false;
  }

  // 13. Session arrays.
  Progress("Zorva service: malloc user memory......\r\n");
  if (!AllocateSessions()) {
    Progress("Zorva service: failed to malloc memory for user\r\n");
    os_log_.Write("malloc user memory failed", true);
    return false;
  }

  // 14. Mapped files, connection records, then the firewall; the service
  // runs on without the firewall.
  Progress("Zorva service: start file map ...\r\n");
  if (!map_files_.Start()) {
    Progress("Zorva service: failed to start file map\r\n");
    os_log_.Write("failed to start file map", true);
    return false;
  }
  web_.SetMapTable(&map_files_);
  StartRecords();
  firewall_.Configure(config_.ftp_wall);
  if (!firewall_.Init()) {
    ServiceLogLine("Warning: ip firewall not start\r\n", 0, true, false);
    os_log_.Write("failed to start ip firewall", false);
  }

  // 15. Fixed-port data-connection service.
  econ_.SetTimeouts(config_.econn_connecttimeout, config_.econn_datawaittimeout);
  econ_.SetPorts(config_.econ_portv4, config_.econ_portv6);
  Progress("Zorva service: start econn service ...\r\n");
  if (!econ_.Start()) {
    Progress("Zorva service: failed to start econn service\r\n");
    os_log_.Write("failed to start econn service", true);
    return false;
  }

  // 16. Worker pool.
  thread_pool_.SetSettings(config_.pool_maxthread, config_.pool_low, config_.pool_high);
  thread_pool_.SetEntries(FtpTaskEntry, KZ_WebSvr::TaskEntry);
  thread_pool_.SetReclaimEntries(FtpReclaimEntry, KZ_WebSvr::ReclaimEntry);
  thread_pool_.SetLog(&service_log_, config_.log_level);
  Progress("Zorva service: start thread pool ...\r\n");
  if (!thread_pool_.Start()) {
    Progress("Zorva service: failed to start thread pool\r\n");
    os_log_.Write("failed to start thread pool", true);
    return false;
  }

  // 17. FTP listening sockets, then workers for the first clients.
  Progress("Zorva service: prepare ftp service port ...\r\n");
  if (!OpenListenSockets()) {
    Progress("Zorva service: failed to listen on ftp service port\r\n");
    os_log_.Write("failed to start ftp listen", true);
    return false;
  }
  thread_pool_.Kick();
  // A connection that finds no idle worker is refused at once, so the
  // listeners (steps 18 and 21) open only once the first workers are up. A
  // pool that cannot grow that far does not stop the start: the manager
  // keeps trying on later wake-ups.
  thread_pool_.WaitForIdle(thread_pool_.Low(), kPoolStartWaitMs);

  // 18. HTTP(S) server.
  web_.SetTlsContexts(&tls_);
  Progress("Zorva service: start http stream service ...\r\n");
  if (!web_.Start()) {
    std::string text = web_.ErrorText();
    char line[512];
    snprintf(line, sizeof(line), "Zorva service: failed to start http stream service:%d %s\r\n",
             web_.LastError(), text.empty() ? "Unknown" : text.c_str());
    Progress(line);
    os_log_.Write("failed to start http stream service", true);
    return false;
  }

  // 19. io thread.
  Progress("Zorva service: start io daemon thread ...\r\n");
  if (!StartIoThread()) {
    Progress("Zorva service: failed to start io daemon thread\r\n");
    os_log_.Write("failed to start io daemon thread", true);
    return false;
  }

  // 20. Timer thread.
  Progress("Zorva service: start timer daemon thread ...\r\n");
  if (!StartTimerThread()) {
    Progress("Zorva service: failed to start timer daemon thread\r\n");
    os_log_.Write("failed to start timer daemon thread", true);
    return false;
  }

  // 21. FTP listen thread.
  Progress("Zorva service: start main listen thread ...\r\n");
  if (!StartListenThread()) {
    Progress("Zorva service: failed to start main listen thread\r\n");
    os_log_.Write("failed to start ftp main thread", true);
    return false;
  }

  // 22. Done.
  Progress("Zorva service: success start ...\r\n\r\n");
  os_log_.Write("zorva service start success done!", false);
  service_stage_.Flush();
  if (config_.debug_mode) service_log_.RequestFlush();
  state_ = State::kRunning;
  return true;
}

bool KZ_ZFtpSvr::StopService() {
  Progress("Zorva service: try to stop\r\n");

  // A SHUT that started this stop is still writing its answer.
  WaitWhile([this] { return power_replies_.load() > 0; }, kPowerReplyWaitMs);

  // Every wait below is bounded. A part that does not end in time is named
  // in the log and left alive for whatever still runs in it; the stop goes
  // on and reports that it could not finish.
  bool complete = true;
  auto check = [this, &complete](bool ended, const char* what) {
    if (ended) return;
    complete = false;
    char line[kStopLineSize];
    snprintf(line, sizeof(line), "Zorva service: %s did not end in time, going on\r\n", what);
    Progress(line);
  };

  // 2. No new connections.
  check(StopListenThread(), "main listen thread");
  Progress("Zorva service: success to stop main listen thread\r\n");

  // A session handed to a worker that never heard of it would hold its slot
  // through the whole stop; no hand-over is served from here on anyway.
  thread_pool_.ReclaimLostHandOvers(0);

  map_files_.SetStopping();

  // 3. Wake sessions blocked in a read.
  ShutdownAllSessions();

  // 4. HTTP(S) server.
  check(web_.Stop(), "http stream service");
  Progress("Zorva service: success to stop http stream service\r\n");

  check(StopIoThread(), "io daemon thread");
  Progress("Zorva service: success to stop io daemon thread\r\n");

  check(StopTimerThread(), "timer daemon thread");
  Progress("Zorva service: success to stop timer daemon thread\r\n");

  // 7. Mail thread.
  check(address_mail_.StopMailThread(), "mail thread");
  Progress("Zorva service: success to stop mail thread\r\n");

  // 8. A running backup ends at its next block or directory entry.
  check(backup_.StopThread(), "auto backup thread");
  Progress("Zorva service: success to stop auto backup thread\r\n");

  // 9. End every session and free the arrays.
  check(EndAllSessions(), "ftp sessions");
  Progress("Zorva service: success to free user memory\r\n");

  // 10. Fixed-port service.
  check(econ_.Stop(), "econn service");
  if (complete) board_.Release();
  Progress("Zorva service: success to stop econn service\r\n");

  // 11. Worker pool.
  thread_pool_.SetStopLimit(kStopLimitMs);
  check(!thread_pool_.Active() || thread_pool_.Stop(true), "thread pool");
  Progress("Zorva service: success to stop thread pool\r\n");

  if (!complete) {
    // What is left may still be used by a thread that did not end: the
    // tables, contexts and pool stay, and so does this object (the owner
    // keeps it until the process ends).
    Progress("Zorva service: stop incomplete, resources kept\r\n");
    StopLogs();
    os_log_.Write("zorva service stop incomplete", true);
    state_ = State::kStopped;
    return false;
  }

  // 12. Mapped files.
  map_files_.Stop();
  Progress("Zorva service: success to stop file map\r\n");

  // 13. Firewall, TLS contexts and the memory pool.
  firewall_.Stop();
  StopRecords();
  tls_.Free();
  if (ProcessPool() == &pool_) SetProcessPool(nullptr);
  Progress("Zorva service: success to stop memory pool\r\n");

  Progress("Zorva service: success stopped!\r\n");
  StopLogs();
  os_log_.Write("zorva service stop done", false);
  state_ = State::kStopped;
  return true;
}

// ---------------------------------------------------------------- io thread

bool KZ_ZFtpSvr::StartIoThread() {
  if (io_thread_.running.load()) return true;
  const int queue = CreateOwnerQueue(kIoQueueBytes);
  if (queue < 0) return false;
  io_thread_.handle = queue;
  if (!StartDaemonThread(&io_thread_, this, IoBody, true)) {
    msgctl(queue, IPC_RMID, nullptr);
    io_thread_.handle = -1;
    return false;
  }
  return true;
}

namespace {
struct IoMessage {
  long type;
  char body[16];
};
}  // namespace

void KZ_ZFtpSvr::WakeIo(KZ_ThreadControl* control) {
  IoMessage msg{kIoMsgStop, {}};
  msgsnd(control->handle, &msg, sizeof(msg.body), IPC_NOWAIT);
}

bool KZ_ZFtpSvr::StopIoThread() {
  const bool left = StopDaemonThread(&io_thread_, WakeIo);
  // Removing the queue also ends a thread still waiting on it.
  const int queue = io_thread_.handle.exchange(-1);
  if (queue >= 0) msgctl(queue, IPC_RMID, nullptr);
  return left;
}

void KZ_ZFtpSvr::IoBody(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  auto* server = static_cast<KZ_ZFtpSvr*>(control->owner);
  const int queue = control->handle;
  while (!control->stop.load()) {
    IoMessage msg;
    ssize_t n = msgrcv(queue, &msg, sizeof(msg.body), 0, MSG_NOERROR);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EIDRM || errno == EINVAL) break;
      SleepMs(10);
      continue;
    }
    if (control->stop.load()) break;
    if (msg.type == kIoMsgRun) server->RunIoJobs(2);
  }
  LeaveDaemonThread(control);
}

bool KZ_ZFtpSvr::QueueIoJob(const KZ_IoJob& job) {
  {
    KZ_LockGuard guard(service_lock_);
    if (io_jobs_.size() >= kIoJobMax) return false;
    io_jobs_.push_back(job);
  }
  // Read once: the stop sequence may remove the queue meanwhile, and a post
  // to a removed id merely fails.
  const int queue = io_thread_.handle.load();
  if (queue >= 0) {
    IoMessage msg{kIoMsgRun, {}};
    msgsnd(queue, &msg, sizeof(msg.body), IPC_NOWAIT);
  }
  return true;
}

void KZ_ZFtpSvr::TrafficSums(int64_t* down, int64_t* up) {
  KZ_LockGuard guard(service_lock_);
  *down = stats_.bytes_down;
  *up = stats_.bytes_up;
}

size_t KZ_ZFtpSvr::IoJobCount() {
  KZ_LockGuard guard(service_lock_);
  return io_jobs_.size();
}

void KZ_ZFtpSvr::ClearIoJobs() {
  KZ_LockGuard guard(service_lock_);
  io_jobs_.clear();
}

void KZ_ZFtpSvr::RunIoJobs(int max_jobs) {
  for (int i = 0; i < max_jobs; ++i) {
    KZ_IoJob job;
    {
      KZ_LockGuard guard(service_lock_);
      if (io_jobs_.empty()) return;
      job = std::move(io_jobs_.front());
      io_jobs_.pop_front();
    }
    if (io_job_runner_ != nullptr) io_job_runner_(this, job);
    io_runs_.fetch_add(1, std::memory_order_relaxed);
  }
}

// ------------------------------------------------------------- timer thread

bool KZ_ZFtpSvr::StartTimerThread() {
  if (timer_thread_.running.load()) return true;
  timer_map_ms_ = timer_mail_ms_ = timer_backup_ms_ = 0;
  // Whether the backup schedule can ever start is decided once, here.
  backup_.Prepare(BackupSettingsFrom(config_));
  return StartDaemonThread(&timer_thread_, this, TimerBody);
}

void KZ_ZFtpSvr::WakeTimer(KZ_ThreadControl* control) {
  static_cast<KZ_ZFtpSvr*>(control->owner)->timer_wakeup_.Post();
}

bool KZ_ZFtpSvr::StopTimerThread() { return StopDaemonThread(&timer_thread_, WakeTimer); }

void KZ_ZFtpSvr::PrepareTimer() {
  // Mail readiness is decided once, when the timer thread starts.
  address_mail_.Attach(&service_log_, &timer_stage_);
  address_mail_.SetFirewallFull([this](bool is_ipv4) { return firewall_.IsFull(is_ipv4); });
  address_mail_.SetRemoveLongMaps([this] { map_files_.RemoveAllLong(); });
  KZ_AddressMailSetup setup;
  setup.mail = config_.mail;
  setup.ftp_port_v4 = config_.service_portv4;
  setup.ftp_port_v6 = config_.service_portv6;
  setup.log_level = config_.log_level;
  setup.removelong_onipv6change = config_.removelong_onipv6change;
  setup.state_path = MailStatePath(program_dir_);
  const KZ_TimerPeriods& periods = TimerPeriods();
  setup.check_gap_s = periods.mail_check_gap_s;
  setup.retry_not_prepared_s = periods.mail_retry_not_prepared_s;
  setup.retry_failed_s = periods.mail_retry_failed_s;
  address_mail_.Configure(setup);
}

void KZ_ZFtpSvr::TimerBody(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  auto* server = static_cast<KZ_ZFtpSvr*>(control->owner);
  server->PrepareTimer();
  const unsigned wait_ms = TimerPeriods().wait_ms;
  while (!control->stop.load()) {
    bool posted = server->timer_wakeup_.TimedWait(wait_ms);
    if (control->stop.load()) break;
    if (posted) {
      SleepMs(5);
      if (control->stop.load()) break;
    }
    server->TimerAdvance(wait_ms);
  }
  LeaveDaemonThread(control);
}

void KZ_ZFtpSvr::TimerAdvance(unsigned ms) {
  const KZ_TimerPeriods& periods = TimerPeriods();
  thread_pool_.ReclaimLostHandOvers(kHandOverLimitMs);
  timer_map_ms_ += ms;
  timer_mail_ms_ += ms;
  timer_backup_ms_ += ms;
  if (timer_map_ms_ >= periods.map_ms) {
    timer_map_ms_ = 0;
    OnMapTick();
  }
  if (timer_mail_ms_ >= periods.mail_ms) {
    timer_mail_ms_ = 0;
    OnMailTick();
  }
  if (timer_backup_ms_ >= periods.backup_ms) {
    timer_backup_ms_ = 0;
    OnBackupTick();
  }
}

void KZ_ZFtpSvr::OnMapTick() {
  map_ticks_.fetch_add(1, std::memory_order_relaxed);
  map_files_.Maintain();
}

void KZ_ZFtpSvr::OnMailTick() {
  mail_ticks_.fetch_add(1, std::memory_order_relaxed);
  // Every minute each file log writes whatever it holds, so that a line is
  // on disk within about a minute of being logged: a crash or kill loses no
  // more, and the login log shows guessing while it goes on.
  service_log_.RequestFlush();
  web_.WebLogFile().RequestFlush();
  login_log_.RequestFlush();
  address_mail_.MinuteTick();
}

void KZ_ZFtpSvr::OnBackupTick() {
  backup_ticks_.fetch_add(1, std::memory_order_relaxed);
  if (backup_.TimerCheck() == KZ_BackupRunner::TimerResult::kStartFailed &&
      config_.log_level >= kLogBasic) {
    timer_stage_.Write("Timerdaemon: failed to start backup thread\r\n", 0, true, false);
  }
  timer_stage_.Flush();
  // Expired firewall records; the FTP firewall's switches decide for both.
  const KZ_IPWallSettings& wall = firewall_.Settings();
  if (wall.ipv4_enabled) {
    firewall_.Sweep(true);
    web_.FireWall().Sweep(true);
  }
  if (wall.ipv6_enabled) {
    firewall_.Sweep(false);
    web_.FireWall().Sweep(false);
  }
}
