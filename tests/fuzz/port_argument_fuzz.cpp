// libFuzzer entry of FuzzPortArgument (port_argument_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzPortArgument(data, size);
}
