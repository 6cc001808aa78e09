/*
 * Runs a pool of detached worker threads plus one manager thread, each with its own System V
 * message queue; every worker is bound to one record of a table sized at Start. AddTask claims an
 * idle record under the table lock, stamps it and posts the stamp to that worker's queue; the
 * worker checks the stamp, runs the FTP or HTTP entry, then goes idle again. Idle counts outside
 * the low–high band wake the manager, which grows or retires workers. The setters take effect only
 * before Start, and Stop ends the manager, workers and queues before freeing the table.
 */
#include "service/worker_pool.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "base/bounded_wait.h"
#include "base/clock.h"
#include "base/daemon_log.h"
#include "base/log_levels.h"
#include "base/message_queue.h"
#include "base/thread_control.h"

namespace {

// A wake-up: its type and two 32-bit values (for work, both the stamp of
// the task).
struct PoolMessage {
  // The long type has to come first for msgsnd and msgrcv; the sizes passed to them count only
  // values, not the type.
  long type;
  uint32_t values[2];
};

// Any kind other than kTaskFtp is named "Http".
const char* KindName(int kind) {
  return kind == KZ_ZorvaThreadPool::kTaskFtp ? "Ftp" : "Http";
}

const char* FamilyName(bool ipv6) { return ipv6 ? "Ipv6" : "Ipv4"; }

// Kernel thread id through the gettid syscall, used only in log lines.
unsigned ThreadId() { return static_cast<unsigned>(syscall(SYS_gettid)); }

// Threads are detached, so nothing joins them; the pool learns of their end only through the
// record's running flag.
bool CreateDetached(void* (*body)(void*), void* arg, size_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t tid;
  const bool created = pthread_create(&tid, &attr, body, arg) == 0;
  pthread_attr_destroy(&attr);
  return created;
}

}  // namespace

// The manager record's tag is set apart from the worker tags made in Start.
KZ_ZorvaThreadPool::KZ_ZorvaThreadPool() { manager_.tag.store(1); }

// A started pool is stopped with waiting, so workers are asked to end before the table goes.
KZ_ZorvaThreadPool::~KZ_ZorvaThreadPool() {
  if (records_) Stop(true);
}

// Like the other setters, it is ignored once Start has built the table (records_ set).
void KZ_ZorvaThreadPool::SetEntries(TaskEntry ftp_entry, TaskEntry http_entry) {
  if (records_) return;
  ftp_entry_ = ftp_entry;
  http_entry_ = http_entry;
}

void KZ_ZorvaThreadPool::SetReclaimEntries(ReclaimEntry ftp_reclaim, ReclaimEntry http_reclaim) {
  if (records_) return;
  ftp_reclaim_ = ftp_reclaim;
  http_reclaim_ = http_reclaim;
}

void KZ_ZorvaThreadPool::SetSettings(uint32_t max, uint32_t low, uint32_t high) {
  if (records_) return;
  max_ = max;
  low_ = low;
  high_ = high;
}

void KZ_ZorvaThreadPool::SetLog(KZ_DaemonLog* target, int level) {
  if (records_) return;
  log_target_ = target;
  log_level_ = level;
}

// Clamps low, then fits high and max around it. For example, if 6 and 112 already lie within the
// floors and ceilings, half is 56, low 6 is below half, high 16 is below max, and since 16 - 6 > 3
// the result is {6, 16, 112}.
KZ_ZorvaThreadPool::Limits KZ_ZorvaThreadPool::NormaliseSettings(uint32_t low, uint32_t high,
                                                                 uint32_t max) {
  if (low < kLowFloor) low = kLowFloor;
  if (low > kLowCeiling) low = kLowCeiling;
  // A band narrower than four is widened by 8 first; the final check below still enforces a gap of
  // more than 3.
  if (low + 3 >= high) high += 8;

  bool check_order = true;
  // Zero max means the built-in maximum, with high pulled to half of it if it would reach it.
  if (max == 0) {
    max = kMaxWhenZero;
    if (high >= kMaxWhenZero) high = kMaxWhenZero / 2;
  } else {
    uint32_t half;
    if (max > kMaxCeiling) {
      max = kMaxCeiling;
      half = kMaxCeiling / 2;
    } else if (max > kMaxFloor) {
      half = max / 2;
    } else {
      max = kMaxFloor;
      half = kMaxFloor / 2;
    }
    // A low at or above half the maximum is reset to 8, and high to 16 if high reaches max.
    if (low >= half) {
      low = 8;
      if (high >= max) high = 16;
    } else if (high >= max) {
      high = half;
      check_order = false;
    }
  }
  // A low still at or above high falls back to the fixed band 6..16 with the chosen max.
  if (check_order && low >= high) return Limits{6, 16, max};
  if (high - low <= 3) high = low + 10;
  return Limits{low, high, max};
}

