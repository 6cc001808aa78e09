/*
 * Starts and controls the daemon process. ZorvaMain reads an optional word in argv[1]: stop posts
 * the named semaphore that a running instance waits on, delete removes the semaphore and the pid
 * file, version prints, and anything else runs the service. RunService detaches, ignores signals,
 * hooks SIGTERM to post the same semaphore and creates that semaphore exclusively. It then locks
 * the pid file, starts the service and blocks until the semaphore is posted. Stop and
 * ReleaseMarkers then undo these steps.
 */
#include "service/process_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "base/os_log.h"
#include "service/process_owner.h"
#include "service/server.h"

namespace {

// Only the daemon's own account may post (stop it) or wait on (swallow a
// stop of) the semaphore; the pid file may be read by anyone but written by
// no one else, whatever the umask.
constexpr mode_t kStopSemaphoreMode = 0600;
constexpr mode_t kPidFileMode = 0644;

constexpr int kPidTextMax = 98;
constexpr int kLogLineMax = 512;

// Maps one command-line word to its action; several spellings share one action.
struct ControlWord {
  const char* word;
  ControlAction action;
};

constexpr ControlWord kControlWords[] = {
    {"stop", ControlAction::kStop},       {"-stop", ControlAction::kStop},
    {"delete", ControlAction::kDelete},   {"-delete", ControlAction::kDelete},
    {"version", ControlAction::kVersion}, {"-version", ControlAction::kVersion},
    {"--version", ControlAction::kVersion},
};

// The stop semaphore as the SIGTERM handler sees it: opened before the
// handler can need it, because sem_open is not async-signal-safe.
std::atomic<sem_t*> g_stop_semaphore{nullptr};

// Does nothing but sem_post, which may be called from a signal handler; before the semaphore is
// stored, or after it is released, the handler does nothing.
void OnSigterm(int signo) {
  if (signo != SIGTERM) return;
  sem_t* sem = g_stop_semaphore.load();
  if (sem != nullptr) sem_post(sem);
}

void EntryLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lines longer than kLogLineMax - 1 characters are cut.
void EntryLog(const char* format, ...) {
  char line[kLogLineMax];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  OsLogEmit(LOG_INFO, line);
}

// Returns -1 when no semaphore of that name exists. The post wakes the waiting instance and the
// yield gives it a turn. The name is then unlinked, and the instance's open handle stays usable.
int StopRunningInstance() {
  sem_t* sem = sem_open(kStopSemaphoreName, 0);
  if (sem == SEM_FAILED) return -1;
  if (sem_post(sem) == 0) sched_yield();
  sem_close(sem);
  sem_unlink(kStopSemaphoreName);
  return 0;
}

// Removes both markers without checking either result, so it always returns 0.
int DeleteMarkers() {
  sem_unlink(kStopSemaphoreName);
  remove(kPidFilePath);
  return 0;
}

void IgnoreSignals() {
  // SIGXFSZ too: a write past the file-size limit must fail with EFBIG
  // instead of killing the whole service.
  const int ignored[] = {SIGINT,  SIGHUP,  SIGQUIT, SIGPIPE, SIGTTOU, SIGTTIN,
                         SIGCHLD, SIGUSR1, SIGUSR2, SIGFPE,  SIGXFSZ};
  for (int signo : ignored) signal(signo, SIG_IGN);
}

bool InstallSigterm() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = OnSigterm;
  action.sa_flags = 0;
  if (sigemptyset(&action.sa_mask) != 0) {
    EntryLog("Failed: sig unknown fail![%d]", errno);
    return false;
  }
  if (sigaction(SIGTERM, &action, nullptr) != 0) {
    EntryLog("Failed: sigaction fail! [%d]", errno);
    return false;
  }
  return true;
}

void ReleaseMarkers(sem_t* sem, int pid_fd) {
  g_stop_semaphore.store(nullptr);
  sem_close(sem);
  sem_unlink(kStopSemaphoreName);
  if (pid_fd >= 0) {
    close(pid_fd);
    remove(kPidFilePath);
  }
}

int RunService() {
  // Everything after this runs in the detached child, so the service object, the semaphore and the
  // pid file belong to it.
  if (daemon(0, 0) != 0) {
    EntryLog("Failed: call daemon failed! [%s]", strerror(errno));
    return -1;
  }
  IgnoreSignals();
  if (!InstallSigterm()) return -1;

  KZ_MyService service;

  // O_EXCL makes this fail while the name exists, whether another instance holds it or an earlier
  // run ended without cleanup; the delete word clears it.
  sem_t* sem = sem_open(kStopSemaphoreName, O_CREAT | O_EXCL, kStopSemaphoreMode, 0);
  if (sem == SEM_FAILED) {
    EntryLog("Failed:Opne global mutex lock fail, try Zorvasvr -stop before retry ");
    return -1;
  }
  g_stop_semaphore.store(sem);

  int pid_fd = WritePidFile(kPidFilePath, static_cast<long>(getpid()));
  if (pid_fd < 0) {
    g_stop_semaphore.store(nullptr);
    sem_close(sem);
    sem_unlink(kStopSemaphoreName);
    EntryLog("Failed:write pid file failed ");
    return -1;
  }

  int status = 0;
  if (service.Start()) {
    // Retries only on EINTR; a post from SIGTERM or from a stop command ends the wait.
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
  } else {
    status = -1;
  }
  // Stop runs even when Start failed.
  service.Stop();
  ReleaseMarkers(sem, pid_fd);
  return status;
}

}  // namespace

// Matches whole words without regard to case: "STOP" stops the service, while "stopx" runs it.
ControlAction ParseControlWord(const char* word) {
  if (word == nullptr) return ControlAction::kRun;
  size_t length = strlen(word);
  for (const ControlWord& entry : kControlWords) {
    if (strlen(entry.word) == length && strncasecmp(entry.word, word, length) == 0) {
      return entry.action;
    }
  }
  return ControlAction::kRun;
}

// Returns the open descriptor, which holds the lock for as long as it stays open; the caller
// closes it.
int WritePidFile(const char* path, long pid) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, kPidFileMode);
  if (fd < 0) return -1;
  // A file left by an older run may carry a wider mode.
  fchmod(fd, kPidFileMode);
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  char text[kPidTextMax];
  int length = snprintf(text, sizeof(text), "%ld\n", pid);
  // F_SETLK does not wait, so a file that another process has locked fails at once. The file is
  // emptied only after the lock is held, so the pid of a running instance is not wiped. A short
  // write also fails.
  if (fcntl(fd, F_SETLK, &lock) != 0 || ftruncate(fd, 0) != 0 ||
      write(fd, text, length) != length) {
    close(fd);
    return -1;
  }
  return fd;
}

int ZorvaMain(int argc, char** argv) {
  openlog("ZorvaSvr", LOG_PID | LOG_CONS | LOG_ODELAY, LOG_USER);
  // Only argv[1] is read; with no argument the service runs.
  switch (ParseControlWord(argc > 1 ? argv[1] : nullptr)) {
    case ControlAction::kStop:
      return StopRunningInstance();
    case ControlAction::kDelete:
      return DeleteMarkers();
    case ControlAction::kVersion:
      printf("Zorva service:%d.%02d [release:%d]\n", kVersionMajor, kVersionMinor,
             kVersionRelease);
      return 0;
    case ControlAction::kRun:
      break;
  }
  return RunService();
}
