// The texts of the joint-transfer conversation: request and frame lines
// ("VERB ARGS*NAME|TAG"), the keyed TAG that authenticates every line in
// both directions, and the sequence fields of the replies and frames.
//
// Pure functions over bytes; any thread.
#ifndef ZORVA_FTP_JOINT_PROTOCOL_H
#define ZORVA_FTP_JOINT_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

constexpr size_t kJointTagLength = 60;
// The text before "|" is at least a verb, its blank and one more byte.
constexpr size_t kJointHeadMin = 6;

// The TAG of a text: SHA-256 over client_key as "%llx", the text and
// server_key as "%llx", as lower-case hex, the first digit replaced by '2',
// cut to kJointTagLength characters.
std::string JointTag(uint64_t client_key, const char* text, size_t length, uint64_t server_key);

// TEXT "|" TAG(TEXT) CR LF: every line the server sends.
std::string JointLine(uint64_t client_key, const std::string& text, uint64_t server_key);

// Results of ParseJointLine.
constexpr int kJointLineOk = 0;
constexpr int kJointLineMalformed = -1;
constexpr int kJointLineBadTag = -2;

struct KZ_JointLine {
  char verb[5] = {};     // the four letters, upper-cased
  std::string args;      // after the verb's blank, up to '*' (or '|')
  std::string name;      // after '*'; empty without one
  bool has_name = false;
};

// One received line, without its line feed (a CR before it is allowed).
// Blanks before the verb and after "|" are skipped; the text before "|"
// (from the verb on) must hold at least kJointHeadMin bytes and start with
// four letters and a blank; the TAG must be kJointTagLength characters and
// equal, ignoring case, the TAG of that text under the two keys. The name is
// not checked here, except that it may hold no NUL byte.
int ParseJointLine(const char* line, size_t length, uint64_t client_key, uint64_t server_key,
                   KZ_JointLine* out);

// The sequence field of a reply to a request carrying request_seq:
// slot + request_seq + 1 + now_ms % modulus, raised by minimum when below it.
uint32_t JointReplySequence(uint32_t slot, uint32_t request_seq, uint32_t now_ms,
                            uint32_t modulus, uint32_t minimum);
// The sequence field of a frame after one carrying previous:
// previous + step + now_ms % modulus, plus 10 when below 10.
uint32_t JointFrameSequence(uint32_t previous, uint32_t now_ms, uint32_t step,
                            uint32_t modulus);

#endif