// Spreads the start tags over the table from the clock. With clock_ms 0, b starts at 31815: tag 0
// is 0 + 1815 + 105 = 1920, b becomes 31815 + 960 = 32775, and tag 1 is 35 + 2775 + 105 = 2915.
void KZ_ZorvaThreadPool::MakeTags(uint32_t clock_ms, uint32_t* tags, uint32_t count) {
  uint32_t b = clock_ms % 10000 + 31815;
  uint32_t c = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t tag = c + b % 5000 + 105;
    tags[i] = tag;
    b += tag / 2 + 271 * i;
    if (b > 199999) {
      b = b / 10 + 53;
    } else if (b < 100) {
      b += 118;
    }
    c += 35;
  }
}

// Numbers 1 to 5 match the state values shown by ThreadLine; any other value reads
// "Status_unknown".
const char* KZ_ZorvaThreadPool::StateName(int state) {
  switch (state) {
    case 1: return "In_start_1";
    case 2: return "In_start_2";
    case 3: return "In_killing";
    case 4: return "Pool_wait";
    case 5: return "Task_busy";
    default: return "Status_unknown";
  }
}

int KZ_ZorvaThreadPool::CreateQueue(unsigned bytes) { return CreateOwnerQueue(bytes); }

void KZ_ZorvaThreadPool::RemoveQueue(std::atomic<int>& queue, int tries) {
  // Taken out of the record first, so that only one side removes it and no
  // one removes a recycled id that belongs to someone else.
  const int q = queue.exchange(-1);
  if (q < 0) return;
  // EINVAL or EIDRM means the queue is already gone, which counts as done; other failures are
  // retried up to tries times with a yield between.
  for (int i = 0; i < tries; ++i) {
    if (msgctl(q, IPC_RMID, nullptr) == 0 || errno == EINVAL || errno == EIDRM) return;
    SleepMs(0);
  }
}

// The same value goes into both slots; HandleWork accepts a wake-up only when both equal the
// record's stamp.
bool KZ_ZorvaThreadPool::Send(int queue, long type, uint32_t value) {
  if (queue < 0) return false;
  PoolMessage msg;
  msg.type = type;
  msg.values[0] = value;
  msg.values[1] = value;
  // IPC_NOWAIT makes a full queue fail at once instead of blocking the sender.
  return msgsnd(queue, &msg, sizeof msg.values, IPC_NOWAIT) == 0;
}

// The first kYieldPasses passes only yield; later ones sleep 1 ms so a long wait does not spin a
// core.
void KZ_ZorvaThreadPool::Pause(int pass) { SleepMs(pass < kYieldPasses ? 0 : 1); }

// True only if the table lock was free at the moment of the try; it is released again at once.
bool KZ_ZorvaThreadPool::CheckTableLock() {
  if (!table_lock_.TryLock()) return false;
  table_lock_.Unlock();
  return true;
}

bool KZ_ZorvaThreadPool::CheckLogLock() {
  if (!log_lock_.TryLock()) return false;
  log_lock_.Unlock();
  return true;
}

// Clears only the task fields; state, queue, tag, stamp and running are left for the caller to
// set.
void KZ_ZorvaThreadPool::ResetRecord(Record& rec) {
  rec.stop.store(false);
  rec.started.store(false);
  rec.pending.store(false);
  rec.kind.store(0);
  rec.ipv6.store(false);
  rec.tls.store(false);
  rec.task_number.store(0);
  rec.data.store(nullptr);
}

