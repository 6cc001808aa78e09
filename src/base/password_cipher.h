// The cipher of passwords stored in the configuration files (the SMTP
// password and an account's stored password): a keyed, length-preserving
// scrambler over a block that holds the password, a NUL byte and filler.
// The service only deciphers; the administrator's tool seals. Pure functions
// apart from the clock read by SealPassword; any thread.
#ifndef ZORVA_BASE_PASSWORD_CIPHER_H
#define ZORVA_BASE_PASSWORD_CIPHER_H

#include <string>

// The key and salt every stored password is sealed with.
constexpr char kStoredKeyPhrase[] =
    "Tembrel kv-agent, Stamp:Ovadim, Lorem quanta 7!!";
constexpr char kStoredSalt[] = "qzv-harlomint-sx7k";
constexpr int kStoredKeyPhraseLen = sizeof(kStoredKeyPhrase) - 1;
constexpr int kStoredSaltLen = sizeof(kStoredSalt) - 1;

constexpr int kMinCipherBlock = 8;
constexpr int kMinCipherKey = 2;
// The longest password either reader takes, and the largest block the mail
// reader takes.
constexpr int kMaxStoredPassword = 128;
constexpr int kMaxMailBlock = 128;
// SealPassword needs room for the text plus this many bytes.
constexpr int kSealRoom = 26;

// Enciphers (or deciphers) len bytes of block in place and writes a NUL at
// block[len], so the buffer needs len + 1 bytes. Refuses, leaving the block
// untouched, when the block or key is missing, len < 8, key_len < 2,
// salt_len < 0 or the salt is missing while salt_len > 0. Stores len in
// *len_out when given.
bool CipherBlock(unsigned char* block, int len, const unsigned char* key,
                 int key_len, const unsigned char* salt, int salt_len,
                 bool encipher, int* len_out = nullptr);

// Length of the sealed block for a password of n bytes (n >= 1): the
// password, its NUL and at least 9 filler bytes, a multiple of 8.
constexpr int SealedLength(int n) {
  const int m = (n + 1) / 8 * 8;
  return m + 16 > 255 ? m + 24 : m + 16;
}

// Seals the n-byte password text at the start of buf: NUL, clock-derived
// filler, then CipherBlock. buf needs SealedLength(n) + 1 bytes (at most
// n + kSealRoom). Returns the sealed length, or 0 when n < 1 or the key or
// salt are refused (buf untouched then).
int SealPassword(unsigned char* buf, int n, const unsigned char* key,
                 int key_len, const unsigned char* salt, int salt_len);

// Seals a password under the stored key and salt and gives the hexadecimal
// text to store. False for an empty password, one holding a NUL byte, or
// one too long for the hexadecimal form.
bool SealPasswordToHex(const std::string& password, std::string* hex);

// Readers of stored values. True with the password when the stored text
// deciphers under the stored key and salt to a usable password; false means
// the caller falls back to the plain-text setting.
// Mail: the block has 1..kMaxMailBlock bytes and the text is not empty.
bool ReadStoredMailPassword(const char* stored, std::string* password);
// Account: the text is not empty and has at most kMaxStoredPassword bytes.
bool ReadStoredAccountPassword(const char* stored, std::string* password);

#endif
