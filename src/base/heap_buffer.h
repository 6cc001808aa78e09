// KZ_MemoryBuff: one heap buffer of an exact size, owned by the object and
// released by it. It never comes from the block pool, so it suits buffers
// whose size has nothing to do with the pool's classes.
//
// Threads: an object belongs to one thread at a time.
#ifndef ZORVA_BASE_HEAP_BUFFER_H
#define ZORVA_BASE_HEAP_BUFFER_H

#include <stdint.h>

class KZ_MemoryBuff {
 public:
  KZ_MemoryBuff() = default;
  virtual ~KZ_MemoryBuff();
  KZ_MemoryBuff(const KZ_MemoryBuff&) = delete;
  KZ_MemoryBuff& operator=(const KZ_MemoryBuff&) = delete;

  // Drops the old buffer and takes one of exactly size bytes. False for size
  // 0 or when memory is short; the object is then empty.
  bool Allocate(uint32_t size);
  void Release();

  char* Data() { return data_; }
  const char* Data() const { return data_; }
  uint32_t Size() const { return size_; }
  bool Valid() const { return valid_ && size_ != 0; }

 private:
  bool valid_ = false;
  uint32_t size_ = 0;
  char* data_ = nullptr;
};

#endif
