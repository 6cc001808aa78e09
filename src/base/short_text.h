// KZ_UtfStr: a text with a built-in buffer for short texts (paths and names
// mostly) and a block from the process pool for longer ones, up to a limit.
// The heap block goes back to the pool it was taken from.
//
// Threads: an object belongs to one thread at a time.
#ifndef ZORVA_BASE_SHORT_TEXT_H
#define ZORVA_BASE_SHORT_TEXT_H

#include <stddef.h>

class KZ_MMemXPool;

class KZ_UtfStr {
 public:
  // Longest text kept in the built-in buffer.
  static constexpr size_t kInlineChars = 320;
  // Longest text kept at all.
  static constexpr size_t kMaxChars = 8192;
  // Spare bytes of a heap block beyond the text.
  static constexpr size_t kHeapSpare = 4;
  // Reserve sizes below this use the built-in buffer.
  static constexpr size_t kReserveInlineBelow = 161;

  KZ_UtfStr() { inline_[0] = '\0'; }
  virtual ~KZ_UtfStr();
  KZ_UtfStr(const KZ_UtfStr&) = delete;
  KZ_UtfStr& operator=(const KZ_UtfStr&) = delete;

  // Stores a copy of text and returns it. Null, with the object left empty,
  // for a null text, one longer than kMaxChars, or when memory is short.
  char* Set(const char* text);
  // As Set, then drops trailing '/' characters except a leading one.
  char* SetPath(const char* text);
  // A writable, empty buffer of at least size bytes (built-in below
  // kReserveInlineBelow); null when memory is short.
  char* Reserve(size_t size);
  // Frees the heap block and empties the text.
  void Clear();

  const char* Text() const { return heap_ != nullptr ? heap_ : inline_; }
  char* Data() { return heap_ != nullptr ? heap_ : inline_; }
  size_t HeapSize() const { return heap_size_; }
  bool OnHeap() const { return heap_ != nullptr; }

 private:
  void FreeHeap();

  char inline_[kInlineChars + 1];
  char* heap_ = nullptr;
  size_t heap_size_ = 0;
  KZ_MMemXPool* pool_ = nullptr;
};

#endif
