// Fuzz target: joint-transfer request and frame lines. The first byte picks
// whether the rest is taken as a whole received line or as a text that is
// first sealed with its correct TAG, so the reading behind the TAG check is
// reached. A line the server itself wrote for a well-formed text must read
// back as that text.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ftp/joint_protocol.h"
#include "fuzz_targets.h"

namespace {

constexpr uint64_t kClientKey = 0x1234abcd5678ef01ULL;
constexpr uint64_t kServerKey = 0x0fedcba987654321ULL;

bool WellFormed(const std::string& text) {
  if (text.size() < kJointHeadMin || text.find('|') != std::string::npos) return false;
  for (int i = 0; i < 4; ++i) {
    if (!isalpha(static_cast<unsigned char>(text[i]))) return false;
  }
  if (text[4] != ' ') return false;
  const size_t star = text.find('*');
  return star == std::string::npos || text.find('\0', star) == std::string::npos;
}

}  // namespace

int FuzzJointLine(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool seal = (data[0] & 1) != 0;
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text;
  if (seal) {
    text = line;
    line = JointLine(kClientKey, text, kServerKey);
    FUZZ_CHECK(line.size() == text.size() + 1 + kJointTagLength + 2);
    line.pop_back();  // the reader gets the line without its line feed
  }
  KZ_JointLine out;
  const int rc = ParseJointLine(line.data(), line.size(), kClientKey, kServerKey, &out);
  FUZZ_CHECK(rc == kJointLineOk || rc == kJointLineMalformed || rc == kJointLineBadTag);
  if (rc == kJointLineOk) {
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(isupper(static_cast<unsigned char>(out.verb[i])));
    FUZZ_CHECK(out.verb[4] == '\0');
    FUZZ_CHECK(out.args.find('*') == std::string::npos);
    FUZZ_CHECK(out.args.find('|') == std::string::npos);
    FUZZ_CHECK(out.name.find('\0') == std::string::npos);
    FUZZ_CHECK(out.has_name || out.name.empty());
  }
  if (seal && WellFormed(text)) {
    FUZZ_CHECK(rc == kJointLineOk);
    FUZZ_CHECK(strncasecmp(out.verb, text.data(), 4) == 0);
    const size_t star = text.find('*');
    FUZZ_CHECK(out.has_name == (star != std::string::npos));
    FUZZ_CHECK(out.args == text.substr(5, star == std::string::npos ? std::string::npos
                                                                   : star - 5));
    if (out.has_name) FUZZ_CHECK(out.name == text.substr(star + 1));
  }
  return 0;
}
