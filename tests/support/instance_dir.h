// A temporary program directory for a server object: config/ with a TLS
// certificate and a key encrypted with the built-in pass phrase, and an
// optional set.ini.
#ifndef ZORVA_TESTS_SUPPORT_INSTANCE_DIR_H
#define ZORVA_TESTS_SUPPORT_INSTANCE_DIR_H

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "service/svr_config.h"
#include "support/temp_dir.h"
#include "support/tls_test_files.h"

class InstanceDir {
 public:
  explicit InstanceDir(const std::string& set_ini = std::string(), bool with_tls = true) {
    mkdir(Config().c_str(), 0755);
    if (with_tls) {
      TlsTestFiles files;
      ok_ = files.Create(dir_.path(), kBuiltinTlsPassPhrase) &&
            rename(files.certificate.c_str(), (Config() + "/sslcert.pem").c_str()) == 0 &&
            rename(files.key.c_str(), (Config() + "/sslkey.pem").c_str()) == 0;
    }
    if (!set_ini.empty()) WriteConfig("set.ini", set_ini);
  }

  bool ok() const { return ok_; }
  std::string path() const { return dir_.path(); }
  std::string Config() const { return dir_.path() + "/config"; }
  void WriteConfig(const std::string& name, const std::string& text) const {
    std::ofstream(Config() + "/" + name) << text;
  }
  std::string ReadConfig(const std::string& name) const {
    std::ifstream in(Config() + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  TempDir dir_;
  bool ok_ = true;
};

#endif
