// Raising the open-file limit: the soft limit goes up to what is needed or
// to the hard limit, never down; the process's own limits are put back.
#include "base/descriptor_limit.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
  KZ_DescriptorLimit result = KZ_DescriptorLimit::kFailed;
  uint64_t soft = 0;
  uint64_t hard = 0;
  rlim_t soft_in_force = 0;
};

// Runs EnsureDescriptorLimit in a child process that starts with the given
// limits: a hard limit, once lowered, cannot be raised again without
// privileges, so the test process keeps its own.
bool RunWithLimits(rlim_t soft, rlim_t hard, uint64_t needed, Outcome* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Outcome o;
    rlimit start{soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &start) == 0) {
      o.result = EnsureDescriptorLimit(needed, &o.soft, &o.hard);
      rlimit now;
      getrlimit(RLIMIT_NOFILE, &now);
      o.soft_in_force = now.rlim_cur;
    }
    _exit(write(fds[1], &o, sizeof(o)) == sizeof(o) ? 0 : 1);
  }
  close(fds[1]);
  bool ok = child > 0 && read(fds[0], out, sizeof(*out)) == sizeof(*out);
  close(fds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return ok;
}

TEST(DescriptorLimit, RaisesTheSoftLimitUpToTheHardOne) {
  rlimit own;
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048) {
    GTEST_SKIP() << "hard limit " << own.rlim_max << " too low";
  }
  struct Case {
    rlim_t soft_before;
    rlim_t hard_before;
    uint64_t needed;
    KZ_DescriptorLimit result;
    rlim_t soft_after;
  } cases[] = {
      {1024, 2048, 512, KZ_DescriptorLimit::kEnough, 1024},  // never lowered
      {256, 2048, 700, KZ_DescriptorLimit::kRaised, 700},
      {256, 2048, 2048, KZ_DescriptorLimit::kRaised, 2048},
      {256, 2048, 5000, KZ_DescriptorLimit::kHardTooLow, 2048},  // as far as it goes
      {2048, 2048, 5000, KZ_DescriptorLimit::kHardTooLow, 2048},
  };
  for (const Case& c : cases) {
    Outcome o;
    ASSERT_TRUE(RunWithLimits(c.soft_before, c.hard_before, c.needed, &o)) << c.needed;
    EXPECT_EQ(o.result, c.result) << c.needed;
    EXPECT_EQ(o.soft, c.soft_after) << c.needed;
    EXPECT_EQ(o.soft_in_force, c.soft_after) << c.needed;
    EXPECT_EQ(o.hard, c.hard_before) << c.needed;
  }
}

TEST(DescriptorLimit, NeedGrowsWithEverySessionKind) {
  KZ_DescriptorDemand none;
  KZ_DescriptorDemand full;
  full.ftp_sessions = 126;
  full.http_sessions = 72;
  full.pending = 254;
  full.listeners = 8;
  EXPECT_EQ(DescriptorsNeeded(none), kDescriptorsBase);
  EXPECT_EQ(DescriptorsNeeded(full), kDescriptorsBase + 126 * 4 + 72 * 2 + 254 + 8);
}

TEST(DescriptorLimit, OnlyResourceShortagesCallForAPause) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(AcceptOutOfDescriptors(e)) << e;
  for (int e : {EAGAIN, ECONNABORTED, EINTR, EPROTO, EPERM}) {
    EXPECT_FALSE(AcceptOutOfDescriptors(e)) << e;
  }
}

}  // namespace
