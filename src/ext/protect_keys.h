// The values command protection agrees on with a client: the session key
// CINT makes, its salt, and the step NEXP hands out. The key text is part of
// the protocol (the client rebuilds it from the CINT reply); the salt and the
// step only need to be unpredictable, as the client is told both.
// Pure functions; any thread.
#ifndef ZORVA_EXT_PROTECT_KEYS_H
#define ZORVA_EXT_PROTECT_KEYS_H

#include <stdint.h>

#include <string>

constexpr size_t kProtectKeyLength = 128;

// The salt made from a drawn value, the time in seconds and the session
// slot; its top and lowest bytes are never 0 and never above 99.
uint64_t ProtectSalt(uint64_t drawn, uint64_t now_seconds, int slot, bool ipv6);

// The 16-bit fold of a generator state that jitters the NEXP step.
uint32_t ProtectStepFold(uint64_t state, bool phase);

// The next NEXP step: grows by at least one and by the fold's jitter; a step
// that would stay below 2 takes milliseconds as well.
uint32_t ProtectNextStep(uint32_t step, uint32_t fold, uint32_t now_ms);

// SHA-512 of the client's value, the account secret, the salt and the
// server's value, as 128 lower-case hexadecimal characters; empty when the
// digest fails.
std::string ProtectSessionKey(uint64_t client_value, const char* secret, uint64_t salt,
                              uint64_t server_value);

#endif