bool KZ_ZorvaThreadPool::Start() {
  // Checked before anything is cleared: the flags of a running manager must
  // not be touched.
  if (records_) return false;
  stopping_.store(false);
  shrink_hint_.store(false);
  highest_used_.store(-1);
  errors_.store(0);
  grow_ops_.store(0);
  shrink_ops_.store(0);
  bad_index_.store(0);
  create_failures_.store(0);
  refused_tasks_.store(0);
  reclaimed_tasks_.store(0);
  manager_.running.store(false);
  manager_.stop.store(false);
  manager_.started.store(false);
  manager_.owner = this;
  // The counters are cleared before this check, so a pool without entries is still left with fresh
  // counters.
  if (ftp_entry_ == nullptr || http_entry_ == nullptr) return false;

  // The normalised band is written back, so the settings read after Start are the ones in force.
  const Limits limits = NormaliseSettings(low_, high_, max_);
  low_ = limits.low;
  high_ = limits.high;
  max_ = limits.max;
  if (max_ == 0) return false;
  // nothrow allocation lets a too-large table fail Start instead of throwing.
  std::unique_ptr<Record[]> table(new (std::nothrow) Record[max_]);
  std::unique_ptr<uint32_t[]> tags(new (std::nothrow) uint32_t[max_]);
  if (!table || !tags) return false;
  // Each record gets its start tag; StartWorker adds one each time a thread is started on it.
  MakeTags(NowMs32(), tags.get(), max_);
  for (uint32_t i = 0; i < max_; ++i) {
    table[i].index = static_cast<int>(i);
    table[i].tag.store(tags[i]);
    table[i].owner = this;
  }
  // From here records_ marks the pool as started, which the setters and Start check.
  records_ = std::move(table);

  // The pool's own log runs only when a target is set and the level is at least basic.
  if (log_level_ >= kLogBasic && log_target_ != nullptr) {
    KZ_LockGuard guard(log_lock_);
    log_.SetTarget(log_target_);
    log_.Start();
  }
  // Without a manager the table is dropped again, so the pool counts as not started.
  if (!StartManager()) {
    records_.reset();
    KZ_LockGuard guard(log_lock_);
    log_.Stop();
    return false;
  }
  return true;
}

// The queue is stored before the thread starts, so ManagerLoop reads a valid id.
bool KZ_ZorvaThreadPool::StartManager() {
  const int q = CreateQueue(kManagerQueueBytes);
  if (q < 0) return false;
  manager_.queue.store(q);
  if (!CreateDetached(&KZ_ZorvaThreadPool::ManagerMain, this, kManagerStackSize)) {
    RemoveQueue(manager_.queue, kQueueRemoveTries);
    return false;
  }
  while (!manager_.running.load() && !manager_.started.load()) SleepMs(0);
  return true;
}

void* KZ_ZorvaThreadPool::ManagerMain(void* arg) {
  static_cast<KZ_ZorvaThreadPool*>(arg)->ManagerLoop();
  return nullptr;
}

// Message type 0 takes the next message of any type; any receive error other than EINTR, such as a
// removed queue, ends the loop.
void KZ_ZorvaThreadPool::ManagerLoop() {
  BlockSigpipe();
  manager_.running.store(true);
  manager_.started.store(true);
  const int q = manager_.queue.load();
  while (!manager_.stop.load()) {
    PoolMessage msg;
    if (msgrcv(q, &msg, sizeof msg.values, 0, MSG_NOERROR) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only work messages rebalance; a stop sets manager_.stop first, so the wake-up StopManager
    // sends just ends the loop.
    if (msg.type == kMsgWork && !manager_.stop.load()) Rebalance();
  }
  manager_.running.store(false);
}

// Suppressed while stopping; Kick below sends regardless of stopping_.
void KZ_ZorvaThreadPool::WakeManager() {
  if (manager_.running.load() && !stopping_.load()) {
    Send(manager_.queue.load(), kMsgWork, 0);
  }
}

void KZ_ZorvaThreadPool::Kick() {
  if (manager_.running.load()) Send(manager_.queue.load(), kMsgWork, 0);
}

// Polls every kIdleWaitStepMs until count workers are idle; false at once if the pool is not
// started, is stopping or lacks a manager, and false on timeout (a non-positive timeout checks
// once).
bool KZ_ZorvaThreadPool::WaitForIdle(uint32_t count, int timeout_ms) const {
  const int64_t until = CoarseMs64() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    if (!records_ || stopping_.load() || !manager_.running.load()) return false;
    if (IdleWorkers() >= count) return true;
    if (CoarseMs64() >= until) return false;
    SleepMs(kIdleWaitStepMs);
  }
}

uint32_t KZ_ZorvaThreadPool::RunningWorkers() const {
  uint32_t n = 0;
  if (!records_) return 0;
  for (uint32_t i = 0; i < max_; ++i) {
    if (records_[i].running.load()) ++n;
  }
  return n;
}

