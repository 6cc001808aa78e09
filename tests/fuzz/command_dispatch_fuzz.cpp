// libFuzzer entry of FuzzCommandDispatch (command_dispatch_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzCommandDispatch(data, size);
}
