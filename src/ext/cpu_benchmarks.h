// The two processor benchmarks of the admin commands: SHA-256 throughput
// (the service's own implementation) and joint-checksum throughput. Each run
// owns one 1 MiB heap buffer for its duration. The caller's poll decides
// whether a run goes on; it is called with the pass number before each pass.
// Any thread; nothing is shared between runs.
#ifndef ZORVA_EXT_CPU_BENCHMARKS_H
#define ZORVA_EXT_CPU_BENCHMARKS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "base/sha256.h"

constexpr size_t kBenchBufferSize = 1048576;
constexpr int kSha256BenchPasses = 2048;
constexpr int kChecksumBenchPasses = 1024;
constexpr uint32_t kSha256BenchDefault = 400;

// pass counts from 0; false stops the run.
using KZ_BenchPoll = std::function<bool(int pass)>;

enum class KZ_BenchEnd { kDone, kStopped, kNoMemory };

// Hashes `passes` (at most kSha256BenchPasses) variants of the buffer
// seeded with n into one running digest.
KZ_BenchEnd Sha256Bench(uint32_t n, int passes, const KZ_BenchPoll& poll,
                        unsigned char digest[KZ_Sha256::kDigestSize]);

// XOR of the checksums of `passes` (at most kChecksumBenchPasses) variants
// of a buffer filled with `fill`, each with one more byte set from an offset
// that start_ms picks. version 0 uses checksum A, any other checksum B.
KZ_BenchEnd ChecksumBench(unsigned char fill, uint32_t start_ms, unsigned version, int passes,
                          const KZ_BenchPoll& poll, uint64_t* result);

#endif
