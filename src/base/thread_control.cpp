/*
 * Starts detached daemon threads and stops them cooperatively through a shared KZ_ThreadControl
 * record. The starter resets the flags, hands the body and record to the new thread in a heap
 * start record, and yields until the body's EnterDaemonThread marks it alive. Stopping sets `stop`
 * and waits for the body's LeaveDaemonThread to clear `running`.
 */
#include "base/thread_control.h"

#include <pthread.h>
#include <signal.h>

#include "base/bounded_wait.h"
#include "base/clock.h"

namespace {

struct ThreadStart {
  KZ_ThreadControl* control;
  KZ_ThreadBody body;
};

void* ThreadTrampoline(void* arg) {
  // The copy is taken first so the heap record can be freed before the body starts, however long
  // the body then runs.
  ThreadStart start = *static_cast<ThreadStart*>(arg);
  delete static_cast<ThreadStart*>(arg);
  start.body(start.control);
  return nullptr;
}

}  // namespace

void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EnterDaemonThread(KZ_ThreadControl* control) {
  BlockSigpipe();
  control->running.store(true);
  control->started.store(true);
}

void LeaveDaemonThread(KZ_ThreadControl* control) {
  control->running.store(false);
}

bool StartDaemonThread(KZ_ThreadControl* control, void* owner,
                       KZ_ThreadBody body, bool wait_for_both) {
  // Cleared before the thread is created so that flags left over from an earlier run cannot end
  // the wait below at once.
  control->running.store(false);
  control->stop.store(false);
  control->started.store(false);
  control->owner = owner;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{control, body};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, ThreadTrampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread was never created, so the start record still belongs to this side and must be
    // freed here.
    delete start;
    return false;
  }
  if (wait_for_both) {
    while (!(control->started.load() && control->running.load())) SleepMs(0);
  } else {
    while (!control->started.load() && !control->running.load()) SleepMs(0);
  }
  return true;
}

bool StopDaemonThread(KZ_ThreadControl* control,
                      void (*wake)(KZ_ThreadControl*), int limit_ms) {
  if (!control->running.load()) return true;
  control->stop.store(true);
  return WaitUntil([control] { return !control->running.load(); }, limit_ms,
                   [control, wake](int) {
                     if (wake != nullptr) wake(control);
                   });
}
