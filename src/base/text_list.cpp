/*
 * Stores texts back to back in one pool block, each ending in a NUL, with one more NUL after the
 * last, and walks them with a cursor. Append grows the block by allocating a larger one and
 * copying into it. Reset replaces the block with one sized from a hint, and First and Next iterate
 * from the start. capacity_ is kept kTailBytes below the block size, so the two closing NULs
 * always fit.
 */
#include "base/text_list.h"

#include <string.h>

#include "base/block_pool.h"

namespace {
// Room kept after the last text: its NUL and the list's closing NUL.
constexpr uint32_t kTailBytes = 2;
}  // namespace

KZ_MultiString::~KZ_MultiString() { DropBuffer(); }

void KZ_MultiString::DropBuffer() {
  if (data_ != nullptr) PoolFree(pool_, data_);
  data_ = nullptr;
  pool_ = nullptr;
  capacity_ = 0;
  // After DropBuffer, data_ is null, so Clear writes no NULs.
  Clear();
}

void KZ_MultiString::Clear() {
  used_ = 0;
  count_ = 0;
  cursor_ = 0;
  at_start_ = true;
  if (data_ != nullptr) {
    data_[0] = '\0';
    data_[1] = '\0';
  }
}

bool KZ_MultiString::TakeBuffer(uint32_t size) {
  pool_ = ProcessPool();
  data_ = static_cast<char*>(PoolAlloc(pool_, size));
  if (data_ == nullptr) {
    pool_ = nullptr;
    return false;
  }
  capacity_ = size - kTailBytes;
  Clear();
  return true;
}

bool KZ_MultiString::Reset(uint32_t size_hint) {
  DropBuffer();
  uint32_t size = kFirstBuffer;
  // Hints below kResetSmallHint get kFirstBuffer. Larger ones are rounded up to a multiple of
  // kGrowStep in 64 bits, so the rounding itself cannot wrap.
  if (size_hint >= kResetSmallHint) {
    uint64_t rounded =
        (static_cast<uint64_t>(size_hint) + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (rounded > UINT32_MAX) return false;
    size = static_cast<uint32_t>(rounded);
  }
  return TakeBuffer(size);
}

bool KZ_MultiString::Append(const char* text, uint32_t length) {
  if (text == nullptr) return false;
  if (length == 0) {
    size_t own = strlen(text);
    // The bound keeps the later 32-bit size arithmetic from wrapping.
    if (own > UINT32_MAX - 2 * static_cast<size_t>(kGrowExtra)) return false;
    length = static_cast<uint32_t>(own);
  }
  // Without skip_empty_, an empty text is stored as a lone NUL and counted.
  if (length == 0 && skip_empty_) return false;
  if (data_ == nullptr && !TakeBuffer(kFirstBuffer)) return false;

  uint64_t needed = static_cast<uint64_t>(used_) + length + kTailBytes;
  if (needed > capacity_) {
    if (capacity_ > kMaxGrowCapacity) return false;
    // The new size is twice the capacity plus the text, rounded down to kGrowStep, plus
    // kGrowExtra.
    uint64_t size = (static_cast<uint64_t>(length) + 2ull * capacity_) /
                        kGrowStep * kGrowStep + kGrowExtra;
    if (size > UINT32_MAX) return false;
    char* grown = static_cast<char*>(PoolAlloc(pool_, static_cast<size_t>(size)));
    if (grown == nullptr) return false;
    memcpy(grown, data_, used_);
    // The text may be one of our own (from Next): copy it before the old
    // buffer goes.
    memcpy(grown + used_, text, length);
    PoolFree(pool_, data_);
    data_ = grown;
    capacity_ = static_cast<uint32_t>(size) - kTailBytes;
  } else {
    // memmove, because text may lie inside this same buffer.
    memmove(data_ + used_, text, length);
  }
  used_ += length;
  // The text's NUL is counted in used_, but the list's closing NUL is not, so the next Append
  // overwrites it.
  data_[used_++] = '\0';
  data_[used_] = '\0';
  ++count_;
  return true;
}

void KZ_MultiString::First() {
  cursor_ = 0;
  at_start_ = true;
}

const char* KZ_MultiString::Next() {
  if (data_ == nullptr || count_ == 0) return kEnd;
  if (at_start_) {
    at_start_ = false;
    cursor_ = 0;
  } else if (cursor_ < used_) {
    // Steps past the current text and its NUL to the next text.
    cursor_ += static_cast<uint32_t>(strlen(data_ + cursor_)) + 1;
  }
  // A cursor at used_ has passed the last text.
  if (cursor_ >= used_) return kEnd;
  return data_ + cursor_;
}
