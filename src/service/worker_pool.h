// KZ_ZorvaThreadPool: the worker threads that run the FTP and HTTP sessions,
// one session per worker from its start to its end. The pool owns a fixed
// table of worker records, a manager thread that starts workers when few are
// idle and retires them when too many are, one private System V message
// queue per thread (the only way the pool wakes a thread), and the pool's
// staging log, which it hands to the service log.
//
// No thread is ever created on the path of AddTask: a task goes to an idle
// worker or is refused at once, and the manager grows the pool afterwards.
//
// Threads: the setters, Start, Stop and the destructor belong to the thread
// that controls the service and never run while another thread is inside
// AddTask (the service stops its listeners before the pool). AddTask is
// called by the FTP and HTTP listener threads; Kick, StatusLine, ThreadLine,
// Log, FlushLog and the getters by any thread. The manager changes worker
// records under table_lock_; a worker takes it to read its task and to go
// idle again, which is also what makes the task hand-off through the queue
// ordered for other threads. The log has its own lock; no path holds both.
#ifndef ZORVA_SERVICE_WORKER_POOL_H
#define ZORVA_SERVICE_WORKER_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/lock.h"
#include "base/staging_log.h"

class KZ_DaemonLog;

class KZ_ZorvaThreadPool {
 public:
  // A task body: (session slot, IPv6 family, always 0, the worker's stop
  // flag, the task's context). The stop flag is set when the pool stops or
  // retires the worker; a long task polls it.
  using TaskEntry = void (*)(int slot, bool ipv6, int reserved,
                             const std::atomic<bool>* stop, void* data);
  // Called for a task whose wake-up no worker took in time: the owner of the
  // slot closes its connection and frees the slot. Runs on the thread that
  // called ReclaimLostHandOvers, without the pool's locks.
  using ReclaimEntry = void (*)(int slot, bool ipv6, void* data);

  // Task kinds for AddTask.
  static constexpr int kTaskHttp = 0;
  static constexpr int kTaskFtp = 1;

  // Worker record states.
  static constexpr int kStateFree = 0;
  static constexpr int kStateStarting = 1;
  static constexpr int kStateRetiring = 3;
  static constexpr int kStateIdle = 4;
  static constexpr int kStateBusy = 5;

  // Settings as the constructor leaves them.
  static constexpr uint32_t kDefaultLow = 6;
  static constexpr uint32_t kDefaultHigh = 16;
  static constexpr uint32_t kDefaultMax = 92;
  // How long Stop(true) waits for busy workers before it gives up.
  static constexpr int kDefaultStopLimitMs = 5000;

  // StatusLine needs about 120 bytes, ThreadLine about 100.
  static constexpr size_t kMinLineBuffer = 16;

  struct Limits {
    uint32_t low;
    uint32_t high;
    uint32_t max;
  };

  KZ_ZorvaThreadPool();
  virtual ~KZ_ZorvaThreadPool();
  KZ_ZorvaThreadPool(const KZ_ZorvaThreadPool&) = delete;
  KZ_ZorvaThreadPool& operator=(const KZ_ZorvaThreadPool&) = delete;

  // The setters take effect at the next Start; they are ignored while the
  // pool has its table.
  void SetEntries(TaskEntry ftp_entry, TaskEntry http_entry);
  // Optional; a lost hand-over of a kind without one is still taken back.
  void SetReclaimEntries(ReclaimEntry ftp_reclaim, ReclaimEntry http_reclaim);
  // Any thread; takes effect at the next Stop.
  void SetStopLimit(int limit_ms) { stop_limit_ms_.store(limit_ms); }
  void SetSettings(uint32_t max, uint32_t low, uint32_t high);
  // level 0 turns the pool's log off. The target is not owned.
  void SetLog(KZ_DaemonLog* target, int level);

