// libFuzzer entry of FuzzHttpHead (http_head_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzHttpHead(data, size);
}
