// KZ_Md5: the MD5 message digest (RFC 1321), fed in pieces or in one call.
// One object per computation; not shared between threads.
#ifndef ZORVA_BASE_MD5_H
#define ZORVA_BASE_MD5_H

#include <stddef.h>
#include <stdint.h>

#include "base/digest_blocks.h"

class KZ_Md5 {
 public:
  static constexpr int kDigestSize = 16;
  static constexpr int kBlockSize = static_cast<int>(KZ_DigestBlocks::kBlockSize);

  KZ_Md5() { Reset(); }

  void Reset();
  void Update(const void* data, size_t len);
  // Writes the digest of everything fed since the last Reset, then resets.
  void Final(unsigned char digest[kDigestSize]);

  static void Digest(const void* data, size_t len,
                     unsigned char digest[kDigestSize]);

 private:
  void Blocks(const unsigned char* data, size_t count);

  uint32_t state_[4];
  KZ_DigestBlocks blocks_;
};

#endif
