// KZ_UtcTimeToStr: the UTC time stamp text "YYYYMMDDhhmmss" held in the
// object's own buffer. One object per user; not shared between threads.
#ifndef ZORVA_BASE_UTC_STAMP_H
#define ZORVA_BASE_UTC_STAMP_H

#include <stdint.h>

class KZ_UtcTimeToStr {
 public:
  static constexpr int kTextSize = 32;

  explicit KZ_UtcTimeToStr(int64_t t);

  // Converts t (negative counts as 0) and returns the text, which stays valid
  // until the next call or the object's end. "19000101010101" when t cannot
  // be converted.
  const char* Set(int64_t t);
  const char* Text() const { return text_; }

 private:
  char text_[kTextSize];
};

#endif
