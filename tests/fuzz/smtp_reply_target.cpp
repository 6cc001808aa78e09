// Fuzz target: a mail server's replies arriving in pieces (sizes from the
// first byte) into the client's reply buffer, taken apart by TakeSmtpReply
// as KZ_SmtpClient::ReadReply does. A final line is a three-digit code with
// at most kSmtpMaxReplyLine characters; the buffer only ever shrinks by
// what was taken and never overflows.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_targets.h"
#include "mail/smtp_client.h"
#include "mail/smtp_text.h"

int FuzzSmtpReply(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + (data[0] & 127);
  ++data;
  --size;
  char reply[kSmtpReplyBufferSize + 1];
  char line[kSmtpMaxReplyLine + 1];
  int pending = 0;
  size_t used = 0;
  while (used < size) {
    size_t take = size - used < piece ? size - used : piece;
    const size_t room = static_cast<size_t>(kSmtpReplyBufferSize - pending);
    if (take > room) take = room;
    if (take == 0) break;  // the client gives up: buffer full
    memcpy(reply + pending, data + used, take);
    pending += static_cast<int>(take);
    used += take;
    for (;;) {
      const int before = pending;
      memset(line, 'z', sizeof line);
      const int length = TakeSmtpReply(reply, &pending, line);
      FUZZ_CHECK(pending >= 0 && pending <= before);
      reply[pending] = '\0';
      if (length == kSmtpReplyNeedMore) break;
      if (length == kSmtpReplyBadLine) return 0;  // the client ends the dialogue
      FUZZ_CHECK(length >= kSmtpReplyCodeDigits && length <= kSmtpMaxReplyLine);
      // A NUL byte inside a reply line is copied like any other byte.
      FUZZ_CHECK(line[length] == '\0');
      const int code = SmtpReplyCode(line);
      FUZZ_CHECK(code >= 0 && code <= 999);
      FUZZ_CHECK(length == kSmtpReplyCodeDigits || line[kSmtpReplyCodeDigits] == ' ');
    }
  }
  return 0;
}
