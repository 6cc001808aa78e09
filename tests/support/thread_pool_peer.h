// Test access to a worker pool's records, shared by the pool's own tests
// and the server tests that simulate a lost wake-up.
#ifndef ZORVA_TESTS_SUPPORT_THREAD_POOL_PEER_H
#define ZORVA_TESTS_SUPPORT_THREAD_POOL_PEER_H

#include <stdint.h>

#include "service/worker_pool.h"

class KZ_ZorvaThreadPoolTestPeer {
 public:
  static int Queue(const KZ_ZorvaThreadPool& p, int i) { return p.records_[i].queue.load(); }
  static uint32_t Tag(const KZ_ZorvaThreadPool& p, int i) { return p.records_[i].tag.load(); }
  static uint32_t Stamp(const KZ_ZorvaThreadPool& p, int i) { return p.records_[i].stamp.load(); }
  static int State(const KZ_ZorvaThreadPool& p, int i) { return p.records_[i].state.load(); }
  static bool Running(const KZ_ZorvaThreadPool& p, int i) { return p.records_[i].running.load(); }
  // Posts a work message carrying value straight into a worker's queue.
  // Like AddTask it holds the table lock first, which the worker takes on
  // receipt: the sanitizer cannot see the order through the queue.
  static bool SendWork(KZ_ZorvaThreadPool& p, int i, uint32_t value) {
    p.table_lock_.Lock();
    const int queue = Queue(p, i);
    p.table_lock_.Unlock();
    return KZ_ZorvaThreadPool::Send(queue, KZ_ZorvaThreadPool::kMsgWork, value);
  }
  // Hands a task to worker i as AddTask does, but sends no wake-up.
  static bool Claim(KZ_ZorvaThreadPool& p, int i, int slot, void* data, uint32_t* stamp) {
    int queue = -1;
    return p.Claim(p.records_[i], slot, KZ_ZorvaThreadPool::kTaskFtp, false, false, data, stamp,
                   &queue);
  }
  // Replaces the queue id the pool sends to (the worker keeps listening on
  // its own); returns the old one.
  static int SwapQueue(KZ_ZorvaThreadPool& p, int i, int queue) {
    return p.records_[i].queue.exchange(queue);
  }
  static bool Pending(const KZ_ZorvaThreadPool& p, int i) { return p.records_[i].pending.load(); }
  static void LockTable(KZ_ZorvaThreadPool& p) { p.table_lock_.Lock(); }
  static void UnlockTable(KZ_ZorvaThreadPool& p) { p.table_lock_.Unlock(); }
  // Points the wake-ups of every running worker at queue, as if another
  // reader took them (a running worker already listens on its own queue);
  // returns how many records were looked at. Undo with RestoreQueues.
  static uint32_t DivertQueues(KZ_ZorvaThreadPool& p, int queue, int* saved, uint32_t room) {
    p.table_lock_.Lock();
    const uint32_t n = p.max_ < room ? p.max_ : room;
    for (uint32_t i = 0; i < n; ++i) {
      saved[i] = p.records_[i].running.load() ? p.records_[i].queue.exchange(queue) : -1;
    }
    p.table_lock_.Unlock();
    return n;
  }
  static void RestoreQueues(KZ_ZorvaThreadPool& p, const int* saved, uint32_t n) {
    p.table_lock_.Lock();
    for (uint32_t i = 0; i < n; ++i) {
      if (saved[i] >= 0) p.records_[i].queue.store(saved[i]);
    }
    p.table_lock_.Unlock();
  }
};

#endif
