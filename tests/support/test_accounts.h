// The accounts most in-process server tests log in with.
#ifndef ZORVA_TESTS_SUPPORT_TEST_ACCOUNTS_H
#define ZORVA_TESTS_SUPPORT_TEST_ACCOUNTS_H

#include <string>

// myaccount.ini sections of root (administrator, level 9, password
// "rootpw") and joe (level 2, "joepw"). The extra lines go into each
// section, a backup directory for instance ("Backup_dir=...\n"); further
// accounts follow the returned text.
inline std::string RootAndJoeAccounts(const std::string& joe_lines = std::string(),
                                      const std::string& root_lines = std::string()) {
  return "[User_admin]\nActive_Mode=1\nUser_Name=root\nPass_Word=rootpw\nAccess_Level=9\n" +
         root_lines +
         "[User_guest]\nActive_Mode=1\nUser_Name=joe\nPass_Word=joepw\nAccess_Level=2\n" +
         joe_lines;
}

#endif
