// The service's hexadecimal text form of binary values, as stored in the
// configuration files for enciphered passwords: every whole group of four
// bytes is one little-endian 32-bit number written as eight digits, the 1..3
// bytes left over are written as two digits each. Pure functions; any thread.
#ifndef ZORVA_BASE_HEX_TEXT_H
#define ZORVA_BASE_HEX_TEXT_H

// Largest input BinaryToHexText takes.
constexpr int kMaxHexBinaryBytes = 1000;

// Writes the text form of len bytes (1..kMaxHexBinaryBytes) and a NUL into
// out. Returns the text length, or 0 when len is out of range or out cannot
// hold the text and its NUL.
int BinaryToHexText(const unsigned char* data, int len, char* out, int out_size);

// Reads a text written by BinaryToHexText. Returns the byte count and puts a
// NUL byte after the bytes (so out needs count + 1 bytes); 0 when the text is
// empty, has an odd length, holds anything but hexadecimal digits, or out is
// too small.
int HexTextToBinary(const char* text, unsigned char* out, int out_size);

#endif
