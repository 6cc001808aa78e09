// FakeFtpServices: the FTP services a command handler may ask for, without a
// listening server. One session in memory (slot 0); everything sent on the
// control connection is appended to `sent`, everything sent on the data
// connection to `data`; the data connection opens only when a test says it
// is ready; the tables stay empty unless a test fills them (shares.Load).
// Shared by the handler tests of the command families; grow it as a family
// needs more, keeping each member as plain as these.
//
// Threads: the one test thread.
#ifndef ZORVA_TESTS_SUPPORT_FAKE_SERVICES_H
#define ZORVA_TESTS_SUPPORT_FAKE_SERVICES_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "ftp/command_context.h"
#include "ftp/list_commands.h"

class FakeFtpServices : public KZ_FtpServices {
 public:
  // A context over the fake's session and settings; no service tables.
  KZ_CommandContext Context(bool ipv6 = false) {
    return KZ_CommandContext{*this, nullptr, settings, session, 0, ipv6};
  }

  // Runs the handler on a writable copy of argument and returns what it
  // sent on the control connection; *result gets what it returned.
  std::string Run(KZ_CommandHandler handler, const char* argument, bool ipv6 = false,
                  bool* result = nullptr) {
    sent.clear();
    std::vector<char> copy(argument, argument + strlen(argument) + 1);
    KZ_CommandContext c = Context(ipv6);
    const bool returned = handler(c, copy.data());
    if (result != nullptr) *result = returned;
    return sent;
  }

  KZ_FtpSession session;
  KZ_FtpSettings settings;
  std::string sent;               // control connection, in order
  std::string data;               // data connection, in order
  bool control_fails = false;     // every control send fails
  bool data_ready = false;        // a data connection is prepared and opens
  int released = 0;               // ReleaseData calls
  unsigned fixed_port = 0;        // FixedDataPort of either family
  int passive_fd = -1;            // what OpenPassiveSocket hands out
  unsigned passive_port = 0;
  int health = 0;                 // HealthCode
  int64_t now = 0;
  int64_t start_time = 0;
  KZ_FtpResource shares;
  KZ_FtpAccount accounts;
  KZ_SvrStats stats;
  KZ_NetRecord records[kRecordCount];
  KZ_IPFireWall firewall;
  KZ_TlsContexts tls;
  KZ_Lock login_lock;
  std::string login_log;

  // ---- sessions ----
  KZ_FtpSession* Session(int slot, bool) override { return slot == 0 ? &session : nullptr; }
  int MaxUsers() const override { return 1; }
  int64_t Now() const override { return now; }
  int64_t StartTime() const override { return start_time; }
  WebLink WebLinkFor(bool, bool https_first) const override {
    return WebLink{https_first ? 8081u : 8080u, https_first};
  }

  // ---- control connection ----
  bool SendReply(int, bool, const char* text, int length, int, bool) override {
    if (control_fails) return false;
    sent.append(text, static_cast<size_t>(length));
    return true;
  }
  bool Reply(int slot, bool ipv6, const char* text) override {
    return SendReplyOrClose(slot, ipv6, text, static_cast<int>(strlen(text)));
  }
  bool SendReplyOrClose(int slot, bool ipv6, const char* text, int length) override {
    if (SendReply(slot, ipv6, text, length, 0, false)) return true;
    session.closing.store(true);
    return false;
  }
  bool ControlReceiveExact(int, bool, char*, int, int64_t) override { return false; }
  // The server hands this to the list family; so does the fake.
  bool ControlListing(int, bool ipv6, const char* real_dir) override {
    KZ_CommandContext c = Context(ipv6);
    return ::ControlListing(c, real_dir);
  }

  // ---- data connection ----
  bool IsDataReady(KZ_FtpSession& s) override { return data_ready && !s.closing.load(); }
  bool OpenDataConnection(int, bool) override { return data_ready; }
  bool StartDataTls(KZ_FtpSession&, bool, int) override { return data_ready; }
  bool SendAll(KZ_FtpSession&, const char* bytes, int64_t length, int) override {
    data.append(bytes, static_cast<size_t>(length));
    return true;
  }
  bool ReceiveExact(KZ_FtpSession&, char*, int, int) override { return false; }
  bool ReceiveSome(KZ_FtpSession&, char*, int, int, int* count, bool* ended) override {
    *count = 0;
    *ended = false;
    return false;
  }
  bool ReceiveLine(KZ_FtpSession&, char*, int, int, int* count) override {
    *count = 0;
    return false;
  }
  void ReleaseData(KZ_FtpSession&, bool, bool) override { ++released; }
  unsigned FixedDataPort(bool) override { return fixed_port; }
  int OpenPassiveSocket(int, bool, unsigned* port_out) override {
    if (passive_fd >= 0) *port_out = passive_port;
    return passive_fd;
  }

  // ---- paths and tables ----
  KZ_PathScope PathScope(const KZ_FtpSession& s) const override {
    KZ_PathScope scope;
    scope.backup_mode = s.backup_login != 0;
    scope.backup_dir = s.share_root.c_str();
    scope.level = s.access_level;
    scope.shares = &shares;
    return scope;
  }
  KZ_SvrStats& Stats() override { return stats; }
  KZ_NetRecord& Record(int index) override { return records[index]; }
  void RecordPeer(int, const KZ_FtpSession&) override {}
  const KZ_FtpAccount& Accounts() const override { return accounts; }
  const KZ_FtpResource& Shares() const override { return shares; }
  KZ_IPFireWall& FireWall() override { return firewall; }
  const KZ_TlsContexts& TlsContexts() const override { return tls; }

  // ---- login ----
  bool TempAccountsAllowed() const override { return true; }
  KZ_Lock& LoginLock() override { return login_lock; }
  void NoteLastLogin(uint32_t, bool, const uint8_t*) override {}
  void ForgiveHttpAddress(const uint8_t*, bool) override {}
  void LoginLogText(const char* text, int length) override {
    login_log.append(text, static_cast<size_t>(length));
  }

  // ---- health ----
  int HealthCode() override { return health; }
};

#endif