// Counts workers that are running and in kStateIdle, without the table lock, so the value may be
// stale by the time it is used.
uint32_t KZ_ZorvaThreadPool::IdleWorkers() const {
  uint32_t n = 0;
  if (!records_) return 0;
  for (uint32_t i = 0; i < max_; ++i) {
    const Record& r = records_[i];
    if (r.running.load() && r.state.load() == kStateIdle) ++n;
  }
  return n;
}

// Runs on the manager thread and counts without the table lock; Grow and Shrink re-check each
// record under it.
void KZ_ZorvaThreadPool::Rebalance() {
  uint32_t idle = 0;
  uint32_t free_records = 0;
  for (uint32_t i = 0; i < max_; ++i) {
    const Record& r = records_[i];
    if (!r.running.load()) {
      ++free_records;
    } else if (r.state.load() == kStateIdle) {
      ++idle;
    }
  }
  // Grows when idle workers are at or below low and a record is free. With low 6, high 16 and 2
  // idle, sum is 20 and, if 20 is below kGrowSumLimit, n is 11, raised to kGrowMin if smaller.
  if (idle <= low_ && free_records > 0) {
    const uint32_t sum = low_ + high_ - idle;
    uint32_t n = sum < kGrowSumLimit ? sum / 2 + 1 : kGrowLarge;
    if (n < kGrowMin) n = kGrowMin;
    Grow(n);
  } else if (idle >= high_) {
    uint32_t n = idle == high_ ? 1 : idle - high_;
    if (n > kShrinkMax) n = kShrinkMax;
    if (Shrink(n) > 0) shrink_hint_.store(false);
  }
}

// Starts up to n workers on free records in table order and stops at the first start that fails.
uint32_t KZ_ZorvaThreadPool::Grow(uint32_t n) {
  grow_ops_.fetch_add(1, std::memory_order_relaxed);
  uint32_t started = 0;
  for (uint32_t i = 0; i < max_ && started < n && !stopping_.load(); ++i) {
    Record& r = records_[i];
    if (r.running.load() || r.state.load() != kStateFree) continue;
    {
      KZ_LockGuard guard(table_lock_);
      // Checked again under the lock, since the unlocked look above may be stale.
      if (r.running.load() || r.state.load() != kStateFree) continue;
      ResetRecord(r);
      r.state.store(kStateStarting);
    }
    if (!StartWorker(r)) {
      KZ_LockGuard guard(table_lock_);
      r.state.store(kStateFree);
      break;
    }
    ++started;
  }
  return started;
}

// Keeps an existing queue and creates one only when the record has none.
bool KZ_ZorvaThreadPool::StartWorker(Record& rec) {
  rec.started.store(false);
  // The new tag tells a waiting Shrink that the record now belongs to a new thread.
  rec.tag.fetch_add(1);
  if (rec.queue.load() < 0) {
    const int q = CreateQueue(kWorkerQueueBytes);
    if (q < 0) return false;
    rec.queue.store(q);
  }
  if (!CreateDetached(&KZ_ZorvaThreadPool::WorkerMain, &rec, kWorkerStackSize)) {
    create_failures_.fetch_add(1, std::memory_order_relaxed);
    RemoveQueue(rec.queue, kQueueRemoveTries);
    return false;
  }
  while (!rec.running.load() && !rec.started.load()) SleepMs(0);
  // True only if the worker still shows running once it has reported in.
  return rec.running.load();
}

// Retires up to n idle workers one at a time, waiting for each to end before it moves on.
uint32_t KZ_ZorvaThreadPool::Shrink(uint32_t n) {
  shrink_ops_.fetch_add(1, std::memory_order_relaxed);
  uint32_t retired = 0;
  for (uint32_t i = 0; i < max_ && retired < n && !stopping_.load(); ++i) {
    Record& r = records_[i];
    if (!r.running.load() || r.state.load() != kStateIdle) continue;
    {
      KZ_LockGuard guard(table_lock_);
      if (!r.running.load() || r.state.load() != kStateIdle) continue;
      r.state.store(kStateRetiring);
    }
    // The wait below also ends if the tag moves on, meaning the record was restarted meanwhile.
    const uint32_t tag = r.tag.load();
    r.pending.store(false);
    r.stop.store(true);
    // The wake-up is posted again every kRepostPasses passes so that a lost message cannot stall
    // the wait.
    for (int pass = 0; r.running.load() && r.tag.load() == tag; ++pass) {
      if (pass % kRepostPasses == 0) Send(r.queue.load(), kMsgWake, 0);
      Pause(pass);
    }
    // The worker removes its queue too; RemoveQueue lets only the first of them do it.
    RemoveQueue(r.queue, kQueueRemoveTries);
    {
      KZ_LockGuard guard(table_lock_);
      ResetRecord(r);
      r.state.store(kStateFree);
    }
    ++retired;
  }
  return retired;
}

