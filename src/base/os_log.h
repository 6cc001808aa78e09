// Kz_OsLog: the service's entries in the system log. Thread-safe as the
// system log itself is.
//
// The process-wide sink can be replaced (tests capture entries through it;
// machines without a system-log daemon lose nothing that matters).
#ifndef ZORVA_BASE_OS_LOG_H
#define ZORVA_BASE_OS_LOG_H

// Receives every entry: the syslog priority and the full entry text.
using OsLogSink = void (*)(int priority, const char* text);

// Replaces the sink of all system-log writers of the process; nullptr restores
// the real system log. Returns the previous sink (nullptr for the real one).
OsLogSink SetOsLogSink(OsLogSink sink);

// Writes one entry through the current sink.
void OsLogEmit(int priority, const char* text);

class Kz_OsLog {
 public:
  Kz_OsLog() = default;
  virtual ~Kz_OsLog();

  // Opens the system log under the identity "Zorvasvr", facility daemon.
  void Open();
  // One entry "Zorvasvr: <message>" at error or informational priority;
  // nothing for an empty message.
  void Write(const char* message, bool is_error);
  void Close();

 private:
  bool open_ = false;
};

#endif
