// Real folders and a share table for the path fuzz targets, made once per
// process under /tmp and removed at exit.
#ifndef ZORVA_TESTS_FUZZ_SHARE_FIXTURE_H
#define ZORVA_TESTS_FUZZ_SHARE_FIXTURE_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ftp/ftp_resource.h"

class FuzzShares {
 public:
  static FuzzShares& Get() {
    static FuzzShares* shares = new FuzzShares();
    return *shares;
  }

  const KZ_FtpResource& table() const { return table_; }
  const std::string& backup_root() const { return backup_; }

  // Levels the targets pick from: below, at and between the share levels.
  static int32_t PickLevel(uint8_t bits) {
    static const int32_t kLevels[] = {-2, -1, 0, 3, 4, 5, 9, 1000};
    return kLevels[bits & 7];
  }

  // True when path is root or lies below it.
  static bool AtOrBelow(const std::string& path, const std::string& root) {
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
  }

 private:
  FuzzShares() {
    char name[] = "/tmp/zorva_fuzz_XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    root_ = name;
    for (const char* sub : {"data", "data/inner", "database", "sp ace", "pct", "bk"}) {
      mkdir((root_ + "/" + sub).c_str(), 0755);
    }
    backup_ = root_ + "/bk";
    const std::string file = root_ + "/myshare.txt";
    std::ofstream(file) << "0 * docs * " << root_ << "/data\n"
                        << "5 * inner * " << root_ << "/data/inner/\n"
                        << "3 * db * " << root_ << "/database\n"
                        << "-1 * sp ace * " << root_ << "/sp ace\n"
                        << "0 * a%2fb * " << root_ << "/pct\n"
                        << "4 * docs * " << root_ << "/database\n";
    if (!table_.Load(file.c_str()) || table_.Count() != 6) abort();
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Get().root_, ec);
    });
  }

  std::string root_;
  std::string backup_;
  KZ_FtpResource table_;
};

#endif
