// KZ_DaemonLog: one log file written asynchronously. Producers on any thread
// copy text into the active one of two large memory buffers; a writer thread
// of the log's own moves retired buffers to the file, so no producer ever
// waits for the disk. Producers wake the writer through a private System V
// message queue with non-blocking posts.
//
// Threads: Append, Tick, RequestFlush and the statistics getters may be
// called from any thread. Configure, Start and Stop belong to the one thread
// that controls the log (the service's start and stop sequence) and are never
// called concurrently with each other. The file is written only by the
// writer thread, and by Stop after the writer has ended.
#ifndef ZORVA_BASE_DAEMON_LOG_H
#define ZORVA_BASE_DAEMON_LOG_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "base/lock.h"

class KZ_DaemonLog {
 public:
  // Time source of the timer check, seconds since the epoch.
  using ClockFn = int64_t (*)();

  static constexpr uint64_t kBufferSize = 1572864;
  // Smaller wrap sizes are stored as "no limit".
  static constexpr uint64_t kMinWrapSize = 8388608;
  static constexpr uint64_t kDefaultFlushInterval = 600;
  static constexpr uint64_t kMinFlushInterval = 101;
  static constexpr uint64_t kMaxFlushInterval = 1199;
  static constexpr size_t kMaxPathLength = 1280;

  // Start results, read back with LastError().
  static constexpr int kStartOk = 0;
  static constexpr int kErrAlreadyRunning = -1;
  static constexpr int kErrNoPath = -2;
  static constexpr int kErrOpenFile = -5;
  static constexpr int kErrNoMemory = -6;
  static constexpr int kErrNoThread = -7;
  static constexpr int kErrNoQueue = -8;

  explicit KZ_DaemonLog(ClockFn clock = NowSeconds);
  virtual ~KZ_DaemonLog();
  KZ_DaemonLog(const KZ_DaemonLog&) = delete;
  KZ_DaemonLog& operator=(const KZ_DaemonLog&) = delete;

  // Ignored while running. max_size below kMinWrapSize means no limit; an
  // interval outside kMinFlushInterval..kMaxFlushInterval and a null or
  // over-long path leave the old value.
  void Configure(uint64_t max_size, uint64_t flush_interval, const char* path);
  // Opens the file, allocates the buffers, creates the queue and the writer.
  bool Start();
  // Copies length bytes into the active buffer; false when refused or
  // dropped because both buffers stayed full.
  bool Append(const char* data, int64_t length);
  // Asks the writer to check its timers: once the flush interval has passed
  // since the last write it writes whatever the active buffer holds.
  void Tick();
  // Asks the writer to write whatever the active buffer holds and flush.
  // The service asks every minute, so that no line waits longer for its
  // file; the append path itself never writes.
  void RequestFlush();
  // Stops the writer, writes both buffers (older text first), closes the
  // file. Safe to call at any time, also when never started.
  void Stop();

  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  uint64_t MaxSize() const { return max_size_; }
  uint64_t FlushInterval() const { return flush_interval_; }
  const char* Path() const { return path_; }

  // Size of the open file from its status; 0 when not running.
  uint64_t FileSize() const;
  uint64_t FilePosition() const { return file_pos_.load(std::memory_order_relaxed); }
  uint64_t TotalBytes() const { return total_bytes_.load(std::memory_order_relaxed); }
  uint64_t WrapCount() const { return wrap_count_.load(std::memory_order_relaxed); }
  uint64_t DroppedCount() const { return dropped_count_.load(std::memory_order_relaxed); }
  uint64_t RetryCount() const { return retry_count_.load(std::memory_order_relaxed); }
  uint64_t WriteErrorCount() const {
    return write_error_count_.load(std::memory_order_relaxed);
  }
  uint64_t AppendCount() const { return append_count_.load(std::memory_order_relaxed); }
  // Queue messages the writer has handled; lets a caller tell that earlier
  // posts have been acted on.
  uint64_t WakeCount() const { return wake_count_.load(std::memory_order_relaxed); }
  int LastError() const { return last_error_.load(std::memory_order_relaxed); }
  uint64_t ActiveFill() const;

 private:
  friend class KZ_DaemonLogTestPeer;

  // Wrapping needs a file larger than this; also the margin below max_size
  // at which Start empties an old file.
  static constexpr uint64_t kWrapFloor = 3145728;
  // Once the active buffer holds this much, producers wake the writer and
  // it retires the buffer.
  static constexpr uint64_t kRetireOnAppend = 524288;
  static constexpr long kMsgAppended = 1039;
  static constexpr long kMsgTimers = 1040;
  static constexpr int kAppendAttempts = 3;
  static constexpr size_t kWriterStackSize = 4u * 1024u * 1024u;
  static constexpr unsigned kQueueBytes = 4096;
  static constexpr unsigned kMinQueueBytes = 1024;
  // Stop re-posts its wake-up this often (in yields) in case it was lost.
  static constexpr int kStopRepostYields = 1000;

  static void* WriterMain(void* self);
  void WriterLoop(int queue);
  void SizeCheck();
  void TimerCheck();
  // Writes bytes of buffer which, then marks it empty and wraps the file
  // when it has grown to max_size.
  void WriteBuffer(int which, uint64_t bytes);
  void Post(long type);
  bool CreateQueue();
  void RemoveQueue();
  FILE* OpenFile() const;
  int ActiveIndex() const { return a_is_active_ ? 0 : 1; }

  const ClockFn clock_;

  std::atomic<bool> running_{false};
  // Guarded by lock_: the buffer selector and both fills.
  bool a_is_active_ = true;
  uint64_t fill_[2] = {0, 0};
  std::atomic<int> last_error_{0};
  // Owned by the writer while it runs, by Start and Stop otherwise.
  int64_t last_flush_ = 0;
  std::atomic<uint64_t> total_bytes_{0};
  std::unique_ptr<char[]> buffer_[2];
  // Set and cleared under lock_ so that FileSize may read it; written
  // through only by the writer and by Stop.
  FILE* file_ = nullptr;
  std::atomic<uint64_t> file_pos_{0};
  const uint64_t buffer_size_ = kBufferSize;
  uint64_t max_size_ = 0;
  uint64_t flush_interval_ = kDefaultFlushInterval;
  char path_[kMaxPathLength + 1] = {};
  std::atomic<bool> flush_requested_{false};
  std::atomic<uint64_t> wrap_count_{0};
  std::atomic<uint64_t> dropped_count_{0};
  std::atomic<uint64_t> retry_count_{0};
  std::atomic<uint64_t> write_error_count_{0};
  std::atomic<uint64_t> append_count_{0};
  std::atomic<uint64_t> wake_count_{0};
  mutable KZ_Lock lock_;
  std::atomic<bool> thread_alive_{false};
  std::atomic<bool> thread_started_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<int> queue_id_{-1};
  pthread_t thread_{};
  bool has_thread_ = false;
};

#endif
