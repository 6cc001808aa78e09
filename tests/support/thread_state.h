// What the kernel says about the threads of this process, for tests that
// must act only once another thread is blocked inside a wait (a poll, a
// semaphore, a read): a thread the scheduler reports as sleeping has got
// there, however loaded the machine or slow the build.
#ifndef ZORVA_TESTS_SUPPORT_THREAD_STATE_H
#define ZORVA_TESTS_SUPPORT_THREAD_STATE_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <set>

#include "base/clock.h"

inline pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The thread's scheduler state from /proc ('R' running, 'S' sleeping in a
// wait, 'D', 'Z', ...); '\0' when there is no such thread of this process.
inline char ThreadState(pid_t tid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return '\0';
  char text[512];
  size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[n] = '\0';
  // The command name in parentheses may hold blanks: the state follows the
  // last closing parenthesis.
  const char* close = strrchr(text, ')');
  if (close == nullptr || close[1] != ' ') return '\0';
  return close[2];
}

// The ids of every thread of this process right now.
inline std::set<pid_t> ProcessThreads() {
  std::set<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tids.insert(static_cast<pid_t>(atoi(entry->d_name)));
  }
  closedir(dir);
  return tids;
}

// Waits (at most timeout_ms) until thread tid sleeps. False on time-out or
// when the thread is gone.
inline bool WaitThreadAsleep(pid_t tid, int timeout_ms = 10000) {
  constexpr int kStepMs = 1;
  for (int waited = 0; waited <= timeout_ms; waited += kStepMs) {
    const char state = ThreadState(tid);
    if (state == 'S') return true;
    if (state == '\0' || state == 'Z' || state == 'X') return false;
    SleepMs(kStepMs);
  }
  return false;
}

// Waits until every thread started since `before` was taken sleeps, and
// there is at least one. False on time-out.
inline bool WaitNewThreadsAsleep(const std::set<pid_t>& before, int timeout_ms = 10000) {
  constexpr int kStepMs = 1;
  for (int waited = 0; waited <= timeout_ms; waited += kStepMs) {
    int fresh = 0;
    bool all_asleep = true;
    for (pid_t tid : ProcessThreads()) {
      if (before.count(tid) != 0) continue;
      const char state = ThreadState(tid);
      if (state == '\0') continue;  // ended meanwhile
      ++fresh;
      if (state != 'S') all_asleep = false;
    }
    if (fresh > 0 && all_asleep) return true;
    SleepMs(kStepMs);
  }
  return false;
}

#endif
