#include "fs/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "fs/file_system.h"

namespace {

constexpr mode_t kNewFileMode = 0666;
// openat2 answers EAGAIN when a rename elsewhere raced its ".." checks; a
// few more tries settle it, and a lookup that keeps racing fails.
constexpr int kResolveTries = 8;

// Cleared when the kernel turns openat2 down, so later calls go straight to
// the walk; set again only by the test seam.
std::atomic<bool> g_openat2_usable{true};
std::atomic<bool> g_force_walk{false};

KZ_OwnedFd OpenRoot(const char* root) {
  if (root == nullptr || root[0] != '/') return KZ_OwnedFd();
  return KZ_OwnedFd(open(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Every component below dir_fd opened with O_NOFOLLOW: no link is crossed
// at all, and "." and ".." never appear (the path rules refuse them, and
// this is checked again here).
int WalkComponents(int dir_fd, const std::string& rest, int flags, mode_t mode) {
  std::string components = rest.empty() ? std::string(".") : rest;
  KZ_OwnedFd current(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!current.Valid()) return -1;
  size_t start = 0;
  for (;;) {
    while (start < components.size() && components[start] == '/') ++start;
    size_t slash = components.find('/', start);
    const bool last = slash == std::string::npos ||
                      components.find_first_not_of('/', slash) == std::string::npos;
    const std::string name =
        components.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    if (last) {
      if (name.empty() || name == ".") {
        // The directory itself: reopened with the wanted flags.
        return openat(current.Get(), ".", (flags & ~(O_CREAT | O_NOFOLLOW)) | O_CLOEXEC);
      }
      KZ_OwnedFd fd(openat(current.Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      // O_PATH with O_NOFOLLOW opens a link itself instead of failing; the
      // caller asked for what it points to, which the walk never follows.
      struct stat st;
      if (fd.Valid() && (flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0 &&
          (fstat(fd.Get(), &st) != 0 || S_ISLNK(st.st_mode))) {
        errno = ELOOP;
        return -1;
      }
      return fd.Release();
    }
    if (name != "." && !name.empty()) {
      KZ_OwnedFd next(openat(current.Get(), name.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.Valid()) return -1;
      current = std::move(next);
    }
    start = slash + 1;
  }
}

int ResolveBelow(int dir_fd, const std::string& rest, int flags, mode_t mode) {
  if (!g_force_walk.load(std::memory_order_relaxed) &&
      g_openat2_usable.load(std::memory_order_relaxed)) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode that nothing creates.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = rest.empty() ? "." : rest.c_str();
    bool walk = false;
    for (int tries = 0; tries < kResolveTries; ++tries) {
      long fd = syscall(SYS_openat2, dir_fd, name, &how, sizeof(how));
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ENOSYS) {
        g_openat2_usable.store(false, std::memory_order_relaxed);
        walk = true;
      }
      // Some container filters answer EPERM for a call they do not know;
      // the walk is stricter than openat2, so it may always answer instead.
      if (errno == EPERM) walk = true;
      break;
    }
    if (!walk) return -1;
  }
  return WalkComponents(dir_fd, rest, flags, mode);
}

bool SplitLeaf(const std::string& rest, std::string* dir, std::string* leaf) {
  std::string trimmed = rest;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return false;
  const size_t slash = trimmed.rfind('/');
  *leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  *dir = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
  return !leaf->empty() && *leaf != "." && *leaf != "..";
}

struct timespec TimeOrNow(int64_t seconds) {
  struct timespec t;
  t.tv_sec = seconds > 0 ? static_cast<time_t>(seconds) : 0;
  t.tv_nsec = seconds > 0 ? 0 : UTIME_NOW;
  return t;
}

}  // namespace

void UseComponentWalkForTests(bool on) { g_force_walk.store(on, std::memory_order_relaxed); }

bool PathBelowRoot(const char* root, const char* path, std::string* rest) {
  if (root == nullptr || path == nullptr || root[0] != '/' || path[0] != '/') return false;
  size_t root_length = strlen(root);
  while (root_length > 1 && root[root_length - 1] == '/') --root_length;
  if (root_length == 1) root_length = 0;  // "/" holds every absolute path
  if (strncmp(path, root, root_length) != 0) return false;
  const char* after = path + root_length;
  if (*after != '\0' && *after != '/') return false;
  while (*after == '/') ++after;
  if (rest != nullptr) rest->assign(after);
  return true;
}

KZ_OwnedFd OpenBeneath(const char* root, const char* path, int flags, mode_t mode) {
  std::string rest;
  if (!PathBelowRoot(root, path, &rest)) return KZ_OwnedFd();
  KZ_OwnedFd root_fd = OpenRoot(root);
  if (!root_fd.Valid()) return KZ_OwnedFd();
  return KZ_OwnedFd(ResolveBelow(root_fd.Get(), rest, flags, mode));
}

KZ_OwnedFd OpenParentBeneath(const char* root, const char* path, std::string* leaf) {
  std::string rest;
  std::string dir;
  if (leaf == nullptr || !PathBelowRoot(root, path, &rest) || !SplitLeaf(rest, &dir, leaf)) {
    return KZ_OwnedFd();
  }
  KZ_OwnedFd root_fd = OpenRoot(root);
  if (!root_fd.Valid()) return KZ_OwnedFd();
  return KZ_OwnedFd(ResolveBelow(root_fd.Get(), dir, O_PATH | O_DIRECTORY, 0));
}

bool StatBeneath(const char* root, const char* path, struct stat* st) {
  KZ_OwnedFd fd = OpenBeneath(root, path, O_PATH);
  return fd.Valid() && st != nullptr && fstat(fd.Get(), st) == 0;
}

bool DirectoryBeneath(const char* root, const char* path) {
  KZ_OwnedFd fd = OpenBeneath(root, path, O_PATH | O_DIRECTORY);
  return fd.Valid();
}

KZ_OwnedFd OpenRegularForRead(const char* root, const char* path, struct stat* st) {
  // O_NONBLOCK: a FIFO in the file's place opens at once and is then turned
  // away below instead of holding the worker until a writer appears.
  KZ_OwnedFd fd = OpenBeneath(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat own;
  struct stat* out = st != nullptr ? st : &own;
  if (!fd.Valid() || fstat(fd.Get(), out) != 0 || !S_ISREG(out->st_mode)) return KZ_OwnedFd();
  const int status = fcntl(fd.Get(), F_GETFL);
  if (status < 0 || fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return KZ_OwnedFd();
  return fd;
}

KZ_OwnedFd OpenRegularForWrite(const char* root, const char* path, KZ_WriteMode mode) {
  // No O_TRUNC at the open: only a regular file, as fstat sees it, is
  // emptied. A FIFO opened for writing without a reader fails at once under
  // O_NONBLOCK rather than blocking.
  int flags = O_NONBLOCK | O_NOCTTY;
  switch (mode) {
    case KZ_WriteMode::kTruncate:
      flags |= O_WRONLY | O_CREAT;
      break;
    case KZ_WriteMode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case KZ_WriteMode::kUpdate:
      flags |= O_RDWR;
      break;
  }
  KZ_OwnedFd fd = OpenBeneath(root, path, flags, kNewFileMode);
  struct stat st;
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return KZ_OwnedFd();
  if (mode == KZ_WriteMode::kTruncate && ftruncate(fd.Get(), 0) != 0) return KZ_OwnedFd();
  const int status = fcntl(fd.Get(), F_GETFL);
  if (status < 0 || fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return KZ_OwnedFd();
  return fd;
}

const char* StreamModeOf(KZ_WriteMode mode) {
  switch (mode) {
    case KZ_WriteMode::kTruncate:
      return "wb";
    case KZ_WriteMode::kAppend:
      return "ab";
    case KZ_WriteMode::kUpdate:
      return "r+b";
  }
  return "rb";
}

bool MakeDirectoryBeneath(const char* root, const char* path, mode_t mode) {
  std::string leaf;
  KZ_OwnedFd parent = OpenParentBeneath(root, path, &leaf);
  return parent.Valid() && mkdirat(parent.Get(), leaf.c_str(), mode) == 0;
}

bool RemoveFileBeneath(const char* root, const char* path) {
  std::string leaf;
  KZ_OwnedFd parent = OpenParentBeneath(root, path, &leaf);
  struct stat st;
  if (!parent.Valid() || fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  return unlinkat(parent.Get(), leaf.c_str(), 0) == 0;
}

bool RemoveTreeBeneath(const char* root, const char* path, const std::atomic<bool>* stop) {
  std::string leaf;
  KZ_OwnedFd parent = OpenParentBeneath(root, path, &leaf);
  return parent.Valid() && RemoveTreeAt(parent.Get(), leaf.c_str(), stop);
}

bool RenameBeneath(const char* root, const char* from, const char* to) {
  std::string from_leaf;
  std::string to_leaf;
  KZ_OwnedFd from_parent = OpenParentBeneath(root, from, &from_leaf);
  KZ_OwnedFd to_parent = OpenParentBeneath(root, to, &to_leaf);
  return from_parent.Valid() && to_parent.Valid() &&
         renameat(from_parent.Get(), from_leaf.c_str(), to_parent.Get(), to_leaf.c_str()) == 0;
}

bool SetTimesBeneath(const char* root, const char* path, int64_t modified, int64_t accessed) {
  if (modified <= 0 && accessed <= 0) return true;
  struct timespec times[2] = {TimeOrNow(accessed), TimeOrNow(modified)};
  KZ_OwnedFd fd = OpenBeneath(root, path, O_PATH);
  if (!fd.Valid()) return false;
  if (utimensat(fd.Get(), "", times, AT_EMPTY_PATH) == 0) return true;
  if (errno != EINVAL) return false;
  // Kernels that take no empty path here: the name itself, never followed.
  std::string leaf;
  KZ_OwnedFd parent = OpenParentBeneath(root, path, &leaf);
  return parent.Valid() &&
         utimensat(parent.Get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}
