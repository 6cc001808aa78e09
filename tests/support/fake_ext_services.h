// A stand-in for the server behind the service's own command handlers
// (administration, backup, maps, connect mode): it implements the handler
// interfaces over one in-memory session, so a handler runs without sockets,
// threads or a listening server. What the handler asks of the service is
// recorded, in order, as short texts in `events` ("reply <text>",
// "power halt", "reply done", ...), so a test sees both the reply bytes and
// the effect and the order between them.
//
// Threads: the test's own thread only.
#ifndef ZORVA_TESTS_SUPPORT_FAKE_EXT_SERVICES_H
#define ZORVA_TESTS_SUPPORT_FAKE_EXT_SERVICES_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/lock.h"
#include "base/tls_contexts.h"
#include "ext/admin_control.h"
#include "ext/bbs_board.h"
#include "ext/ext_services.h"
#include "ftp/command_context.h"
#include "ftp/ftp_account.h"
#include "ftp/ftp_resource.h"
#include "ftp/ftp_services.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_settings.h"
#include "ftp/svr_stats.h"
#include "guard/ip_fire_wall.h"
#include "guard/net_record.h"
#include "http/http_settings.h"
#include "http/map_files.h"

namespace fake_ext {

// One object serves all three interfaces, and Admin() returns it, so administration calls land in
// the same events list as replies.
class Services : public KZ_FtpServices, public KZ_ExtServices, public KZ_AdminControl {
 public:
  // The only slot Session() resolves; MaxUsers() returns kSlot + 1, which puts slot 3 inside a
  // table of 4.
  static constexpr int kSlot = 3;

  // Runs the handler on the session as the session loop would, with a
  // writable copy of the argument.
  bool Run(KZ_CommandHandler handler, const std::string& argument, bool ipv6 = false) {
    // The handler takes a char pointer, so it gets a NUL-terminated copy and never touches
    // argument.
    std::vector<char> text(argument.begin(), argument.end());
    text.push_back('\0');
    // The fake is passed twice, once by reference and once by pointer, together with the public
    // settings and session.
    KZ_CommandContext c{*this, this, settings, session, kSlot, ipv6};
    return handler(c, text.data());
  }
  // The texts of the replies alone, in order.
  std::vector<std::string> Replies() const {
    // Only events that start with the 6-character "reply " count; "reply done" comes from
    // PowerReplyDone and is left out.
    std::vector<std::string> replies;
    for (const std::string& e : events) {
      if (e.compare(0, 6, "reply ") == 0 && e != "reply done") replies.push_back(e.substr(6));
    }
    return replies;
  }

  std::vector<std::string> events;
  KZ_FtpSettings settings;
  KZ_FtpSession session;

  // What the fake answers.
  bool replies_fail = false;  // every reply fails, and marks the session closing
  bool power_entry = true;
  int power_answer = 0;  // the owner's answer; below 0 refuses
  bool temp_allowed = true;
  std::string resource[2];
  KZ_HttpSettings http;
  unsigned fixed_port[2] = {0, 0};  // IPv4, IPv6
  bool register_accepts = true;
  std::string registered_key;  // the key of the last registration
  bool enqueue_accepts = true;
  std::vector<KZ_IoJob> jobs;

  // ---- KZ_FtpServices ----
  KZ_FtpSession* Session(int slot, bool) override { return slot == kSlot ? &session : nullptr; }
  // Keeps kSlot a valid index for handlers that range over the slots.
  int MaxUsers() const override { return kSlot + 1; }
  int64_t Now() const override { return 0; }
  // All three reply paths record through Note, so a test cannot tell them apart and replies_fail
  // covers each one.
  bool SendReply(int, bool, const char* text, int length, int, bool) override {
    return Note("reply " + std::string(text, static_cast<size_t>(length)));
  }
  bool Reply(int, bool, const char* text) override { return Note("reply " + std::string(text)); }
  bool SendReplyOrClose(int, bool, const char* text, int length) override {
    return Note("reply " + std::string(text, static_cast<size_t>(length)));
  }
  // Data and control-data transfers always fail, so handlers that need a connection take their
  // failure paths.
  bool ControlReceiveExact(int, bool, char*, int, int64_t) override { return false; }
  bool ControlListing(int, bool, const char* real_dir) override {
    // A null directory stands for the share list.
    return Note(std::string("listing ") + (real_dir == nullptr ? "(shares)" : real_dir));
  }
  bool IsDataReady(KZ_FtpSession&) override { return false; }
  bool OpenDataConnection(int, bool) override { return false; }
  bool StartDataTls(KZ_FtpSession&, bool, int) override { return false; }
  bool SendAll(KZ_FtpSession&, const char*, int64_t, int) override { return false; }
  bool ReceiveExact(KZ_FtpSession&, char*, int, int) override { return false; }
  // The outputs are set even on failure, so callers never read uninitialised counts.
  bool ReceiveSome(KZ_FtpSession&, char*, int, int, int* count, bool* ended) override {
    *count = 0;
    *ended = false;
    return false;
  }
  bool ReceiveLine(KZ_FtpSession&, char*, int, int, int* count) override {
    *count = 0;
    return false;
  }
  void ReleaseData(KZ_FtpSession&, bool, bool) override { events.push_back("release data"); }
  // Index 0 is IPv4 and index 1 is IPv6, as in fixed_port.
  unsigned FixedDataPort(bool ipv6) override { return fixed_port[ipv6 ? 1 : 0]; }
  KZ_PathScope PathScope(const KZ_FtpSession& s) const override {
    KZ_PathScope scope;
    scope.backup_mode = s.backup_login != 0;
    // Points into the session's own string, so it stays valid only while share_root is unchanged.
    scope.backup_dir = s.share_root.c_str();
    scope.level = s.access_level;
    scope.shares = &shares_;
    return scope;
  }
  KZ_SvrStats& Stats() override { return stats_; }
  // Every index, and HttpRecord too, returns the same record_.
  KZ_NetRecord& Record(int) override { return record_; }
  void RecordPeer(int record, const KZ_FtpSession&) override {
    events.push_back("record " + std::to_string(record));
  }
  const KZ_FtpAccount& Accounts() const override { return accounts_; }
  const KZ_FtpResource& Shares() const override { return shares_; }
  KZ_IPFireWall& FireWall() override { return firewall_; }
  const KZ_TlsContexts& TlsContexts() const override { return tls_; }
  bool TempAccountsAllowed() const override { return temp_allowed; }
  KZ_Lock& LoginLock() override { return login_lock_; }
  void NoteLastLogin(uint32_t, bool, const uint8_t*) override {}
  void ForgiveHttpAddress(const uint8_t*, bool) override { events.push_back("forgive http"); }
  void LoginLogText(const char*, int) override {}
  int HealthCode() override { return 0; }
  int64_t StartTime() const override { return 0; }
  // No passive socket ever opens.
  int OpenPassiveSocket(int, bool, unsigned*) override { return -1; }
  WebLink WebLinkFor(bool, bool) const override { return WebLink{}; }

