/*
 * Builds the outgoing SMTP mail text and pulls final reply lines out of a receive buffer.
 * ComposeMailMessage fills a caller buffer through MessageWriter, which keeps a running length and
 * a sticky failure flag, so its many Format and Put calls need one check at the end through
 * Result. The two check headers come from the same six pieces, hashed with MD5 and SHA-256 in a
 * single pass and written as lower-case hex. TakeSmtpReply walks CR LF lines from the front of the
 * buffer and compacts whatever it did not consume.
 */
#include "mail/smtp_text.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/md5.h"
#include "base/sha256.h"

namespace {

// An empty text falls back just as a null one does, so a field set to "" also gets the default
// From or To.
const char* TextOr(const char* text, const char* fallback) {
  return text != nullptr && text[0] != '\0' ? text : fallback;
}

// Two hex characters per byte, high nibble first, so out needs 2 * size + 1 bytes for the text and
// its NUL.
void HexOf(const unsigned char* digest, int size, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < size; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  out[2 * size] = '\0';
}

// Appends to a fixed buffer; once something did not fit, every later call
// fails too, so the caller checks only at the end.
class MessageWriter {
 public:
  // A missing or zero-sized buffer starts the writer in the failed state, so Result gives -1
  // without any write.
  MessageWriter(char* out, int size) : out_(out), size_(size) {
    if (out_ == nullptr || size_ <= 0) {
      failed_ = true;
    } else {
      out_[0] = '\0';
    }
  }

  __attribute__((format(printf, 2, 3))) void Format(const char* format, ...) {
    if (failed_) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out_ + used_, static_cast<size_t>(size_ - used_), format,
                      args);
    va_end(args);
    // vsnprintf reports the length it wanted, which must stay below the room left so the NUL fits
    // as well. With size 10 and used 4, an n of 6 fails and an n of 5 fits.
    if (n < 0 || n >= size_ - used_) {
      Fail();
      return;
    }
    used_ += n;
  }

  void Put(const char* data, int length) {
    if (failed_) return;
    // Same rule as in Format: one byte is kept for the NUL, so a piece that exactly fills the rest
    // fails.
    if (length >= size_ - used_) {
      Fail();
      return;
    }
    memcpy(out_ + used_, data, static_cast<size_t>(length));
    used_ += length;
    out_[used_] = '\0';
  }

  int Result() const { return failed_ ? -1 : used_; }

 private:
  // Clearing the first byte leaves an empty string rather than a cut-off message.
  void Fail() {
    failed_ = true;
    out_[0] = '\0';
  }

  char* out_;
  int size_;
  int used_ = 0;
  bool failed_ = false;
};

// The body with a dot put in front of every line that starts with one.
void PutBody(MessageWriter& writer, const char* body) {
  if (body == nullptr) return;
  const char* line = body;
  while (*line != '\0') {
    // Each piece runs through its '\n', so line endings pass on as given; a last piece without one
    // runs to the NUL.
    const char* end = strchr(line, '\n');
    int length = end != nullptr ? static_cast<int>(end - line) + 1
                                : static_cast<int>(strlen(line));
    // Only the first character of a line is tested, so "." becomes ".." and "a.b" is left as it
    // is.
    if (line[0] == '.') writer.Put(".", 1);
    writer.Put(line, length);
    line += length;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWithCode(const char* line, int length) {
  return length >= kSmtpReplyCodeDigits && IsDigit(line[0]) &&
         IsDigit(line[1]) && IsDigit(line[2]);
}

}  // namespace

int ComposeMailMessage(const KZ_MailHeaderFields& fields, const char* body,
                       char* out, int out_size) {
  MessageWriter writer(out, out_size);
  const char* address = TextOr(fields.address_text, "");
  const char* encode = TextOr(fields.encode_string, "");
  const char* port = TextOr(fields.port_text, "");
  const char* subject = TextOr(fields.subject, "");

  writer.Format("From: <%s>\r\n", TextOr(fields.mail_from, "Zorva server"));
  writer.Format("To: <%s>\r\n", TextOr(fields.send_to, "All"));

  // The receiving side recomputes both digests from the address, its own
  // copy of the encode text and the two times, so they must be fed exactly
  // the pieces of "%s_%s%s_%s".
  char seconds[24];
  char ms[12];
  // Both times enter the digests as decimal text, so address "a", encode "e", seconds 10 and ms 5
  // are hashed as "a_e10_5".
  snprintf(seconds, sizeof(seconds), "%" PRId64, fields.seconds);
  snprintf(ms, sizeof(ms), "%u", static_cast<unsigned>(fields.ms));
  const char* pieces[] = {address, "_", encode, seconds, "_", ms};
  KZ_Md5 md5;
  KZ_Sha256 sha;
  for (const char* piece : pieces) {
    md5.Update(piece, strlen(piece));
    sha.Update(piece, strlen(piece));
  }
  unsigned char md5_digest[KZ_Md5::kDigestSize];
  unsigned char sha_digest[KZ_Sha256::kDigestSize];
  md5.Final(md5_digest);
  sha.Final(sha_digest);
  char md5_text[2 * KZ_Md5::kDigestSize + 1];
  char sha_text[2 * KZ_Sha256::kDigestSize + 1];
  HexOf(md5_digest, KZ_Md5::kDigestSize, md5_text);
  HexOf(sha_digest, KZ_Sha256::kDigestSize, sha_text);

  writer.Format(
      "X-zorva-ipv6: \"%s %s %s %s %s\"\r\nX-zorva-device: 0\r\n", address,
      md5_text, seconds, ms, port);
  writer.Format("X-zorva-next: \"%s\"\r\n", sha_text);
  if (subject[0] != '\0') {
    writer.Format("Subject: %s%s\r\n\r\n", subject, seconds);
  } else {
    writer.Format("Subject: Zorva server ip address email=%s\r\n\r\n",
                  seconds);
  }
  PutBody(writer, body);
  writer.Put("\r\n.\r\n", 5);
  return writer.Result();
}

int TakeSmtpReply(char* data, int* size, char* line) {
  int start = 0;
  int result = kSmtpReplyNeedMore;
  const int total = *size;
  while (start < total) {
    const char* begin = data + start;
    const char* end = static_cast<const char*>(
        memmem(begin, static_cast<size_t>(total - start), "\r\n", 2));
    if (end == nullptr) break;
    const int length = static_cast<int>(end - begin);
    const bool bare_code = length == kSmtpReplyCodeDigits &&
                           StartsWithCode(begin, length);
    // A bare code has only three characters and skips this length check; every other line must be
    // 4 to 997 characters long. A bad line breaks out before start moves, so it stays at the front
    // of the buffer.
    if (!bare_code &&
        (length < kSmtpMinReplyLine || length > kSmtpMaxReplyLine)) {
      result = kSmtpReplyBadLine;
      break;
    }
    start += length + 2;
    // Example: "250-A\r\n250 OK\r\n" drops the first line, copies "250 OK", consumes 15 bytes and
    // returns 6. Reading begin[3] is safe because a line that is not bare has at least four
    // characters.
    if (bare_code || (StartsWithCode(begin, length) && begin[3] == ' ')) {
      memcpy(line, begin, static_cast<size_t>(length));
      line[length] = '\0';
      result = length;
      break;
    }
  }
  if (start > 0) {
    memmove(data, data + start, static_cast<size_t>(total - start));
    *size = total - start;
  }
  return result;
}

int SmtpReplyCode(const char* line) {
  if (line == nullptr) return -1;
  int length = 0;
  while (length < kSmtpReplyCodeDigits && line[length] != '\0') ++length;
  if (!StartsWithCode(line, length)) return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}
