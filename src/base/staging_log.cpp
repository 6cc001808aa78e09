/*
 * Stages lines in one heap buffer and passes the whole filled part to the target's Append in a
 * single call. Write copies an optional stamp, the text and an optional CR LF into the buffer. It
 * hands the block over first when room is short or the oldest line has passed the hand-off age,
 * and again afterwards when less than kHandOffRoom remains. last_hand_off_ carries the age, and
 * Poll applies the same age rule between writes. Start must succeed, which needs a target, before
 * Write, Flush or Poll do anything.
 */
#include "base/staging_log.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "base/daemon_log.h"

namespace {
constexpr char kUnknownStamp[] = "? ";
}  // namespace

// A null clock falls back to NowSeconds.
KZ_MinMemLog::KZ_MinMemLog(ClockFn clock) : clock_(clock != nullptr ? clock : NowSeconds) {}

KZ_MinMemLog::~KZ_MinMemLog() { Stop(); }

int KZ_MinMemLog::FormatStamp(int64_t when, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  struct tm local;
  const time_t t = static_cast<time_t>(when);
  int n = -1;
  // The round-trip check rejects a 64-bit time that does not fit in time_t.
  if (static_cast<int64_t>(t) == when && localtime_r(&t, &local) != nullptr) {
    n = snprintf(out, out_size, "%d-%02d-%02d %02d:%02d:%02d  ", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  // This also covers a stamp that out_size cut short: out_size 2 gives "?" with length 1, and
  // out_size 1 gives an empty string with length 0.
  if (n < 0 || static_cast<size_t>(n) >= out_size) {
    n = snprintf(out, out_size, "%s", kUnknownStamp);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= out_size) n = static_cast<int>(out_size - 1);
  }
  return n;
}

void KZ_MinMemLog::SetTarget(KZ_DaemonLog* log) {
  if (log != nullptr) target_ = log;
}

bool KZ_MinMemLog::Start() {
  // A repeated Start while ready keeps the buffer and its staged text; without a target it returns
  // false.
  if (ready_ || target_ == nullptr) return ready_;
  buffer_.reset();
  buffer_.reset(new (std::nothrow) char[size_]);
  last_hand_off_ = clock_();
  fill_ = 0;
  // new (std::nothrow) yields null when memory is short, which leaves the object not ready.
  ready_ = static_cast<bool>(buffer_);
  return ready_;
}

void KZ_MinMemLog::HandOver(int64_t now) {
  if (target_ != nullptr) {
    if (fill_ > 0) target_->Append(buffer_.get(), fill_);
    last_hand_off_ = now;
  }
  fill_ = 0;
}

int KZ_MinMemLog::Write(const char* text, int length, bool with_stamp, bool with_line_end) {
  if (!ready_ || !buffer_) return 0;
  // Checked before the length is taken from the text itself.
  if (text == nullptr) return 0;
  size_t len = length > 0 ? static_cast<size_t>(length) : strlen(text);
  if (len == 0) return 1;
  // Lines of a fifth of the buffer or more are refused; with 98304 bytes, that is any line of
  // 19660 bytes or more.
  if (len >= static_cast<size_t>(size_ / 5)) return 0;

  const int64_t now = clock_();
  // A clock that went backwards restarts the age instead of holding lines until it catches up.
  if (now < last_hand_off_ || fill_ == 0) {
    // An empty buffer starts its age with this line, not with the last
    // hand-over, so that a quiet spell does not make the next line "old".
    last_hand_off_ = now;
  } else if (now - last_hand_off_ > hand_off_age_) {
    HandOver(now);
  }

  size_t stamp_len = 0;
  if (with_stamp) stamp_len = static_cast<size_t>(FormatStamp(now, stamp_, sizeof stamp_));
  const size_t needed = len + (with_line_end ? sizeof line_end_ : 0) + stamp_len;

  if (static_cast<size_t>(size_ - fill_) < needed) {
    HandOver(now);
    // After the hand-over the buffer is empty, so only a line larger than the whole buffer is
    // refused here.
    if (static_cast<size_t>(size_) < needed) return 0;
  }
  char* at = buffer_.get() + fill_;
  if (with_stamp) {
    memcpy(at, stamp_, stamp_len);
    at += stamp_len;
  }
  memcpy(at, text, len);
  at += len;
  if (with_line_end) {
    memcpy(at, line_end_, sizeof line_end_);
    at += sizeof line_end_;
  }
  fill_ = static_cast<int>(at - buffer_.get());

  // For example, a fill of 94300 of 98304 leaves 4004 bytes, under 4096, so the block goes out at
  // once.
  if (size_ - fill_ < kHandOffRoom) HandOver(now);
  return 1;
}

void KZ_MinMemLog::Flush() {
  if (!ready_) return;
  if (fill_ > 0 && target_ != nullptr && buffer_) target_->Append(buffer_.get(), fill_);
  // The age restarts even when nothing was appended.
  last_hand_off_ = clock_();
  fill_ = 0;
}

void KZ_MinMemLog::FlushIfReady() {
  if (!ready_) return;
  if (buffer_ && target_ != nullptr) {
    if (fill_ > 0) target_->Append(buffer_.get(), fill_);
    last_hand_off_ = clock_();
  }
  fill_ = 0;
}

void KZ_MinMemLog::Poll() {
  if (!ready_ || fill_ == 0) return;
  const int64_t now = clock_();
  if (now < last_hand_off_) {
    last_hand_off_ = now;
  } else if (now - last_hand_off_ > hand_off_age_) {
    HandOver(now);
  }
}

void KZ_MinMemLog::Stop() {
  buffer_.reset();
  fill_ = 0;
  ready_ = false;
}
