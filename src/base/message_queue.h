#pragma once
// System V message queues of the service (pool workers, pool manager, log
// writers, io thread): created private to the process's user.
//
// A queue that any local account can read lets that account take the
// wake-up messages meant for a worker or writer, leaving a slot busy for
// good; so every queue is created with kOwnerQueueMode.
#include <sys/types.h>

constexpr mode_t kOwnerQueueMode = 0600;

// A new private queue of kOwnerQueueMode whose byte limit is set to `bytes`
// where the system allows it (the system's default stays otherwise).
// Returns the queue id, or -1 with errno set.
int CreateOwnerQueue(long bytes);
