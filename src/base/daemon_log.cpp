#include "base/daemon_log.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <new>

#include "base/message_queue.h"
#include "base/stdio_file.h"

namespace {

// The wake-up message: its type, then the type again as a 64-bit value and
// two 32-bit zeros. The writer reads only the type.
struct WakeMessage {
  long type;
  unsigned char body[16];
};

}  // namespace

KZ_DaemonLog::KZ_DaemonLog(ClockFn clock) : clock_(clock != nullptr ? clock : NowSeconds) {}

KZ_DaemonLog::~KZ_DaemonLog() { Stop(); }

void KZ_DaemonLog::Configure(uint64_t max_size, uint64_t flush_interval, const char* path) {
  if (running_.load(std::memory_order_acquire)) return;
  max_size_ = max_size >= kMinWrapSize ? max_size : 0;
  if (flush_interval >= kMinFlushInterval && flush_interval <= kMaxFlushInterval) {
    flush_interval_ = flush_interval;
  }
  if (path != nullptr) {
    size_t len = strnlen(path, kMaxPathLength + 1);
    if (len <= kMaxPathLength) {
      memcpy(path_, path, len);
      path_[len] = '\0';
    }
  }
}

FILE* KZ_DaemonLog::OpenFile() const {
  FILE* f = nullptr;
  if (max_size_ >= kMinWrapSize) {
    // A file already close to the limit would wrap almost at once and mix
    // old and new text; start it afresh instead.
    struct stat st;
    if (stat(path_, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) >= max_size_ - kWrapFloor) {
      if (truncate(path_, 0) != 0) {
        // Left as it is; the first write past max_size wraps it.
      }
    }
    // Not opened for appending: after a wrap the writer must be able to
    // overwrite from the start of the file.
    f = OpenOwnerOnly(path_, "r+be");
    if (f == nullptr) f = OpenOwnerOnly(path_, "w+be");
  } else {
    f = OpenOwnerOnly(path_, "a+be");
  }
  if (f != nullptr) fseeko(f, 0, SEEK_END);
  return f;
}

bool KZ_DaemonLog::CreateQueue() {
  const int q = CreateOwnerQueue(kQueueBytes >= kMinQueueBytes ? kQueueBytes : 0);
  if (q < 0) return false;
  queue_id_.store(q, std::memory_order_release);
  return true;
}

void KZ_DaemonLog::RemoveQueue() {
  int q = queue_id_.exchange(-1, std::memory_order_acq_rel);
  if (q >= 0) msgctl(q, IPC_RMID, nullptr);
}

bool KZ_DaemonLog::Start() {
  if (running_.load(std::memory_order_acquire)) {
    last_error_.store(kErrAlreadyRunning, std::memory_order_relaxed);
    return false;
  }
  last_error_.store(kStartOk, std::memory_order_relaxed);
  last_flush_ = clock_();
  thread_alive_.store(false);
  thread_started_.store(false);
  stop_requested_.store(false);
  flush_requested_.store(false);

  if (path_[0] == '\0') {
    last_error_.store(kErrNoPath, std::memory_order_relaxed);
    return false;
  }
  FILE* f = OpenFile();
  if (f == nullptr) {
    last_error_.store(kErrOpenFile, std::memory_order_relaxed);
    return false;
  }
  // The memory buffers are the buffering; a stdio buffer behind them would
  // only hold the tail of each block back from the file.
  setvbuf(f, nullptr, _IONBF, 0);
  std::unique_ptr<char[]> a(new (std::nothrow) char[buffer_size_]);
  std::unique_ptr<char[]> b(new (std::nothrow) char[buffer_size_]);
  if (!a || !b) {
    fclose(f);
    last_error_.store(kErrNoMemory, std::memory_order_relaxed);
    return false;
  }
  if (queue_id_.load(std::memory_order_acquire) < 0 && !CreateQueue()) {
    fclose(f);
    last_error_.store(kErrNoQueue, std::memory_order_relaxed);
    return false;
  }
  off_t pos = ftello(f);
  file_pos_.store(pos > 0 ? static_cast<uint64_t>(pos) : 0, std::memory_order_relaxed);
  {
    KZ_LockGuard guard(lock_);
    buffer_[0] = std::move(a);
    buffer_[1] = std::move(b);
    fill_[0] = 0;
    fill_[1] = 0;
    a_is_active_ = true;
    file_ = f;
  }

  pthread_attr_t attr;
  bool created = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, kWriterStackSize);
    created = pthread_create(&thread_, &attr, &KZ_DaemonLog::WriterMain, this) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!created) {
    RemoveQueue();
    {
      KZ_LockGuard guard(lock_);
      file_ = nullptr;
      buffer_[0].reset();
      buffer_[1].reset();
    }
    fclose(f);
    file_pos_.store(0, std::memory_order_relaxed);
    last_error_.store(kErrNoThread, std::memory_order_relaxed);
    return false;
  }
  has_thread_ = true;
  while (!thread_started_.load(std::memory_order_acquire)) SleepMs(0);
  {
    KZ_LockGuard guard(lock_);
    running_.store(true, std::memory_order_release);
  }
  return true;
}

