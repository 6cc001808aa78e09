/*
 * Wraps the POSIX calls the server uses to list, inspect, create, remove and rename files, and to
 * find its own folder and format local times. Directory listings read through a descriptor and
 * examine each entry with fstatat without following links. The two reading styles share
 * ReadEntriesAt and differ only in the containers they fill. Tree removal also works from
 * descriptors: RemoveTree opens the parent, RemoveTreeAt opens the named directory without
 * following a link, and RemoveEntriesAt empties it recursively before the final rmdir. The plain
 * path functions use stat, utime, remove and rename directly.
 */
#include "fs/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include "base/owned_fd.h"
#include "base/text_list.h"
#include "fs/path_rules.h"

namespace {

// Most bytes read from the /proc/self/exe link.
constexpr size_t kMaxExeLink = 4095;

// Closes the directory on every way out.
class DirCloser {
 public:
  // Takes ownership of the DIR, and closing it also closes the descriptor fdopendir was given.
  explicit DirCloser(DIR* dir) : dir_(dir) {}
  ~DirCloser() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* dir_;
};

bool IsDotOrDotDot(const char* name) {
  // Safe for any C string because the checks stop at the terminator.
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool StopRequested(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Walks the entries that both directory reads return; on_dir(name, st) and
// on_file(name, st) get the kept ones. The directory is read through its
// descriptor and each entry is looked at without following a link, so an
// entry swapped for a link after the read is left out, never followed.
template <typename OnDir, typename OnFile>
bool ReadEntriesAt(int dir_fd, bool hide_dot_names, OnDir on_dir, OnFile on_file) {
  // An invalid descriptor from OpenDirectoryPath arrives here as -1 and makes the read fail.
  if (dir_fd < 0) return false;
  // fdopendir takes the descriptor it is given; the caller keeps its own.
  int own = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return false;
  }
  DirCloser closer(dir);
  // A duplicate shares the position of the original; reading starts at the
  // beginning whoever read it before.
  rewinddir(dir);
  const int fd = dirfd(dir);
  // Only entries the file system types as directories or regular files are considered. Entries
  // typed as links, reported as unknown, or of other kinds are skipped.
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (entry->d_type == DT_DIR) {
      if (IsDotOrDotDot(name)) continue;
      if (hide_dot_names && name[0] == '.') continue;
      struct stat st;
      const bool known = fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (known && !S_ISDIR(st.st_mode)) continue;
      // A directory whose fstatat fails is still reported, with a null status.
      on_dir(name, known ? &st : nullptr);
    } else if (entry->d_type == DT_REG) {
      if (hide_dot_names && name[0] == '.') continue;
      struct stat st;
      // A regular entry is kept only when fstatat confirms it is still a regular file.
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      on_file(name, st);
    }
  }
  return true;
}

int OpenDirectoryPath(const char* path) {
  // A null or empty path gives -1, and the readers then return false.
  if (path == nullptr || path[0] == '\0') return -1;
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool OnlySlashes(const char* path) {
  for (const char* p = path; *p != '\0'; ++p) {
    // An empty string also counts as only slashes, so RemoveTree refuses it.
    if (*p != '/') return false;
  }
  return true;
}

// Empties the directory open as dir_fd: files and links go, directories
// are emptied and removed in turn, each opened without following a link.
void RemoveEntriesAt(int dir_fd, const std::atomic<bool>* stop) {
  int own = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return;
  }
  DirCloser closer(dir);
  // The stop flag is checked before each entry, so a stop leaves the rest of the directory in
  // place. The final rmdir in RemoveTreeAt then fails.
  while (!StopRequested(stop)) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    switch (entry->d_type) {
      case DT_DIR:
        // Names are resolved relative to dir_fd, and RemoveTreeAt opens each subdirectory with
        // O_NOFOLLOW before descending.
        if (!IsDotOrDotDot(name)) RemoveTreeAt(dir_fd, name, stop);
        break;
      case DT_REG:
      case DT_LNK:
        // Failures are ignored, and entries of other or unknown types stay behind. Either way the
        // directory's own rmdir fails afterwards.
        unlinkat(dir_fd, name, 0);
        break;
      default:
        break;
    }
  }
}

}  // namespace

bool ReadDirectoryLists(const char* path, KZ_MultiString& dir_names,
                        KZ_MultiString& file_names,
                        std::vector<int64_t>& file_sizes,
                        std::vector<int64_t>& file_times,
                        std::vector<int64_t>& dir_times, bool hide_dot_names) {
  KZ_OwnedFd dir(OpenDirectoryPath(path));
  return ReadDirectoryListsAt(dir.Get(), dir_names, file_names, file_sizes, file_times,
                              dir_times, hide_dot_names);
}

