// KZ_MinMemLog: a small staging buffer of one producer. It prefixes lines
// with the local time stamp and hands whole blocks of lines to a
// KZ_DaemonLog, so that the daemon log's lock is taken once per block rather
// than once per line.
//
// Threads: no lock of its own; the buffer belongs to one thread at a time
// (one session, or the service object under its own discipline).
#ifndef ZORVA_BASE_STAGING_LOG_H
#define ZORVA_BASE_STAGING_LOG_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/clock.h"

class KZ_DaemonLog;

class KZ_MinMemLog {
 public:
  using ClockFn = int64_t (*)();

  static constexpr int kDefaultSize = 98304;
  // Staged lines are handed over once the oldest of them is older than
  // this, whatever their size: with the file logs flushed every minute, a
  // line then reaches its file within about a minute and a half even in a
  // session that lasts for hours.
  static constexpr int64_t kDefaultHandOffAge = 30;
  // A block is handed over once less room than this remains.
  static constexpr int kHandOffRoom = 4096;
  static constexpr size_t kMaxStampLength = 55;

  explicit KZ_MinMemLog(ClockFn clock = NowSeconds);
  virtual ~KZ_MinMemLog();
  KZ_MinMemLog(const KZ_MinMemLog&) = delete;
  KZ_MinMemLog& operator=(const KZ_MinMemLog&) = delete;

  // A null log is ignored. The target is not owned.
  void SetTarget(KZ_DaemonLog* log);
  // Allocates the buffer; needs a target. True when ready.
  bool Start();
  // Stages one line; length <= 0 means the text's own length. 1 when the
  // line was staged (or was empty), 0 when it was refused.
  int Write(const char* text, int length, bool with_stamp, bool with_line_end);
  // Hands what is held to the target.
  void Flush();
  // Like Flush, but only with a buffer and a target; always empties the
  // buffer when ready.
  void FlushIfReady();
  // Hands the staged lines over when the oldest is older than the hand-off
  // age. Cheap when nothing is staged; the owner calls it from its waits.
  void Poll();
  // Frees the buffer; staged text that was not handed over is lost.
  void Stop();

  bool Ready() const { return ready_; }
  int Fill() const { return fill_; }
  int Size() const { return size_; }
  // The stamp of the last stamped line.
  const char* Stamp() const { return stamp_; }

  // Writes the stamp "YYYY-MM-DD hh:mm:ss  " for the local time of when,
  // or "? " when the local time cannot be computed. Returns its length.
  // out_size must be at least kMaxStampLength + 1.
  static int FormatStamp(int64_t when, char* out, size_t out_size);

 private:
  void HandOver(int64_t now);

  const ClockFn clock_;

  bool ready_ = false;
  int fill_ = 0;
  KZ_DaemonLog* target_ = nullptr;
  char line_end_[2] = {'\r', '\n'};
  char stamp_[kMaxStampLength + 1] = {};
  std::unique_ptr<char[]> buffer_;
  const int size_ = kDefaultSize;
  const int64_t hand_off_age_ = kDefaultHandOffAge;
  // When the oldest staged line was written (or the buffer last emptied).
  int64_t last_hand_off_ = 0;
};

#endif
