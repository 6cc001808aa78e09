#include "ext/backup_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/block_pool.h"
#include "base/clock.h"
#include "base/owned_fd.h"
#include "fs/beneath.h"
#include "fs/file_system.h"

namespace {

constexpr int64_t kSecondsPerHour = 3600;
// A due backup that missed its hour starts anyway this much later.
constexpr int64_t kHourGraceSeconds = 86399;
// A start this recent is not yet taken as the last backup.
constexpr int64_t kFreshStartSeconds = 64;
constexpr mode_t kNewDirectoryMode = 0700;
constexpr mode_t kNewFileMode = 0666;

constexpr char kPartSuffix[] = ".zorva-part";
constexpr size_t kPartSuffixLength = sizeof(kPartSuffix) - 1;
// Longest file name most Linux file systems take.
constexpr size_t kMaxFileName = 255;
// Hexadecimal digits of the digest that marks a shortened part name.
constexpr size_t kPartDigestDigits = 16;

int LocalHour(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  if (localtime_r(&t, &parts) == nullptr) return -1;
  return parts.tm_hour;
}

bool Stopping(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// A configured folder with every link in it resolved; the text as given
// when it cannot be resolved (it is then found missing when used).
std::string ResolvedRoot(const std::string& path) {
  if (path.size() < 2) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

uint64_t NameDigest(const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Position of each name in a directory list, for matching the two sides of
// a directory without a scan per entry.
class NameIndex {
 public:
  explicit NameIndex(const std::vector<std::string>& names) {
    map_.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) map_.emplace(names[i], i);
  }
  // -1 when absent.
  long Find(const std::string& name) const {
    auto it = map_.find(name);
    return it == map_.end() ? -1 : static_cast<long>(it->second);
  }

 private:
  std::unordered_map<std::string_view, size_t> map_;
};

// True only when the name is certainly gone from the source: an entry that
// merely failed to show in the listing (a link, a special file, a read
// error) is never a reason to delete its backup.
bool SourceNameGone(int source_dir, const std::string& name) {
  struct stat st;
  return fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// A directory entry opened for reading its entries; a link in its place is
// refused, so the walk never leaves the tree it began in.
KZ_OwnedFd OpenSubdirectory(int parent, const std::string& name) {
  return KZ_OwnedFd(
      openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The last '/' part of a path and the directory before it.
bool SplitLast(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return false;
  *dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return *name != "." && *name != "..";
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The temporary file of one copy, a name in the directory open as dir:
// closed and removed on every way out unless Commit renamed it over its
// destination. dir must stay open while the object lives.
class PartFile {
 public:
  PartFile(int dir, std::string name, int fd) : dir_(dir), name_(std::move(name)), fd_(fd) {}
  ~PartFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlinkat(dir_, name_.c_str(), 0);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  int fd() const { return fd_; }
  // Closes the file; false when the last writes failed on close.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }
  bool Commit(const std::string& dest_name) {
    committed_ = renameat(dir_, name_.c_str(), dir_, dest_name.c_str()) == 0;
    return committed_;
  }

 private:
  int dir_;
  std::string name_;
  int fd_;
  bool committed_ = false;
};

// A pool block returned to the pool it came from.
class PoolBlock {
 public:
  PoolBlock() : pool_(ProcessPool()) {
    data_ = static_cast<char*>(PoolAlloc(pool_, KZ_BackupRunner::kCopyBlock));
  }
  ~PoolBlock() {
    if (data_ != nullptr) PoolFree(pool_, data_);
  }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
  char* get() const { return data_; }

 private:
  KZ_MMemXPool* pool_;
  char* data_;
};

}  // namespace

KZ_BackupDecision DecideBackup(int64_t now, int64_t last_start, int32_t gap_hours,
                               int32_t exec_hour, int local_hour, bool requested,
                               bool running) {
  if (running) return KZ_BackupDecision::kBusy;
  if (!requested) {
    const int64_t gap = static_cast<int64_t>(gap_hours) * kSecondsPerHour;
    const int64_t age = now - last_start;
    if (last_start + kFreshStartSeconds < now && age < gap) return KZ_BackupDecision::kWait;
    if (local_hour != exec_hour && age <= gap + kHourGraceSeconds) {
      return KZ_BackupDecision::kWait;
    }
  }
  return KZ_BackupDecision::kStart;
}

std::string PartFileName(const std::string& name) {
  if (name.size() + 1 + kPartSuffixLength <= kMaxFileName) {
    return "." + name + kPartSuffix;
  }
  char digest[kPartDigestDigits + 2];
  snprintf(digest, sizeof(digest), "~%016llx",
           static_cast<unsigned long long>(NameDigest(name)));
  const size_t keep = kMaxFileName - 1 - (kPartDigestDigits + 1) - kPartSuffixLength;
  return "." + name.substr(0, keep) + digest + kPartSuffix;
}

bool IsPartFileName(const std::string& name) {
  return name.size() > 1 + kPartSuffixLength && name[0] == '.' &&
         name.compare(name.size() - kPartSuffixLength, kPartSuffixLength, kPartSuffix) == 0;
}

KZ_BackupRunner::KZ_BackupRunner() : clock_(NowSeconds), local_hour_(LocalHour) {}

KZ_BackupRunner::~KZ_BackupRunner() { StopThread(); }

void KZ_BackupRunner::SetDiskFailureCounters(std::atomic<int64_t>* read_failures,
                                             std::atomic<int64_t>* write_failures) {
  read_failures_ = read_failures;
  write_failures_ = write_failures;
}

void KZ_BackupRunner::SetClock(ClockFn clock, LocalHourFn local_hour) {
  clock_ = clock != nullptr ? clock : NowSeconds;
  local_hour_ = local_hour != nullptr ? local_hour : LocalHour;
}

bool KZ_BackupRunner::Prepare(const KZ_BackupSettings& settings) {
  // Resolved once here: a link among the configured folders is taken as the
  // administrator set it at start, and a link swapped in later changes
  // nothing.
  KZ_BackupSettings resolved = settings;
  for (std::string* root : {&resolved.source1, &resolved.dest1, &resolved.source2,
                            &resolved.dest2}) {
    *root = ResolvedRoot(*root);
  }
  Configure(resolved);
  auto pair_exists = [](const std::string& source, const std::string& dest) {
    return DirectoryExists(source.c_str()) && DirectoryExists(dest.c_str());
  };
  bool ready = settings_.enabled && (pair_exists(settings_.source1, settings_.dest1) ||
                                     pair_exists(settings_.source2, settings_.dest2));
  ready_.store(ready);
  return ready;
}

KZ_BackupRunner::TimerResult KZ_BackupRunner::TimerCheck() {
  if (!ready_.load()) return TimerResult::kNotReady;
  const int64_t now = clock_();
  switch (DecideBackup(now, last_start_.load(), settings_.gap_hours, settings_.exec_hour,
                       local_hour_(now), requested_.load(), Running())) {
    case KZ_BackupDecision::kBusy:
      requested_.store(false);
      return TimerResult::kBusy;
    case KZ_BackupDecision::kWait:
      return TimerResult::kWaiting;
    case KZ_BackupDecision::kStart:
      break;
  }
  requested_.store(false);
  last_start_.store(now - kStartBackdate);
  if (!StartDaemonThread(&control_, this, ThreadBody)) return TimerResult::kStartFailed;
  return TimerResult::kStarted;
}

bool KZ_BackupRunner::StopThread() { return StopDaemonThread(&control_, nullptr); }

void KZ_BackupRunner::ThreadBody(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  static_cast<KZ_BackupRunner*>(control->owner)->RunPass(&control->stop);
  LeaveDaemonThread(control);
}

void KZ_BackupRunner::RunPass(const std::atomic<bool>* stop) {
  passes_.fetch_add(1, std::memory_order_relaxed);
  PoolBlock block;
  if (block.get() == nullptr) return;
  const KZ_BackupSettings& c = settings_;
  if (c.source1.size() < 2 || c.dest1.empty()) return;
  if (c.dest1.size() >= 2 && DirectoryExists(c.source1.c_str()) &&
      DirectoryExists(c.dest1.c_str())) {
    SyncTree(c.source1, c.dest1, block.get(), stop);
  }
  if (c.dest1.size() >= 2 && !Stopping(stop) && DirectoryExists(c.source2.c_str()) &&
      DirectoryExists(c.dest2.c_str())) {
    SyncTree(c.source2, c.dest2, block.get(), stop);
  }
}

void KZ_BackupRunner::CountRead() {
  if (read_failures_ != nullptr) read_failures_->fetch_add(1, std::memory_order_relaxed);
}

void KZ_BackupRunner::CountWrite() {
  if (write_failures_ != nullptr) write_failures_->fetch_add(1, std::memory_order_relaxed);
}

bool KZ_BackupRunner::SyncTree(const std::string& source, const std::string& dest,
                               char* buffer, const std::atomic<bool>* stop) {
  if (buffer == nullptr || Stopping(stop) || source.size() < 2 || dest.size() < 2) return false;
  KZ_OwnedFd dst(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dst.Valid()) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  KZ_OwnedFd src(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src.Valid()) return false;
  return SyncTreeAt(src.Get(), dst.Get(), buffer, stop);
}

bool KZ_BackupRunner::SyncTreeAt(int src, int dst, char* buffer, const std::atomic<bool>* stop) {
  if (Stopping(stop)) return false;
  const bool hide = settings_.hide_dot_names;

  std::vector<std::string> src_dirs, src_files;
  std::vector<int64_t> src_sizes, src_times;
  if (!ReadDirectoryVectorsAt(src, src_dirs, src_files, src_sizes, src_times, hide)) {
    return false;
  }
  // The destination is read with its dot names, so that temporary files a
  // crash left behind are found even when dot names are otherwise skipped.
  std::vector<std::string> all_dirs, all_files;
  std::vector<int64_t> all_sizes, all_times;
  if (!ReadDirectoryVectorsAt(dst, all_dirs, all_files, all_sizes, all_times, false)) {
    return false;
  }
  const NameIndex src_file_index(src_files);
  const NameIndex src_dir_index(src_dirs);

  std::vector<std::string> dst_dirs, dst_files;
  std::vector<int64_t> dst_sizes, dst_times;
  for (size_t i = 0; i < all_files.size(); ++i) {
    const std::string& name = all_files[i];
    if (IsPartFileName(name) && src_file_index.Find(name) < 0) {
      unlinkat(dst, name.c_str(), 0);
      continue;
    }
    if (hide && name[0] == '.') continue;
    dst_files.push_back(name);
    dst_sizes.push_back(all_sizes[i]);
    dst_times.push_back(all_times[i]);
  }
  for (const std::string& name : all_dirs) {
    if (!(hide && name[0] == '.')) dst_dirs.push_back(name);
  }

  if (settings_.sync_mode) {
    for (const std::string& name : dst_files) {
      if (Stopping(stop)) break;
      if (src_file_index.Find(name) >= 0 || !SourceNameGone(src, name)) continue;
      if (unlinkat(dst, name.c_str(), 0) != 0) failures_.fetch_add(1, std::memory_order_relaxed);
    }
    for (const std::string& name : dst_dirs) {
      if (Stopping(stop)) break;
      if (src_dir_index.Find(name) >= 0 || !SourceNameGone(src, name)) continue;
      if (!RemoveTreeAt(dst, name.c_str(), stop)) {
        failures_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  const NameIndex dst_file_index(dst_files);
  for (size_t i = 0; i < src_files.size(); ++i) {
    if (Stopping(stop)) break;
    long j = dst_file_index.Find(src_files[i]);
    if (j >= 0 && dst_sizes[j] == src_sizes[i] &&
        (!settings_.check_time || dst_times[j] == src_times[i])) {
      continue;
    }
    KZ_OwnedFd in(openat(src, src_files[i].c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    CountedCopy(in.Get(), dst, src_files[i], buffer, stop);
  }

  const NameIndex dst_dir_index(dst_dirs);
  for (const std::string& name : src_dirs) {
    if (Stopping(stop)) break;
    if (dst_dir_index.Find(name) < 0) mkdirat(dst, name.c_str(), kNewDirectoryMode);
    // Something else holding the name (a file, or a link that would lead
    // the walk out of the backup) keeps that subtree from being mirrored.
    KZ_OwnedFd dst_sub = OpenSubdirectory(dst, name);
    if (!dst_sub.Valid()) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    KZ_OwnedFd src_sub = OpenSubdirectory(src, name);
    if (src_sub.Valid()) SyncTreeAt(src_sub.Get(), dst_sub.Get(), buffer, stop);
  }
  return true;
}

bool KZ_BackupRunner::CopyFile(const std::string& source, const std::string& dest,
                               char* buffer, const std::atomic<bool>* stop) {
  std::string dest_dir, dest_name;
  KZ_OwnedFd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  KZ_OwnedFd dir;
  if (SplitLast(dest, &dest_dir, &dest_name)) {
    dir.Reset(open(dest_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir.Valid()) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return CountedCopy(in.Get(), dir.Get(), dest_name, buffer, stop);
}

bool KZ_BackupRunner::CountedCopy(int in, int dest_dir, const std::string& dest_name,
                                  char* buffer, const std::atomic<bool>* stop) {
  struct stat source_st;
  if (buffer == nullptr || in < 0 || fstat(in, &source_st) != 0 ||
      !S_ISREG(source_st.st_mode)) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  struct stat dest_st;
  if (fstatat(dest_dir, dest_name.c_str(), &dest_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(dest_st.st_mode) && dest_st.st_size == source_st.st_size &&
      (!settings_.check_time || dest_st.st_mtime == source_st.st_mtime)) {
    successes_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  CopyResult result = CopyThroughPart(in, source_st, dest_dir, dest_name, buffer, stop,
                                      &backup_bytes_, settings_.check_time);
  if (result != CopyResult::kDone) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  successes_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool KZ_BackupRunner::RunCopyJob(int type, const std::string& root, const std::string& source,
                                 const std::string& dest, const std::atomic<bool>* stop) {
  if (type < kJobCopyFile || type > kJobLastQueued) return false;
  if (source.empty() || dest.empty()) return false;
  if (source == dest) {
    copy_jobs_done_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (Stopping(stop) || type != kJobCopyFile) return false;
  // Both ends are opened beneath the area the job belongs to: neither a link
  // in the source's path nor one in the destination's leads out of it.
  struct stat source_st;
  KZ_OwnedFd in = OpenRegularForRead(root.c_str(), source.c_str(), &source_st);
  if (!in.Valid()) return false;
  std::string dest_name;
  KZ_OwnedFd dest_dir = OpenParentBeneath(root.c_str(), dest.c_str(), &dest_name);
  if (!dest_dir.Valid()) return false;
  struct stat dest_st;
  if (fstatat(dest_dir.Get(), dest_name.c_str(), &dest_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(dest_st.st_mode) && dest_st.st_size == source_st.st_size &&
      dest_st.st_mtime == source_st.st_mtime) {
    copy_jobs_done_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  PoolBlock block;
  if (block.get() == nullptr) return false;
  if (CopyThroughPart(in.Get(), source_st, dest_dir.Get(), dest_name, block.get(), stop,
                      &io_bytes_, false) != CopyResult::kDone) {
    return false;
  }
  copy_jobs_done_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

KZ_BackupRunner::CopyResult KZ_BackupRunner::CopyThroughPart(
    int in, const struct stat& source_st, int dest_dir, const std::string& dest_name,
    char* buffer, const std::atomic<bool>* stop, std::atomic<int64_t>* bytes, bool need_time) {
  if (dest_name.empty() || dest_name.find('/') != std::string::npos) return CopyResult::kFailed;
  // The source was opened with O_NONBLOCK so that a fifo swapped in for the
  // file could not block the open; a regular file reads the same either way.
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

  // Whatever holds the temporary name (a crash's leftover, or a link) goes
  // first, so the exclusive create never writes through somebody's link.
  const std::string part_name = PartFileName(dest_name);
  unlinkat(dest_dir, part_name.c_str(), 0);
  int out = openat(dest_dir, part_name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
  if (out < 0) {
    CountWrite();
    return CopyResult::kFailed;
  }
  PartFile part(dest_dir, part_name, out);
  struct stat old_st;
  if (fstatat(dest_dir, dest_name.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old_st.st_mode)) {
    // The replacement keeps the permissions and, where allowed, the owner
    // of the file it replaces, as an overwrite in place would.
    if (old_st.st_uid != geteuid() || old_st.st_gid != getegid()) {
      if (fchown(out, old_st.st_uid, old_st.st_gid) != 0) {
        // Not permitted for this process: the copy stays ours.
      }
    }
    fchmod(out, old_st.st_mode & 07777);
  }

  for (;;) {
    if (Stopping(stop)) return CopyResult::kFailed;
    ssize_t n = read(in, buffer, kCopyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      CountRead();
      return CopyResult::kFailed;
    }
    if (n == 0) break;
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
      CountWrite();
      return CopyResult::kFailed;
    }
    bytes->fetch_add(n, std::memory_order_relaxed);
  }

  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1] = source_st.st_mtim;
  const bool time_set = futimens(out, times) == 0;
  if (!part.Close()) {
    CountWrite();
    return CopyResult::kFailed;
  }
  if (!time_set && need_time) return CopyResult::kTimeNotSet;
  if (!part.Commit(dest_name)) return CopyResult::kFailed;
  return CopyResult::kDone;
}