bool ReadDirectoryListsAt(int dir_fd, KZ_MultiString& dir_names, KZ_MultiString& file_names,
                          std::vector<int64_t>& file_sizes, std::vector<int64_t>& file_times,
                          std::vector<int64_t>& dir_times, bool hide_dot_names) {
  // The outputs are cleared first, so a failed read leaves them empty rather than holding older
  // contents.
  dir_names.Clear();
  file_names.Clear();
  file_sizes.clear();
  file_times.clear();
  dir_times.clear();
  return ReadEntriesAt(
      dir_fd, hide_dot_names,
      [&](const char* name, const struct stat* st) {
        // A time is kept only with its name so the lists stay parallel.
        if (!dir_names.Append(name)) return;
        dir_times.push_back(st != nullptr ? static_cast<int64_t>(st->st_mtime) : 0);
      },
      [&](const char* name, const struct stat& st) {
        // The size and time are added only after the name is accepted, so the three file lists
        // keep the same indexes.
        if (!file_names.Append(name)) return;
        file_sizes.push_back(static_cast<int64_t>(st.st_size));
        file_times.push_back(static_cast<int64_t>(st.st_mtime));
      });
}

bool ReadDirectoryVectors(const char* path, std::vector<std::string>& dir_names,
                          std::vector<std::string>& file_names,
                          std::vector<int64_t>& file_sizes,
                          std::vector<int64_t>& file_times, bool hide_dot_names) {
  KZ_OwnedFd dir(OpenDirectoryPath(path));
  return ReadDirectoryVectorsAt(dir.Get(), dir_names, file_names, file_sizes, file_times,
                                hide_dot_names);
}

bool ReadDirectoryVectorsAt(int dir_fd, std::vector<std::string>& dir_names,
                            std::vector<std::string>& file_names,
                            std::vector<int64_t>& file_sizes, std::vector<int64_t>& file_times,
                            bool hide_dot_names) {
  dir_names.clear();
  file_names.clear();
  file_sizes.clear();
  file_times.clear();
  return ReadEntriesAt(
      dir_fd, hide_dot_names,
      [&](const char* name, const struct stat*) { dir_names.emplace_back(name); },
      [&](const char* name, const struct stat& st) {
        file_names.emplace_back(name);
        file_sizes.push_back(static_cast<int64_t>(st.st_size));
        file_times.push_back(static_cast<int64_t>(st.st_mtime));
      });
}

