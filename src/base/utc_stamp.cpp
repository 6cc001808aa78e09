/*
 * Formats epoch seconds as a UTC "YYYYMMDDhhmmss" stamp in the object's own buffer, and falls back
 * to a fixed stamp when gmtime_r fails or the text would not fit.
 */
#include "base/utc_stamp.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

KZ_UtcTimeToStr::KZ_UtcTimeToStr(int64_t t) { Set(t); }

const char* KZ_UtcTimeToStr::Set(int64_t t) {
  if (t < 0) t = 0;
  time_t tt = static_cast<time_t>(t);
  struct tm tm_utc;
  if (gmtime_r(&tt, &tm_utc) == nullptr ||
      snprintf(text_, sizeof(text_), "%d%02d%02d%02d%02d%02d",
               tm_utc.tm_year + 1900, tm_utc.tm_mon + 1, tm_utc.tm_mday,
               tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec) >=
          static_cast<int>(sizeof(text_))) {
    snprintf(text_, sizeof(text_), "%s", "19000101010101");
  }
  return text_;
}
