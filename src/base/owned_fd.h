// KZ_OwnedFd: one file descriptor, closed by the object that holds it. Moves
// hand the descriptor on; copies are not allowed.
//
// Threads: an object belongs to one thread at a time.
#ifndef ZORVA_BASE_OWNED_FD_H
#define ZORVA_BASE_OWNED_FD_H

#include <unistd.h>

class KZ_OwnedFd {
 public:
  KZ_OwnedFd() = default;
  explicit KZ_OwnedFd(int fd) : fd_(fd) {}
  ~KZ_OwnedFd() { Reset(); }
  KZ_OwnedFd(const KZ_OwnedFd&) = delete;
  KZ_OwnedFd& operator=(const KZ_OwnedFd&) = delete;
  KZ_OwnedFd(KZ_OwnedFd&& other) noexcept : fd_(other.Release()) {}
  KZ_OwnedFd& operator=(KZ_OwnedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it from then on.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

#endif
