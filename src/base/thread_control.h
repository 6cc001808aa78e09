// KZ_ThreadControl: the record through which the server starts and stops one
// of its daemon threads cooperatively.
//
// The thread sets `running` then `started` when it begins and clears
// `running` when it leaves; the stopper sets `stop`, wakes the thread and
// yields until `running` clears. Threads are never cancelled. Each flag has
// one writer and is polled by the other side, hence the atomics.
#ifndef ZORVA_BASE_THREAD_CONTROL_H
#define ZORVA_BASE_THREAD_CONTROL_H

#include <atomic>

struct KZ_ThreadControl {
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  bool spare = false;
  // A descriptor or queue id owned by the thread's starter, -1 when none.
  // Atomic because threads other than the starter may read it while the
  // starter clears it (a worker posting to the io queue during the stop).
  std::atomic<int> handle{-1};
  void* owner = nullptr;
};

using KZ_ThreadBody = void (*)(KZ_ThreadControl* control);

// Clears the record, sets its owner, creates a detached thread running body
// and yields until the thread reports it runs (`started` or `running`; both
// when wait_for_both). False when the thread cannot be created.
bool StartDaemonThread(KZ_ThreadControl* control, void* owner,
                       KZ_ThreadBody body, bool wait_for_both = false);

// How long a stopper waits for a daemon thread to leave.
constexpr int kDaemonStopLimitMs = 5000;

// Sets `stop`, calls wake (may be nullptr) on every pass, and waits until
// the thread no longer runs, at most limit_ms. True when it has left (or
// never ran); false when it still runs, and then the record and whatever
// the thread uses must stay alive.
bool StopDaemonThread(KZ_ThreadControl* control,
                      void (*wake)(KZ_ThreadControl*) = nullptr,
                      int limit_ms = kDaemonStopLimitMs);

// Called first by every daemon thread body: blocks SIGPIPE for the calling
// thread, then marks the record running and started.
void EnterDaemonThread(KZ_ThreadControl* control);
// Called last by every daemon thread body.
void LeaveDaemonThread(KZ_ThreadControl* control);

// Blocks SIGPIPE for the calling thread (every service thread does this).
void BlockSigpipe();

#endif
