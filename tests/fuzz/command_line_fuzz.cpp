// libFuzzer entry of FuzzCommandLine (command_line_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzCommandLine(data, size);
}
