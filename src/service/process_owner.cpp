/*
 * Owns the server object's lifetime and lets the first of an orderly Stop and a power action win:
 * each takes lock_, checks stopping_ and sets it, so the later caller returns without acting. A
 * power action marks power_running_, then starts a detached thread that stops and releases the
 * server, runs the halt or reboot command through runner_, and ends the process through exit_ if
 * that command started. A server whose stop could not finish goes into a process-wide kept list,
 * guarded by its own lock, instead of being destroyed. The destructor waits until no power thread
 * is marked running before freeing the server.
 */
#include "service/process_owner.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/lock.h"
#include "base/thread_control.h"

namespace {

constexpr int kPowerOutputLines = 10;
constexpr int kPowerOutputBuffer = 198;
constexpr unsigned kPowerStartDelayMs = 5;

void ExitProcess(int status) { exit(status); }

// Servers whose stop could not finish: a thread may still run inside one,
// so it is kept (reachable, not leaked) until the process ends.
std::vector<std::unique_ptr<KZ_ZFtpSvr>>& KeptServers() {
  // The vector is allocated and never deleted, so no kept server's destructor runs at process exit
  // while a leftover thread may still be inside it.
  static auto* kept = new std::vector<std::unique_ptr<KZ_ZFtpSvr>>;
  return *kept;
}

KZ_Lock& KeptServersLock() {
  static KZ_Lock lock;
  return lock;
}

}  // namespace

bool KZ_MyService::StopAndRelease(std::unique_ptr<KZ_ZFtpSvr>& server) {
  if (!server) return false;
  if (server->StopService()) {
    server.reset();
    return true;
  }
  // Both the main thread (Start, Stop) and the power thread reach here, so the shared list needs
  // its own lock.
  KZ_LockGuard guard(KeptServersLock());
  KeptServers().push_back(std::move(server));
  return false;
}

namespace {

}  // namespace

KZ_MyService::KZ_MyService() : runner_(RunHostCommand), exit_(ExitProcess) {}

KZ_MyService::~KZ_MyService() {
  // A power thread still owns the server; let it finish with it.
  while (power_running_.load()) SleepMs(1);
  server_.reset();
}

bool KZ_MyService::Start() {
  // A server left over from an earlier Start is stopped first, or kept if its stop does not
  // finish.
  StopAndRelease(server_);
  server_ = std::make_unique<KZ_ZFtpSvr>(program_dir_);
  server_->SetOwner(this, PowerCallback);
  return server_->StartService();
}

bool KZ_MyService::Stop() {
  lock_.Lock();
  // The losing Stop waits up to kStopWaitRounds × kStopWaitMs = 12 × 100 = 1200 ms for a power
  // thread to finish, then reports false.
  if (stopping_ != 0 || power_running_.load()) {
    lock_.Unlock();
    for (int i = 0; i < kStopWaitRounds && power_running_.load(); ++i) {
      SleepMs(kStopWaitMs);
    }
    return false;
  }
  if (!server_) {
    lock_.Unlock();
    return false;
  }
  stopping_ = 1;
  lock_.Unlock();
  return StopAndRelease(server_);
}

int KZ_MyService::PowerCallback(KZ_MyService* owner, bool reboot) {
  return owner == nullptr ? -1 : owner->PowerAction(reboot);
}

int KZ_MyService::PowerActionKind() {
  KZ_LockGuard guard(lock_);
  return power_action_;
}

int KZ_MyService::PowerAction(bool reboot) {
  lock_.Lock();
  if (stopping_ != 0) {
    lock_.Unlock();
    return -1;
  }
  stopping_ = 1;
  power_action_ = reboot ? kPowerReboot : kPowerHalt;
  // Marked before the thread exists so that a Stop arriving in between
  // already waits for it.
  power_running_.store(true);
  lock_.Unlock();

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, PowerThread, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    power_running_.store(false);
    // With the default exit_ the process ends here with status 0 and the server is never stopped.
    // A test exit_ that returns lets 1 be returned anyway.
    exit_(0);
  }
  return 1;
}

void* KZ_MyService::PowerThread(void* arg) {
  auto* self = static_cast<KZ_MyService*>(arg);
  BlockSigpipe();
  self->power_running_.store(true);
  self->power_started_.store(true);
  // The server is stopped only after this short pause.
  SleepMs(kPowerStartDelayMs);
  StopAndRelease(self->server_);
  const char* command = self->PowerActionKind() == kPowerReboot
                            ? "shutdown -r now"
                            : "shutdown -h now";
  // The process ends only when the command could be started; otherwise the flag is cleared so the
  // destructor and Stop stop waiting.
  if (self->runner_(command)) self->exit_(0);
  self->power_running_.store(false);
  return nullptr;
}

bool KZ_MyService::RunHostCommand(const char* command) {
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return false;
  char line[kPowerOutputBuffer];
  // At most 10 fgets calls of up to 197 characters each, so a long line uses several of them; the
  // remaining output is left unread before pclose.
  for (int i = 0; i < kPowerOutputLines; ++i) {
    if (fgets(line, sizeof(line), pipe) == nullptr) break;
  }
  pclose(pipe);
  return true;
}
