/*
 * Formats epoch seconds as local-time texts in several layouts, and turns UTC calendar parts back
 * into epoch seconds. Each formatter converts through localtime_r into a stack struct and prints
 * into a 64-byte stack buffer, so calls share no state between them or between threads.
 */
#include "base/time_text.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/clock.h"

namespace {

constexpr int kTextSize = 64;

bool LocalParts(int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

std::string TimeTextOf(int64_t t, int order) {
  struct tm lt;
  if (t < 1 || !LocalParts(t, &lt)) return "--";
  char text[kTextSize];
  const int year = lt.tm_year + 1900;
  const int month = lt.tm_mon + 1;
  // Fields are printed without padding: hour 9, minute 5, second 3 gives "9:5:3".
  if (order == 1) {
    snprintf(text, sizeof(text), "%d:%d:%d %d-%d-%d", lt.tm_hour, lt.tm_min,
             lt.tm_sec, year, month, lt.tm_mday);
  } else {
    snprintf(text, sizeof(text), "%d-%d-%d %d:%d:%d", year, month, lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_sec);
  }
  return text;
}

std::string CTimeOf(int64_t t, const char* failure) {
  time_t tt = static_cast<time_t>(t);
  // ctime_r writes at most 26 bytes and refuses years it cannot print.
  char text[kTextSize];
  if (ctime_r(&tt, text) == nullptr) return failure;
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  return std::string(text, len);
}

}  // namespace

std::string TimeText(int64_t t, int order) { return TimeTextOf(t, order); }

std::string TimeTextNow(int order) { return TimeTextOf(NowSeconds(), order); }

std::string ClockText(int64_t t, bool day_first, char separator) {
  struct tm lt;
  if (!LocalParts(t, &lt)) return "Out of time";
  char text[kTextSize];
  if (day_first) {
    snprintf(text, sizeof(text), "%02d:%02d:%02d%c%02d-%02d-%d", lt.tm_hour,
             lt.tm_min, lt.tm_sec, separator, lt.tm_mday, lt.tm_mon + 1,
             lt.tm_year + 1900);
  } else {
    snprintf(text, sizeof(text), "%02d:%02d:%02d%c%d-%02d-%02d", lt.tm_hour,
             lt.tm_min, lt.tm_sec, separator, lt.tm_year + 1900, lt.tm_mon + 1,
             lt.tm_mday);
  }
  return text;
}

std::string ClockTextNow(bool day_first, char separator) {
  struct tm lt;
  if (!LocalParts(NowSeconds(), &lt)) return "Out of time";
  char text[kTextSize];
  // Here the year always comes last and only day and month swap: month 3, day 7 reads "03-07-YYYY"
  // when not day_first and "07-03-YYYY" when day_first.
  snprintf(text, sizeof(text), "%02d:%02d:%02d%c%02d-%02d-%d", lt.tm_hour,
           lt.tm_min, lt.tm_sec, separator,
           day_first ? lt.tm_mday : lt.tm_mon + 1,
           day_first ? lt.tm_mon + 1 : lt.tm_mday, lt.tm_year + 1900);
  return text;
}

std::string CTimeText(int64_t t) { return CTimeOf(t, "Out of time"); }

std::string CTimeTextNow() { return CTimeOf(NowSeconds(), "Out_of_time"); }

int64_t UtcFromParts(int year, int month, int day, int hour, int minute,
                     int second) {
  if (year < 1900) year = 1900;
  if (month < 1 || month > 12) month = 1;
  if (day < 1 || day > 31) day = 1;
  if (hour < 0 || hour > 23) hour = 0;
  if (minute < 0 || minute > 59) minute = 0;
  if (second < 0 || second > 59) second = 0;
  struct tm parts;
  memset(&parts, 0, sizeof(parts));
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the parts as UTC whatever the local zone is, and it carries a day past the
  // month's end into the next month, so day 31 of month 4 becomes day 1 of month 5.
  time_t t = timegm(&parts);
  // This covers times before the epoch, such as any year from 1900 to 1969, and also the -1 that
  // timegm returns on failure.
  if (t < 0) return 0;
  return static_cast<int64_t>(t);
}
