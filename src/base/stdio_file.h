// KZ_MFile: one C stdio stream, closed (and flushed) by the object. With
// buffered set the stream gets a full 32 KiB buffer taken from the process
// pool, which the object gives back after the stream is closed.
//
// Threads: an object belongs to one thread at a time.
#ifndef ZORVA_BASE_STDIO_FILE_H
#define ZORVA_BASE_STDIO_FILE_H

#include <stdio.h>
#include <sys/types.h>

#include "base/owned_fd.h"

class KZ_MMemXPool;

// Mode of the files the service writes for its administrator alone (logs,
// snapshots, the report, the mail state): they carry download links that
// work from any address, session keys and addresses.
constexpr mode_t kOwnerOnlyFileMode = 0600;

// fopen for such a file: a new file is created kOwnerOnlyFileMode, and an
// existing regular file left wider by an older version is narrowed to it.
// mode is one of "w", "a", "r+", "w+", "a+" with optional "b" and "e"
// (close on exec). Null when the file cannot be opened or mode is not one
// of those.
FILE* OpenOwnerOnly(const char* path, const char* mode);

class KZ_MFile {
 public:
  static constexpr size_t kStreamBuffer = 32768;

  explicit KZ_MFile(bool buffered = false) : buffered_(buffered) {}
  virtual ~KZ_MFile();
  KZ_MFile(const KZ_MFile&) = delete;
  KZ_MFile& operator=(const KZ_MFile&) = delete;

  // Closes an open stream first, then opens path with the fopen mode.
  bool Open(const char* path, const char* mode);
  // Closes an open stream first, then wraps fd (already opened with access
  // that fits the fopen mode) in a stream. The stream owns the descriptor
  // from then on; on failure it is closed here.
  bool Adopt(KZ_OwnedFd fd, const char* mode);
  // Flushes and closes. False when nothing was open or when buffered data
  // could not be written.
  bool Close();

  FILE* Stream() const { return stream_; }
  bool IsOpen() const { return stream_ != nullptr; }
  bool Buffered() const { return buffered_; }
  // Takes effect at the next Open.
  void SetBuffered(bool buffered) { buffered_ = buffered; }

 private:
  // Gives a new stream its pool buffer when the object is buffered.
  bool FinishOpen();

  bool buffered_;
  FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  KZ_MMemXPool* buffer_pool_ = nullptr;
};

#endif
