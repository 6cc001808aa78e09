/*
 * Tests KZ_MMemXPool through its public counters: which size class serves a request, how a drained
 * class passes a request on to a second class or to malloc, how Start treats out-of-range class
 * counts, how Free treats foreign pointers, the Stats text, restarting, concurrent use and the
 * process-pool helpers. SourceOf infers where one allocation came from by comparing every class's
 * Used count and the Fallbacks counter before and after the call; Drain takes all remaining blocks
 * of a class and GiveBack frees a list. Most tests start with counts 3, 3, 4, 9 (large, big,
 * middle, small) so draining stays cheap.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/block_pool.h"

namespace {

using Pool = KZ_MMemXPool;
constexpr int kMalloc = -1;

// Which class gave the block: the one whose used count went up, or kMalloc
// when the fall-back counter did.
int SourceOf(Pool& pool, size_t size, void** block) {
  int before[Pool::kClassCount];
  for (int c = 0; c < Pool::kClassCount; ++c) before[c] = pool.Used(c);
  int64_t fallbacks = pool.Fallbacks();
  *block = pool.Alloc(size);
  // -2 stays when no counter moved; -3 when a class and the fall-back counter both moved, which no
  // expected value matches.
  int source = -2;
  for (int c = 0; c < Pool::kClassCount; ++c) {
    if (pool.Used(c) == before[c] + 1) source = c;
  }
  if (pool.Fallbacks() == fallbacks + 1) source = source == -2 ? kMalloc : -3;
  return source;
}

std::vector<void*> Drain(Pool& pool, int block_class) {
  std::vector<void*> taken;
  // Each request is the class's own block size, so it lands in that class while the class has
  // blocks left.
  while (pool.Used(block_class) < pool.Count(block_class)) {
    taken.push_back(pool.Alloc(Pool::BlockSize(block_class)));
  }
  return taken;
}

void GiveBack(Pool& pool, std::vector<void*>& blocks) {
  for (void* b : blocks) pool.Free(b);
  blocks.clear();
}

TEST(MemPool, EachSizeComesFromTheSmallestFittingClass) {
  Pool pool;
  // Arguments run large, big, middle, small: 3, 3, 4 and 9 blocks.
  ASSERT_TRUE(pool.Start(3, 3, 4, 9, false));
  const struct {
    size_t size;
    int source;
  } cases[] = {
      {1, Pool::kSmall},          {12288, Pool::kSmall},
      {12289, Pool::kMiddle},     {65536, Pool::kMiddle},
      {65537, Pool::kBig},        {262144, Pool::kBig},
      {262145, Pool::kLarge},     {524288, Pool::kLarge},
      {524289, Pool::kHuge},      {1048576, Pool::kHuge},
      {1048577, kMalloc},         {2097152, kMalloc},
  };
  for (const auto& c : cases) {
    void* block = nullptr;
    EXPECT_EQ(SourceOf(pool, c.size, &block), c.source) << "size " << c.size;
    ASSERT_NE(block, nullptr);
    // Writing every byte of the requested size shows the block is at least that large.
    memset(block, 0x5a, c.size);  // the whole size must be usable
    pool.Free(block);
  }
  EXPECT_EQ(pool.Alloc(0), nullptr);
}

TEST(MemPool, ExhaustedClassFallsBackToNextClassThenMalloc) {
  Pool pool;
  ASSERT_TRUE(pool.Start(3, 3, 4, 9, false));
  std::vector<void*> held;
  void* block = nullptr;

  // small -> middle -> malloc
  std::vector<void*> small = Drain(pool, Pool::kSmall);
  // With small drained, a small request moves up to middle; once middle is drained too it goes to
  // malloc, so small has only one second class.
  EXPECT_EQ(SourceOf(pool, 100, &block), Pool::kMiddle);
  held.push_back(block);
  std::vector<void*> middle = Drain(pool, Pool::kMiddle);
  EXPECT_EQ(SourceOf(pool, 100, &block), kMalloc);
  held.push_back(block);
  // middle -> big; big -> large; large and huge have no second class
  EXPECT_EQ(SourceOf(pool, 20000, &block), Pool::kBig);
  held.push_back(block);
  std::vector<void*> big = Drain(pool, Pool::kBig);
  EXPECT_EQ(SourceOf(pool, 70000, &block), Pool::kLarge);
  held.push_back(block);
  std::vector<void*> large = Drain(pool, Pool::kLarge);
  // Large and huge pass nothing on: their requests go straight to malloc, making three fall-backs
  // with the one at 100 bytes.
  EXPECT_EQ(SourceOf(pool, 300000, &block), kMalloc);
  held.push_back(block);
  std::vector<void*> huge = Drain(pool, Pool::kHuge);
  EXPECT_EQ(SourceOf(pool, 600000, &block), kMalloc);
  held.push_back(block);
  EXPECT_EQ(pool.Fallbacks(), 3);

  for (auto* list : {&held, &small, &middle, &big, &large, &huge}) {
    GiveBack(pool, *list);
  }
  for (int c = 0; c < Pool::kClassCount; ++c) EXPECT_EQ(pool.Used(c), 0);
  // The three malloc blocks came back through Free as foreign releases.
  EXPECT_EQ(pool.ForeignReleases(), 3);
}

TEST(MemPool, StartKeepsBuiltInCountsOutsideTheAcceptedRange) {
  const struct {
    int large, big, middle, small;
    // Small below 9 falls back to the built-in 160 but above 256 is cut to 256; the other classes
    // fall back to their built-in counts when outside their minimum (3, 3, 4) to 256, and huge
    // always has 2.
    int want_large, want_big, want_middle, want_small;
  } cases[] = {
      {28, 56, 112, 5, 28, 56, 112, 160},    // small below 9
      {28, 56, 112, 8, 28, 56, 112, 160},
      {28, 56, 112, 9, 28, 56, 112, 9},
      {28, 56, 112, 300, 28, 56, 112, 256},  // small above 256 is cut
      {300, 56, 112, 160, 28, 56, 112, 160}, // large above 256
      {2, 2, 3, 160, 28, 56, 112, 160},      // each below its minimum
      {3, 3, 4, 160, 3, 3, 4, 160},          // each at its minimum
      {256, 256, 256, 256, 256, 256, 256, 256},
      {-1, 257, -4, -9, 28, 56, 112, 160},
  };
  for (const auto& c : cases) {
    Pool pool;
    ASSERT_TRUE(pool.Start(c.large, c.big, c.middle, c.small, false));
    EXPECT_EQ(pool.Count(Pool::kSmall), c.want_small);
    EXPECT_EQ(pool.Count(Pool::kMiddle), c.want_middle);
    EXPECT_EQ(pool.Count(Pool::kBig), c.want_big);
    EXPECT_EQ(pool.Count(Pool::kLarge), c.want_large);
    EXPECT_EQ(pool.Count(Pool::kHuge), 2);
  }
}

TEST(MemPool, FreeReturnsArenaBlocksAndCountsForeignOnes) {
  Pool pool;
  ASSERT_TRUE(pool.Start(3, 3, 4, 9, true));
  std::vector<void*> small = Drain(pool, Pool::kSmall);
  void* third = small[2];
  pool.Free(third);
  // Freeing one of the nine drained blocks leaves 8 taken, and the next small request must return
  // that same block.
  EXPECT_EQ(pool.Used(Pool::kSmall), 8);
  void* again = nullptr;
  EXPECT_EQ(SourceOf(pool, 10, &again), Pool::kSmall);
  EXPECT_EQ(again, third);

  pool.Free(nullptr);
  // A null release is not counted as foreign.
  EXPECT_EQ(pool.ForeignReleases(), 0);
  pool.Free(malloc(64));  // released with free (the leak checker sees it)
  EXPECT_EQ(pool.ForeignReleases(), 1);
  // A pointer into a block is no block: counted, and the block stays taken.
  pool.Free(static_cast<char*>(small[0]) + 16);
  EXPECT_EQ(pool.ForeignReleases(), 2);
  EXPECT_EQ(pool.Used(Pool::kSmall), 9);
  GiveBack(pool, small);
  EXPECT_EQ(pool.Used(Pool::kSmall), 0);
}

TEST(MemPool, NotStartedPoolIsMallocAndFree) {
  Pool pool;
  EXPECT_FALSE(pool.Started());
  EXPECT_EQ(pool.Alloc(0), nullptr);
  void* block = pool.Alloc(100);
  ASSERT_NE(block, nullptr);
  pool.Free(block);
  // Without Start the pool counts nothing: the request goes to malloc without a fall-back.
  EXPECT_EQ(pool.Fallbacks(), 0);
  EXPECT_EQ(pool.ForeignReleases(), 0);
  EXPECT_EQ(pool.ArenaAllocs(), 0);
  EXPECT_TRUE(pool.IsIdle());
}

TEST(MemPool, StatsText) {
  Pool pool;
  char text[128];
  EXPECT_TRUE(pool.Stats(text, sizeof(text)));
  // An unstarted pool reports just "0".
  EXPECT_STREQ(text, "0");

  ASSERT_TRUE(pool.Start(3, 4, 5, 10, false));
  void* a = pool.Alloc(1);
  void* b = pool.Alloc(300000);
  void* c = pool.Alloc(5000000);
  pool.Free(c);
  EXPECT_TRUE(pool.Stats(text, sizeof(text)));
  // The pairs read used:count for small, middle, big, large and huge: a took one of the 10 small
  // blocks and b one of the 3 large ones; the freed 5000000-byte malloc block leaves only the
  // three trailing counters changed.
  EXPECT_STREQ(text, "[1:10 0:5 0:4 1:3 0:2 1-1-2]");
  EXPECT_TRUE(pool.IsIdle());

  char shorter[8];
  // Eight bytes are too few: false, and the text is cut to seven characters plus the terminator.
  EXPECT_FALSE(pool.Stats(shorter, sizeof(shorter)));
  EXPECT_STREQ(shorter, "[1:10 0");
  pool.Free(a);
  pool.Free(b);
}

TEST(MemPool, RestartReplacesTheArenas) {
  Pool pool;
  ASSERT_TRUE(pool.Start(3, 3, 4, 9, false));
  // The second Start's counts replace the first's, so small now has 10 blocks.
  ASSERT_TRUE(pool.Start(4, 4, 5, 10, false));
  EXPECT_EQ(pool.Count(Pool::kSmall), 10);
  void* block = nullptr;
  EXPECT_EQ(SourceOf(pool, 10, &block), Pool::kSmall);
  pool.Free(block);
}

// Every thread keeps two blocks of different classes at a time, stamps them
// with its own pattern and checks the stamp before freeing: a block handed
// to two owners at once shows up as a changed stamp.
TEST(MemPool, ConcurrentUsersNeverShareABlock) {
  Pool pool;
  ASSERT_TRUE(pool.Start(3, 3, 4, 9, false));
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // The sizes reach every class; the huge class has only two blocks, so eight threads force malloc
  // fall-backs as well.
  const size_t sizes[] = {100, 12288, 30000, 65536, 200000, 400000, 900000};
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        size_t size_a = sizes[(t + r) % 7];
        size_t size_b = sizes[(t + 3 * r + 1) % 7];
        // Marks differ per thread and per block: thread 0 uses 1 and 2, thread 7 uses 15 and 16.
        unsigned char mark_a = static_cast<unsigned char>(t * 2 + 1);
        unsigned char mark_b = static_cast<unsigned char>(t * 2 + 2);
        auto* a = static_cast<unsigned char*>(pool.Alloc(size_a));
        auto* b = static_cast<unsigned char*>(pool.Alloc(size_b));
        // A failed allocation counts as a clash, so the test also fails when the pool runs dry.
        if (a == nullptr || b == nullptr) {
          clashes.fetch_add(1);
          continue;
        }
        // First, middle and last byte are enough to see a second owner.
        a[0] = a[size_a / 2] = a[size_a - 1] = mark_a;
        b[0] = b[size_b / 2] = b[size_b - 1] = mark_b;
        std::this_thread::yield();
        if (a[0] != mark_a || a[size_a / 2] != mark_a || a[size_a - 1] != mark_a ||
            b[0] != mark_b || b[size_b / 2] != mark_b || b[size_b - 1] != mark_b) {
          clashes.fetch_add(1);
        }
        pool.Free(a);
        pool.Free(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  for (int c = 0; c < Pool::kClassCount; ++c) EXPECT_EQ(pool.Used(c), 0);
  // Each of the 32000 requests (two per round, 2000 rounds, 8 threads) came from an arena or from
  // malloc.
  EXPECT_EQ(pool.ArenaAllocs() + pool.Fallbacks(), 2 * kThreads * kRounds);
  // Every malloc block comes back through Free and is counted as a foreign release.
  EXPECT_EQ(pool.ForeignReleases(), pool.Fallbacks());
}

TEST(MemPool, ProcessPoolRoutesHelpers) {
  // With no process pool set, the helpers go straight to malloc and free.
  EXPECT_EQ(ProcessPool(), nullptr);
  void* plain = PoolAlloc(nullptr, 50);
  ASSERT_NE(plain, nullptr);
  PoolFree(nullptr, plain);
  EXPECT_EQ(PoolAlloc(nullptr, 0), nullptr);

  Pool pool;
  ASSERT_TRUE(pool.Start(3, 3, 4, 9, false));
  SetProcessPool(&pool);
  EXPECT_EQ(ProcessPool(), &pool);
  void* block = PoolAlloc(ProcessPool(), 50);
  EXPECT_EQ(pool.Used(Pool::kSmall), 1);
  PoolFree(ProcessPool(), block);
  EXPECT_EQ(pool.Used(Pool::kSmall), 0);
  // Cleared so later tests again find no process pool.
  SetProcessPool(nullptr);
}

}  // namespace
