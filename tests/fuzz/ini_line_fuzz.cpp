// libFuzzer entry of FuzzIniLine (ini_line_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzIniLine(data, size);
}
