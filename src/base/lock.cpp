/*
 * Thin wrapper over one default-attribute pthread mutex; each method calls the matching pthread
 * function.
 */
#include "base/lock.h"

KZ_Lock::KZ_Lock() { pthread_mutex_init(&mutex_, nullptr); }

KZ_Lock::~KZ_Lock() { pthread_mutex_destroy(&mutex_); }

void KZ_Lock::Lock() { pthread_mutex_lock(&mutex_); }

void KZ_Lock::Unlock() { pthread_mutex_unlock(&mutex_); }

bool KZ_Lock::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

// No wait between attempts; an n below 1 fails at once.
bool KZ_Lock::TryLockN(int n) {
  for (int i = 0; i < n; ++i) {
    if (TryLock()) return true;
  }
  return false;
}
