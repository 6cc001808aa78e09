// The benchmark runs over fewer passes than the commands make, against
// inputs rebuilt here from their description.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "ext/cpu_benchmarks.h"
#include "ftp/joint_checksum.h"

// The input is rebuilt here: a 1 MiB buffer of 0x54 with n and its complement in the first eight
// bytes. Before each pass an 8-byte mark is written at 400 KiB plus 12 bytes per pass, so no two
// passes hash the same data. Both n values are run to cover more than one header.
TEST(CpuBenchmarksTest, Sha256RunMatchesOpenSsl) {
  for (uint32_t n : {400u, 7u}) {
    const int passes = 18;  // the mark counter restarts after 16 passes
    std::vector<unsigned char> buffer(1 << 20, 0x54);
    const uint32_t complement = ~n;
    memcpy(&buffer[0], &n, 4);
    memcpy(&buffer[4], &complement, 4);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
    for (uint64_t k = 1; k <= static_cast<uint64_t>(passes); ++k) {
      // For k = 17 the multiplier (k - 1) % 16 + 1 falls back to 1, while the position still moves
      // on by 12 bytes. That is why 18 passes are needed to cover the restart.
      const uint64_t value = ((k - 1) % 16 + 1) * (255ull << 32) + n + (1ull << 39);
      memcpy(&buffer[400 * 1024 + 12 * (k - 1)], &value, 8);
      EVP_DigestUpdate(ctx, buffer.data(), buffer.size());
    }
    unsigned char expected[32];
    EVP_DigestFinal_ex(ctx, expected, nullptr);
    EVP_MD_CTX_free(ctx);

    unsigned char digest[32];
    ASSERT_EQ(Sha256Bench(n, passes, nullptr, digest), KZ_BenchEnd::kDone);
    EXPECT_EQ(memcmp(digest, expected, 32), 0) << n;
  }
}

// The expected result is the XOR, over all passes, of the joint checksum of the filled buffer.
// Before each pass one more 0x4B byte is written, one past the previous, starting at first_mark.
// Version 0 is compared against JointChecksumA and versions 1 and 7 against JointChecksumB.
TEST(CpuBenchmarksTest, ChecksumRunXorsEveryVariant) {
  struct Case {
    unsigned char fill;
    uint32_t start_ms;
    unsigned version;
    size_t first_mark;  // where the first 0x4B lands
  } cases[] = {
      {2, 1999, 0, 2000},
      {0xff, 4000, 1, 1},
      {0, 123456, 7, 1457},
  };
  for (const Case& k : cases) {
    const int passes = 3;
    std::vector<unsigned char> buffer(1 << 20, k.fill);
    uint64_t expected = 0;
    for (int i = 0; i < passes; ++i) {
      buffer[k.first_mark + static_cast<size_t>(i)] = 0x4B;
      expected ^= k.version == 0 ? JointChecksumA(buffer.data(), buffer.size())
                                 : JointChecksumB(buffer.data(), buffer.size());
    }
    uint64_t result = 0;
    ASSERT_EQ(ChecksumBench(k.fill, k.start_ms, k.version, passes, nullptr, &result),
              KZ_BenchEnd::kDone);
    EXPECT_EQ(result, expected) << k.start_ms;
  }
}

TEST(CpuBenchmarksTest, PollStopsARun) {
  std::vector<int> seen;
  // The poll receives the pass number and returns false from 3 on, so the run should see 0, 1, 2
  // and 3 and then report kStopped.
  KZ_BenchPoll stop_at_three = [&seen](int pass) {
    seen.push_back(pass);
    return pass < 3;
  };
  unsigned char digest[32];
  EXPECT_EQ(Sha256Bench(400, kSha256BenchPasses, stop_at_three, digest), KZ_BenchEnd::kStopped);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  // The same poll is reused for the checksum run, so the list is emptied first.
  seen.clear();
  uint64_t result = 1;
  EXPECT_EQ(ChecksumBench(2, 0, 0, kChecksumBenchPasses, stop_at_three, &result),
            KZ_BenchEnd::kStopped);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}
