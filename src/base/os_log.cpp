/*
 * Sends the service's entries to syslog, or to an installed sink function instead. The sink is one
 * process-wide atomic pointer, so any thread can swap it and each emit sees either the old or the
 * new sink.
 */
#include "base/os_log.h"

#include <stdio.h>
#include <syslog.h>

#include <atomic>

namespace {

constexpr char kIdentity[] = "Zorvasvr";
constexpr int kEntryMax = 1024;

std::atomic<OsLogSink> g_sink{nullptr};

}  // namespace

OsLogSink SetOsLogSink(OsLogSink sink) { return g_sink.exchange(sink); }

void OsLogEmit(int priority, const char* text) {
  OsLogSink sink = g_sink.load();
  if (sink != nullptr) {
    sink(priority, text);
  } else {
    syslog(priority, "%s", text);
  }
}

Kz_OsLog::~Kz_OsLog() { Close(); }

void Kz_OsLog::Open() {
  openlog(kIdentity, LOG_PID | LOG_NOWAIT, LOG_DAEMON);
  open_ = true;
}

void Kz_OsLog::Write(const char* message, bool is_error) {
  if (message == nullptr || message[0] == '\0') return;
  // The entry is built in a 1024-byte buffer; snprintf cuts a longer message to fit rather than
  // failing.
  char entry[kEntryMax];
  snprintf(entry, sizeof(entry), "%s: %s", kIdentity, message);
  OsLogEmit(is_error ? LOG_ERR : LOG_INFO, entry);
}

void Kz_OsLog::Close() {
  if (open_) {
    closelog();
    open_ = false;
  }
}