void KZ_DaemonLog::Post(long type) {
  int q = queue_id_.load(std::memory_order_acquire);
  if (q < 0) return;
  WakeMessage msg;
  msg.type = type;
  int64_t wide = type;
  memset(msg.body, 0, sizeof msg.body);
  memcpy(msg.body, &wide, sizeof wide);
  // A full queue already holds a wake-up for the writer; losing this one
  // costs nothing, and a producer must never block here.
  msgsnd(q, &msg, sizeof msg.body, IPC_NOWAIT);
}

bool KZ_DaemonLog::Append(const char* data, int64_t length) {
  if (!running_.load(std::memory_order_acquire) || data == nullptr || length <= 0 ||
      static_cast<uint64_t>(length) >= buffer_size_) {
    return false;
  }
  append_count_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t len = static_cast<uint64_t>(length);
  for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
    bool copied = false;
    // The writer has nothing to do on an append wake-up until the active
    // buffer reaches the retire size; posting on every line would cost a
    // system call and a writer wake-up per line.
    bool wake = true;
    {
      KZ_LockGuard guard(lock_);
      // Rechecked under the lock: Stop clears the flag under it before it
      // takes the buffers away.
      if (!running_.load(std::memory_order_relaxed)) break;
      const int a = ActiveIndex();
      if (len < buffer_size_ - fill_[a]) {
        memcpy(buffer_[a].get() + fill_[a], data, len);
        fill_[a] += len;
        total_bytes_.fetch_add(len, std::memory_order_relaxed);
        copied = true;
        wake = fill_[a] >= kRetireOnAppend;
      }
    }
    if (wake) Post(kMsgAppended);
    if (copied) return true;
    SleepMs(1);
    retry_count_.fetch_add(1, std::memory_order_relaxed);
  }
  Post(kMsgAppended);
  dropped_count_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void KZ_DaemonLog::Tick() {
  if (running_.load(std::memory_order_acquire)) Post(kMsgTimers);
}

void KZ_DaemonLog::RequestFlush() {
  if (running_.load(std::memory_order_acquire) &&
      thread_alive_.load(std::memory_order_acquire)) {
    flush_requested_.store(true, std::memory_order_release);
    Post(kMsgTimers);
  }
}

void* KZ_DaemonLog::WriterMain(void* self) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto* log = static_cast<KZ_DaemonLog*>(self);
  log->WriterLoop(log->queue_id_.load(std::memory_order_acquire));
  return nullptr;
}

void KZ_DaemonLog::WriterLoop(int queue) {
  thread_alive_.store(true, std::memory_order_release);
  thread_started_.store(true, std::memory_order_release);
  for (;;) {
    WakeMessage msg;
    ssize_t got = msgrcv(queue, &msg, sizeof msg.body, 0, MSG_NOERROR);
    if (got < 0) {
      if (stop_requested_.load(std::memory_order_acquire)) break;
      // A queue removed under the writer would fail every receive at once;
      // spinning on it would burn a core for nothing.
      if (errno == EIDRM || errno == EINVAL) break;
      if (errno != EINTR) SleepMs(1);
      continue;
    }
    if (stop_requested_.load(std::memory_order_acquire)) break;
    if (msg.type == kMsgAppended) {
      SizeCheck();
    } else if (msg.type == kMsgTimers) {
      TimerCheck();
    }
    wake_count_.fetch_add(1, std::memory_order_relaxed);
  }
  thread_alive_.store(false, std::memory_order_release);
}

