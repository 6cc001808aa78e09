// KZ_AddressMail: tells the owner by mail how to reach the host. Owns the
// mail state (enabled, last attempt and result, the address last mailed,
// the pending request, the reason a report could not be prepared, the
// counters), the state file config/zmaildns.ini and the control record of
// the mail thread. The SMTP client, the logs, the firewall test and the
// long-map removal belong to the server and are only used here.
//
// Threads: Attach, the Set... calls and Configure run before the timer
// thread checks for mail (Configure from the timer thread's start).
// MinuteTick, AddressChanged and StartMailThread belong to the timer thread;
// the mail thread runs RunMail, which alone uses the SMTP client and writes
// the state file; StopMailThread runs on the stopping thread. RequestMail
// (the NMAL command), Status and the getters may be called from any thread.
// The state fields are guarded by state_lock_, which is never held while
// anything else is called.
#ifndef ZORVA_MAIL_ADDRESS_MAIL_H
#define ZORVA_MAIL_ADDRESS_MAIL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "base/host_address.h"
#include "base/lock.h"
#include "base/net_address.h"
#include "base/thread_control.h"
#include "mail/mail_settings.h"
#include "mail/smtp_client.h"

class KZ_DaemonLog;
class KZ_MinMemLog;

// Outcome of the last mail attempt (last_result).
constexpr int kMailSent = 1;
constexpr int kMailNotPrepared = 0;
constexpr int kMailNoMemory = -1;
constexpr int kMailFailed = -100;

// Why a report could not be prepared (prepare_error), and the matching
// ComposeReport results.
constexpr int kPrepareNoSource = -501;     // no source address found
constexpr int kPrepareNoInterface = -502;  // no interface IPv6 address
constexpr int kPrepareNotPublic = -504;    // the source address is local
constexpr int kPrepareNoPublic = -505;     // no public interface address
constexpr int kReportNotPublic = -2;
constexpr int kReportNoSource = -3;
constexpr int kReportNoInterface = -21;
constexpr int kReportNoPublic = -22;
// A missing or empty report buffer.
constexpr int kReportNoBuffer = -1;

// Checks come at most this often; a report that could not be prepared is
// retried after kMailRetryNotPrepared seconds, a failed mail after
// kMailRetryFailed seconds.
constexpr int64_t kMailCheckGap = 60;
constexpr int64_t kMailRetryNotPrepared = 180;
constexpr int64_t kMailRetryFailed = 360;

// The mail thread's block from the pool, and the part of it the report may
// fill.
constexpr size_t kMailWorkBlock = 8192;
constexpr int kReportBufferSize = 6144;
// Lines of a section are left out once the report is longer than these.
constexpr int kReportIPv4Limit = 3799;
constexpr int kReportIPv6Limit = 4999;
constexpr int kReportClosingLimit = 5799;
// More public interface addresses than this suggest temporary addresses.
constexpr int kReportRandomHintAbove = 1;

// The state file under the program directory.
constexpr char kMailStateFile[] = "config/zmaildns.ini";
// The page the closing block of the report points to.
constexpr char kReportInfoPage[] = "README.md of the ZorvaSvr sources";

// Destinations that only steer the kernel's choice of source address (no
// packet leaves the host). They lie in two different providers' global
// unicast ranges, so that the second one can serve where the first
// provider's network is not routed.
constexpr char kProbeTarget1[] = "2001:4860:4860::8844";
constexpr char kProbeTarget2[] = "2a00:1450:4013:c03::64";
constexpr uint16_t kProbePort1 = 21662;
constexpr uint16_t kProbePort2 = 19282;
constexpr uint32_t kProbePortSpread = 100;
// The same for the report: ports, and the clock-made groups of addresses
// in the same two ranges.
constexpr uint16_t kReportPort1 = 61680;
constexpr uint16_t kReportPort2 = 62105;
constexpr uint32_t kReportPortSpread = 200;

// The state file's path: program_dir + "/" + kMailStateFile, every "//"
// reduced to "/".
std::string MailStatePath(const std::string& program_dir);

// The address mail may run: the switch is on and the password, server,
// subject, user name and port are all set.
bool MailReady(const KZ_MailSettings& settings);

