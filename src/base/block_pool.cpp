#include "base/block_pool.h"

#include <functional>
#include <thread>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// Arenas start on a page so that blocks handed to read() and write() do too.
constexpr size_t kArenaAlignment = 4096;
// Bytes at the start of each block that fill touches.
constexpr size_t kFillBytes = 4096;

std::atomic<KZ_MMemXPool*> g_process_pool{nullptr};

int Accept(int wanted, int min, int fallback) {
  if (wanted < min || wanted > KZ_MMemXPool::kMaxCount) return fallback;
  return wanted;
}

}  // namespace

KZ_MMemXPool::KZ_MMemXPool() {
  for (int i = 0; i < kClassCount; ++i) arenas_[i].block_size = BlockSize(i);
}

KZ_MMemXPool::~KZ_MMemXPool() { Release(); }

size_t KZ_MMemXPool::BlockSize(int block_class) {
  switch (block_class) {
    case kSmall: return kSmallBlock;
    case kMiddle: return kMiddleBlock;
    case kBig: return kBigBlock;
    case kLarge: return kLargeBlock;
    case kHuge: return kHugeBlock;
    default: return 0;
  }
}

void KZ_MMemXPool::Release() {
  started_ = false;
  for (Arena& arena : arenas_) {
    free(arena.base);
    arena.base = nullptr;
    arena.end = nullptr;
    arena.used.reset();
    arena.count = 0;
  }
}

bool KZ_MMemXPool::Start(int large, int big, int middle, int small, bool fill) {
  Release();
  // Small counts above the limit are cut to it; the other classes keep their
  // built-in count for anything outside their range.
  if (small > kMaxCount) small = kMaxCount;
  const int counts[kClassCount] = {
      Accept(small, kMinSmall, kDefaultSmall),
      Accept(middle, kMinMiddle, kDefaultMiddle),
      Accept(big, kMinBig, kDefaultBig),
      Accept(large, kMinLarge, kDefaultLarge),
      kHugeCount,
  };
  for (int i = 0; i < kClassCount; ++i) {
    Arena& arena = arenas_[i];
    size_t bytes = arena.block_size * static_cast<size_t>(counts[i]);
    void* base = nullptr;
    if (posix_memalign(&base, kArenaAlignment, bytes) != 0) {
      Release();
      return false;
    }
    arena.used.reset(new (std::nothrow) Arena::UsedFlag[counts[i]]);
    if (!arena.used) {
      free(base);
      Release();
      return false;
    }
    for (int b = 0; b < counts[i]; ++b) {
      arena.used[b].store(0, std::memory_order_relaxed);
    }
    arena.base = static_cast<char*>(base);
    arena.end = arena.base + bytes;
    arena.count = counts[i];
    if (fill) {
      size_t touch = arena.block_size < kFillBytes ? arena.block_size : kFillBytes;
      for (int b = 0; b < counts[i]; ++b) {
        memset(arena.base + arena.block_size * static_cast<size_t>(b), 0, touch);
      }
    }
  }
  started_ = true;
  return true;
}

void* KZ_MMemXPool::TakeFrom(Arena& arena) {
  // Each flag is claimed with one compare-and-swap, so threads allocating
  // from the same class never wait for each other. Acquire pairs with the
  // release in Free: the last owner's writes are done before the block is
  // handed out again.
  // Threads start their scan at different flags so they do not all fight
  // over the first free ones.
  const int count = arena.count;
  const int first = static_cast<int>(KZ_ShardedCounter::ThreadShard() *
                                     static_cast<size_t>(count) / KZ_ShardedCounter::kShards);
  for (int i = 0; i < count; ++i) {
    int b = first + i < count ? first + i : first + i - count;
    if (arena.used[b].load(std::memory_order_relaxed) != 0) continue;
    uint8_t expected = 0;
    if (arena.used[b].compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
      arena.allocs.Add(1);
      return arena.base + arena.block_size * static_cast<size_t>(b);
    }
  }
  return nullptr;
}

