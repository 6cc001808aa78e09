// KZ_MMemXPool: the service-wide block pool. It owns five arenas of
// fixed-size blocks (small, middle, big, large, huge), each with its own
// used-flags, and three counters.
//
// Threads: Start and destruction run on the service's start/stop thread while
// no other thread uses the pool. Alloc, Free, Stats and IsIdle are called from
// any thread once the pool is published with SetProcessPool. Alloc claims a
// block with one compare-and-swap on its flag and Free clears it, so no
// thread ever waits for another and a block may be freed by a thread other
// than the one that took it.
#ifndef ZORVA_BASE_BLOCK_POOL_H
#define ZORVA_BASE_BLOCK_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/lock.h"
#include "base/sharded_counter.h"

class KZ_MMemXPool {
 public:
  enum BlockClass { kSmall = 0, kMiddle, kBig, kLarge, kHuge, kClassCount };

  static constexpr size_t kSmallBlock = 12288;
  static constexpr size_t kMiddleBlock = 65536;
  static constexpr size_t kBigBlock = 262144;
  static constexpr size_t kLargeBlock = 524288;
  static constexpr size_t kHugeBlock = 1048576;

  static constexpr int kDefaultSmall = 160;
  static constexpr int kDefaultMiddle = 112;
  static constexpr int kDefaultBig = 56;
  static constexpr int kDefaultLarge = 28;
  static constexpr int kHugeCount = 2;
  static constexpr int kMaxCount = 256;
  static constexpr int kMinSmall = 9;
  static constexpr int kMinMiddle = 4;
  static constexpr int kMinBig = 3;
  static constexpr int kMinLarge = 3;

  KZ_MMemXPool();
  virtual ~KZ_MMemXPool();
  KZ_MMemXPool(const KZ_MMemXPool&) = delete;
  KZ_MMemXPool& operator=(const KZ_MMemXPool&) = delete;

  // Frees earlier arenas (every block handed out must be back), applies the
  // accepted ranges to the counts and allocates the arenas. fill touches the
  // first page of every block so that the memory is committed now rather
  // than on the first transfer. False, with nothing allocated, when any arena
  // cannot be had.
  bool Start(int large, int big, int middle, int small, bool fill);
  bool Started() const { return started_; }

  // A block of at least size bytes from the smallest fitting class, the next
  // class, or malloc. Null for size 0 or when malloc fails.
  void* Alloc(size_t size);
  // Gives a block back. Pointers from outside the arenas go to free() and are
  // counted as foreign; a pointer into the middle of a block is only counted
  // (the block stays taken); null is ignored.
  void Free(void* block);

  // "[used:count x5 foreign-fallbacks-arena]", or "0" when not started.
  // False when the text did not fit (it is then cut short, still ended).
  bool Stats(char* buffer, size_t size) const;
  // True when no class lock is held by anyone at the moment of the test.
  bool IsIdle();

  // Blocks of a class and how many of them are handed out now.
  int Count(int block_class) const;
  int Used(int block_class) const;
  static size_t BlockSize(int block_class);

  int64_t ForeignReleases() const {
    return foreign_releases_.load(std::memory_order_relaxed);
  }
  int64_t Fallbacks() const { return fallbacks_.Sum(); }
  int64_t ArenaAllocs() const;

 private:
  // Separate cache lines, so that threads working in different classes, or
  // bumping different counters, do not slow each other down.
  static constexpr size_t kCacheLine = 64;

  struct alignas(kCacheLine) Arena {
    size_t block_size = 0;
    int count = 0;
    char* base = nullptr;
    char* end = nullptr;
    // One flag per cache line: threads taking different blocks of a class
    // do not bounce a shared line between cores.
    struct alignas(kCacheLine) UsedFlag {
      std::atomic<uint8_t> value{0};
      uint8_t load(std::memory_order order) const { return value.load(order); }
      void store(uint8_t v, std::memory_order order) { value.store(v, order); }
      bool compare_exchange_strong(uint8_t& expected, uint8_t desired, std::memory_order success,
                                   std::memory_order failure) {
        return value.compare_exchange_strong(expected, desired, success, failure);
      }
    };
    std::unique_ptr<UsedFlag[]> used;
    // Blocks handed out by this class; written only under lock, so the
    // counting costs no extra cache line.
    KZ_ShardedCounter allocs;
  };

  void Release();
  void* TakeFrom(Arena& arena);

  Arena arenas_[kClassCount];
  bool started_ = false;
  alignas(kCacheLine) std::atomic<int64_t> foreign_releases_{0};
  KZ_ShardedCounter fallbacks_;
};

// The pool the running service published, or null (then the buffer classes
// use malloc and free). Set once after the pool started and cleared before it
// is destroyed.
void SetProcessPool(KZ_MMemXPool* pool);
KZ_MMemXPool* ProcessPool();

// Alloc/Free through the given pool, or malloc/free when it is null. A block
// must be freed through the same pool pointer it was taken with.
void* PoolAlloc(KZ_MMemXPool* pool, size_t size);
void PoolFree(KZ_MMemXPool* pool, void* block);

#endif