  // Normalises the settings, allocates the worker table and starts the log
  // and the manager. Fails when already started, without both entries, or
  // when the table, the manager's queue or its thread cannot be made; a
  // failed start leaves nothing behind.
  bool Start();
  // Gives a task to the lowest idle worker. Refused at once (and counted)
  // when no worker is idle, after waking the manager; after a hand-off the
  // manager is woken when the idle workers are no more than low or at least
  // high. kind is kTaskFtp or kTaskHttp; any other kind is refused without
  // counting.
  bool AddTask(int slot, int kind, bool ipv6, bool tls, void* data);
  // AddTask of an HTTP task on the pool given as pool: the form in which the
  // web server, which does not know the pool, hands its sessions over.
  static bool SubmitHttp(void* pool, int slot, bool ipv6, bool tls, void* data);
  // Asks the manager to rebalance the pool now.
  void Kick();
  // Waits, at most timeout_ms, until count workers are idle. False on time-out,
  // or at once without a table, while stopping or without a running manager
  // (nobody would start them).
  bool WaitForIdle(uint32_t count, int timeout_ms) const;
  // Takes back every task handed to a worker at least older_than_ms ago
  // whose wake-up the worker has not taken (a lost or stolen message would
  // otherwise hold the slot and the worker for good), hands it to its reclaim
  // entry and counts it as an error and in ReclaimedTasks. A wake-up that
  // still arrives later no longer matches. Returns how many were taken back.
  int ReclaimLostHandOvers(int older_than_ms);
  // Stops the manager and every worker and frees the table. A worker busy
  // with a task ends when its task returns: with wait the call waits for
  // that, at most the stop limit; without wait it does not wait. While such
  // workers remain it returns false and keeps the table (no task is accepted
  // any more) for a later Stop. False without a table.
  bool Stop(bool wait);

  // Both write a terminated line and return its length (0 when nothing was
  // written).
  int StatusLine(char* buffer, size_t size, bool with_crlf) const;
  int ThreadLine(int index, char* buffer, size_t size);
  // Appends one line (time-stamped) to the pool log when logging is on.
  void Log(const char* text);
  // Hands the lines staged so far to the service log.
  void FlushLog();

  static const char* StateName(int state);
  // Applies the pool's rules to configured values; pure.
  static Limits NormaliseSettings(uint32_t low, uint32_t high, uint32_t max);
  // The start tags of count records for the given millisecond clock; pure.
  static void MakeTags(uint32_t clock_ms, uint32_t* tags, uint32_t count);

  // Try-lock checks for the health report: true when the lock was free.
  bool CheckTableLock();
  bool CheckLogLock();

  bool Active() const { return static_cast<bool>(records_); }
  bool IsStopping() const { return stopping_.load(); }
  bool ManagerRunning() const { return manager_.running.load(); }
  uint32_t Low() const { return low_; }
  uint32_t High() const { return high_; }
  uint32_t Max() const { return max_; }
  int LogLevel() const { return log_level_; }
  // Workers whose thread runs, and those of them that are idle.
  uint32_t RunningWorkers() const;
  uint32_t IdleWorkers() const;
  int HighestUsed() const { return highest_used_.load(std::memory_order_relaxed); }
  int Errors() const { return errors_.load(std::memory_order_relaxed); }
  int64_t GrowOps() const { return grow_ops_.load(std::memory_order_relaxed); }
  int64_t ShrinkOps() const { return shrink_ops_.load(std::memory_order_relaxed); }
  int64_t BadIndex() const { return bad_index_.load(std::memory_order_relaxed); }
  int64_t CreateFailures() const { return create_failures_.load(std::memory_order_relaxed); }
  int64_t RefusedTasks() const { return refused_tasks_.load(std::memory_order_relaxed); }
  int64_t ReclaimedTasks() const { return reclaimed_tasks_.load(std::memory_order_relaxed); }

 private:
  friend class KZ_ZorvaThreadPoolTestPeer;

  // One thread: a worker, or the manager. The flags have one writer each
  // and are polled by the others. The task fields are written by AddTask
  // and read by the worker, both under table_lock_; they are atomics only
  // so that the status lines may read them without the lock.
  struct Record {
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    int index = 0;
    std::atomic<int> queue{-1};
    std::atomic<uint32_t> tag{0};
    std::atomic<int> state{kStateFree};
    std::atomic<int> kind{0};
    std::atomic<bool> ipv6{false};
    std::atomic<bool> pending{false};
    std::atomic<bool> tls{false};
    std::atomic<int> task_number{0};
    std::atomic<uint32_t> stamp{0};
    // When the pending task was handed over (monotonic ms) and whether its
    // worker has taken it; a pending task not taken in time was lost.
    std::atomic<int64_t> handed_ms{0};
    std::atomic<bool> taken{false};
    std::atomic<void*> data{nullptr};
    KZ_ZorvaThreadPool* owner = nullptr;
  };

