/*
 * Checks the blocking primitives: the timeout and count behaviour of KZ_Semaphore, whether one
 * thread's KZ_Lock blocks TryLockN in another, and how long SleepMs sleeps. CoarseMs64 is the time
 * measure throughout, so lower bounds leave some slack.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/lock.h"
#include "base/semaphore.h"

TEST(Semaphore, TimedWaitTimesOutThenTakesPostedCount) {
  KZ_Semaphore sem;
  ASSERT_TRUE(sem.Created());
  int64_t before = CoarseMs64();
  EXPECT_FALSE(sem.TimedWait(50));
  // 40 rather than 50 leaves slack for a coarse clock.
  EXPECT_GE(CoarseMs64() - before, 40);
  EXPECT_TRUE(sem.Post());
  EXPECT_TRUE(sem.TimedWait(5000));
  // Only one count was posted, and TimedWait has taken it.
  EXPECT_FALSE(sem.TryWait());
}

TEST(Semaphore, SignalLeavesExactlyOneCount) {
  KZ_Semaphore sem;
  for (int i = 0; i < 5; ++i) sem.Post();
  // Five counts were posted, and Signal leaves exactly one of them.
  EXPECT_TRUE(sem.Signal());
  EXPECT_TRUE(sem.TryWait());
  EXPECT_FALSE(sem.TryWait());
}

TEST(Semaphore, WakesWaiterOnOtherThread) {
  KZ_Semaphore sem;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    sem.Wait();
    woke = true;
  });
  // Gives the thread time to block in Wait, so woke must still be false.
  SleepMs(20);
  EXPECT_FALSE(woke.load());
  sem.Post();
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(Lock, TryLockFailsWhileHeldElsewhere) {
  KZ_Lock lock;
  lock.Lock();
  bool taken = true;
  // The attempt is made on another thread while this one holds the lock, and TryLockN(3) has to
  // give up.
  std::thread t([&] { taken = lock.TryLockN(3); });
  t.join();
  EXPECT_FALSE(taken);
  lock.Unlock();
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
}

TEST(Clock, SleepMsSleepsAboutTheAskedTime) {
  int64_t before = CoarseMs64();
  SleepMs(120);
  int64_t took = CoarseMs64() - before;
  EXPECT_GE(took, 100);
  EXPECT_LT(took, 2000);
  SleepMs(0);  // a yield, must return at once
}
