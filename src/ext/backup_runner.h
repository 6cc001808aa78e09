// KZ_BackupRunner: the automatic backup (schedule, backup thread, tree
// mirror) and the file copies the io thread runs for the backup-area
// commands.
//
// Owns the backup thread's control record, the backup settings, the schedule
// state (request flag, time of the last start, readiness) and the backup and
// copy-job counters. The file read and write failure counters are shared with
// the transfers; the server owns them and hands them in.
//
// Threads: the start thread calls SetDiskFailureCounters and SetClock, and
// Prepare just before it starts the timer thread, which then calls
// TimerCheck every 100 seconds; session workers call
// RequestBackup and read the counters; the backup thread runs one pass and
// is the only writer of the backup counters; the io thread runs
// RunCopyJob; the stop sequence calls StopThread. Flags and counters are
// atomics, so no lock is taken anywhere here.
//
// Every copy writes a dot-named temporary file beside its destination and
// renames it over the destination only when complete, so a failed or
// stopped copy never leaves a half-written file where a good one was.
#ifndef ZORVA_EXT_BACKUP_RUNNER_H
#define ZORVA_EXT_BACKUP_RUNNER_H

#include <stddef.h>
#include <stdint.h>

#include <sys/stat.h>

#include <atomic>
#include <string>

#include "base/thread_control.h"

// The backup settings of set.ini, as the runner uses them.
struct KZ_BackupSettings {
  bool enabled = false;
  // A file also counts as changed when its modification time differs.
  bool check_time = true;
  // Entries whose name begins with '.' are neither copied nor deleted.
  bool hide_dot_names = true;
  // The backup loses what the source lost.
  bool sync_mode = false;
  int32_t gap_hours = 168;
  // Local hour (0..23) at which a due backup starts.
  int32_t exec_hour = 2;
  std::string source1;
  std::string dest1;
  std::string source2;
  std::string dest2;
};

// What the timer's backup check does.
enum class KZ_BackupDecision {
  kWait,   // not due
  kStart,  // start a backup now
  kBusy,   // a backup runs; a pending request is dropped
};

// The schedule as a pure function. last_start is 0 before the first run;
// local_hour is the local hour of now. Without a request a backup is due
// once gap_hours have passed since the last start, at exec_hour, or in any
// case one day later; a start less than a minute back counts as no start.
KZ_BackupDecision DecideBackup(int64_t now, int64_t last_start, int32_t gap_hours,
                               int32_t exec_hour, int local_hour, bool requested,
                               bool running);

// Name of the temporary file that a copy to a file called name writes first:
// "." + name + ".zorva-part"; when that would exceed the longest file name,
// the name is cut short and a digest of the whole name added.
std::string PartFileName(const std::string& name);
// True for names PartFileName makes.
bool IsPartFileName(const std::string& name);

class KZ_BackupRunner {
 public:
  using ClockFn = int64_t (*)();
  using LocalHourFn = int (*)(int64_t seconds);

  // One pool block per copying thread.
  static constexpr size_t kCopyBlock = 524288;
  // A new start is recorded this far in the past.
  static constexpr int64_t kStartBackdate = 60;
  // Copy-job types; 1..3 are accepted and dropped, 4..5 are refused by the
  // command before they are queued.
  static constexpr int kJobCopyFile = 0;
  static constexpr int kJobLastQueued = 3;

  enum class TimerResult { kNotReady, kWaiting, kBusy, kStarted, kStartFailed };

  KZ_BackupRunner();
  virtual ~KZ_BackupRunner();
  KZ_BackupRunner(const KZ_BackupRunner&) = delete;
  KZ_BackupRunner& operator=(const KZ_BackupRunner&) = delete;

  void Configure(const KZ_BackupSettings& settings) { settings_ = settings; }
  const KZ_BackupSettings& Settings() const { return settings_; }
  // Either may be null (then that failure is not counted).
  void SetDiskFailureCounters(std::atomic<int64_t>* read_failures,
                              std::atomic<int64_t>* write_failures);
  // Test seam: the clock and the local hour the schedule reads.
  void SetClock(ClockFn clock, LocalHourFn local_hour);

