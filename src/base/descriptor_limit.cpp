/*
 * Adds up the descriptors a configuration needs, raises the soft open-file limit toward that sum
 * without passing the hard limit, and picks out accept errors caused by exhausted descriptors or
 * buffers.
 */
#include "base/descriptor_limit.h"

#include <errno.h>
#include <sys/resource.h>

uint64_t DescriptorsNeeded(const KZ_DescriptorDemand& demand) {
  // Example: 10 FTP and 5 HTTP sessions, 3 pending and 2 listeners need 64 + 40 + 10 + 3 + 2 =
  // 119.
  return kDescriptorsBase + demand.ftp_sessions * kDescriptorsPerFtpSession +
         demand.http_sessions * kDescriptorsPerHttpSession + demand.pending +
         demand.listeners;
}

KZ_DescriptorLimit EnsureDescriptorLimit(uint64_t needed, uint64_t* soft, uint64_t* hard) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return KZ_DescriptorLimit::kFailed;
  *soft = limit.rlim_cur;
  *hard = limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) {
    return KZ_DescriptorLimit::kEnough;
  }
  // Needed is capped at a finite hard limit; with soft 1024, hard 4096 and needed 5000 the soft
  // limit becomes 4096 and the result is kHardTooLow.
  const rlim_t wanted =
      limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed ? limit.rlim_max : needed;
  if (wanted > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return KZ_DescriptorLimit::kFailed;
    *soft = wanted;
  }
  return *soft >= needed ? KZ_DescriptorLimit::kRaised : KZ_DescriptorLimit::kHardTooLow;
}

bool AcceptOutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