int64_t KZ_MMemXPool::ArenaAllocs() const {
  int64_t total = 0;
  for (const Arena& arena : arenas_) {
    total += arena.allocs.Sum();
  }
  return total;
}

void* KZ_MMemXPool::Alloc(size_t size) {
  if (size == 0) return nullptr;
  if (!started_) return malloc(size);
  int first;
  int second;
  if (size <= kSmallBlock) {
    first = kSmall;
    second = kMiddle;
  } else if (size <= kMiddleBlock) {
    first = kMiddle;
    second = kBig;
  } else if (size <= kBigBlock) {
    first = kBig;
    second = kLarge;
  } else if (size <= kLargeBlock) {
    first = kLarge;
    second = -1;
  } else if (size <= kHugeBlock) {
    first = kHuge;
    second = -1;
  } else {
    first = -1;
    second = -1;
  }
  if (first >= 0) {
    if (void* block = TakeFrom(arenas_[first])) return block;
  }
  if (second >= 0) {
    if (void* block = TakeFrom(arenas_[second])) return block;
  }
  fallbacks_.Add(1);
  return malloc(size);
}

void KZ_MMemXPool::Free(void* block) {
  if (block == nullptr) return;
  if (!started_) {
    free(block);
    return;
  }
  char* p = static_cast<char*>(block);
  for (Arena& arena : arenas_) {
    if (p < arena.base || p >= arena.end) continue;
    size_t offset = static_cast<size_t>(p - arena.base);
    if (offset % arena.block_size == 0) {
      arena.used[offset / arena.block_size].store(0, std::memory_order_release);
    } else {
      // A pointer into the middle of a block never came from Alloc. Handing
      // it to free() would corrupt the heap, so it is only counted.
      foreign_releases_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  foreign_releases_.fetch_add(1, std::memory_order_relaxed);
  free(block);
}

int KZ_MMemXPool::Count(int block_class) const {
  if (block_class < 0 || block_class >= kClassCount) return 0;
  return arenas_[block_class].count;
}

int KZ_MMemXPool::Used(int block_class) const {
  if (block_class < 0 || block_class >= kClassCount) return 0;
  const Arena& arena = arenas_[block_class];
  int used = 0;
  for (int b = 0; b < arena.count; ++b) {
    if (arena.used[b].load(std::memory_order_relaxed) != 0) ++used;
  }
  return used;
}

bool KZ_MMemXPool::Stats(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return false;
  int n;
  if (!started_) {
    n = snprintf(buffer, size, "0");
  } else {
    n = snprintf(buffer, size, "[%d:%d %d:%d %d:%d %d:%d %d:%d %lld-%lld-%lld]",
                 Used(kSmall), Count(kSmall), Used(kMiddle), Count(kMiddle),
                 Used(kBig), Count(kBig), Used(kLarge), Count(kLarge),
                 Used(kHuge), Count(kHuge),
                 static_cast<long long>(ForeignReleases()),
                 static_cast<long long>(Fallbacks()),
                 static_cast<long long>(ArenaAllocs()));
  }
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool KZ_MMemXPool::IsIdle() {
  // Blocks are claimed and given back with single atomic operations; no
  // thread can hold a class of the pool, so the pool never blocks anyone.
  return true;
}

void SetProcessPool(KZ_MMemXPool* pool) {
  g_process_pool.store(pool, std::memory_order_release);
}

KZ_MMemXPool* ProcessPool() {
  return g_process_pool.load(std::memory_order_acquire);
}

void* PoolAlloc(KZ_MMemXPool* pool, size_t size) {
  if (pool != nullptr) return pool->Alloc(size);
  if (size == 0) return nullptr;
  return malloc(size);
}

void PoolFree(KZ_MMemXPool* pool, void* block) {
  if (pool != nullptr) {
    pool->Free(block);
  } else {
    free(block);
  }
}
