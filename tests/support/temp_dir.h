// A temporary directory for one test, removed with everything in it.
#ifndef ZORVA_TESTS_SUPPORT_TEMP_DIR_H
#define ZORVA_TESTS_SUPPORT_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>

class TempDir {
 public:
  // mkdtemp replaces the six X characters in place; on failure path_ stays empty, and the
  // destructor then removes nothing.
  TempDir() {
    char name[] = "/tmp/zorva_test_XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  // Errors go to ec, so a failed removal is ignored rather than thrown from the destructor.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

#endif
