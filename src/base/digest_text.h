// Digests of byte strings as hexadecimal texts ("%02x" per byte in digest
// order). Any thread.
#ifndef ZORVA_BASE_DIGEST_TEXT_H
#define ZORVA_BASE_DIGEST_TEXT_H

#include <stddef.h>

// Buffer sizes, NUL included.
constexpr int kMd5TextSize = 33;
constexpr int kSha256TextSize = 65;

// Each writes the digest text of len bytes into out and returns true. On
// failure (data missing while len > 0, out too small) they return false and
// leave the text "-" when out has room for it.
bool Md5Text(const void* data, size_t len, char* out, int out_size);
// Upper-case digits ("%02X").
bool Md5TextUpper(const void* data, size_t len, char* out, int out_size);
bool Sha256Text(const void* data, size_t len, char* out, int out_size);

#endif
