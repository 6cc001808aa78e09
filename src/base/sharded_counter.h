// KZ_ShardedCounter: a counter that many threads bump at once. Each thread
// adds to one of a few shards on their own cache lines, so increments do not
// bounce one line between cores; reading sums the shards.
#ifndef ZORVA_BASE_SHARDED_COUNTER_H
#define ZORVA_BASE_SHARDED_COUNTER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <thread>

class KZ_ShardedCounter {
 public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kCacheLine = 64;

  void Add(int64_t n) {
    shards_[ThreadShard()].value.fetch_add(n, std::memory_order_relaxed);
  }
  int64_t Sum() const {
    int64_t total = 0;
    for (const Shard& s : shards_) total += s.value.load(std::memory_order_relaxed);
    return total;
  }
  void Reset() {
    for (Shard& s : shards_) s.value.store(0, std::memory_order_relaxed);
  }

  // The calling thread's shard (stable for the thread's life).
  static size_t ThreadShard() {
    static thread_local const size_t shard =
        (std::hash<std::thread::id>()(std::this_thread::get_id()) >> 4) % kShards;
    return shard;
  }

 private:
  struct alignas(kCacheLine) Shard {
    std::atomic<int64_t> value{0};
  };
  Shard shards_[kShards];
};

#endif
