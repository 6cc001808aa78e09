// One server object for the session fuzz target, started once per process
// on a throw-away folder and stopped, with the folder, at exit:
//
//   <root>/prog/config/   set.ini, myaccount.ini, myshare.txt, TLS files
//   <root>/docs/          share "docs" (level 0)
//   <root>/vault/         share "vault" (level 5)
//   <root>/backup/        backup directory of joe
//   <root>/sentinel.txt   beside the roots; nothing may ever touch it
//
// Accounts: root (administrator), joe (level 2, backup directory) and px
// (the proxy class). No power callback is set, so SHUT can only refuse.
// Every time-out is at its smallest accepted value.
//
// Threads: the fuzzing thread only; the server runs its own threads.
#ifndef ZORVA_TESTS_FUZZ_FTP_SERVER_FIXTURE_H
#define ZORVA_TESTS_FUZZ_FTP_SERVER_FIXTURE_H

#include <dirent.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/block_pool.h"
#include "base/clock.h"
#include "base/socket_io.h"
#include "service/server.h"
#include "service/service_settings.h"
#include "support/free_port.h"
#include "support/pool_ready.h"
#include "support/test_accounts.h"
#include "support/tls_test_files.h"

class FuzzFtpServer {
 public:
  static constexpr const char* kSentinelText = "left alone\n";
  static constexpr int kStartWaitMs = 20000;

  // Null when the server could not be started (the caller then fails).
  static FuzzFtpServer* Get() {
    static FuzzFtpServer* server = Make();
    return server;
  }

  KZ_ZFtpSvr& server() { return *server_; }
  const std::string& root() const { return root_; }
  const std::string& docs() const { return docs_; }
  const std::string& vault() const { return vault_; }
  const std::string& backup() const { return backup_; }

