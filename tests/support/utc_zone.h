// Runs with the time zone fixed to UTC and puts the old one back.
#ifndef ZORVA_TESTS_SUPPORT_UTC_ZONE_H
#define ZORVA_TESTS_SUPPORT_UTC_ZONE_H

#include <stdlib.h>
#include <time.h>

#include <string>

class UtcZone {
 public:
  UtcZone() {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  UtcZone(const UtcZone&) = delete;
  UtcZone& operator=(const UtcZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

#endif