void* KZ_ZorvaThreadPool::WorkerMain(void* arg) {
  Record* rec = static_cast<Record*>(arg);
  rec->owner->WorkerLoop(*rec);
  return nullptr;
}

// Runs on the worker thread until stop is set and no hand-over is pending, or until its queue
// fails.
void KZ_ZorvaThreadPool::WorkerLoop(Record& rec) {
  BlockSigpipe();
  {
    KZ_LockGuard guard(table_lock_);
    // Only a record still marked Starting becomes Idle, so a state set meanwhile by someone else
    // is not overwritten.
    if (rec.state.load() == kStateStarting) rec.state.store(kStateIdle);
  }
  // The queue is read before the worker shows as running: from then on the
  // record's queue field is what others send to, and this worker listens on
  // the queue it was started with.
  const int q = rec.queue.load();
  rec.running.store(true);
  rec.started.store(true);
  const int index = rec.index;
  const uint32_t tag = rec.tag.load();
  const unsigned tid = ThreadId();
  char line[kLogLineSize];
  // line is the worker's one log buffer and is also passed to HandleWork.
  if (log_level_ >= kLogDetail) {
    snprintf(line, sizeof line, "<UnionThread %d %x> : thread id %u start now\r\n", index, tag,
             tid);
    Log(line);
  }
  // A task handed over just before a stop still gets its wake-up: the
  // worker waits for it rather than leave the task's slot stranded.
  while (!rec.stop.load() || rec.pending.load()) {
    PoolMessage msg;
    if (msgrcv(q, &msg, sizeof msg.values, 0, MSG_NOERROR) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (msg.type == kMsgWork) HandleWork(rec, msg.values[0], msg.values[1], line);
  }

  // Frees the OpenSSL state this thread may hold before the thread ends.
  OPENSSL_thread_stop();
  RemoveQueue(rec.queue, kQueueRemoveTries);
  if (log_level_ >= kLogDetail) {
    snprintf(line, sizeof line, "<UnionThread %d %x> : thread id %u exit now\r\n", index, tag,
             tid);
    Log(line);
  }
  // The hint is cleared here and after a successful shrink.
  shrink_hint_.store(false);
  {
    // A record being retired is reset by the manager; one whose queue
    // failed is made free again so that the manager can reuse it.
    KZ_LockGuard guard(table_lock_);
    rec.pending.store(false);
    if (rec.state.load() != kStateRetiring) rec.state.store(kStateFree);
  }
  // The last touch of the record: the pool may free it once this is seen.
  rec.running.store(false);
}

// Runs one hand-over: the message values are checked against the record's stamp under the table
// lock, and the entry is called outside it.
void KZ_ZorvaThreadPool::HandleWork(Record& rec, uint32_t value1, uint32_t value2, char* line) {
  bool matched = false;
  bool pending = false;
  uint32_t stamp = 0;
  int kind = 0;
  bool ipv6 = false;
  int number = 0;
  void* data = nullptr;
  {
    KZ_LockGuard guard(table_lock_);
    pending = rec.pending.load();
    // Left-over wake-ups during a stop or a retirement carry no work.
    if (!pending && (stopping_.load() || rec.stop.load())) return;
    stamp = rec.stamp.load();
    kind = rec.kind.load();
    number = rec.task_number.load();
    // For example, a task stamped 5000 is matched by a message carrying 5000 in both values; the
    // stamp then becomes 4999, so a second copy of that message fails.
    matched = value1 == stamp && value2 == stamp;
    if (matched) {
      // A repeated wake-up for the same task must not match again.
      rec.stamp.store(stamp - 1);
      rec.taken.store(true);
      ipv6 = rec.ipv6.load();
      data = rec.data.load();
    }
  }
  const int index = rec.index;
  const uint32_t tag = rec.tag.load();
  // A message that does not match is logged whatever the level and counted as an error.
  if (!matched) {
    snprintf(line, kLogLineSize,
             "<UnionThread %d %x> : Fatal error of bad lparam ,%u:%u , type=%s num=%d\r\n", index,
             tag, value1, stamp, KindName(kind), number);
    Log(line);
    errors_.fetch_add(1, std::memory_order_relaxed);
    // A task handed over meanwhile keeps the worker; its own wake-up follows.
    if (!pending) MarkIdle(rec);
    return;
  }
  // A matching stamp with no pending hand-over is counted as an error and the worker goes idle.
  if (!pending) {
    if (log_level_ >= kLogBasic) {
      snprintf(line, kLogLineSize,
               "<UnionThread %d %x> : **** Fatal error of no new task ,%u:%u type=%s num=%d\r\n",
               index, tag, value1, stamp, KindName(kind), number);
      Log(line);
    }
    errors_.fetch_add(1, std::memory_order_relaxed);
    MarkIdle(rec);
    return;
  }
  if (log_level_ >= kLogVerbose) {
    snprintf(line, kLogLineSize,
             "<UnionThread %d %x> : start new task type=%s num=%d protocol=%s\r\n", index, tag,
             KindName(kind), number, FamilyName(ipv6));
    Log(line);
  }
  // Any kind other than kTaskFtp runs the HTTP entry; AddTask accepts only the two kinds.
  TaskEntry entry = kind == kTaskFtp ? ftp_entry_ : http_entry_;
  // The record's stop flag is passed so that a long task can see a stop or a retirement; the entry
  // runs without the table lock held.
  entry(number, ipv6, 0, &rec.stop, data);
  if (log_level_ >= kLogVerbose) {
    snprintf(line, kLogLineSize,
             "<UnionThread %d %x> : task done  type=%s num=%d protocol=%s\r\n", index, tag,
             KindName(kind), number, FamilyName(ipv6));
    Log(line);
  }
  MarkIdle(rec);
}

// A record being retired keeps that state so that Shrink's reset is not undone.
void KZ_ZorvaThreadPool::MarkIdle(Record& rec) {
  {
    KZ_LockGuard guard(table_lock_);
    rec.pending.store(false);
    if (rec.state.load() != kStateRetiring) rec.state.store(kStateIdle);
  }
  WakeManagerOutsideBand();
}

void KZ_ZorvaThreadPool::WakeManagerOutsideBand() {
  // Inside the band a rebalance would do nothing; waking the manager anyway
  // costs the task's worker its core on a small machine.
  const uint32_t idle = IdleWorkers();
  if (idle > low_ && idle < high_) return;
  WakeManager();
}

// Fills the record for one task under the table lock; the caller gets back the stamp and queue id
// to post to.
bool KZ_ZorvaThreadPool::Claim(Record& r, int slot, int kind, bool ipv6, bool tls, void* data,
                               uint32_t* stamp, int* queue) {
  KZ_LockGuard guard(table_lock_);
  if (stopping_.load() || !r.running.load() || r.state.load() != kStateIdle || r.stop.load()) {
    return false;
  }
  *stamp = NowMs32();
  r.kind.store(kind);
  r.ipv6.store(ipv6);
  r.tls.store(tls);
  r.task_number.store(slot);
  r.stamp.store(*stamp);
  r.data.store(data);
  r.state.store(kStateBusy);
  r.handed_ms.store(MonotonicMs64());
  r.taken.store(false);
  // pending is set last, together with taken false, which ReclaimLostHandOvers uses to find
  // hand-overs no worker took.
  r.pending.store(true);
  *queue = r.queue.load();
  return true;
}

// False when the pool is not started or is stopping, for an unknown kind, or when no idle worker
// takes the task (counted as refused).
bool KZ_ZorvaThreadPool::AddTask(int slot, int kind, bool ipv6, bool tls, void* data) {
  if (!records_ || stopping_.load()) return false;
  if (kind != kTaskFtp && kind != kTaskHttp) return false;
  // With no idle worker, the manager is woken and the caller yields kAddTaskYields times to give
  // it a chance to grow before the scan.
  if (IdleWorkers() == 0) {
    WakeManager();
    for (int i = 0; i < kAddTaskYields; ++i) SleepMs(0);
  }
  // Unlocked pre-check per record; Claim decides under the lock.
  for (uint32_t i = 0; i < max_ && !stopping_.load(); ++i) {
    Record& r = records_[i];
    if (!r.running.load() || r.state.load() != kStateIdle || r.stop.load()) continue;
    uint32_t stamp = 0;
    int q = -1;
    if (!Claim(r, slot, kind, ipv6, tls, data, &stamp, &q)) continue;
    if (!Send(q, kMsgWork, stamp)) {
      // The worker will never hear of this task: take it back and try the
      // next idle worker.
      KZ_LockGuard guard(table_lock_);
      // The take-back happens only if the record still holds this very hand-over.
      if (r.pending.load() && r.stamp.load() == stamp && r.state.load() == kStateBusy) {
        r.pending.store(false);
        r.state.store(kStateIdle);
      }
      continue;
    }
    WakeManagerOutsideBand();
    const int index = static_cast<int>(i);
    // Raises highest_used_ to this index; compare_exchange_weak reloads highest on failure, so the
    // loop ends once the stored value is at least index.
    int highest = highest_used_.load(std::memory_order_relaxed);
    while (index > highest &&
           !highest_used_.compare_exchange_weak(highest, index, std::memory_order_relaxed)) {
    }
    return true;
  }
  refused_tasks_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Static adapter for callers that hold the pool only as a void pointer; it submits HTTP tasks
// only.
bool KZ_ZorvaThreadPool::SubmitHttp(void* pool, int slot, bool ipv6, bool tls, void* data) {
  return static_cast<KZ_ZorvaThreadPool*>(pool)->AddTask(slot, kTaskHttp, ipv6, tls, data);
}

// The stop message is posted again every kRepostPasses passes until ManagerLoop ends; the queue is
// removed whether or not the manager ran.
void KZ_ZorvaThreadPool::StopManager() {
  if (manager_.running.load()) {
    manager_.stop.store(true);
    for (int pass = 0; manager_.running.load(); ++pass) {
      if (pass % kRepostPasses == 0) Send(manager_.queue.load(), kMsgWork, 0);
      Pause(pass);
    }
  }
  RemoveQueue(manager_.queue, kQueueRemoveTries);
}

// Takes back hand-overs still not taken by their worker after older_than_ms and returns how many;
// the reclaim entries are called after the table lock is released.
int KZ_ZorvaThreadPool::ReclaimLostHandOvers(int older_than_ms) {
  if (!records_) return 0;
  struct Lost {
    int slot;
    int kind;
    bool ipv6;
    void* data;
    int index;
  };
  std::vector<Lost> lost;
  const int64_t now = MonotonicMs64();
  {
    KZ_LockGuard guard(table_lock_);
    for (uint32_t i = 0; i < max_; ++i) {
      Record& r = records_[i];
      // Only pending, untaken, busy records qualify; once a worker has taken a task it is never
      // reclaimed here.
      if (!r.pending.load() || r.taken.load() || r.state.load() != kStateBusy) continue;
      if (now - r.handed_ms.load() < older_than_ms) continue;
      // The stamp moves on, so a wake-up that still arrives finds no task.
      r.stamp.store(r.stamp.load() - 1);
      r.pending.store(false);
      r.state.store(kStateIdle);
      lost.push_back({r.task_number.load(), r.kind.load(), r.ipv6.load(), r.data.load(),
                      static_cast<int>(i)});
    }
  }
  char line[kLogLineSize];
  // Every reclaimed task counts as an error and as reclaimed, even when no reclaim entry is set
  // for its kind.
  for (const Lost& l : lost) {
    ReclaimEntry entry = l.kind == kTaskFtp ? ftp_reclaim_ : http_reclaim_;
    if (entry != nullptr) entry(l.slot, l.ipv6, l.data);
    errors_.fetch_add(1, std::memory_order_relaxed);
    reclaimed_tasks_.fetch_add(1, std::memory_order_relaxed);
    snprintf(line, sizeof line,
             "<UnionThread %d> : hand-over not taken, closed type=%s num=%d protocol=%s\r\n",
             l.index, KindName(l.kind), l.slot, FamilyName(l.ipv6));
    Log(line);
  }
  return static_cast<int>(lost.size());
}

// Returns true only when every worker has ended and the table is freed; otherwise the table stays
// and the pool still counts as started.
bool KZ_ZorvaThreadPool::Stop(bool wait) {
  if (!records_) return false;
  stopping_.store(true);
  {
    // Any AddTask that passed its check has finished filling its record.
    KZ_LockGuard guard(table_lock_);
  }
  // Stop is set on every record before the manager is stopped, so no worker it starts meanwhile
  // runs on.
  for (uint32_t i = 0; i < max_; ++i) records_[i].stop.store(true);
  StopManager();

  // Busy workers that do not end in time keep the table: freeing it under
  // them would be worse than a stop that reports it could not finish.
  uint32_t busy_left = 0;
  // The stop flag is set again on every pass, for records a late Grow may have reset; a record in
  // Starting whose thread has not reported in still counts as left.
  const bool ended = WaitUntil(
      [&] {
        uint32_t left = 0;
        busy_left = 0;
        for (uint32_t i = 0; i < max_; ++i) {
          Record& r = records_[i];
          r.stop.store(true);
          if (r.running.load()) {
            ++left;
            if (r.state.load() == kStateBusy) ++busy_left;
          } else if (r.state.load() == kStateStarting && !r.started.load()) {
            ++left;
          }
        }
        // Without wait, the stop is done waiting once only busy workers remain, but it still
        // returns false below if any are busy.
        return left == 0 || (!wait && left == busy_left);
      },
      wait ? stop_limit_ms_.load() : kNoWaitStopLimitMs,
      [&](int pass) {
        if (pass % kRepostPasses != 0) return;
        for (uint32_t i = 0; i < max_; ++i) {
          if (records_[i].running.load()) Send(records_[i].queue.load(), kMsgWake, 0);
        }
      });
  // A stop that times out or leaves busy workers reports false and keeps the table; only the
  // waiting form logs it.
  if (!ended || busy_left > 0) {
    if (wait) {
      char line[kLogLineSize];
      snprintf(line, sizeof line, "thread pool: stop gave up, %u workers still busy\r\n",
               busy_left);
      Log(line);
    }
    return false;
  }

  // Queues of workers that never removed their own are removed here, before the table is freed.
  for (uint32_t i = 0; i < max_; ++i) RemoveQueue(records_[i].queue, kQueueRemoveTries);
  records_.reset();
  KZ_LockGuard guard(log_lock_);
  if (log_level_ >= kLogBasic) log_.FlushIfReady();
  log_.Stop();
  return true;
}

// Returns the number of characters written, clipped to size - 1 when the text was cut, and 0 with
// an empty buffer if snprintf fails.
int KZ_ZorvaThreadPool::StatusLine(char* buffer, size_t size, bool with_crlf) const {
  if (buffer == nullptr || size == 0) return 0;
  const char* end = with_crlf ? "\r\n" : " ";
  int n;
  if (!records_) {
    n = snprintf(buffer, size, "thread pool: not active%s", end);
  } else {
    n = snprintf(buffer, size,
                 "thread pool: add %lld : del %lld max:%u active:%u wait:%u error:%d daemon:%d %s",
                 static_cast<long long>(GrowOps()), static_cast<long long>(ShrinkOps()), max_,
                 RunningWorkers(), IdleWorkers(), Errors(), ManagerRunning() ? 1 : 0, end);
  }
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // snprintf returns the full length even when it cut the text, so the count is clipped to what
  // the buffer holds.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

// Writes a "200-" line for one running worker; the id shown is the worker's queue id. An
// out-of-range index is counted in bad_index_.
int KZ_ZorvaThreadPool::ThreadLine(int index, char* buffer, size_t size) {
  if (buffer == nullptr || size < kMinLineBuffer) return 0;
  buffer[0] = '\0';
  if (!records_ || !manager_.running.load() || stopping_.load()) return 0;
  if (index < 0 || static_cast<uint32_t>(index) >= max_) {
    bad_index_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  const Record& r = records_[index];
  if (!r.running.load()) return 0;
  const int n = snprintf(buffer, size,
                         "200-thread %d id=%u [unique=%x] status=%s type=%d kill=%d\r\n", index,
                         static_cast<unsigned>(r.queue.load()), r.tag.load(),
                         StateName(r.state.load()), r.kind.load(), r.stop.load() ? 1 : 0);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

// Below the basic level, or for a null text, the line is dropped without taking the log lock.
void KZ_ZorvaThreadPool::Log(const char* text) {
  if (log_level_ < kLogBasic || text == nullptr) return;
  KZ_LockGuard guard(log_lock_);
  log_.Write(text, 0, true, false);
}

// Takes the log lock, so it waits for a Log call in progress.
void KZ_ZorvaThreadPool::FlushLog() {
  KZ_LockGuard guard(log_lock_);
  log_.FlushIfReady();
}
