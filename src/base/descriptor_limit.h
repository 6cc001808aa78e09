// How many file descriptors a configuration can need, raising the process's
// soft limit to cover it, and telling an accept failure for lack of
// descriptors apart from the others.
//
// A default soft limit of 1024 is below what a full server needs (every FTP
// session may hold its control and data connections, a passive listener and
// a file at once); without raising it the busiest moment is the one at which
// accept starts failing.
#ifndef ZORVA_BASE_DESCRIPTOR_LIMIT_H
#define ZORVA_BASE_DESCRIPTOR_LIMIT_H

#include <stdint.h>

// Control, data connection, passive listener and open file.
constexpr uint64_t kDescriptorsPerFtpSession = 4;
// Connection and open file.
constexpr uint64_t kDescriptorsPerHttpSession = 2;
// Logs, standard streams, the system log, queues, the pid file, TLS files
// being read, poll sets and some room for libraries.
constexpr uint64_t kDescriptorsBase = 64;

// A listener whose accept fails for lack of descriptors waits this long
// before it tries again, instead of spinning on the ready socket.
constexpr int kAcceptBackoffMs = 100;

struct KZ_DescriptorDemand {
  uint64_t ftp_sessions = 0;    // session slots of both families
  uint64_t http_sessions = 0;   // HTTP session slots
  uint64_t pending = 0;         // connections accepted before a session takes them
  uint64_t listeners = 0;       // listening sockets of every service
};

uint64_t DescriptorsNeeded(const KZ_DescriptorDemand& demand);

enum class KZ_DescriptorLimit {
  kEnough,      // the soft limit already covered the need
  kRaised,      // the soft limit was raised to cover it
  kHardTooLow,  // raised as far as the hard limit allows, still short
  kFailed,      // the limits could not be read or set
};

// Raises the soft RLIMIT_NOFILE towards needed (never above the hard limit,
// never lowers it). *soft and *hard receive the limits in force afterwards.
KZ_DescriptorLimit EnsureDescriptorLimit(uint64_t needed, uint64_t* soft, uint64_t* hard);

// True when accept failed because the process or the system ran out of
// descriptors or buffers, which the next accept will meet again at once.
bool AcceptOutOfDescriptors(int error);

#endif
