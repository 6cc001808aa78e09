// FakeServices: the running service as every command handler sees it (the
// FTP services, the service's own tables, its administration and its status
// source) without a server, sockets or threads, so a handler runs over a
// context built in memory.
//
// The command's session is `session`, at slot `slot` of the family the
// command runs in; the other slots of both families are sessions of their
// own. Everything a handler asks of the service is appended, in order, to
// `events` as a short text ("reply <text>", "release data", "record 2",
// "power halt", ...): the replies and the effects, and the order between
// them. What it sends on the data connection goes to `data`, its login log
// lines to `login_log`. The tables are real and empty until a test fills
// them: accounts and shares (Load), connection records and firewalls
// (started), the board, the map table. What no handler test reaches fails
// the test instead of answering.
//
// Threads: the one test thread.
#ifndef ZORVA_TESTS_SUPPORT_FAKE_SERVICES_H
#define ZORVA_TESTS_SUPPORT_FAKE_SERVICES_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/lock.h"
#include "base/tls_contexts.h"
#include "ext/admin_control.h"
#include "ext/backup_runner.h"
#include "ext/ext_services.h"
#include "ext/message_board.h"
#include "ext/status_source.h"
#include "ftp/command_context.h"
#include "ftp/ftp_account.h"
#include "ftp/ftp_resource.h"
#include "ftp/ftp_services.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_settings.h"
#include "ftp/list_commands.h"
#include "ftp/svr_stats.h"
#include "guard/connection_records.h"
#include "guard/firewall.h"
#include "http/http_settings.h"
#include "http/map_table.h"