// The clock-made report destinations: `which` 0 in the first range, 1 in
// the second; ms is the millisecond clock.
void MakeReportTarget6(int which, uint32_t ms, uint8_t* address);

// The state file's two numbers for an address: its first and last eight
// bytes, each read as a little-endian 64-bit number; and back.
void SplitMailedAddress(const uint8_t* address, uint64_t* ip0, uint64_t* ip1);
void JoinMailedAddress(uint64_t ip0, uint64_t ip1, uint8_t* address);

// The settings the mail works with, copied at Configure.
struct KZ_AddressMailSetup {
  KZ_MailSettings mail;
  uint16_t ftp_port_v4 = 21;
  uint16_t ftp_port_v6 = 21;
  int log_level = 0;
  bool removelong_onipv6change = false;
  // Full path of the state file (MailStatePath).
  std::string state_path;
  // The decision's gaps in seconds (see MailDue).
  int64_t check_gap_s = kMailCheckGap;
  int64_t retry_not_prepared_s = kMailRetryNotPrepared;
  int64_t retry_failed_s = kMailRetryFailed;
};

// Where the host's addresses come from. An empty member uses the system
// (InterfaceAddresses6, InterfaceAddresses4, SourceAddress6).
struct KZ_HostAddressSource {
  // Up to kMaxInterfaceAddresses interface IPv6 addresses; the count.
  std::function<int(uint8_t (*addresses)[kIPv6Bytes])> interfaces6;
  // Up to kMaxInterfaceAddresses interface IPv4 addresses in host order.
  std::function<int(uint32_t* addresses)> interfaces4;
  // The source address towards host and port; false when there is none.
  std::function<bool(uint8_t* address, const char* host, uint16_t port)>
      source6;
};

// A copy of the mail state for status output.
struct KZ_AddressMailStatus {
  bool enabled = false;
  bool force = false;
  bool running = false;
  int64_t last_attempt = 0;
  int last_result = kMailSent;
  int prepare_error = 0;
  // The SMTP client's last error after the last mail, 0 after a success.
  int smtp_error = 0;
  uint8_t mailed_address[kIPv6Bytes] = {};
  int64_t sent = 0;
  int64_t failed = 0;
  int64_t not_prepared = 0;
};

class KZ_AddressMail {
 public:
  using MsClock = uint32_t (*)();

  // The client is the server's; it must outlive this object.
  explicit KZ_AddressMail(KZ_SmtpClient& client);
  // Stops a running mail thread.
  virtual ~KZ_AddressMail();
  KZ_AddressMail(const KZ_AddressMail&) = delete;
  KZ_AddressMail& operator=(const KZ_AddressMail&) = delete;

  // Logs are optional (null: no lines). The mail thread's lines go to
  // service_log, the timer thread's to timer_log.
  void Attach(KZ_DaemonLog* service_log, KZ_MinMemLog* timer_log);
  // True when every slot of the FTP firewall's table of that family is
  // taken; empty: reported as "ok".
  void SetFirewallFull(std::function<bool(bool is_ipv4)> full);
  // Removes every long map; empty: nothing to remove.
  void SetRemoveLongMaps(std::function<void()> remove);
  void SetHostSource(KZ_HostAddressSource source);
  // Null restores NowSeconds or NowMs32. The seconds clock also drives the
  // SMTP client's time limits.
  void SetClocks(KZ_SecondsClock seconds, MsClock ms);

  // The start-time decision: keeps the settings, hands the mail settings to
  // the client, and decides whether mail is enabled (MailReady). When it
  // is, reads the state file. Returns the decision.
  bool Configure(const KZ_AddressMailSetup& setup);
  // Takes last attempt, last result and the mailed address from the state
  // file when it exists with Mail_status/key 1; true then. Otherwise the
  // state stays as it was.
  bool ReadMailState();
  // Writes the state file: the attempt's time, its result and the address
  // last mailed. False when the file could not be written.
  bool WriteMailState(int64_t time, int result, const uint8_t* address);

