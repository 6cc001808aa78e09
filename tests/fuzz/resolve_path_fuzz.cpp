// libFuzzer entry of FuzzResolvePath (resolve_path_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzResolvePath(data, size);
}
