// Block checksums of joint transfers. Both ends compute them over every
// block they move, so every constant and step is part of the protocol.
// Pure functions over their bytes; any thread.
#ifndef ZORVA_FTP_JOINT_CHECKSUM_H
#define ZORVA_FTP_JOINT_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>

// The agreed values of an empty block.
constexpr uint64_t kJointChecksumAEmpty = 0x6a2e07c1886012a5ull;
constexpr uint64_t kJointChecksumBEmpty = 1;

// Checksum A (checksum mode 1): never 0. data may be null when size is 0.
uint64_t JointChecksumA(const void* data, size_t size);
// Checksum B (every other checksum mode): never 0.
uint64_t JointChecksumB(const void* data, size_t size);

#endif