  // Puts the three roots back to their first contents, so that what one
  // input made never changes what the next one sees.
  void ResetRoots() {
    if (Fingerprint() == fingerprint_) return;
    for (const std::string& dir : {docs_, vault_, backup_}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
      }
    }
    Populate();
    fingerprint_ = Fingerprint();
  }

  // True when nothing beside the roots appeared, went or changed.
  bool OutsideUntouched() const {
    struct stat st;
    if (lstat(sentinel_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_mtim.tv_sec != sentinel_stat_.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != sentinel_stat_.st_mtim.tv_nsec ||
        st.st_ino != sentinel_stat_.st_ino ||
        st.st_size != static_cast<off_t>(strlen(kSentinelText))) {
      return false;
    }
    return Entries(root_) == top_entries_;
  }

  // Blocks handed out by the server's pool now, over all classes.
  int PoolBlocksUsed() const {
    KZ_MMemXPool* pool = ProcessPool();
    if (pool == nullptr) return 0;
    int used = 0;
    for (int c = 0; c < KZ_MMemXPool::kClassCount; ++c) used += pool->Used(c);
    return used;
  }

  // The open descriptors of the process.
  static int OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
  }

 private:
  static FuzzFtpServer* Make() {
    // Writes to a connection the target has closed must fail, not stop the
    // process (the service's own threads block the signal too).
    signal(SIGPIPE, SIG_IGN);
    auto* f = new FuzzFtpServer();
    if (!f->Start()) {
      fprintf(stderr, "fuzz server: could not start under %s\n", f->root_.c_str());
      return nullptr;
    }
    atexit([] {
      FuzzFtpServer* self = Get();
      if (self == nullptr) return;
      self->server_->StopService();
      std::error_code ec;
      std::filesystem::remove_all(self->root_, ec);
    });
    return f;
  }

  bool Start() {
    char name[] = "/tmp/zorva_fuzz_ftp_XXXXXX";
    if (mkdtemp(name) == nullptr) return false;
    root_ = name;
    const std::string prog = root_ + "/prog";
    const std::string config = prog + "/config";
    docs_ = root_ + "/docs";
    vault_ = root_ + "/vault";
    backup_ = root_ + "/backup";
    sentinel_ = root_ + "/sentinel.txt";
    for (const std::string& d : {prog, config, docs_, vault_, backup_}) {
      if (mkdir(d.c_str(), 0755) != 0) return false;
    }
    std::ofstream(sentinel_) << kSentinelText;
    if (lstat(sentinel_.c_str(), &sentinel_stat_) != 0) return false;
    Populate();
    fingerprint_ = Fingerprint();

    TlsTestFiles tls;
    if (!tls.Create(root_, kBuiltinTlsPassPhrase) ||
        rename(tls.certificate.c_str(), (config + "/sslcert.pem").c_str()) != 0 ||
        rename(tls.key.c_str(), (config + "/sslkey.pem").c_str()) != 0) {
      return false;
    }
    // Whatever else the TLS helper left in the root goes now.
    for (const std::string& extra : {tls.plain_key, tls.other_key}) {
      if (!extra.empty()) unlink(extra.c_str());
    }
    const int ftp_port = FreePort();
    const int econ_port = FreePort();
    const int http_port = FreePort();
    const int https_port = FreePort();
    std::ofstream(config + "/set.ini")
        << "[Zorva_global]\n"
        << "[Zorva_ftp]\nService_portv4=" << ftp_port << "\nService_portv6=" << ftp_port
        << "\nNo_cmdextend=0\n"
        << "[Zorva_extend]\nEcon_portv4=" << econ_port << "\nEcon_portv6=" << econ_port
        << "\nEconn_connecttimeout=12\nEconn_datawaittimeout=12\nLog_level=1\n"
        << "[Zorva_option]\nConnect_timeout=12\nJoint_cmdtimeout=16\n"
        << "File_transfertimeout=60\nNoop_timeout=480\nLogin_timeout=60\n"
        << "[Zorva_http]\nService_portv4=" << http_port << "\nService_portv6=" << http_port
        << "\nService_sslv4port=" << https_port << "\nService_sslv6port=" << https_port
        << "\n";
    std::ofstream(config + "/myshare.txt") << "0*docs*" << docs_ << "\n5*vault*" << vault_
                                           << "\n";
    std::ofstream(config + "/myaccount.ini")
        << RootAndJoeAccounts("Backup_dir=" + backup_ + "\n")
        << "[User_proxy]\nActive_Mode=1\nUser_Name=px\nPass_Word=pxpw\nAccess_Level=9\n";

    top_entries_ = Entries(root_);
    server_ = new KZ_ZFtpSvr(prog);
    if (!server_->StartService() || !WaitPoolReady(*server_, kStartWaitMs)) return false;
    // The listener loads the accounts and shares when it starts: one
    // greeting over the network shows it has, and passes what it loaded on
    // to this thread through the pool, as for any session.
    bool greeted = false;
    for (int attempt = 0; attempt < 100 && !greeted; ++attempt) {
      if (attempt > 0) SleepMs(20);
      greeted = Greeted(ftp_port);
    }
    return greeted && WaitSessionsEnded(*server_, kStartWaitMs);
  }

  static bool Greeted(int port) {
    int fd = OpenSocket4(true);
    if (fd < 0) return false;
    bool got = false;
    if (Connect4(fd, "127.0.0.1", static_cast<uint16_t>(port)) == 0) {
      char line[256];
      bool ready = false;
      got = WaitReadable(fd, ready, kStartWaitMs) && ready &&
            RecvSome(fd, line, sizeof(line), 0) > 0;
    }
    close(fd);
    return got;
  }

  void Populate() {
    mkdir((docs_ + "/sub").c_str(), 0755);
    mkdir((backup_ + "/2026").c_str(), 0755);
    std::ofstream(docs_ + "/a.txt") << "hello";
    std::ofstream(docs_ + "/sub/deep.txt") << "deep";
    std::ofstream(vault_ + "/gold.txt") << "gold";
    std::ofstream(backup_ + "/old.txt") << "old data";
  }

  // Sizes, times and inodes of the first contents: any change to them (a
  // new or removed entry changes its directory's time) shows.
  std::string Fingerprint() const {
    std::string out;
    for (const std::string& path :
         {docs_, docs_ + "/sub", vault_, backup_, backup_ + "/2026", docs_ + "/a.txt",
          docs_ + "/sub/deep.txt", vault_ + "/gold.txt", backup_ + "/old.txt"}) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) return std::string();
      char line[160];
      snprintf(line, sizeof(line), "%llu %lld %lld.%ld %lld.%ld %o;",
               static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
               static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
               static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec, st.st_mode);
      out += line;
    }
    return out;
  }

  static std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string root_;
  std::string docs_;
  std::string vault_;
  std::string backup_;
  std::string sentinel_;
  struct stat sentinel_stat_ = {};
  std::set<std::string> top_entries_;
  std::string fingerprint_;
  KZ_ZFtpSvr* server_ = nullptr;
};

#endif
