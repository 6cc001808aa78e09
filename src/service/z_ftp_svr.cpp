/*
 * Runs the server's start and stop sequences and its io and timer daemon threads. StartService
 * opens the system log, requires a config directory under the program directory, records the start
 * time, formats the banner, then starts the io thread and then the timer thread; StopService stops
 * them in that order. The io thread sleeps on its own System V message queue: QueueIoJob appends a
 * job to io_jobs_ under service_lock_ and posts a run message, and each message lets the thread
 * run up to two jobs. The timer thread waits on timer_wakeup_ and feeds each wait's length to
 * TimerAdvance, which fires the map, mail and backup ticks when their counters reach their
 * periods.
 */
#include "service/z_ftp_svr.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"

namespace {

// readlink writes no terminator, so its result is used by length; the buffer has one byte more
// than this limit.
constexpr size_t kExePathMax = 4095;

// Each pass drops one slash of the first "//" and searches again from the front, so "a///b"
// becomes "a/b".
std::string CollapseDoubleSlashes(std::string path) {
  size_t pos;
  while ((pos = path.find("//")) != std::string::npos) path.erase(pos, 1);
  return path;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Worked cases: "/opt/z/bin/zsvr" gives "/opt/z/bin/"; "zsvr" (no slash) and "/zsvr" (slash at 0)
// both give "/".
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
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_crypto(0, nullptr);
  if (!program_dir.empty()) {
    // The added "/" makes the given directory itself the kept part: "/srv/z" gives "/srv/z/"; a
    // trailing "/" leaves "//", which the config path collapses.
    program_dir_ = ProgramDirFromExePath(program_dir + "/");
  } else {
    char exe[kExePathMax + 1];
    ssize_t n = readlink("/proc/self/exe", exe, kExePathMax);
    // When readlink fails n is -1, the path is empty and the program directory becomes ".".
    program_dir_ = ProgramDirFromExePath(n > 0 ? std::string(exe, n) : "");
  }
  // GuardsIntact compares all three guards byte by byte against kGuardByte.
  memset(guard1_, kGuardByte, sizeof(guard1_));
  memset(guard2_, kGuardByte, sizeof(guard2_));
  memset(guard3_, kGuardByte, sizeof(guard3_));
  banner_[0] = '\0';
}

KZ_ZFtpSvr::~KZ_ZFtpSvr() {
  // A failed StartService leaves the state at kStarting, so destruction still stops any thread it
  // started.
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

void KZ_ZFtpSvr::Progress(const char* line) { (void)line; }

bool KZ_ZFtpSvr::StartService() {
  // Set first so that an early false return still leaves the destructor a reason to call
  // StopService.
  state_ = State::kStarting;
  // 1. System log.
  os_log_.Open();
  os_log_.Write("service start", false);

  // 2. The configuration directory must exist.
  std::string config_dir = CollapseDoubleSlashes(program_dir_ + "/config");
  // Returns before any thread exists; nothing needs undoing.
  if (!IsDirectory(config_dir)) {
    os_log_.Write("could not found sub directory of config", true);
    return false;
  }

  // 3. Start time.
  start_time_ = NowSeconds();

  // 4. Banner.
  snprintf(banner_, sizeof(banner_),
           "220 Welcome to zorva server %u.%02u |%llx\r\n", kVersionMajor,
           kVersionMinor,
           static_cast<unsigned long long>(config_.ftp_shakecode));

  // 19. io thread.
  Progress("Zorva service: start io daemon thread ...\r\n");
  // If the timer thread then fails, the io thread keeps running until StopService or the
  // destructor.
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

  // 22. Done.
  Progress("Zorva service: success start ...\r\n\r\n");
  os_log_.Write("zorva service start success done!", false);
  state_ = State::kRunning;
  return true;
}

bool KZ_ZFtpSvr::StopService() {
  Progress("Zorva service: try to stop\r\n");

  StopIoThread();
  Progress("Zorva service: success to stop io daemon thread\r\n");

  StopTimerThread();
  Progress("Zorva service: success to stop timer daemon thread\r\n");

  Progress("Zorva service: success stopped!\r\n");
  os_log_.Write("zorva service stop done", false);
  state_ = State::kStopped;
  return true;
}

// ---------------------------------------------------------------- io thread

bool KZ_ZFtpSvr::StartIoThread() {
  if (io_thread_.running.load()) return true;
  int queue = msgget(IPC_PRIVATE, 0666 | IPC_CREAT);
  if (queue < 0) return false;
  struct msqid_ds info;
  // A failed IPC_STAT or IPC_SET is ignored; the queue keeps the system's default byte limit.
  if (msgctl(queue, IPC_STAT, &info) == 0) {
    info.msg_qbytes = kIoQueueBytes;
    msgctl(queue, IPC_SET, &info);
  }
  io_thread_.handle = queue;
  if (!StartDaemonThread(&io_thread_, this, IoBody, true)) {
    // The queue is removed on a failed thread start so a failed start leaves no queue behind.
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
  // IPC_NOWAIT: with a full queue the stop message is dropped instead of blocking the stopping
  // thread.
  msgsnd(control->handle, &msg, sizeof(msg.body), IPC_NOWAIT);
}

void KZ_ZFtpSvr::StopIoThread() {
  StopDaemonThread(&io_thread_, WakeIo);
  if (io_thread_.handle >= 0) {
    // Removing the queue makes a receive still blocked in IoBody fail with EIDRM or EINVAL, which
    // ends its loop.
    msgctl(io_thread_.handle, IPC_RMID, nullptr);
    io_thread_.handle = -1;
  }
}

void KZ_ZFtpSvr::IoBody(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  auto* server = static_cast<KZ_ZFtpSvr*>(control->owner);
  const int queue = control->handle;
  while (!control->stop.load()) {
    IoMessage msg;
    // Type 0 takes the oldest message of any type; MSG_NOERROR truncates an oversized body instead
    // of failing.
    ssize_t n = msgrcv(queue, &msg, sizeof(msg.body), 0, MSG_NOERROR);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EIDRM || errno == EINVAL) break;
      // Any other error is retried after 10 ms so the loop does not spin.
      SleepMs(10);
      continue;
    }
    if (control->stop.load()) break;
    // One message runs up to two jobs: five queued jobs post five messages, and the first two
    // messages already empty the list; later messages find it empty.
    if (msg.type == kIoMsgRun) server->RunIoJobs(2);
  }
  LeaveDaemonThread(control);
}

bool KZ_ZFtpSvr::QueueIoJob(const KZ_IoJob& job) {
  {
    KZ_LockGuard guard(service_lock_);
    // The 257th pending job is refused and no message is posted.
    if (io_jobs_.size() >= kIoJobMax) return false;
    io_jobs_.push_back(job);
  }
  // Posted outside the lock; without an io queue the job waits in the list.
  if (io_thread_.handle >= 0) {
    IoMessage msg{kIoMsgRun, {}};
    msgsnd(io_thread_.handle, &msg, sizeof(msg.body), IPC_NOWAIT);
  }
  return true;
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
    // The runner is called without service_lock_, so it may queue further jobs.
    if (io_job_runner_ != nullptr) io_job_runner_(this, job);
    // Counts each job taken from the list, even when no runner is set.
    io_runs_.fetch_add(1, std::memory_order_relaxed);
  }
}

