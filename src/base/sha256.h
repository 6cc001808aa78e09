// KZ_Sha256: the SHA-256 message digest (FIPS 180-4), fed in pieces or in one
// call. One object per computation; not shared between threads.
#ifndef ZORVA_BASE_SHA256_H
#define ZORVA_BASE_SHA256_H

#include <stddef.h>
#include <stdint.h>

#include "base/digest_blocks.h"

class KZ_Sha256 {
 public:
  static constexpr int kDigestSize = 32;
  static constexpr int kBlockSize = static_cast<int>(KZ_DigestBlocks::kBlockSize);

  KZ_Sha256() { Reset(); }

  void Reset();
  void Update(const void* data, size_t len);
  // Writes the digest of everything fed since the last Reset, then resets.
  void Final(unsigned char digest[kDigestSize]);

  static void Digest(const void* data, size_t len,
                     unsigned char digest[kDigestSize]);

 private:
  void Blocks(const unsigned char* data, size_t count);

  uint32_t state_[8];
  KZ_DigestBlocks blocks_;
};

#endif
