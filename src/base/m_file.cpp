/*
 * Opens a stdio stream from a path or from an owned descriptor. When buffered, the stream gets a
 * full-buffering block from the process pool, which Close hands back. Every open first closes what
 * the object held.
 */
#include "base/m_file.h"

#include "base/m_mem_x_pool.h"

KZ_MFile::~KZ_MFile() { Close(); }

bool KZ_MFile::Open(const char* path, const char* mode) {
  Close();
  if (path == nullptr || mode == nullptr) return false;
  stream_ = fopen(path, mode);
  return FinishOpen();
}

bool KZ_MFile::Adopt(KZ_OwnedFd fd, const char* mode) {
  Close();
  if (!fd.Valid() || mode == nullptr) return false;
  stream_ = fdopen(fd.Get(), mode);
  // The descriptor is released only after fdopen succeeds; on failure the by-value fd closes it
  // when it goes out of scope.
  if (stream_ == nullptr) return false;
  fd.Release();
  return FinishOpen();
}

bool KZ_MFile::FinishOpen() {
  if (stream_ == nullptr) return false;
  if (buffered_) {
    buffer_pool_ = ProcessPool();
    buffer_ = static_cast<char*>(PoolAlloc(buffer_pool_, kStreamBuffer));
    // Without the buffer the stream keeps the library's own buffering.
    if (buffer_ != nullptr &&
        setvbuf(stream_, buffer_, _IOFBF, kStreamBuffer) != 0) {
      PoolFree(buffer_pool_, buffer_);
      buffer_ = nullptr;
    }
  }
  return true;
}

bool KZ_MFile::Close() {
  if (stream_ == nullptr) return false;
  // A flush failure or a close failure makes the result false; the stream is forgotten in both
  // cases.
  bool ok = fflush(stream_) == 0;
  if (fclose(stream_) != 0) ok = false;
  stream_ = nullptr;
  // The stream used the buffer until fclose returned.
  if (buffer_ != nullptr) {
    PoolFree(buffer_pool_, buffer_);
    buffer_ = nullptr;
  }
  buffer_pool_ = nullptr;
  return ok;
}
