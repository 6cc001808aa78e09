// A temporary program directory for a server object: config/ with a TLS
// certificate and a key encrypted with the built-in pass phrase, and a
// set.ini that puts the service on free ports (plus the given settings,
// which win over the port choices).
#ifndef ZORVA_TESTS_SUPPORT_INSTANCE_DIR_H
#define ZORVA_TESTS_SUPPORT_INSTANCE_DIR_H

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service/service_settings.h"
#include "support/free_port.h"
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
    ftp_port = FreePort();
    econ_port = FreePort();
    http_port = FreePort();
    https_port = FreePort();
    WriteConfig("set.ini", ComposeSettings(set_ini));
  }

  int ftp_port = -1;
  int econ_port = -1;
  int http_port = -1;
  int https_port = -1;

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
  // Merges the given text into sections (an INI file sees only the first
  // occurrence of a section) and adds the port keys it does not set.
  std::string ComposeSettings(const std::string& text) const {
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
    auto section = [&](const std::string& name) -> std::vector<std::string>& {
      for (auto& s : sections) {
        if (s.first == name) return s.second;
      }
      sections.emplace_back(name, std::vector<std::string>());
      return sections.back().second;
    };
    std::istringstream in(text);
    std::string line;
    std::string current = "Zorva_global";
    while (std::getline(in, line)) {
      if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
        current = line.substr(1, line.size() - 2);
        section(current);
      } else if (!line.empty()) {
        section(current).push_back(line);
      }
    }
    auto add_default = [&](const std::string& name, const std::string& key, int value) {
      std::vector<std::string>& lines = section(name);
      for (const std::string& l : lines) {
        if (l.compare(0, key.size() + 1, key + "=") == 0) return;
      }
      lines.push_back(key + "=" + std::to_string(value));
    };
    add_default("Zorva_ftp", "Service_portv4", ftp_port);
    add_default("Zorva_ftp", "Service_portv6", ftp_port);
    add_default("Zorva_extend", "Econ_portv4", econ_port);
    add_default("Zorva_extend", "Econ_portv6", econ_port);
    add_default("Zorva_http", "Service_portv4", http_port);
    add_default("Zorva_http", "Service_portv6", http_port);
    add_default("Zorva_http", "Service_sslv4port", https_port);
    add_default("Zorva_http", "Service_sslv6port", https_port);
    std::string out;
    for (auto& s : sections) {
      out += "[" + s.first + "]\n";
      for (const std::string& l : s.second) out += l + "\n";
    }
    return out;
  }

  TempDir dir_;
  bool ok_ = true;
};

#endif
