// libFuzzer entry of FuzzJointLine (joint_line_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzJointLine(data, size);
}
