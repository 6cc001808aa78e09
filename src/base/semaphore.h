// KZ_Semaphore: an unnamed process-private counting semaphore, initial
// count 0. Every operation fails when the semaphore could not be created.
#ifndef ZORVA_BASE_SEMAPHORE_H
#define ZORVA_BASE_SEMAPHORE_H

#include <semaphore.h>

class KZ_Semaphore {
 public:
  KZ_Semaphore();
  virtual ~KZ_Semaphore();
  KZ_Semaphore(const KZ_Semaphore&) = delete;
  KZ_Semaphore& operator=(const KZ_Semaphore&) = delete;

  bool Wait();
  bool TryWait();
  bool Post();
  // True when a count was taken before now + ms on the real-time clock.
  bool TimedWait(unsigned int ms);
  // Drains pending counts, then posts once, so at most one waiter wakes.
  bool Signal();
  bool Created() const { return created_; }

 private:
  sem_t sem_;
  bool created_;
};

#endif
