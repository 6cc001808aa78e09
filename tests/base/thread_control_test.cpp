/*
 * Checks the life cycle of a daemon thread run through KZ_ThreadControl. StartDaemonThread clears
 * stale flags and records the owner; in the first test it returns once the thread runs.
 * StopDaemonThread raises stop, calls the wake callback and returns only when the thread has left.
 * Stopping a thread that is not running calls no wake and leaves stop alone.
 */
#include "base/thread_control.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"

namespace {

std::atomic<int> g_wakes{0};
std::atomic<bool> g_woken{false};

void WaitForWake(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  while (!control->stop.load() || !g_woken.load()) SleepMs(1);
  LeaveDaemonThread(control);
}

void Wake(KZ_ThreadControl*) {
  g_wakes.fetch_add(1);
  g_woken.store(true);
}

void EndsAtOnce(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  LeaveDaemonThread(control);
}

}  // namespace

TEST(ThreadControl, StartWaitsUntilRunningAndStopUntilEnded) {
  KZ_ThreadControl control;
  int owner = 0;
  control.stop = true;  // stale flags from an earlier run are cleared
  ASSERT_TRUE(StartDaemonThread(&control, &owner, WaitForWake, true));
  EXPECT_TRUE(control.started.load());
  EXPECT_EQ(control.owner, &owner);
  EXPECT_FALSE(control.stop.load());
  SleepMs(20);
  EXPECT_TRUE(control.running.load()) << "the thread must wait for its stop";
  // Reset just before the stop: the thread keeps spinning until Wake sets g_woken again.
  g_woken = false;
  g_wakes = 0;
  StopDaemonThread(&control, Wake);
  EXPECT_FALSE(control.running.load());
  EXPECT_GE(g_wakes.load(), 1);
}

TEST(ThreadControl, StopOfAThreadThatDoesNotRunReturnsAtOnce) {
  KZ_ThreadControl control;
  g_wakes = 0;
  // No thread was started, so the wake is not called and stop stays false.
  StopDaemonThread(&control, Wake);
  EXPECT_EQ(g_wakes.load(), 0);
  EXPECT_FALSE(control.stop.load());

  ASSERT_TRUE(StartDaemonThread(&control, nullptr, EndsAtOnce));
  while (control.running.load()) SleepMs(1);
  StopDaemonThread(&control, Wake);
  EXPECT_EQ(g_wakes.load(), 0);
}
