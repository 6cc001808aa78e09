/*
 * Keeps one NUL-terminated text either in the object's built-in buffer or in a block from the
 * process pool, and a non-null heap_ is what selects the block. Set, SetPath and Reserve each
 * release any earlier block, and FreeHeap returns it to the pool saved with it. A failure leaves
 * the object empty rather than holding the old text.
 */
#include "base/short_text.h"

#include <string.h>

#include "base/block_pool.h"

KZ_UtfStr::~KZ_UtfStr() { FreeHeap(); }

void KZ_UtfStr::FreeHeap() {
  if (heap_ != nullptr) PoolFree(pool_, heap_);
  heap_ = nullptr;
  heap_size_ = 0;
  pool_ = nullptr;
}

void KZ_UtfStr::Clear() {
  FreeHeap();
  inline_[0] = '\0';
}

char* KZ_UtfStr::Set(const char* text) {
  if (text == nullptr) {
    Clear();
    return nullptr;
  }
  // strnlen stops after kMaxChars + 1 bytes, so an oversized text is detected without scanning all
  // of it.
  size_t length = strnlen(text, kMaxChars + 1);
  if (length > kMaxChars) {
    Clear();
    return nullptr;
  }
  if (length <= kInlineChars) {
    // The text may be our own: copy before the heap block goes.
    memmove(inline_, text, length);
    inline_[length] = '\0';
    FreeHeap();
    return inline_;
  }
  KZ_MMemXPool* pool = ProcessPool();
  // A 1000-character text gets a 1004-byte block: the text, its NUL and three spare bytes.
  size_t size = length + kHeapSpare;
  char* block = static_cast<char*>(PoolAlloc(pool, size));
  if (block == nullptr) {
    Clear();
    return nullptr;
  }
  memcpy(block, text, length);
  block[length] = '\0';
  // The old block is freed only after the copy, since text may point into it.
  FreeHeap();
  heap_ = block;
  heap_size_ = size;
  pool_ = pool;
  return heap_;
}

char* KZ_UtfStr::SetPath(const char* text) {
  char* stored = Set(text);
  if (stored == nullptr) return nullptr;
  size_t length = strlen(stored);
  while (length > 1 && stored[length - 1] == '/') stored[--length] = '\0';
  return stored;
}

char* KZ_UtfStr::Reserve(size_t size) {
  FreeHeap();
  inline_[0] = '\0';
  // Requests of 160 bytes or less fit the 321-byte built-in buffer.
  if (size < kReserveInlineBelow) return inline_;
  KZ_MMemXPool* pool = ProcessPool();
  char* block = static_cast<char*>(PoolAlloc(pool, size));
  if (block == nullptr) return nullptr;
  block[0] = '\0';
  heap_ = block;
  heap_size_ = size;
  pool_ = pool;
  return heap_;
}
