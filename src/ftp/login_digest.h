// The login digest schemes. Clients learn the session id and key from the
// 331 reply and compute the same texts, so every byte of these formats is
// part of the protocol. All hexadecimal output is lower case.
#ifndef ZORVA_FTP_LOGIN_DIGEST_H
#define ZORVA_FTP_LOGIN_DIGEST_H

#include <stdint.h>

#include <string>

// The salt every login digest uses.
constexpr char kLoginSalt[] = "qzv-harlomint-sx7k";
constexpr size_t kShortDigestLength = 64;
constexpr size_t kLongDigestLength = 128;
constexpr size_t kResponseLength = 50;
constexpr size_t kWebTokenLength = 36;

// SHA-256 (the service's own) of the password followed by the salt.
std::string StorageDigest(const std::string& password);
// D256: "=_" and 62 more hexadecimal characters.
std::string ShortDigest(const std::string& secret, uint64_t challenge, uint32_t session_id,
                        uint64_t session_key);
// D512: "++" and 126 more hexadecimal characters.
std::string LongDigest(const std::string& secret, uint64_t challenge, uint32_t session_id,
                       uint64_t session_key);
// The server's proof for PASA clients (50 characters).
std::string LoginResponse(const std::string& response_code, uint64_t session_key,
                          uint64_t challenge);
// The web token of a session (36 characters); `storage` is the storage digest.
std::string WebToken(const std::string& storage, uint64_t session_key, uint32_t session_id);

#endif
