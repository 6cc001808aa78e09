/*
 * Checks the time-to-text helpers in a fixed POSIX time zone. TimeText, ClockText and CTimeText
 * format local time, while KZ_UtcTimeToStr and UtcFromParts work in UTC whatever the zone. The
 * fixture sets TZ to UTC0 before each test and puts back the caller's TZ afterwards, with tzset
 * after each change. Times that are out of range give fixed refusal texts, and the Shape helper
 * lets tests on the current time check only the layout.
 */
#include <ctype.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "base/time_text.h"
#include "base/utc_stamp.h"

namespace {

// Runs each test in a fixed time zone and puts the caller's zone back.
class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps whether TZ was set at all, so TearDown can unset it again rather than leave an empty
    // value.
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    UseZone("UTC0");
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without tzset the C library would keep using the zone from the test.
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

constexpr int64_t kNov2023 = 1700000000;  // 2023-11-14 22:13:20 UTC
// Too large for the calendar functions, so it brings out each helper's refusal text.
constexpr int64_t kFarFuture = INT64_MAX / 2;

}  // namespace

TEST_F(TimeTextTest, TimeTextOrdersAndRefusals) {
  // Time 0 and negative times give "--" whatever the order argument.
  EXPECT_EQ(TimeText(0, 0), "--");
  EXPECT_EQ(TimeText(-5, 1), "--");
  EXPECT_EQ(TimeText(kFarFuture, 0), "--");
  // TimeText does not pad its fields with zeros.
  EXPECT_EQ(TimeText(1, 0), "1970-1-1 0:0:1");
  EXPECT_EQ(TimeText(kNov2023, 0), "2023-11-14 22:13:20");
  EXPECT_EQ(TimeText(kNov2023, 1), "22:13:20 2023-11-14");
  // Any order other than 1 gives the date-first form.
  EXPECT_EQ(TimeText(kNov2023, 7), "2023-11-14 22:13:20");
  // Local time, not UTC.
  UseZone("XST-3");
  EXPECT_EQ(TimeText(kNov2023, 0), "2023-11-15 1:13:20");
}

// The shape of a text: every digit becomes '9', every letter 'a'.
std::string Shape(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (isdigit(static_cast<unsigned char>(c))) {
      c = '9';
    } else if (isalpha(static_cast<unsigned char>(c))) {
      c = 'a';
    }
  }
  return out;
}

TEST_F(TimeTextTest, ClockTextForms) {
  // true gives day-month-year, false gives year-month-day; every field is zero-padded and the
  // third argument separates time from date.
  EXPECT_EQ(ClockText(kNov2023, true, ' '), "22:13:20 14-11-2023");
  EXPECT_EQ(ClockText(kNov2023, false, '_'), "22:13:20_2023-11-14");
  EXPECT_EQ(ClockText(3661, true, ' '), "01:01:01 01-01-1970");
  EXPECT_EQ(ClockText(kFarFuture, true, ' '), "Out of time");
  // The current time can't be known in advance, so only the layout is compared.
  EXPECT_EQ(Shape(ClockTextNow(true, ' ')), "99:99:99 99-99-9999");
  EXPECT_EQ(Shape(ClockTextNow(false, ' ')), "99:99:99 99-99-9999");
}

TEST_F(TimeTextTest, CTimeText) {
  EXPECT_EQ(CTimeText(0), "Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(CTimeText(kNov2023), "Tue Nov 14 22:13:20 2023");
  EXPECT_EQ(CTimeText(kFarFuture), "Out of time");
  std::string now = Shape(CTimeTextNow());
  // The day of the month is padded with a space, so a single-digit day gives a double space.
  EXPECT_TRUE(now == "aaa aaa 99 99:99:99 9999" || now == "aaa aaa  9 99:99:99 9999") << now;
  std::string plain = TimeTextNow(0);
  // Unpadded fields put the length between 12 characters (1-1 0:0:0 forms) and 19.
  EXPECT_EQ(plain.size() >= 12 && plain.size() <= 19, true) << plain;
  EXPECT_EQ(Shape(plain).find_first_not_of("9-: "), std::string::npos) << plain;
}

TEST_F(TimeTextTest, UtcTimeToStrIgnoresTheLocalZone) {
  UseZone("XST-3");
  struct Case {
    int64_t t;
    const char* text;
  } cases[] = {
      {0, "19700101000000"},
      {-100, "19700101000000"},
      {kNov2023, "20231114221320"},
      {951825600, "20000229120000"},
      {kFarFuture, "19000101010101"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(KZ_UtcTimeToStr(c.t).Text(), c.text) << c.t;
  }
  // Set both reformats the object and returns the new text, which Text then returns as well.
  KZ_UtcTimeToStr reused(0);
  EXPECT_STREQ(reused.Set(kNov2023), "20231114221320");
  EXPECT_STREQ(reused.Text(), "20231114221320");
}

TEST_F(TimeTextTest, UtcFromPartsClampsEachField) {
  UseZone("XST-3");
  struct Case {
    int year, month, day, hour, minute, second;
    int64_t t;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2023, 11, 14, 22, 13, 20, kNov2023},
      {2000, 2, 29, 12, 0, 0, 951825600},
      // 1 January 1900 lies before the epoch, so 0.
      {1899, 13, 0, 24, 60, 60, 0},
      {1969, 12, 31, 23, 59, 59, 0},
      // Out-of-range fields fall back one by one.
      {2024, 0, 32, -1, -1, -1, 1704067200},
      {2024, 13, 1, 0, 0, 0, 1704067200},
      {2024, 1, 1, 25, 61, 75, 1704067200},
      {2024, 1, 1, 23, 59, 59, 1704153599},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UtcFromParts(c.year, c.month, c.day, c.hour, c.minute, c.second),
              c.t)
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":"
        << c.minute << ":" << c.second;
  }
}
