// Own MD5 and SHA-256 against the TLS library's EVP digests on 1 MiB blocks.
// Run once as is and once with OPENSSL_ia32cap=0 to compare with the
// library's portable code.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "base/md5.h"
#include "base/sha256.h"

namespace {

// One mebibyte per digest call, and SetBytesProcessed multiplies the iteration count by it, so the
// reported rate is bytes hashed per second.
constexpr size_t kBlock = 1 << 20;

const std::vector<unsigned char>& Data() {
  // Built once on first use as a function-local static, so the fill is never inside a timed loop;
  // byte i holds (i*131+7) mod 256, for example byte 1 is 138.
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kBlock);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 131 + 7);
    return d;
  }();
  return data;
}

void OwnMd5(benchmark::State& state) {
  const auto& data = Data();
  unsigned char out[KZ_Md5::kDigestSize];
  for (auto _ : state) {
    KZ_Md5::Digest(data.data(), data.size(), out);
    // Keeps the digest call from being optimized away, since its result is never read.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void OwnSha256(benchmark::State& state) {
  const auto& data = Data();
  unsigned char out[KZ_Sha256::kDigestSize];
  for (auto _ : state) {
    KZ_Sha256::Digest(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void Evp(benchmark::State& state, const EVP_MD* md) {
  const auto& data = Data();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    // A failed digest marks the run with an error and leaves its loop.
    if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// Each library benchmark passes its digest to the shared body, so both library rows run the same
// loop.
void OpenSslMd5(benchmark::State& state) { Evp(state, EVP_md5()); }
void OpenSslSha256(benchmark::State& state) { Evp(state, EVP_sha256()); }

}  // namespace

// Registered in pairs, so each own digest is reported next to the library's.
BENCHMARK(OwnMd5);
BENCHMARK(OpenSslMd5);
BENCHMARK(OwnSha256);
BENCHMARK(OpenSslSha256);

BENCHMARK_MAIN();
