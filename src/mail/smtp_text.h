// The texts of the SMTP client that need no connection: the mail it sends
// (its own headers, body and end mark) and the reading of server reply
// lines. Pure functions over caller-owned buffers; any thread.
#ifndef ZORVA_MAIL_SMTP_TEXT_H
#define ZORVA_MAIL_SMTP_TEXT_H

#include <stdint.h>

// A reply line holds at most this many characters before its CR LF, and at
// least kSmtpMinReplyLine, except a bare three-digit code.
constexpr int kSmtpMaxReplyLine = 997;
constexpr int kSmtpMinReplyLine = 4;
constexpr int kSmtpReplyCodeDigits = 3;

// TakeSmtpReply results besides a final line's length (3 or more).
constexpr int kSmtpReplyNeedMore = 0;
constexpr int kSmtpReplyBadLine = -2;

// What goes into the header of a mail. Null texts count as empty.
struct KZ_MailHeaderFields {
  const char* mail_from = nullptr;
  const char* send_to = nullptr;
  // The host address the mail reports, and the text that seeds its checks.
  const char* address_text = nullptr;
  const char* encode_string = nullptr;
  const char* port_text = nullptr;
  const char* subject = nullptr;
  // Seconds since the epoch and the 32-bit millisecond clock at sending.
  int64_t seconds = 0;
  uint32_t ms = 0;
};

// Writes the whole mail into out: the header lines, a blank line, the body
// and the end mark "\r\n.\r\n", followed by a NUL. A body line that starts
// with '.' goes out with one more '.' in front so that the server neither
// takes it for the end mark nor drops the dot. Returns the length without
// the NUL, or -1 when out (out_size bytes, NUL included) is too small or
// missing; body may be null for an empty body.
int ComposeMailMessage(const KZ_MailHeaderFields& fields, const char* body,
                       char* out, int out_size);

// Takes complete lines (ending in CR LF) from the front of data[0..*size).
// Lines that do not end a reply ("250-..." and any other text) are dropped.
// A final line is three digits followed by a blank and text, or three
// digits alone; it is copied without its CR LF, NUL-terminated, into line
// (room for kSmtpMaxReplyLine + 1 bytes), and its length is returned.
// Consumed bytes leave the buffer, the rest moves to its front and *size
// shrinks accordingly. kSmtpReplyNeedMore when no final line is complete
// yet (dropped lines are gone all the same); kSmtpReplyBadLine for a line
// shorter than kSmtpMinReplyLine (save a bare code) or longer than
// kSmtpMaxReplyLine, which is left in the buffer.
int TakeSmtpReply(char* data, int* size, char* line);

// The three-digit code at the start of a reply line; -1 when the line does
// not start with three digits.
int SmtpReplyCode(const char* line);

#endif
