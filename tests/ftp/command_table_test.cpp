// The access gate's decision for gated commands: who is refused with which
// reply, before and after login.
#include <gtest/gtest.h>

#include <string>

#include "ftp/command_table.h"

namespace {

TEST(AccessGateTest, RefusalsByAccessAndSession) {
  // The fields in order are: gated; the backup rule (1 must be in backup mode, -1 must not, 0
  // either); the class-7 bar; the admin rule; and the login rule (1 after login, -1 only before, 0
  // either).
  const KZ_CommandAccess any{true, 0, false, false, 0};
  const KZ_CommandAccess logged{true, 0, false, false, 1};
  const KZ_CommandAccess before{true, 0, false, false, -1};
  const KZ_CommandAccess admin{true, 0, false, true, 1};
  const KZ_CommandAccess backup{true, 1, false, false, 1};
  const KZ_CommandAccess no_backup{true, -1, false, false, 1};
  const KZ_CommandAccess no_class7{true, 0, true, false, 1};
  // Before login a command open to either state runs whatever it asks of
  // a login, as the gate has always let it.
  const KZ_CommandAccess admin_either{true, 0, false, true, 0};

  // A default holder is not logged in. Each of the others copies user and sets one more flag.
  KZ_AccessHolder guest;
  KZ_AccessHolder user;
  user.logged_in = true;
  KZ_AccessHolder root = user;
  root.admin = true;
  KZ_AccessHolder saver = user;
  saver.backup_login = true;
  KZ_AccessHolder seven = user;
  seven.account_class = 7;

  // admin/guest gets "login first" rather than "unknown command", so the login check comes before
  // the admin check.
  struct Case {
    const char* what;
    const KZ_CommandAccess& access;
    const KZ_AccessHolder& holder;
    const char* refusal;  // nullptr: runs
  } cases[] = {
      {"any/guest", any, guest, nullptr},
      {"any/user", any, user, nullptr},
      {"logged/guest", logged, guest, "550 login first\r\n"},
      {"logged/user", logged, user, nullptr},
      {"before/guest", before, guest, nullptr},
      {"before/user", before, user, "550 unkonwn command\r\n"},
      {"admin/user", admin, user, "550 unknown command\r\n"},
      {"admin/root", admin, root, nullptr},
      {"admin/guest", admin, guest, "550 login first\r\n"},
      {"backup/user", backup, user, "550 must be in backup mode\r\n"},
      {"backup/saver", backup, saver, nullptr},
      {"no_backup/saver", no_backup, saver, "550 must not be backup mode\r\n"},
      {"no_backup/user", no_backup, user, nullptr},
      {"class7/seven", no_class7, seven, "550 unknown command\r\n"},
      {"class7/user", no_class7, user, nullptr},
      {"admin_either/guest", admin_either, guest, nullptr},
      {"admin_either/user", admin_either, user, "550 unknown command\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // AccessRefusal returns the reply to send, or nullptr when the command may run. The text is
    // compared byte for byte, line ending included.
    const char* got = AccessRefusal(c.access, c.holder);
    if (c.refusal == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), c.refusal);
    }
  }
}

}  // namespace
