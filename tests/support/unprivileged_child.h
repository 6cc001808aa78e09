// Checks that only mean something for an ordinary user (a read-only
// directory, a file without write permission) when the test process is the
// superuser, as it is on the build machines: the check runs in a forked
// child that has given up the superuser's rights for good.
#ifndef ZORVA_TESTS_SUPPORT_UNPRIVILEGED_CHILD_H
#define ZORVA_TESTS_SUPPORT_UNPRIVILEGED_CHILD_H

#include <errno.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The user and group the child becomes ("nobody" on common systems).
constexpr uid_t kUnprivilegedUid = 65534;
constexpr gid_t kUnprivilegedGid = 65534;

// RunUnprivileged results besides the check's own (0..kCheckResultMax).
constexpr int kCheckResultMax = 120;
constexpr int kCannotDropRights = 125;  // the child kept or could not give them up
constexpr int kCheckOutOfRange = 126;   // the check returned something else
constexpr int kChildFailed = -1;        // no child, or it died of a signal

// Runs check() in a forked child that first leaves every supplementary group
// and becomes kUnprivilegedUid/kUnprivilegedGid, and returns what the check
// returned. The child ends with _exit: nothing of the test framework runs in
// it, and check must not use it either.
template <typename Check>
int RunUnprivileged(Check check) {
  const pid_t child = fork();
  if (child < 0) return kChildFailed;
  if (child == 0) {
    const bool dropped = setgroups(0, nullptr) == 0 && setgid(kUnprivilegedGid) == 0 &&
                         setuid(kUnprivilegedUid) == 0 && geteuid() == kUnprivilegedUid &&
                         getegid() == kUnprivilegedGid;
    // Rights that can be taken back were never given up.
    if (!dropped || setuid(0) == 0) _exit(kCannotDropRights);
    const int result = check();
    _exit(result >= 0 && result <= kCheckResultMax ? result : kCheckOutOfRange);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kChildFailed;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kChildFailed;
}

#endif
