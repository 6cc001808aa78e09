/*
 * Takes only the port from PORT and EPRT arguments and returns one of the kPortArgument result
 * codes. Both parsers write 0 to *port first, so every refusal leaves it zero, and both reject a
 * null or empty argument before reading.
 */
#include "ftp/port_argument.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

constexpr unsigned kPairMax = 256;
constexpr unsigned kPortMax = 65535;

}  // namespace

int ParsePortArgument(const char* argument, uint16_t* port) {
  *port = 0;
  if (argument == nullptr || argument[0] == '\0') return kPortArgumentEmpty;
  unsigned v[6];
  if (sscanf(argument, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
    return kPortArgumentUnreadable;
  }
  // A value of 256 passes here: p1 = 256 gives at least 65536, which the port check below refuses.
  // The four address numbers are read but never checked.
  if (v[4] > kPairMax || v[5] > kPairMax) return kPortArgumentPairRange;
  // For example, "10,0,0,1,4,1" gives 4 * 256 + 1 = 1025, the lowest port accepted, while
  // "10,0,0,1,4,0" gives 1024 and is refused.
  const unsigned value = v[4] * 256 + v[5];
  if (value < kPortArgumentMinPort || value > kPortMax) return kPortArgumentPortRange;
  *port = static_cast<uint16_t>(value);
  return kPortArgumentOk;
}

int ParseEprtArgument(const char* argument, uint16_t* port) {
  *port = 0;
  if (argument == nullptr || argument[0] == '\0') return kPortArgumentEmpty;
  const char* last = strrchr(argument, '|');
  if (last == nullptr) return kPortArgumentUnreadable;
  const char* previous = last;
  while (previous > argument && previous[-1] != '|') --previous;
  // Reached when no '|' precedes the last one, as in "5|" or a lone "|".
  if (previous == argument) return kPortArgumentUnreadable;
  const std::string field(previous, static_cast<size_t>(last - previous));
  unsigned value = 0;
  // An empty or non-numeric field reports PortRange, not Unreadable. Examples are "||", or
  // "|2|::1|2000" with no trailing '|', where the field becomes "::1".
  if (sscanf(field.c_str(), "%u", &value) != 1 || value < kEprtArgumentMinPort ||
      value > kPortMax) {
    return kPortArgumentPortRange;
  }
  *port = static_cast<uint16_t>(value);
  return kPortArgumentOk;
}
