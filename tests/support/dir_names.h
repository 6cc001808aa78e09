// The names in a directory, "." and ".." left out; empty when it cannot be
// read.
#ifndef ZORVA_TESTS_SUPPORT_DIR_NAMES_H
#define ZORVA_TESTS_SUPPORT_DIR_NAMES_H

#include <dirent.h>

#include <set>
#include <string>

inline std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

#endif