  // Configure, then decide once whether the schedule may ever start a
  // backup: it is enabled and pair 1 or pair 2 has both directories.
  bool Prepare(const KZ_BackupSettings& settings);
  bool Ready() const { return ready_.load(); }

  // The timer's check (every 100 s): starts the backup thread when due.
  TimerResult TimerCheck();
  // BKUP: the next check starts a backup unless one runs.
  void RequestBackup() { requested_.store(true); }
  bool Requested() const { return requested_.load(); }
  int64_t LastStart() const { return last_start_.load(); }
  bool Running() const { return control_.running.load(); }
  // Ends a running backup at its next block or directory entry and waits
  // for the thread to leave, at most the daemon stop limit (false: it still
  // runs).
  bool StopThread();

  // One backup pass over the configured pairs; the backup thread's body.
  // Pair 2 is visited only when pair 1 is configured.
  void RunPass(const std::atomic<bool>* stop);

  // Mirrors source into the existing directory dest: new and changed files
  // are copied, subdirectories made and walked; in sync mode what the source
  // lost is deleted. Below the two folders every entry is opened relative to
  // its directory without following a link, so neither side's walk leaves
  // its tree, even when a link is swapped in during the pass. buffer holds kCopyBlock bytes; stop (may be null) ends
  // the walk at the next entry or block. False when it could not begin or
  // the source could not be read.
  bool SyncTree(const std::string& source, const std::string& dest, char* buffer,
                const std::atomic<bool>* stop);
  // Copies one file unless dest already matches it; counts one success or
  // one failure. A link as source is not followed.
  bool CopyFile(const std::string& source, const std::string& dest, char* buffer,
                const std::atomic<bool>* stop);

  // One job of the io thread: type 0 copies source to dest (true when done
  // or already equal, counted in CopyJobsDone and IoBytes); types 1..3 are
  // dropped (false); same source and dest text succeed at once. Both paths
  // are opened beneath root: a path that leaves it through a link fails.
  bool RunCopyJob(int type, const std::string& root, const std::string& source,
                  const std::string& dest, const std::atomic<bool>* stop);

  int64_t BackupBytes() const { return backup_bytes_.load(std::memory_order_relaxed); }
  int64_t Successes() const { return successes_.load(std::memory_order_relaxed); }
  int64_t Failures() const { return failures_.load(std::memory_order_relaxed); }
  int64_t Passes() const { return passes_.load(std::memory_order_relaxed); }
  int64_t IoBytes() const { return io_bytes_.load(std::memory_order_relaxed); }
  int64_t CopyJobsDone() const { return copy_jobs_done_.load(std::memory_order_relaxed); }

 private:
  enum class CopyResult { kDone, kFailed, kTimeNotSet };

  static void ThreadBody(KZ_ThreadControl* control);
  // SyncTree between two open directories.
  bool SyncTreeAt(int src, int dst, char* buffer, const std::atomic<bool>* stop);
  // CopyFile from the open source in (-1: it did not open) to the name
  // dest_name of the directory open as dest_dir.
  bool CountedCopy(int in, int dest_dir, const std::string& dest_name, char* buffer,
                   const std::atomic<bool>* stop);
  // Writes the open regular file in into a temporary file beside dest_name
  // in dest_dir and renames it over dest_name. need_time: a modification
  // time that cannot be set fails the copy.
  CopyResult CopyThroughPart(int in, const struct stat& source_st, int dest_dir,
                             const std::string& dest_name, char* buffer,
                             const std::atomic<bool>* stop, std::atomic<int64_t>* bytes,
                             bool need_time);
  void CountRead();
  void CountWrite();

  KZ_BackupSettings settings_;
  KZ_ThreadControl control_;
  ClockFn clock_;
  LocalHourFn local_hour_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> requested_{false};
  std::atomic<int64_t> last_start_{0};
  std::atomic<int64_t>* read_failures_ = nullptr;
  std::atomic<int64_t>* write_failures_ = nullptr;
  std::atomic<int64_t> backup_bytes_{0};
  std::atomic<int64_t> successes_{0};
  std::atomic<int64_t> failures_{0};
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> io_bytes_{0};
  std::atomic<int64_t> copy_jobs_done_{0};
};

#endif