void KZ_DaemonLog::SizeCheck() {
  int retired;
  uint64_t bytes;
  {
    KZ_LockGuard guard(lock_);
    retired = ActiveIndex();
    bytes = fill_[retired];
    if (bytes < kRetireOnAppend) return;
    a_is_active_ = !a_is_active_;
    fill_[ActiveIndex()] = 0;
  }
  WriteBuffer(retired, bytes);
  last_flush_ = clock_();
}

void KZ_DaemonLog::TimerCheck() {
  const int64_t now = clock_();
  uint64_t elapsed = 0;
  if (now < last_flush_) {
    last_flush_ = now;
  } else {
    elapsed = static_cast<uint64_t>(now - last_flush_);
  }
  // Taken, not just read: a request that arrives while this one is served
  // stays set for its own wake-up.
  const bool flush = flush_requested_.exchange(false, std::memory_order_acq_rel);
  int retired = -1;
  uint64_t bytes = 0;
  {
    KZ_LockGuard guard(lock_);
    const int a = ActiveIndex();
    const uint64_t fill = fill_[a];
    if (elapsed < flush_interval_ && !flush && fill < buffer_size_ / 2) return;
    // Whatever is held, however little: a line kept back until the stop
    // is lost to a crash and hidden from whoever watches the file.
    if (fill > 0) {
      retired = a;
      bytes = fill;
      a_is_active_ = !a_is_active_;
      fill_[ActiveIndex()] = 0;
    }
  }
  if (retired >= 0) {
    WriteBuffer(retired, bytes);
    last_flush_ = now;
  }
  // After the write, so that a requested flush covers the block just
  // written.
  if (flush) fflush(file_);
}

void KZ_DaemonLog::WriteBuffer(int which, uint64_t bytes) {
  if (bytes > 0) {
    size_t done = fwrite(buffer_[which].get(), 1, bytes, file_);
    if (done != bytes) write_error_count_.fetch_add(1, std::memory_order_relaxed);
  }
  {
    KZ_LockGuard guard(lock_);
    fill_[which] = 0;
  }
  off_t pos = ftello(file_);
  if (pos < 0) return;
  if (max_size_ > kWrapFloor && static_cast<uint64_t>(pos) >= max_size_) {
    if (fseeko(file_, 0, SEEK_SET) == 0) {
      pos = 0;
      wrap_count_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  file_pos_.store(static_cast<uint64_t>(pos), std::memory_order_relaxed);
}

void KZ_DaemonLog::Stop() {
  if (has_thread_) {
    stop_requested_.store(true, std::memory_order_release);
    Post(kMsgTimers);
    int yields = 0;
    while (thread_alive_.load(std::memory_order_acquire)) {
      SleepMs(0);
      if (++yields % kStopRepostYields == 0) Post(kMsgTimers);
    }
    pthread_join(thread_, nullptr);
    has_thread_ = false;
  }
  RemoveQueue();

  bool was_running;
  {
    // From here on producers see the log stopped and leave the buffers alone.
    KZ_LockGuard guard(lock_);
    was_running = running_.load(std::memory_order_relaxed);
    running_.store(false, std::memory_order_release);
  }
  if (was_running && file_ != nullptr) {
    const int active = ActiveIndex();
    const int older = 1 - active;
    WriteBuffer(older, fill_[older]);
    WriteBuffer(active, fill_[active]);
  }
  FILE* f;
  {
    KZ_LockGuard guard(lock_);
    buffer_[0].reset();
    buffer_[1].reset();
    fill_[0] = 0;
    fill_[1] = 0;
    f = file_;
    file_ = nullptr;
  }
  if (f != nullptr) fclose(f);
  file_pos_.store(0, std::memory_order_relaxed);
}

uint64_t KZ_DaemonLog::FileSize() const {
  KZ_LockGuard guard(lock_);
  if (file_ == nullptr) return 0;
  struct stat st;
  if (fstat(fileno(file_), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t KZ_DaemonLog::ActiveFill() const {
  KZ_LockGuard guard(lock_);
  return fill_[ActiveIndex()];
}
