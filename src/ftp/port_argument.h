// Reading the arguments of PORT ("h1,h2,h3,h4,p1,p2") and EPRT
// ("|family|address|port|"). Only the port is taken: the data connection
// always goes to the address the control connection came from, so the
// address parts are not read. Pure functions; any thread.
#ifndef ZORVA_FTP_PORT_ARGUMENT_H
#define ZORVA_FTP_PORT_ARGUMENT_H

#include <stdint.h>

// Results; each refusal has its own reply in the command handler.
constexpr int kPortArgumentOk = 0;
constexpr int kPortArgumentEmpty = 1;        // no argument at all
constexpr int kPortArgumentUnreadable = 2;   // PORT: not six numbers; EPRT: no "|...|"
constexpr int kPortArgumentPairRange = 3;    // PORT: p1 or p2 above 256
constexpr int kPortArgumentPortRange = 4;    // the port is outside the allowed range

// Lowest port PORT and EPRT accept.
constexpr unsigned kPortArgumentMinPort = 1025;
constexpr unsigned kEprtArgumentMinPort = 1024;

// PORT: six decimal numbers separated by commas; the port is p1 * 256 + p2
// and must lie within kPortArgumentMinPort..65535.
int ParsePortArgument(const char* argument, uint16_t* port);

// EPRT: the port is the decimal number between the last two '|' and must
// lie within kEprtArgumentMinPort..65535.
int ParseEprtArgument(const char* argument, uint16_t* port);

#endif
