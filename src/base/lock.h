// KZ_Lock: a process-private mutex. Shared objects guard themselves with one
// of these; no code path holds two of them at once.
#ifndef ZORVA_BASE_LOCK_H
#define ZORVA_BASE_LOCK_H

#include <pthread.h>

class KZ_Lock {
 public:
  KZ_Lock();
  virtual ~KZ_Lock();
  KZ_Lock(const KZ_Lock&) = delete;
  KZ_Lock& operator=(const KZ_Lock&) = delete;

  void Lock();
  void Unlock();
  bool TryLock();
  // n attempts of TryLock; true at the first success.
  bool TryLockN(int n);

 private:
  pthread_mutex_t mutex_;
};

// Scope guard for KZ_Lock.
class KZ_LockGuard {
 public:
  explicit KZ_LockGuard(KZ_Lock& lock) : lock_(lock) { lock_.Lock(); }
  ~KZ_LockGuard() { lock_.Unlock(); }
  KZ_LockGuard(const KZ_LockGuard&) = delete;
  KZ_LockGuard& operator=(const KZ_LockGuard&) = delete;

 private:
  KZ_Lock& lock_;
};

#endif
