// KZ_MultiString: a list of texts kept one after another in one buffer, each
// ended by a NUL byte and the list by one more. The buffer comes from the
// process pool that was published when it was taken, and goes back to that
// same pool.
//
// Threads: an object belongs to one thread at a time.
#ifndef ZORVA_BASE_TEXT_LIST_H
#define ZORVA_BASE_TEXT_LIST_H

#include <stddef.h>
#include <stdint.h>

class KZ_MMemXPool;

class KZ_MultiString {
 public:
  // Returned by Next past the last text.
  static constexpr const char* kEnd = "?";
  static constexpr uint32_t kFirstBuffer = 16384;
  static constexpr uint32_t kResetSmallHint = 4096;
  static constexpr uint32_t kGrowStep = 1024;
  static constexpr uint32_t kGrowExtra = 2048;
  // A buffer whose capacity is above this does not grow any more.
  static constexpr uint32_t kMaxGrowCapacity = 134217727;

  KZ_MultiString() = default;
  virtual ~KZ_MultiString();
  KZ_MultiString(const KZ_MultiString&) = delete;
  KZ_MultiString& operator=(const KZ_MultiString&) = delete;

  // Adds a text of length bytes (0: up to its NUL). Empty texts are refused
  // while skip-empty is on. False when nothing was stored.
  bool Append(const char* text, uint32_t length = 0);
  // Drops the buffer and takes a new, empty one sized for the hint.
  bool Reset(uint32_t size_hint);
  // Empties the list and keeps the buffer.
  void Clear();

  void First();
  // First text after First, then each following one; kEnd past the last.
  const char* Next();

  void SetSkipEmpty(bool skip) { skip_empty_ = skip; }
  bool SkipEmpty() const { return skip_empty_; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Used() const { return used_; }
  uint32_t Count() const { return count_; }
  // The whole list: texts with their NULs, then the closing NUL.
  const char* Data() const { return data_; }

 private:
  bool TakeBuffer(uint32_t size);
  void DropBuffer();

  char* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t used_ = 0;
  uint32_t cursor_ = 0;
  bool skip_empty_ = true;
  bool at_start_ = true;
  uint32_t count_ = 0;
  KZ_MMemXPool* pool_ = nullptr;
};

#endif
