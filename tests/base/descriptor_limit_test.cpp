// Raising the open-file limit: the soft limit goes up to what is needed or
// to the hard limit, never down; the process's own limits are put back.
#include "base/descriptor_limit.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

struct Outcome {
  bool limits_set = false;  // the child could start from the asked limits
  KZ_DescriptorLimit result = KZ_DescriptorLimit::kFailed;
  uint64_t soft = 0;
  uint64_t hard = 0;
  rlim_t soft_in_force = 0;
};

// Runs EnsureDescriptorLimit in a child process that starts with the given
// limits: a hard limit, once lowered, cannot be raised again without
// privileges, so the test process keeps its own. A superuser's child may
// also start above the test process's hard limit.
bool RunWithLimits(rlim_t soft, rlim_t hard, uint64_t needed, Outcome* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Outcome o;
    rlimit start{soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &start) == 0) {
      o.limits_set = true;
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

struct LimitCase {
  rlim_t soft_before;
  rlim_t hard_before;
  uint64_t needed;
  KZ_DescriptorLimit result;
  rlim_t soft_after;
};

// The cases for a child whose hard limit is `hard`.
std::vector<LimitCase> LimitCases(rlim_t hard) {
  return {
      {hard / 2, hard, hard / 4, KZ_DescriptorLimit::kEnough, hard / 2},  // never lowered
      {hard / 8, hard, hard / 3, KZ_DescriptorLimit::kRaised, hard / 3},
      {hard / 8, hard, hard, KZ_DescriptorLimit::kRaised, hard},
      {hard / 8, hard, hard * 5 / 2, KZ_DescriptorLimit::kHardTooLow, hard},  // as far as it goes
      {hard, hard, hard * 5 / 2, KZ_DescriptorLimit::kHardTooLow, hard},
  };
}

// Hard limit the cases are written for; a process below it that may not
// raise its hard limit (a superuser may) runs them scaled to its own.
constexpr rlim_t kCaseHardLimit = 2048;
// Below this the scaled cases would no longer tell the outcomes apart.
constexpr rlim_t kLowestCaseHardLimit = 64;

TEST(DescriptorLimit, RaisesTheSoftLimitUpToTheHardOne) {
  rlim_t hard = kCaseHardLimit;
  Outcome probe;
  ASSERT_TRUE(RunWithLimits(hard, hard, 0, &probe));
  if (!probe.limits_set) {
    rlimit own;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_LT(own.rlim_max, hard) << "the child could not start below the hard limit";
    if (own.rlim_max < kLowestCaseHardLimit) {
      GTEST_SKIP() << "hard limit " << own.rlim_max << " too low, and this process may not raise it";
    }
    hard = own.rlim_max;
  }
  for (const LimitCase& c : LimitCases(hard)) {
    SCOPED_TRACE(testing::Message() << c.soft_before << "/" << c.hard_before << " needs "
                                    << c.needed);
    Outcome o;
    ASSERT_TRUE(RunWithLimits(c.soft_before, c.hard_before, c.needed, &o));
    ASSERT_TRUE(o.limits_set);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.soft, c.soft_after);
    EXPECT_EQ(o.soft_in_force, c.soft_after);
    EXPECT_EQ(o.hard, c.hard_before);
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
