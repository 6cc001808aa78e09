#include "base/stdio_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/block_pool.h"

FILE* OpenOwnerOnly(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  int flags = 0;
  switch (mode[0]) {
    case 'w':
      flags = O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_CREAT | O_APPEND;
      break;
    case 'r':
      break;
    default:
      return nullptr;
  }
  const bool update = strchr(mode, '+') != nullptr;
  if (mode[0] == 'r' && !update) return nullptr;  // reading needs no mode
  flags |= update ? O_RDWR : O_WRONLY;
  if (strchr(mode, 'e') != nullptr) flags |= O_CLOEXEC;
  const int fd = open(path, flags, kOwnerOnlyFileMode);
  if (fd < 0) return nullptr;
  struct stat st;
  // Only a regular file: a log pointed at a device (/dev/null) keeps the
  // device's mode.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & 07777) != kOwnerOnlyFileMode &&
      fchmod(fd, kOwnerOnlyFileMode) != 0) {
    // Opened all the same: the log matters more than its mode, and the
    // folder's own mode still guards it.
  }
  // The descriptor already carries close-on-exec; fdopen is given the
  // stream mode without it.
  char stream_mode[8];
  size_t used = 0;
  for (const char* c = mode; *c != '\0' && used + 1 < sizeof stream_mode; ++c) {
    if (*c != 'e') stream_mode[used++] = *c;
  }
  stream_mode[used] = '\0';
  FILE* f = fdopen(fd, stream_mode);
  if (f == nullptr) close(fd);
  return f;
}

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
