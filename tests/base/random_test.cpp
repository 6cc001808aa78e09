/*
 * Tests two random generators. For KZ_NoLockRandom64 it checks that outputs follow the state,
 * never repeat the previous one and have balanced bits, and how Advance and Stir change the state.
 * It also checks that instances seeded on separate threads at the same moment differ. For
 * KZ_NRandom128 it checks that pairs never repeat or contain zero, that each seed input matters,
 * and that one instance shared by threads gives no two calls the same words.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/fast_random.h"
#include "base/link_random.h"

TEST(NoLockRandom64, OutputsNeverRepeatTheOneBefore) {
  KZ_NoLockRandom64 r;
  uint64_t prev = r.State();
  std::unordered_set<uint64_t> seen;
  // Each output must equal the new state, differ from the one before, and be new among the 200000.
  for (int i = 0; i < 200000; ++i) {
    uint64_t v = r.Next();
    ASSERT_NE(v, prev) << "step " << i;
    ASSERT_EQ(v, r.State());
    seen.insert(v);
    prev = v;
  }
  // No short cycle either.
  EXPECT_EQ(seen.size(), 200000u);
}

TEST(NoLockRandom64, OutputBitsAreBalanced) {
  KZ_NoLockRandom64 r;
  int ones[64] = {};
  const int n = 20000;
  // Over 20000 outputs each bit must be set more than 9000 and fewer than 11000 times, that is,
  // between 45% and 55%.
  for (int i = 0; i < n; ++i) {
    uint64_t v = r.Next();
    for (int b = 0; b < 64; ++b) ones[b] += (v >> b) & 1;
  }
  for (int b = 0; b < 64; ++b) {
    EXPECT_GT(ones[b], n * 45 / 100) << "bit " << b;
    EXPECT_LT(ones[b], n * 55 / 100) << "bit " << b;
  }
}

TEST(NoLockRandom64, AdvanceAddsAndNeverReturnsZero) {
  KZ_NoLockRandom64 r;
  // Advance adds n and one more: n = 0 still moves the state by 1, and n = 0xFFFFFFFF by 2^32; the
  // returned value is the new upper half.
  for (uint32_t n : {0u, 1u, 1000u, 0xFFFFFFFFu}) {
    uint64_t before = r.State();
    uint32_t hi = r.Advance(n);
    EXPECT_NE(hi, 0u);
    EXPECT_EQ(hi, r.Half(1));
    EXPECT_EQ(r.State(), before + n + 1);
  }
  // An upper half that comes out 0 is replaced by a small nonzero value:
  // make the upper half all ones (the rotation by 32 swaps the halves), then
  // add 2^32.
  KZ_NoLockRandom64 z;
  z.Stir(z.Half(0) ^ 0xFFFFFFFFu, 0, 32, 0);
  ASSERT_EQ(z.Half(1), 0xFFFFFFFFu);
  // Adding 0xFFFFFFFF + 1 = 2^32 carries the all-ones upper half to 0, which must come back as a
  // value in 1..33 that is also kept in the state.
  uint32_t hi = z.Advance(0xFFFFFFFFu);
  EXPECT_GE(hi, 1u);
  EXPECT_LE(hi, 33u);
  EXPECT_EQ(z.Half(1), hi);
}

TEST(NoLockRandom64, StirAndSeedChangeTheSequence) {
  KZ_NoLockRandom64 a;
  KZ_NoLockRandom64 b = a;
  // A copy starts from the same state, so both match until one is stirred.
  ASSERT_EQ(a.Next(), b.Next());
  b.Stir(1, 0, 1, 9);
  EXPECT_NE(a.Next(), b.Next());
  // The rotation and the complemented byte are exactly as asked.
  KZ_NoLockRandom64 c = a;
  uint64_t s = c.State();
  c.Stir(0, 0, 8, 2);
  // Byte 2 covers bits 16 to 23, hence the mask 0xFF0000 applied after rotating left by 8.
  EXPECT_EQ(c.State(), ((s << 8) | (s >> 56)) ^ 0xFF0000ull);
  c.Stir(0xFFFFFFFFu, 0, 64, 0);  // 64 is outside 1..63: still a real rotation
  EXPECT_NE(c.State(), 0u);
  EXPECT_NE(c.Half(0), 0u);

  // Generators seeded on different threads at the same moment differ,
  // because the thread id is part of the seed.
  const int kThreads = 8;
  std::vector<uint64_t> states(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread waits until all have started, so the eight generators are built as close
    // together in time as the threads allow.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      KZ_NoLockRandom64 r;
      states[i] = r.State();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<uint64_t>(states.begin(), states.end()).size(),
            static_cast<size_t>(kThreads));
  for (uint64_t st : states) {
    // Neither half of any seed may be zero.
    EXPECT_NE(st >> 32, 0u);
    EXPECT_NE(st & 0xFFFFFFFFu, 0u);
  }
}

TEST(NRandom128, PairsNeverRepeatTheOneBefore) {
  KZ_NRandom128 r;
  uint64_t pa = 0, pb = 0;
  // The first pair only sets the baseline the loop compares against.
  r.NextPair(&pa, &pb);
  for (int i = 0; i < 100000; ++i) {
    uint64_t a = 0, b = 0;
    r.NextPair(&a, &b);
    ASSERT_NE(a, pa) << i;
    ASSERT_NE(b, pb) << i;
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    pa = a;
    pb = b;
  }
  // Null outputs must be accepted.
  r.NextPair(nullptr, nullptr);
}

TEST(NRandom128, SeedInputsChangeTheOutput) {
  uint64_t first[4][2];
  const uint32_t seeds[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 5}};
  for (int i = 0; i < 4; ++i) {
    KZ_NRandom128 r;
    // Each seed differs from {0,0,0} in one argument, so each argument is shown to reach the
    // output.
    r.Seed(seeds[i][0], seeds[i][1], static_cast<int>(seeds[i][2]));
    r.NextPair(&first[i][0], &first[i][1]);
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      EXPECT_FALSE(first[i][0] == first[j][0] && first[i][1] == first[j][1])
          << i << " " << j;
    }
  }
}

TEST(NRandom128, SharedBetweenThreadsGivesEveryCallItsOwnPair) {
  KZ_NRandom128 r;
  r.Seed(12345, 678, 9);
  const int kThreads = 4;
  const int kCalls = 20000;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Only the generator is shared; each thread fills its own vector, so the results need no lock.
    threads.emplace_back([&r, &got, t] {
      got[t].reserve(kCalls);
      for (int i = 0; i < kCalls; ++i) {
        uint64_t a, b;
        r.NextPair(&a, &b);
        got[t].emplace_back(a, b);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 20000 calls must give 80000 different first words and 80000 different second
  // words.
  std::unordered_set<uint64_t> as, bs;
  for (const auto& list : got) {
    for (const auto& p : list) {
      as.insert(p.first);
      bs.insert(p.second);
    }
  }
  // A lost update would hand two callers the same words.
  EXPECT_EQ(as.size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(bs.size(), static_cast<size_t>(kThreads * kCalls));
}
