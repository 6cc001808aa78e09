// libFuzzer entry of FuzzHandshake (handshake_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzHandshake(data, size);
}
