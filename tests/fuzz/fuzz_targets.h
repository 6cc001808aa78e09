// The bodies of the fuzz targets. Each libFuzzer program calls one of them;
// the corpus replay test calls all of them with every stored input, built
// with the normal compiler and without libFuzzer. They return 0 and stop the
// process (FUZZ_CHECK) when an invariant breaks.
#ifndef ZORVA_TESTS_FUZZ_FUZZ_TARGETS_H
#define ZORVA_TESTS_FUZZ_FUZZ_TARGETS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

[[noreturn]] inline void FuzzFail(const char* what, const char* file, int line) {
  fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, what);
  abort();
}
#define FUZZ_FAIL() FuzzFail("invariant", __FILE__, __LINE__)
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) FuzzFail(#condition, __FILE__, __LINE__); \
  } while (0)

int FuzzCommandLine(const uint8_t* data, size_t size);
int FuzzCommandDispatch(const uint8_t* data, size_t size);
int FuzzResolvePath(const uint8_t* data, size_t size);
int FuzzSplitSharePath(const uint8_t* data, size_t size);
int FuzzHttpHead(const uint8_t* data, size_t size);
int FuzzHttpRange(const uint8_t* data, size_t size);
int FuzzIniLine(const uint8_t* data, size_t size);
int FuzzJointLine(const uint8_t* data, size_t size);
int FuzzHandshake(const uint8_t* data, size_t size);
int FuzzFrameLine(const uint8_t* data, size_t size);
int FuzzSmtpReply(const uint8_t* data, size_t size);
int FuzzPortArgument(const uint8_t* data, size_t size);

#endif
