// Fuzz target: the arguments of PORT and EPRT. An accepted argument gives
// a port the server may connect to (above the privileged range); a refused
// one leaves no port behind.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ftp/port_argument.h"
#include "fuzz_targets.h"

int FuzzPortArgument(const uint8_t* data, size_t size) {
  // The argument as the session hands it over: cut at a NUL.
  const std::string argument =
      std::string(reinterpret_cast<const char*>(data), size).c_str();
  uint16_t port = 7;
  int rc = ParsePortArgument(argument.c_str(), &port);
  FUZZ_CHECK(rc >= kPortArgumentOk && rc <= kPortArgumentPortRange);
  if (rc == kPortArgumentOk) {
    FUZZ_CHECK(port >= kPortArgumentMinPort);
  } else {
    FUZZ_CHECK(port == 0);
  }
  port = 7;
  rc = ParseEprtArgument(argument.c_str(), &port);
  FUZZ_CHECK(rc == kPortArgumentOk || rc == kPortArgumentEmpty ||
             rc == kPortArgumentUnreadable || rc == kPortArgumentPortRange);
  if (rc == kPortArgumentOk) {
    FUZZ_CHECK(port >= kEprtArgumentMinPort);
  } else {
    FUZZ_CHECK(port == 0);
  }
  return 0;
}
