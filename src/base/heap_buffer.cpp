/*
 * Owns one malloc'd buffer; Allocate releases the previous one first, so a failed call leaves the
 * object empty.
 */
#include "base/heap_buffer.h"

#include <stdlib.h>

KZ_MemoryBuff::~KZ_MemoryBuff() { Release(); }

bool KZ_MemoryBuff::Allocate(uint32_t size) {
  Release();
  if (size == 0) return false;
  data_ = static_cast<char*>(malloc(size));
  if (data_ == nullptr) return false;
  size_ = size;
  valid_ = true;
  return true;
}

void KZ_MemoryBuff::Release() {
  free(data_);
  data_ = nullptr;
  size_ = 0;
  valid_ = false;
}