  // ---- KZ_ExtServices ----
  KZ_BBSBoard& Board() override { return board_; }
  KZ_MapFiles& MapFiles() override { return map_files_; }
  const KZ_HttpSettings& HttpSettings() const override { return http; }
  void ArmSpeedTest(bool, const uint8_t*, uint64_t, uint64_t) override {
    events.push_back("arm speed test");
  }
  bool RegisterFixedPort(bool ipv6, const uint8_t*, const char* key, int slot, bool tls,
                         bool answer, uint16_t tag, KZ_Semaphore*) override {
    // For example, IPv4, slot 3, tls on, answer off and tag 0x1f record "register ipv4 slot=3
    // tls=1 answer=0 tag=1f".
    char text[160];
    snprintf(text, sizeof(text), "register ipv%d slot=%d tls=%d answer=%d tag=%x", ipv6 ? 6 : 4,
             slot, tls ? 1 : 0, answer ? 1 : 0, tag);
    events.push_back(text);
    registered_key = key;
    return register_accepts;
  }
  void RequestBackup() override { events.push_back("backup requested"); }
  bool EnqueueCopy(const KZ_IoJob& job) override {
    // The job is kept even when enqueue_accepts refuses it, so a test can check what was offered.
    jobs.push_back(job);
    return enqueue_accepts;
  }
  void ClearIoJobs() override { events.push_back("io jobs cleared"); }
  void SetBookmarks(uint32_t account, const char* dir, const char* name) override {
    events.push_back("bookmarks " + std::to_string(account) + " [" + dir + "] [" + name + "]");
  }
  KZ_AdminControl& Admin() override { return *this; }
  KZ_NetRecord& HttpRecord(HttpRecordIndex) override { return record_; }
  KZ_IPFireWall& HttpFireWall() override { return firewall_; }
  int KillHttpSession(int) override { return 0; }
  void RequestAddressMail() override { events.push_back("address mail requested"); }
  // These families never report the service's status.
  KZ_StatusSource& Status() override { abort(); }

  // ---- KZ_AdminControl ----
  bool PowerEntrySet() const override { return power_entry; }
  PowerResult RequestPower(bool reboot) override {
    // Without an entry nothing is recorded, so the event list shows that no power request went
    // out.
    if (!power_entry) return kPowerNoEntry;
    events.push_back(reboot ? "power reboot" : "power halt");
    // Zero counts as accepted; only a negative answer refuses.
    return power_answer >= 0 ? kPowerAccepted : kPowerRefused;
  }
  void PowerReplyDone() override { events.push_back("reply done"); }
  void SetTempAccountsAllowed(bool allowed) override {
    // Changes the value TempAccountsAllowed reports, so later handlers see the new setting.
    temp_allowed = allowed;
    events.push_back(allowed ? "temp on" : "temp off");
  }
  void AnnounceResource(Resource which, const std::string& path) override {
    resource[which] = path;
  }
  bool ReadResource(Resource which, std::string* path) override {
    *path = resource[which];
    // An empty slot reads as missing.
    return !path->empty();
  }

 private:
  bool Note(const std::string& event) {
    events.push_back(event);
    // A failing reply also marks the session as closing, as a broken control connection would.
    if (replies_fail) session.closing.store(true);
    return !replies_fail;
  }

  KZ_SvrStats stats_;
  KZ_NetRecord record_;
  KZ_FtpAccount accounts_;
  KZ_FtpResource shares_;
  KZ_IPFireWall firewall_;
  KZ_TlsContexts tls_;
  KZ_Lock login_lock_;
  KZ_BBSBoard board_;
  KZ_MapFiles map_files_;
};

}  // namespace fake_ext

#endif
