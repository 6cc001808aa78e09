// Fuzz target: the line a client sends first on the fixed data port,
// "%08x %33s" in 43 bytes. An accepted line names a registration slot that
// exists, a key that fits its buffer, and ends in CR LF.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ftp/fixed_port_service.h"
#include "fuzz_targets.h"

int FuzzHandshake(const uint8_t* data, size_t size) {
  constexpr size_t kLine = 43;
  // Mostly whole lines; other lengths must be refused.
  const size_t length = size > kLine ? kLine : size;
  std::vector<char> line(data, data + length);
  uint32_t index = 0xffffffffu;
  char key[KZ_EFtpCon::kKeyLength + 2 + 8];
  memset(key, 'x', sizeof key);
  const int rc = KZ_EFtpCon::ParseHandshake(line.data(), line.size(), &index, key);
  FUZZ_CHECK(memchr(key, '\0', KZ_EFtpCon::kKeyLength + 2) != nullptr);
  if (length != kLine) FUZZ_CHECK(rc == KZ_EFtpCon::kLineShort);
  if (rc == KZ_EFtpCon::kLineOk) {
    FUZZ_CHECK(index < static_cast<uint32_t>(KZ_EFtpCon::kRegistrations));
    FUZZ_CHECK(strlen(key) >= 1 && strlen(key) <= KZ_EFtpCon::kKeyLength + 1);
    FUZZ_CHECK(line[kLine - 2] == '\r' && line[kLine - 1] == '\n');
  }
  return 0;
}
