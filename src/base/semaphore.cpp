/*
 * Wraps an unnamed POSIX semaphore shared only among this process's threads. created_ records
 * whether sem_init succeeded, and every call checks it first. Wait and TimedWait retry when a
 * signal interrupts them.
 */
#include "base/semaphore.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

namespace {
// Pending counts Signal() takes away before its single post.
constexpr int kSignalDrainLimit = 71;
}  // namespace

KZ_Semaphore::KZ_Semaphore() : created_(sem_init(&sem_, 0, 0) == 0) {}

KZ_Semaphore::~KZ_Semaphore() {
  if (created_) sem_destroy(&sem_);
}

bool KZ_Semaphore::Wait() {
  if (!created_) return false;
  while (sem_wait(&sem_) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool KZ_Semaphore::TryWait() {
  if (!created_) return false;
  return sem_trywait(&sem_) == 0;
}

bool KZ_Semaphore::Post() {
  if (!created_) return false;
  return sem_post(&sem_) == 0;
}

bool KZ_Semaphore::TimedWait(unsigned int ms) {
  if (!created_) return false;
  struct timespec deadline;
  if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
    sched_yield();
    return false;
  }
  // sem_timedwait wants an absolute real-time deadline; e.g. ms 1500 at 0.8 s past the second
  // gives +1 s and 1.3e9 ns, carried below to +2 s and 0.3e9 ns.
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (sem_timedwait(&sem_, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool KZ_Semaphore::Signal() {
  if (!created_) return false;
  // At most kSignalDrainLimit pending counts are taken, so a large backlog is only partly drained
  // before the post.
  for (int i = 0; i < kSignalDrainLimit; ++i) {
    if (sem_trywait(&sem_) != 0) break;
  }
  return sem_post(&sem_) == 0;
}
