// Time texts for reports, listings and status output. Local time unless
// noted. Re-entrant; any thread.
#ifndef ZORVA_BASE_TIME_TEXT_H
#define ZORVA_BASE_TIME_TEXT_H

#include <stdint.h>

#include <string>

// order 1: "h:m:s Y-M-D"; any other order: "Y-M-D h:m:s", numbers unpadded.
// "--" when t < 1 or the time cannot be converted.
std::string TimeText(int64_t t, int order);
std::string TimeTextNow(int order);

// day_first: "hh:mm:ss<sep>DD-MM-YYYY"; otherwise "hh:mm:ss<sep>YYYY-MM-DD".
// "Out of time" when the time cannot be converted.
std::string ClockText(int64_t t, bool day_first, char separator);
// The current time; when not day_first the date reads "MM-DD-YYYY".
std::string ClockTextNow(bool day_first, char separator);

// The ctime() text without its newline; "Out of time" on failure.
std::string CTimeText(int64_t t);
// The same for the current time; "Out_of_time" on failure.
std::string CTimeTextNow();

// Seconds since the epoch of a UTC date and time. Years before 1900 count as
// 1900, a month outside 1..12 as January, a day outside 1..31 as 1, an hour
// outside 0..23 and a minute or second outside 0..59 as 0. A result before
// the epoch, or one that cannot be computed, is 0.
int64_t UtcFromParts(int year, int month, int day, int hour, int minute,
                     int second);

#endif