  static constexpr long kMsgWork = 1040;
  static constexpr long kMsgWake = 1039;
  static constexpr unsigned kWorkerQueueBytes = 2048;
  static constexpr unsigned kManagerQueueBytes = 8192;
  static constexpr size_t kWorkerStackSize = 4u * 1024u * 1024u;
  static constexpr size_t kManagerStackSize = 1024u * 1024u;
  static constexpr size_t kLogLineSize = 512;
  static constexpr int kIdleWaitStepMs = 2;
  // Normalisation bounds.
  static constexpr uint32_t kLowFloor = 3;
  static constexpr uint32_t kLowCeiling = 16;
  static constexpr uint32_t kMaxCeiling = 256;
  static constexpr uint32_t kMaxFloor = 32;
  static constexpr uint32_t kMaxWhenZero = 132;
  // Grow and shrink sizes of one rebalance.
  static constexpr uint32_t kGrowSumLimit = 32;
  static constexpr uint32_t kGrowLarge = 16;
  static constexpr uint32_t kGrowMin = 3;
  static constexpr uint32_t kShrinkMax = 12;
  static constexpr int kAddTaskYields = 3;
  // Without wait, Stop still lets idle workers leave, which takes moments.
  static constexpr int kNoWaitStopLimitMs = 5000;
  static constexpr int kQueueRemoveTries = 3;
  // Waiting loops re-post their wake-up this often, in case the first was
  // lost to a full queue, and sleep 1 ms per pass after this many yields.
  static constexpr int kRepostPasses = 256;
  static constexpr int kYieldPasses = 2000;

  static void* WorkerMain(void* arg);
  static void* ManagerMain(void* arg);
  void WorkerLoop(Record& rec);
  void ManagerLoop();
  // Handles one work message; line is the worker's log buffer.
  void HandleWork(Record& rec, uint32_t value1, uint32_t value2, char* line);
  void MarkIdle(Record& rec);
  // Hands a task to rec if it is still an idle worker; the wake-up to send
  // is left to the caller.
  bool Claim(Record& rec, int slot, int kind, bool ipv6, bool tls, void* data, uint32_t* stamp,
             int* queue);
  void Rebalance();
  uint32_t Grow(uint32_t n);
  uint32_t Shrink(uint32_t n);
  bool StartWorker(Record& rec);
  bool StartManager();
  void StopManager();
  void WakeManager();
  // Wakes the manager only when the idle count is at or below low or at or
  // above high.
  void WakeManagerOutsideBand();
  void ResetRecord(Record& rec);

  static int CreateQueue(unsigned bytes);
  static void RemoveQueue(std::atomic<int>& queue, int tries);
  static bool Send(int queue, long type, uint32_t value);
  static void Pause(int pass);

  TaskEntry ftp_entry_ = nullptr;
  TaskEntry http_entry_ = nullptr;
  ReclaimEntry ftp_reclaim_ = nullptr;
  ReclaimEntry http_reclaim_ = nullptr;
  std::atomic<int> stop_limit_ms_{kDefaultStopLimitMs};
  int log_level_ = 0;
  uint32_t low_ = kDefaultLow;
  uint32_t high_ = kDefaultHigh;
  uint32_t max_ = kDefaultMax;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> shrink_hint_{false};
  std::atomic<int> highest_used_{-1};
  std::atomic<int> errors_{0};
  std::atomic<int64_t> grow_ops_{0};
  std::atomic<int64_t> shrink_ops_{0};
  std::atomic<int64_t> bad_index_{0};
  std::atomic<int64_t> create_failures_{0};
  std::atomic<int64_t> refused_tasks_{0};
  std::atomic<int64_t> reclaimed_tasks_{0};
  Record manager_;
  KZ_Lock table_lock_;
  KZ_Lock log_lock_;
  KZ_DaemonLog* log_target_ = nullptr;
  KZ_MinMemLog log_;
  std::unique_ptr<Record[]> records_;
};

#endif