// ------------------------------------------------------------- timer thread

bool KZ_ZFtpSvr::StartTimerThread() {
  if (timer_thread_.running.load()) return true;
  // Every start counts the periods afresh from zero.
  timer_map_ms_ = timer_mail_ms_ = timer_backup_ms_ = 0;
  return StartDaemonThread(&timer_thread_, this, TimerBody);
}

void KZ_ZFtpSvr::WakeTimer(KZ_ThreadControl* control) {
  static_cast<KZ_ZFtpSvr*>(control->owner)->timer_wakeup_.Post();
}

void KZ_ZFtpSvr::StopTimerThread() { StopDaemonThread(&timer_thread_, WakeTimer); }

void KZ_ZFtpSvr::TimerBody(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  auto* server = static_cast<KZ_ZFtpSvr*>(control->owner);
  while (!control->stop.load()) {
    // A post, such as WakeTimer at stop, ends the wait early; the stop flag is checked before any
    // tick work.
    bool posted = server->timer_wakeup_.TimedWait(kTimerWaitMs);
    if (control->stop.load()) break;
    if (posted) {
      SleepMs(5);
      if (control->stop.load()) break;
    }
    // Each pass credits the full kTimerWaitMs even after an early wake: the map tick falls due
    // every 6th pass, mail every 12th, backup every 20th.
    server->TimerAdvance(kTimerWaitMs);
  }
  LeaveDaemonThread(control);
}

void KZ_ZFtpSvr::TimerAdvance(unsigned ms) {
  timer_map_ms_ += ms;
  timer_mail_ms_ += ms;
  timer_backup_ms_ += ms;
  if (timer_map_ms_ >= kMapTickMs) {
    // Reset to zero, not reduced by the period: with ms 7000 the map counter reaches 35000 on the
    // 5th call and the 5000 over the period is dropped.
    timer_map_ms_ = 0;
    OnMapTick();
  }
  if (timer_mail_ms_ >= kMailTickMs) {
    timer_mail_ms_ = 0;
    OnMailTick();
  }
  if (timer_backup_ms_ >= kBackupTickMs) {
    timer_backup_ms_ = 0;
    OnBackupTick();
  }
}

void KZ_ZFtpSvr::OnMapTick() { map_ticks_.fetch_add(1, std::memory_order_relaxed); }

void KZ_ZFtpSvr::OnMailTick() { mail_ticks_.fetch_add(1, std::memory_order_relaxed); }

void KZ_ZFtpSvr::OnBackupTick() {
  backup_ticks_.fetch_add(1, std::memory_order_relaxed);
}