class FakeServices final : public KZ_FtpServices,
                           public KZ_ExtServices,
                           public KZ_AdminControl,
                           public KZ_StatusSource {
 public:
  // Session slots of each family.
  static constexpr int kSlots = 4;
  // The clock of the records, and the service's start: 2023-11-14 22:13:20
  // UTC.
  static constexpr int64_t kNow = 1700000000;
  static constexpr int kHttpRecords = 3;
  // Addresses each connection record holds: a few, as a test adds a few.
  static constexpr int kRecordSlots = 4;

  explicit FakeServices(int command_slot = 0) : slot(command_slot) {
    for (KZ_NetRecord& record : records) EXPECT_TRUE(record.Start(kRecordSlots));
    for (KZ_NetRecord& record : http_records) EXPECT_TRUE(record.Start(kRecordSlots));
    EXPECT_TRUE(firewall.Init());
    EXPECT_TRUE(http_firewall.Init());
  }

  // Runs the handler as the session's command, on a writable copy of the
  // argument; what it returned.
  bool Run(KZ_CommandHandler handler, const std::string& argument, bool ipv6 = false) {
    family_v6_ = ipv6;
    std::vector<char> text(argument.begin(), argument.end());
    text.push_back('\0');
    KZ_CommandContext c{*this, this, settings, session, slot, ipv6};
    return handler(c, text.data());
  }
  // Runs the handler and returns what it sent on the control connection;
  // *result gets what it returned.
  std::string Answer(KZ_CommandHandler handler, const std::string& argument, bool ipv6 = false,
                     bool* result = nullptr) {
    const size_t first = events.size();
    const bool returned = Run(handler, argument, ipv6);
    if (result != nullptr) *result = returned;
    return Sent(first);
  }

  // The texts of the replies from events[first] on, in order.
  std::vector<std::string> Replies(size_t first = 0) const {
    std::vector<std::string> replies;
    for (size_t i = first; i < events.size(); ++i) {
      if (events[i].compare(0, kReply.size(), kReply) == 0) {
        replies.push_back(events[i].substr(kReply.size()));
      }
    }
    return replies;
  }
  // The control connection's bytes from events[first] on.
  std::string Sent(size_t first = 0) const {
    std::string text;
    for (const std::string& reply : Replies(first)) text += reply;
    return text;
  }
  // The events from events[first] on that begin with prefix, in order.
  std::vector<std::string> Events(const std::string& prefix, size_t first = 0) const {
    std::vector<std::string> found;
    for (size_t i = first; i < events.size(); ++i) {
      if (events[i].compare(0, prefix.size(), prefix) == 0) found.push_back(events[i]);
    }
    return found;
  }
  int Count(const std::string& event) const {
    int n = 0;
    for (const std::string& e : events) n += e == event ? 1 : 0;
    return n;
  }

  // ---- what the fake holds; tests set and read these directly ----
  const int slot;
  KZ_FtpSettings settings;
  KZ_FtpSession session;
  std::vector<std::string> events;
  std::string data;       // sent on the data connection, in order
  std::string login_log;  // the login log's texts, in order

  bool replies_fail = false;  // every reply fails (and closes the session)
  bool data_ready = false;    // a data connection is prepared and opens
  unsigned fixed_port[2] = {0, 0};  // the fixed data port of IPv4, IPv6
  int passive_fd = -1;              // what OpenPassiveSocket hands out
  unsigned passive_port = 0;
  int health = 0;  // HealthCode
  int64_t now = kNow;
  int64_t start_time = kNow;

  KZ_SvrStats stats;
  KZ_NetRecord records[kRecordCount] = {
      KZ_NetRecord(Clock), KZ_NetRecord(Clock), KZ_NetRecord(Clock), KZ_NetRecord(Clock),
      KZ_NetRecord(Clock), KZ_NetRecord(Clock), KZ_NetRecord(Clock), KZ_NetRecord(Clock)};
  KZ_FtpAccount accounts;
  KZ_FtpResource shares;
  KZ_IPFireWall firewall;
  KZ_TlsContexts tls;
  KZ_Lock login_lock;
  bool temp_allowed = true;

  KZ_BBSBoard board;
  KZ_MapFiles map_files;
  KZ_HttpSettings http;
  KZ_NetRecord http_records[kHttpRecords] = {KZ_NetRecord(Clock), KZ_NetRecord(Clock),
                                             KZ_NetRecord(Clock)};
  KZ_IPFireWall http_firewall{true};
  std::vector<bool> http_sessions;  // web sessions by index: busy or idle
  bool register_accepts = true;
  std::string registered_key;  // the key of the last registration
  bool enqueue_accepts = true;
  std::vector<KZ_IoJob> jobs;

  bool power_entry = true;
  bool power_refused = false;  // the owner refuses power requests
  std::string resource[2];     // hot, top; empty when none is announced

  int worker_slots = 0;          // worker slots a listing walks
  size_t worker_line_bytes = 0;  // the length of each worker's listing line
  KZ_BackupRunner backup;

  // ---- KZ_FtpServices: sessions ----
  KZ_FtpSession* Session(int index, bool ipv6) override {
    if (index < 0 || index >= kSlots) return nullptr;
    if (index == slot && ipv6 == family_v6_) return &session;
    return &others_[ipv6 ? 1 : 0][index];
  }
  int MaxUsers() const override { return kSlots; }
  int64_t Now() const override { return now; }
  int64_t StartTime() const override { return start_time; }

  // ---- control connection ----
  bool SendReply(int, bool, const char* text, int length, int, bool) override {
    events.push_back(kReply + std::string(text, static_cast<size_t>(length)));
    return !replies_fail;
  }
  bool Reply(int index, bool ipv6, const char* text) override {
    return SendReplyOrClose(index, ipv6, text, static_cast<int>(strlen(text)));
  }
  bool SendReplyOrClose(int index, bool ipv6, const char* text, int length) override {
    if (SendReply(index, ipv6, text, length, 0, false)) return true;
    Session(index, ipv6)->closing.store(true);
    return false;
  }
  bool ControlReceiveExact(int, bool, char*, int, int64_t) override {
    return Unexpected("ControlReceiveExact");
  }

  // ---- data connection ----
  bool IsDataReady(KZ_FtpSession& s) override { return data_ready && !s.closing.load(); }
  bool OpenDataConnection(int, bool) override { return data_ready; }
  bool StartDataTls(KZ_FtpSession&, bool, int) override { return Unexpected("StartDataTls"); }
  bool SendAll(KZ_FtpSession&, const char* bytes, int64_t length, int) override {
    data.append(bytes, static_cast<size_t>(length));
    return true;
  }
  bool ReceiveExact(KZ_FtpSession&, char*, int, int) override {
    return Unexpected("ReceiveExact");
  }
  bool ReceiveSome(KZ_FtpSession&, char*, int, int, int*, bool*) override {
    return Unexpected("ReceiveSome");
  }
  bool ReceiveLine(KZ_FtpSession&, char*, int, int, int*) override {
    return Unexpected("ReceiveLine");
  }
  void ReleaseData(KZ_FtpSession&, bool, bool) override { events.push_back("release data"); }
  unsigned FixedDataPort(bool ipv6) override { return fixed_port[ipv6 ? 1 : 0]; }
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
  void RecordPeer(int record, const KZ_FtpSession&) override {
    events.push_back("record " + std::to_string(record));
  }
  const KZ_FtpAccount& Accounts() const override { return accounts; }
  const KZ_FtpResource& Shares() const override { return shares; }
  KZ_IPFireWall& FireWall() override { return firewall; }
  const KZ_TlsContexts& TlsContexts() const override { return tls; }

  // ---- login ----
  bool TempAccountsAllowed() const override { return temp_allowed; }
  KZ_Lock& LoginLock() override { return login_lock; }
  void NoteLastLogin(uint32_t index, bool, const uint8_t*) override {
    events.push_back("last login " + std::to_string(index));
  }
  void ForgiveHttpAddress(const uint8_t*, bool) override { events.push_back("forgive http"); }
  void LoginLogText(const char* text, int length) override {
    login_log.append(text, static_cast<size_t>(length));
  }
  // As the server: HTTPS when the client asks for it first and the family
  // serves it.
  WebLink WebLinkFor(bool ipv6, bool https_first) const override {
    WebLink link;
    link.https = https_first && (ipv6 ? http.enable_httpsv6 : http.enable_httpsv4);
    link.port = link.https ? (ipv6 ? http.service_sslv6port : http.service_sslv4port)
                           : (ipv6 ? http.service_portv6 : http.service_portv4);
    return link;
  }

  // ---- health ----
  int HealthCode() override { return health; }

  // ---- KZ_ExtServices ----
  KZ_BBSBoard& Board() override { return board; }
  KZ_MapFiles& MapFiles() override { return map_files; }
  const KZ_HttpSettings& HttpSettings() const override { return http; }
  void ArmSpeedTest(bool, const uint8_t*, uint64_t, uint64_t) override {
    events.push_back("arm speed test");
  }
  bool RegisterFixedPort(bool ipv6, const uint8_t*, const char* key, int index, bool use_tls,
                         bool answer, uint16_t tag, KZ_Semaphore*) override {
    char text[160];
    snprintf(text, sizeof(text), "register ipv%d slot=%d tls=%d answer=%d tag=%x", ipv6 ? 6 : 4,
             index, use_tls ? 1 : 0, answer ? 1 : 0, tag);
    events.push_back(text);
    registered_key = key;
    return register_accepts;
  }
  void RequestBackup() override { events.push_back("backup requested"); }
  bool EnqueueCopy(const KZ_IoJob& job) override {
    jobs.push_back(job);
    return enqueue_accepts;
  }
  void ClearIoJobs() override { events.push_back("io jobs cleared"); }
  void SetBookmarks(uint32_t account, const char* dir, const char* name) override {
    events.push_back("bookmarks " + std::to_string(account) + " [" + dir + "] [" + name + "]");
  }
  KZ_NetRecord& HttpRecord(HttpRecordIndex index) override { return http_records[index]; }
  KZ_IPFireWall& HttpFireWall() override { return http_firewall; }
  int KillHttpSession(int index) override {
    events.push_back("kill http " + std::to_string(index));
    if (index < 0 || index >= static_cast<int>(http_sessions.size())) return -1;
    return http_sessions[static_cast<size_t>(index)] ? 1 : 0;
  }
  void RequestAddressMail() override { events.push_back("address mail requested"); }
  KZ_StatusSource& Status() override { return *this; }
  KZ_AdminControl& Admin() override { return *this; }

  // ---- KZ_AdminControl ----
  bool PowerEntrySet() const override { return power_entry; }
  PowerResult RequestPower(bool reboot) override {
    if (!power_entry) return kPowerNoEntry;
    events.push_back(reboot ? "power reboot" : "power halt");
    return power_refused ? kPowerRefused : kPowerAccepted;
  }
  void PowerReplyDone() override { events.push_back("power reply done"); }
  void SetTempAccountsAllowed(bool allowed) override {
    temp_allowed = allowed;
    events.push_back(allowed ? "temp on" : "temp off");
  }
  void AnnounceResource(Resource which, const std::string& path) override {
    resource[which] = path;
  }
  bool ReadResource(Resource which, std::string* path) override {
    *path = resource[which];
    return !path->empty();
  }

  // ---- KZ_StatusSource ----
  bool ServiceGuardsIntact() const override { return Unexpected("ServiceGuardsIntact"); }
  std::string LogFolderFile(const char*) const override {
    Unexpected("LogFolderFile");
    return std::string();
  }
  void EndedTraffic(int64_t* down, int64_t* up) override {
    Unexpected("EndedTraffic");
    *down = *up = 0;
  }
  KZ_LogFigures LogFigures() override {
    Unexpected("LogFigures");
    return KZ_LogFigures();
  }
  bool BackupEnabled() const override { return Unexpected("BackupEnabled"); }
  bool MailProbesByEnum() const override { return Unexpected("MailProbesByEnum"); }
  bool IoThreadRunning() const override { return Unexpected("IoThreadRunning"); }
  size_t IoQueueLength() override { return Unexpected("IoQueueLength"); }
  uint64_t IoJobsRun() const override { return Unexpected("IoJobsRun"); }
  int WorkerPoolLine(char*, size_t, bool) override { return Unexpected("WorkerPoolLine"); }
  int WorkerSlots() override { return worker_slots; }
  // A line of worker_line_bytes bytes, CR LF included.
  int WorkerLine(int index, char* buffer, size_t size) override {
    std::string line = "200-thread " + std::to_string(index) + " ";
    line.resize(worker_line_bytes - 2, 'x');
    return snprintf(buffer, size, "%s\r\n", line.c_str());
  }
  bool MemoryPoolText(char*, size_t) override { return Unexpected("MemoryPoolText"); }
  // "<slot> in use" for a session in use, nothing for a free slot.
  int DescribeFtpSession(int index, bool ipv6, char* buffer, size_t size,
                         bool multi_line) override {
    KZ_FtpSession* s = Session(index, ipv6);
    if (s == nullptr || s->in_use.load() == 0) return 0;
    return snprintf(buffer, size, "200%c%d in use\r\n", multi_line ? '-' : ' ', index);
  }
  KZ_WebFigures WebFigures() override {
    Unexpected("WebFigures");
    return KZ_WebFigures();
  }
  int DescribeHttpSession(int, char*, size_t, bool) override {
    return Unexpected("DescribeHttpSession");
  }
  KZ_FixedPortFigures FixedPortFigures() override {
    Unexpected("FixedPortFigures");
    return KZ_FixedPortFigures();
  }
  int FixedPortLine(bool, int, bool, char*, size_t) override {
    return Unexpected("FixedPortLine");
  }
  KZ_AddressMailStatus AddressMailStatus() override {
    Unexpected("AddressMailStatus");
    return KZ_AddressMailStatus();
  }
  const KZ_BackupRunner& BackupFigures() const override { return backup; }

 private:
  static inline const std::string kReply = "reply ";
  static int64_t Clock() { return kNow; }
  // A call no handler test makes: the test fails rather than read an
  // answer made up here.
  static bool Unexpected(const char* call) {
    ADD_FAILURE() << "the fake services were asked for " << call;
    return false;
  }

  bool family_v6_ = false;  // the family of the command that runs
  KZ_FtpSession others_[2][kSlots];
};

#endif
