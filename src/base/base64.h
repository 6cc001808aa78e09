// KZ_Base64: Base64 text of byte strings (standard alphabet, "=" padding, no
// line breaks) and its reverse. The object owns an input and an output buffer
// that grow in 4096-byte steps and are reused between calls; one object per
// user, not shared between threads.
#ifndef ZORVA_BASE_BASE64_H
#define ZORVA_BASE_BASE64_H

#include <memory>

class KZ_Base64 {
 public:
  // Largest input either direction takes.
  static constexpr int kMaxInput = 64 * 1024 * 1024;
  static constexpr int kBufferStep = 4096;

  KZ_Base64();
  virtual ~KZ_Base64();
  KZ_Base64(const KZ_Base64&) = delete;
  KZ_Base64& operator=(const KZ_Base64&) = delete;

  // Encodes the bytes of a NUL-terminated text, or len bytes of data. The
  // output is a NUL-terminated text. False for a missing input, a length
  // outside 0..kMaxInput or when memory runs out.
  bool Encode(const char* text);
  bool Encode(const unsigned char* data, int len);

  // Decodes a Base64 text. Bytes 7..13 (tab, line breaks and the like) and
  // blanks are dropped first; then groups of four characters are decoded,
  // "=" ends the group's data. Characters outside the alphabet are not
  // refused; they count as the value 0. A trailing group of two or three
  // characters yields one or two bytes. The output is followed by a NUL.
  bool Decode(const char* text);
  bool Decode(const char* text, int len);

  // Result of the last successful call; empty after a failed one.
  const char* Output() const { return output_len_ > 0 ? output_.get() : ""; }
  int OutputLength() const { return output_len_; }

 private:
  // Makes a buffer of at least need bytes, rounded up to kBufferStep, zeroed.
  static bool Prepare(std::unique_ptr<char[]>* buf, int* capacity, int need);

  std::unique_ptr<char[]> input_;
  int input_capacity_;
  int input_len_;
  std::unique_ptr<char[]> output_;
  int output_capacity_;
  int output_len_;
};

#endif