bool RemoveTree(const char* path, const std::atomic<bool>* stop) {
  // Rejects a relative path, an empty path and "/" in any spelling, so the loop below never
  // empties the string.
  if (path == nullptr || path[0] != '/' || OnlySlashes(path)) return false;
  // A link named as the tree would lead the removal into its target, which
  // may lie anywhere; only real directories are emptied. Trailing slashes
  // would make lstat follow the link, so they go first.
  std::string root(path);
  while (root.back() == '/') root.pop_back();
  const size_t slash = root.rfind('/');
  // "/a/b/" becomes "/a/b" with the parent "/a" and the name "b". For "/a" the slash is at 0, so
  // the parent is "/".
  const std::string parent = slash == 0 ? std::string("/") : root.substr(0, slash);
  KZ_OwnedFd parent_fd(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return parent_fd.Valid() && RemoveTreeAt(parent_fd.Get(), root.c_str() + slash + 1, stop);
}

bool RemoveTreeAt(int parent_fd, const char* name, const std::atomic<bool>* stop) {
  // The name must be a single component other than "." or "..", so openat stays inside parent_fd.
  if (parent_fd < 0 || name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
      IsDotOrDotDot(name)) {
    return false;
  }
  KZ_OwnedFd dir(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return false;
  RemoveEntriesAt(dir.Get(), stop);
  // The result depends only on the final rmdir, which succeeds only if the emptying above removed
  // everything.
  return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

bool ResolveConfiguredRoot(std::string* path) {
  if (path == nullptr || path->empty()) return false;
  char resolved[PATH_MAX];
  if (realpath(path->c_str(), resolved) == nullptr) return false;
  // On any failure *path is left as it was given.
  if (!IsSafeAbsolutePathEnd(resolved)) return false;
  *path = resolved;
  return true;
}

bool DirectoryExists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  std::string probe(path);
  // Appending "/." means stat succeeds only for a directory, or a link to one, even when the path
  // already ends in a slash.
  probe += probe.back() == '/' ? "." : "/.";
  struct stat st;
  return stat(probe.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int PathKind(const char* path, int64_t* size) {
  if (path == nullptr || path[0] == '\0') return -1;
  size_t length = strlen(path);
  // -2 marks a path too long to copy. Otherwise 0 means a directory, 1 a regular file and -1
  // anything else or a missing entry.
  if (length > kMaxPathCopy) return -2;
  std::string copy(path, length);
  while (copy.size() > 1 && copy.back() == '/') copy.pop_back();
  struct stat st;
  if (stat(copy.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return 0;
  if (S_ISREG(st.st_mode)) {
    if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
    return 1;
  }
  return -1;
}

bool IsReadableDirectory(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  std::string probe(path);
  if (probe.back() != '/') probe += '/';
  // The trailing slash makes access fail for anything that is not a directory.
  return access(probe.c_str(), R_OK) == 0;
}

bool StatEntry(const char* path, int64_t* size, int* kind, int64_t* modified) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return false;
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  if (kind != nullptr) {
    *kind = S_ISDIR(st.st_mode) ? 1 : S_ISREG(st.st_mode) ? 0 : -1;
  }
  if (modified != nullptr) *modified = static_cast<int64_t>(st.st_mtime);
  return true;
}

bool StatRegularFile(const char* path, int64_t* size, int64_t* changed,
                     int64_t* modified) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  if (changed != nullptr) *changed = static_cast<int64_t>(st.st_ctime);
  if (modified != nullptr) *modified = static_cast<int64_t>(st.st_mtime);
  return true;
}

int64_t OpenFileSize(FILE* file) {
  if (file == nullptr) return -1;
  off_t position = ftello(file);
  if (position < 0) return -1;
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(file);
  // The saved position is restored before returning, and a failed restore reports -1 even when the
  // end was found.
  if (fseeko(file, position, SEEK_SET) != 0 || end < 0) return -1;
  return static_cast<int64_t>(end);
}

bool MakeDirectory(const char* path, mode_t mode) {
  if (path == nullptr) return false;
  // A path shorter than two characters, such as "" or "/", is reported as done without calling
  // mkdir.
  if (strlen(path) < 2) return true;
  return mkdir(path, mode) == 0;
}

bool SetFileTimes(const char* path, int64_t modified, int64_t accessed) {
  if (path == nullptr) return false;
  if (modified <= 0 && accessed <= 0) return true;
  time_t now = time(nullptr);
  struct utimbuf times;
  // A time of 0 or less means now. Unlike SetTimesBeneath, utime follows a link to its target.
  times.modtime = modified > 0 ? static_cast<time_t>(modified) : now;
  times.actime = accessed > 0 ? static_cast<time_t>(accessed) : now;
  return utime(path, &times) == 0;
}

bool RemoveFile(const char* path) {
  // On POSIX, remove also deletes an empty directory.
  return path != nullptr && remove(path) == 0;
}

bool RenamePath(const char* from, const char* to) {
  return from != nullptr && to != nullptr && rename(from, to) == 0;
}

bool RemoveDirectory(const char* path) {
  return path != nullptr && rmdir(path) == 0;
}

std::string ExecutableDirectory() {
  char link[kMaxExeLink + 1];
  // readlink adds no terminator, so its byte count sets the string's length. A longer target is
  // cut at 4095 bytes.
  ssize_t n = readlink("/proc/self/exe", link, kMaxExeLink);
  if (n <= 0) return "/";
  std::string target(link, static_cast<size_t>(n));
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) return "/";
  // The folder is returned with its trailing slash, and "/" is returned whenever the link cannot
  // be read.
  return target.substr(0, slash + 1);
}

const char* LocalTimeText(int64_t seconds, char* buffer, size_t size,
                          bool time_first) {
  if (buffer == nullptr || size == 0) return buffer;
  struct tm parts;
  time_t t = static_cast<time_t>(seconds);
  // Writes "--" when the seconds are 0 or less or the conversion fails. SnapFileName treats that
  // text as an unreadable time.
  if (seconds <= 0 || localtime_r(&t, &parts) == nullptr) {
    snprintf(buffer, size, "--");
    return buffer;
  }
  int year = parts.tm_year + 1900;
  int month = parts.tm_mon + 1;
  if (time_first) {
    // Fields are not zero-padded, so 9:05:07 is written as "9:5:7".
    snprintf(buffer, size, "%d:%d:%d %d-%d-%d", parts.tm_hour, parts.tm_min,
             parts.tm_sec, year, month, parts.tm_mday);
  } else {
    snprintf(buffer, size, "%d-%d-%d %d:%d:%d", year, month, parts.tm_mday,
             parts.tm_hour, parts.tm_min, parts.tm_sec);
  }
  return buffer;
}
