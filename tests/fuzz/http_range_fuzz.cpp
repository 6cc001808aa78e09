// libFuzzer entry of FuzzHttpRange (http_range_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzHttpRange(data, size);
}
