// Captures system-log entries of the process for one test.
#ifndef ZORVA_TESTS_SUPPORT_OS_LOG_CAPTURE_H
#define ZORVA_TESTS_SUPPORT_OS_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "base/os_log.h"

class OsLogCapture {
 public:
  // Empties what an earlier capture recorded, then routes log entries to Record; the sink it
  // replaces is restored by the destructor.
  OsLogCapture() {
    Entries().clear();
    previous_ = SetOsLogSink(Record);
  }
  ~OsLogCapture() { SetOsLogSink(previous_); }

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(Mutex());
    std::vector<std::string> out;
    for (auto& e : Entries()) out.push_back(e.second);
    return out;
  }
  bool Has(int priority, const std::string& text) {
    std::lock_guard<std::mutex> guard(Mutex());
    for (auto& e : Entries()) {
      if (e.first == priority && e.second == text) return true;
    }
    return false;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  // Function-local statics, because Record is installed as a plain function and has no object to
  // store into.
  static std::vector<std::pair<int, std::string>>& Entries() {
    static std::vector<std::pair<int, std::string>> v;
    return v;
  }
  // May run on any logging thread, so it takes the same mutex as Texts and Has.
  static void Record(int priority, const char* text) {
    std::lock_guard<std::mutex> guard(Mutex());
    Entries().emplace_back(priority, text);
  }
  OsLogSink previous_;
};

#endif