  // Whether a mail is due now, by the last result: after a sent mail when
  // the host's public IPv6 address differs from the one mailed; after a
  // report that could not be prepared once retry_not_prepared_s seconds
  // passed, after a failure once retry_failed_s seconds passed. Never
  // within check_gap_s seconds of the last attempt (the setup's gaps). A clock that went
  // back counts as enough time passed.
  bool AddressChanged();

  // Writes the report into buffer (size bytes; at most kReportBufferSize
  // are used), NUL-terminated. Chooses the address to report, which the
  // client's headers then carry together with the FTP IPv6 port. Returns
  // the length, or kReportNoBuffer or one of kReportNot.../kReportNo...
  // with the reason in PrepareError().
  int ComposeReport(char* buffer, int size);

  // The timer thread's minute step: when mail is enabled, no mail thread
  // runs, and a mail was requested or AddressChanged says so, records the
  // attempt, removes the long maps on a detected change when configured,
  // and starts the mail thread. True when it was started.
  bool MinuteTick();
  // The NMAL request: a mail at the next minute step.
  void RequestMail() { force_.store(true); }

  bool StartMailThread();
  // Sets the thread's stop flag and shuts the SMTP socket down until the
  // thread has ended, at most the daemon stop limit (false: it still runs).
  // Nothing when it does not run.
  bool StopMailThread();
  bool MailThreadRunning() const { return mail_thread_.running.load(); }

  // One mail from report to outcome, as the mail thread runs it; stop (may
  // be null) ends it early. Records the result, logs it and writes the
  // state file.
  void RunMail(const std::atomic<bool>* stop);

  bool Enabled() const { return enabled_.load(); }
  bool ForcePending() const { return force_.load(); }
  int LastResult() const;
  int64_t LastAttempt() const;
  int PrepareError() const;
  KZ_AddressMailStatus Status() const;

 private:
  static void MailBody(KZ_ThreadControl* control);
  static void WakeMail(KZ_ThreadControl* control);

  // AddressChanged's work; *seen_change tells whether it compared a fresh
  // address with the mailed one and found them different.
  bool MailDue(bool* seen_change);
  // The public address now, by the probing mode; false when none.
  bool CurrentAddress(uint8_t* address);
  int Interfaces6(uint8_t (*addresses)[kIPv6Bytes]);
  int Interfaces4(uint32_t* addresses);
  bool Source6(uint8_t* address, const char* host, uint16_t port);
  // Picks the address to report; 0, or a ComposeReport failure with
  // *prepare_error set.
  int ChooseAddress(uint8_t (*interfaces)[kIPv6Bytes], int count,
                    uint8_t* chosen, int* prepare_error);
  void Record(int result, int64_t when, int smtp_error);
  void LogMailLine(const char* text, int length);
  void LogTimerLine(const char* text);
  int64_t Now() const { return seconds_(); }

  KZ_SmtpClient& client_;
  KZ_DaemonLog* service_log_ = nullptr;
  KZ_MinMemLog* timer_log_ = nullptr;
  std::function<bool(bool)> firewall_full_;
  std::function<void()> remove_long_maps_;
  KZ_HostAddressSource source_;
  KZ_SecondsClock seconds_;
  MsClock ms_;
  KZ_AddressMailSetup setup_;

  std::atomic<bool> enabled_{false};
  std::atomic<bool> force_{false};

  // Guards the fields below it.
  mutable KZ_Lock state_lock_;
  int64_t last_attempt_ = 0;
  int last_result_ = kMailSent;
  uint8_t mailed_address_[kIPv6Bytes] = {};
  // The address the report being sent names; mailed once the mail goes out.
  uint8_t report_address_[kIPv6Bytes] = {};
  int prepare_error_ = 0;
  int smtp_error_ = 0;
  int64_t sent_ = 0;
  int64_t failed_ = 0;
  int64_t not_prepared_ = 0;

  KZ_ThreadControl mail_thread_;
  // Handshake between the mail thread and a stopper: the stopper shuts the
  // client's socket down only while in_send_ is set, and the mail thread
  // reads the client's outcome only once no stopper is inside (waking_).
  std::atomic<bool> in_send_{false};
  std::atomic<int> waking_{0};
};

#endif
