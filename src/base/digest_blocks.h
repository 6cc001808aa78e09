// KZ_DigestBlocks: the 64-byte block buffering and the final padding that
// MD5 and SHA-256 share (both pad with 0x80, zeros and the bit length in the
// last eight bytes; they differ only in the length's byte order). The owner
// passes its compression function; one object per digest computation.
#ifndef ZORVA_BASE_DIGEST_BLOCKS_H
#define ZORVA_BASE_DIGEST_BLOCKS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

class KZ_DigestBlocks {
 public:
  static constexpr size_t kBlockSize = 64;
  static constexpr size_t kLengthBytes = 8;

  void Reset() {
    total_ = 0;
    buffered_ = 0;
  }

  // Hands every whole block of what was fed so far to blocks(data, count),
  // straight from the caller's bytes where they are aligned on a block.
  template <typename BlockFunction>
  void Feed(const void* data, size_t len, BlockFunction&& blocks) {
    if (len == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    total_ += len;
    if (buffered_ > 0) {
      size_t take = kBlockSize - buffered_;
      if (take > len) take = len;
      memcpy(buffer_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      len -= take;
      if (buffered_ < kBlockSize) return;
      blocks(buffer_, 1);
      buffered_ = 0;
    }
    const size_t whole = len / kBlockSize;
    if (whole > 0) {
      blocks(p, whole);
      p += whole * kBlockSize;
      len -= whole * kBlockSize;
    }
    if (len > 0) {
      memcpy(buffer_, p, len);
      buffered_ = len;
    }
  }

  // Pads the message and hands the last block or two to blocks(); the bit
  // length goes little-endian for MD5, big-endian for SHA-256. The owner
  // resets afterwards, with its own state.
  template <typename BlockFunction>
  void Finish(bool big_endian_length, BlockFunction&& blocks) {
    const uint64_t bits = total_ * 8;
    buffer_[buffered_++] = 0x80;
    if (buffered_ > kBlockSize - kLengthBytes) {
      memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
      blocks(buffer_, 1);
      buffered_ = 0;
    }
    memset(buffer_ + buffered_, 0, kBlockSize - kLengthBytes - buffered_);
    for (size_t i = 0; i < kLengthBytes; ++i) {
      const size_t at = big_endian_length ? kBlockSize - 1 - i : kBlockSize - kLengthBytes + i;
      buffer_[at] = static_cast<unsigned char>(bits >> (8 * i));
    }
    blocks(buffer_, 1);
  }

 private:
  uint64_t total_ = 0;  // bytes fed so far
  unsigned char buffer_[kBlockSize];
  size_t buffered_ = 0;
};

#endif
