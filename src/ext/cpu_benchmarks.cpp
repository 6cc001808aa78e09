/*
 * Runs the two processor benchmarks over a 1 MiB buffer that each run allocates and fills. The
 * buffer is marked a little more on every pass and fed whole to the running SHA-256 or to a joint
 * checksum. BenchBuffer allocates without throwing, so a failed allocation becomes kNoMemory
 * rather than an exception. The poll is asked before every pass, and a false answer ends the run
 * at once with kStopped.
 */
#include "ext/cpu_benchmarks.h"

#include <memory>
#include <new>

#include "ftp/joint_checksum.h"

namespace {

constexpr unsigned char kSha256Fill = 0x54;
// The marks start at 400 KiB, 12 bytes apart. The last of 2048 passes writes 8 bytes at 409600 +
// 24564, well inside the buffer.
constexpr size_t kSha256MarkOffset = 400 * 1024;
constexpr size_t kSha256MarkStride = 12;
constexpr uint64_t kSha256MarkBase = 1ull << 39;
constexpr uint64_t kSha256MarkFactor = 255ull << 32;
constexpr uint64_t kSha256MarkCycle = 16;
constexpr unsigned char kChecksumMark = 0x4B;
constexpr uint32_t kChecksumOffsetSpread = 2000;

// A fixed byte order keeps the digest the same on any host.
void StoreLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void StoreLe64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Returns null when the allocation fails.
std::unique_ptr<unsigned char[]> BenchBuffer(unsigned char fill) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBenchBufferSize]);
  if (buffer) {
    for (size_t i = 0; i < kBenchBufferSize; ++i) buffer[i] = fill;
  }
  return buffer;
}

}  // namespace

KZ_BenchEnd Sha256Bench(uint32_t n, int passes, const KZ_BenchPoll& poll,
                        unsigned char digest[KZ_Sha256::kDigestSize]) {
  std::unique_ptr<unsigned char[]> buffer = BenchBuffer(kSha256Fill);
  if (!buffer) return KZ_BenchEnd::kNoMemory;
  // The seed and its complement fill the first 8 bytes, so each n hashes different data.
  StoreLe32(buffer.get(), n);
  StoreLe32(buffer.get() + 4, ~n);
  KZ_Sha256 sha;
  // Only the upper bound is clamped; with zero or fewer passes, Final runs over no data.
  if (passes > kSha256BenchPasses) passes = kSha256BenchPasses;
  for (int pass = 0; pass < passes; ++pass) {
    if (poll && !poll(pass)) return KZ_BenchEnd::kStopped;
    // i cycles 1..16: pass 17 gives i = 2. Marks from earlier passes stay, so each pass hashes the
    // buffer with every mark so far.
    const uint64_t i = static_cast<uint64_t>(pass) % kSha256MarkCycle + 1;
    StoreLe64(buffer.get() + kSha256MarkOffset + kSha256MarkStride * static_cast<size_t>(pass),
              i * kSha256MarkFactor + n + kSha256MarkBase);
    sha.Update(buffer.get(), kBenchBufferSize);
  }
  // Runs only after every pass completes; a stopped run leaves digest unwritten.
  sha.Final(digest);
  return KZ_BenchEnd::kDone;
}

KZ_BenchEnd ChecksumBench(unsigned char fill, uint32_t start_ms, unsigned version, int passes,
                          const KZ_BenchPoll& poll, uint64_t* result) {
  *result = 0;
  std::unique_ptr<unsigned char[]> buffer = BenchBuffer(fill);
  if (!buffer) return KZ_BenchEnd::kNoMemory;
  // base is 1..2000. With start_ms 4500, base is 501, and pass p sets byte 501 + p on top of the
  // marks already set.
  const size_t base = start_ms % kChecksumOffsetSpread + 1;
  if (passes > kChecksumBenchPasses) passes = kChecksumBenchPasses;
  for (int pass = 0; pass < passes; ++pass) {
    if (poll && !poll(pass)) return KZ_BenchEnd::kStopped;
    buffer[base + static_cast<size_t>(pass)] = kChecksumMark;
    *result ^= version == 0 ? JointChecksumA(buffer.get(), kBenchBufferSize)
                            : JointChecksumB(buffer.get(), kBenchBufferSize);
  }
  return KZ_BenchEnd::kDone;
}
