// libFuzzer entry of FuzzSmtpReply (smtp_reply_target.cpp).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzSmtpReply(data, size);
}
