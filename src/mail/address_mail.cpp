/*
 * Decides when the host's public IPv6 address must be mailed, then builds and sends the report on
 * a separate mail thread. Configure copies the settings, sets enabled_ and loads the ini state
 * file through ReadMailState. Each minute the timer thread calls MinuteTick. It checks MailDue,
 * which uses the last result, last attempt time and mailed address under state_lock_, or a pending
 * request, then stamps the attempt and starts the thread. RunMail builds the report with
 * ChooseAddress and ComposeReport in a pool block, sends it through the shared SMTP client, stores
 * the outcome with Record and writes it back with WriteMailState. StopMailThread's WakeMail and
 * the mail thread use in_send_ and waking_ so that the socket is shut only during a send.
 */
#include "mail/address_mail.h"

#include <openssl/crypto.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "base/block_pool.h"
#include "base/clock.h"
#include "base/daemon_log.h"
#include "base/fast_random.h"
#include "base/ini_file.h"
#include "base/log_levels.h"
#include "base/staging_log.h"
#include "base/time_text.h"

namespace {

// Section and key names of the state file; ReadMailState and WriteMailState must use the same
// names for a written file to be read back.
constexpr char kSectionHead[] = "Ini_head";
constexpr char kKeyInformation[] = "Information:";
constexpr char kSectionStatus[] = "Mail_status";
constexpr char kKeyStatus[] = "key";
constexpr char kSectionDns[] = "Mail_dns";
constexpr char kKeyTime[] = "time";
constexpr char kKeyResult[] = "result";
constexpr char kKeyIp0[] = "ip0";
constexpr char kKeyIp1[] = "ip1";
constexpr char kKeyCode[] = "code";
// Mail_status/key of a state file this service wrote.
constexpr int kStateFileMark = 1;

// Text the report ends with, placed between the info-page line and kClosingEnd; it is added only
// while the report is still short enough (kReportClosingLimit).
constexpr char kClosingBlock[] =
    "\r\n\r\n********\r\nThis is not a spam mail!\r\n"
    "This mail is sended by Zorva software for private ipv6 dns\r\n";
constexpr char kClosingEnd[] = "********\r\n";
// Added to the report when more than kReportRandomHintAbove interface addresses classify as
// public.
constexpr char kRandomHint[] =
    "Information: it seems you have enabled random ipv6 address in server, "
    "suggest to disable it\r\n";
// Timer log line written by MinuteTick before it starts the mail thread, for a forced request as
// well as a detected change.
constexpr char kTimerChange[] =
    "Timerdaemon: found ipv6 change, will try to send dns mail\r\n";
// Timer log line for the case where StartMailThread returns false; the attempt time has already
// been stamped at that point.
constexpr char kTimerNoThread[] =
    "Timerdaemon: failed to start sendmail thread\r\n";

// Room for one log line of the mail thread: time text, fixed words, error
// code and a reply line of at most kSmtpMaxReplyLine characters.
constexpr size_t kMailLogLine = kSmtpMaxReplyLine + 160;

// The random lines advance the generator by a count below this (plus 3).
constexpr uint32_t kReportAdvanceSpread = 1200;
constexpr uint32_t kReportAdvanceBase = 3;
// The Data-id line ends with ms % 500, so that number lies in 0..499.
constexpr uint32_t kReportDataIdSpread = 500;

// Fixed groups of the clock-made report destinations; the third and fifth
// groups vary with the clock (modulus, offset).
struct ReportTargetShape {
  // Eight 16-bit groups in address order; groups 2 and 4 are placeholders that MakeReportTarget6
  // overwrites.
  uint16_t groups[8];
  // Group 2 becomes ms % third_mod + third_add, and group 4 becomes ms % fifth_mod + fifth_add.
  uint32_t third_mod;
  uint32_t third_add;
  uint32_t fifth_mod;
  uint32_t fifth_add;
};
// Entry 0 is used for which == 0; every other value of which selects entry 1.
constexpr ReportTargetShape kReportTargets[2] = {
    {{0x2001, 0x4860, 0, 0x1f, 0, 0, 0, 0x8a}, 27000, 5, 10000, 7},
    {{0x2a00, 0x1450, 0, 0xc05, 0, 0, 0, 0x5e}, 26000, 7, 15000, 3},
};

// Stores the low 16 bits of value big-endian at group index; 0x2001 at index 0 gives bytes 0x20,
// 0x01.
void PutGroup(uint8_t* address, int index, uint32_t value) {
  address[2 * index] = static_cast<uint8_t>(value >> 8);
  address[2 * index + 1] = static_cast<uint8_t>(value);
}

// Appends whole lines to a caller's buffer; a line that does not fit is
// left out and the text stays NUL-terminated.
class ReportText {
 public:
  // capacity must be at least 1, because the constructor writes the terminating NUL at buffer_[0].
  ReportText(char* buffer, int capacity) : buffer_(buffer), capacity_(capacity) {
    buffer_[0] = '\0';
  }
  int length() const { return length_; }

  // room counts the NUL, so a line fits only when vsnprintf reports n < room. With capacity 10,
  // length 7 and the line "abcd", room is 3 and n is 4, so the line is rejected. The partial copy
  // is then cut back to the old 7 characters.
  bool Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    const int room = capacity_ - length_;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer_ + length_, static_cast<size_t>(room), format, args);
    va_end(args);
    // vsnprintf has already written a truncated prefix at this point; putting the NUL back at
    // length_ drops that fragment, so only whole lines remain.
    if (n < 0 || n >= room) {
      buffer_[length_] = '\0';
      return false;
    }
    length_ += n;
    return true;
  }

 private:
  char* buffer_;
  int capacity_;
  int length_ = 0;
};

// The mail thread's block, taken from the service pool (or malloc) and
// given back to the same pool.
class WorkBlock {
 public:
  // data_ is null when the allocation fails; RunMail checks for that before using the block.
  explicit WorkBlock(size_t size)
      : pool_(ProcessPool()), data_(static_cast<char*>(PoolAlloc(pool_, size))) {}
  ~WorkBlock() { PoolFree(pool_, data_); }
  WorkBlock(const WorkBlock&) = delete;
  WorkBlock& operator=(const WorkBlock&) = delete;
  char* data() const { return data_; }

 private:
  KZ_MMemXPool* pool_;
  char* data_;
};

// The reply line up to its first character that is not printable ASCII.
std::string PrintablePrefix(const char* line) {
  // Stops at the first control or non-ASCII byte, so "550 denied\r\n" yields "550 denied" and a
  // reply that starts with such a byte yields an empty string.
  std::string out;
  for (const char* p = line; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7e) break;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

// Drops each '/' that directly follows another, so "/opt/app/" gives
// "/opt/app/config/zmaildns.ini" instead of "/opt/app//config/...". A leading "//" also becomes
// "/".
std::string MailStatePath(const std::string& program_dir) {
  std::string path = program_dir + "/" + kMailStateFile;
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// A zero port or any empty one of password, server, subject or user name disables mail, as does
// the switch.
bool MailReady(const KZ_MailSettings& s) {
  return s.enable_sendmail && !s.mail_password.empty() &&
         !s.server_addr.empty() && !s.mail_subject.empty() &&
         !s.mail_username.empty() && s.server_port != 0;
}

// Example with ms = 100000 and which = 0: group 2 is 100000 % 27000 + 5 = 19005 and group 4 is
// 100000 % 10000 + 7 = 7. All other groups come from the table.
void MakeReportTarget6(int which, uint32_t ms, uint8_t* address) {
  const ReportTargetShape& shape = kReportTargets[which == 0 ? 0 : 1];
  for (int i = 0; i < 8; ++i) PutGroup(address, i, shape.groups[i]);
  PutGroup(address, 2, ms % shape.third_mod + shape.third_add);
  PutGroup(address, 4, ms % shape.fifth_mod + shape.fifth_add);
}

void SplitMailedAddress(const uint8_t* address, uint64_t* ip0, uint64_t* ip1) {
  uint64_t halves[2] = {0, 0};
  for (int h = 0; h < 2; ++h) {
    // Walks bytes 7 down to 0, so byte 0 ends up least significant. Bytes 01 02 03 04 05 06 07 08
    // give ip0 = 0x0807060504030201, and JoinMailedAddress reverses this exactly.
    for (int i = 7; i >= 0; --i) halves[h] = (halves[h] << 8) | address[8 * h + i];
  }
  *ip0 = halves[0];
  *ip1 = halves[1];
}

void JoinMailedAddress(uint64_t ip0, uint64_t ip1, uint8_t* address) {
  const uint64_t halves[2] = {ip0, ip1};
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 8; ++i) {
      address[8 * h + i] = static_cast<uint8_t>(halves[h] >> (8 * i));
    }
  }
}

// Until SetClocks is called, the system clocks NowSeconds and NowMs32 are used.
KZ_AddressMail::KZ_AddressMail(KZ_SmtpClient& client)
    : client_(client), seconds_(NowSeconds), ms_(NowMs32) {}

KZ_AddressMail::~KZ_AddressMail() { StopMailThread(); }

void KZ_AddressMail::Attach(KZ_DaemonLog* service_log, KZ_MinMemLog* timer_log) {
  service_log_ = service_log;
  timer_log_ = timer_log;
}

void KZ_AddressMail::SetFirewallFull(std::function<bool(bool)> full) {
  firewall_full_ = std::move(full);
}

void KZ_AddressMail::SetRemoveLongMaps(std::function<void()> remove) {
  remove_long_maps_ = std::move(remove);
}

void KZ_AddressMail::SetHostSource(KZ_HostAddressSource source) {
  source_ = std::move(source);
}

void KZ_AddressMail::SetClocks(KZ_SecondsClock seconds, MsClock ms) {
  seconds_ = seconds != nullptr ? seconds : NowSeconds;
  ms_ = ms != nullptr ? ms : NowMs32;
  client_.SetClock(seconds);
}

// enabled_ is stored on every call, so a later Configure with incomplete settings turns mail off.
// The state file is read only when mail is ready; a failed read leaves the current state.
bool KZ_AddressMail::Configure(const KZ_AddressMailSetup& setup) {
  setup_ = setup;
  client_.Configure(setup_.mail);
  const bool ready = MailReady(setup_.mail);
  enabled_.store(ready);
  if (ready) ReadMailState();
  return ready;
}

bool KZ_AddressMail::ReadMailState() {
  // A missing path, an unreadable file or a Mail_status/key other than 1 leaves the in-memory
  // state untouched.
  if (setup_.state_path.empty()) return false;
  KZ_IniRW ini;
  ini.SetAutoSave(false);
  if (!ini.Open(setup_.state_path.c_str())) return false;
  if (ini.GetInt(kSectionStatus, kKeyStatus, 0) != kStateFileMark) return false;
  const int64_t time = ini.GetInt64(kSectionDns, kKeyTime, 0);
  // A file without a result key counts as a sent mail, so MailDue then compares the current
  // address with the stored one.
  const int result = ini.GetInt(kSectionDns, kKeyResult, kMailSent);
  uint8_t address[kIPv6Bytes];
  JoinMailedAddress(ini.GetUInt64(kSectionDns, kKeyIp0, 0),
                    ini.GetUInt64(kSectionDns, kKeyIp1, 0), address);
  // The lock is taken only after the file is parsed, so no file I/O happens while state_lock_ is
  // held.
  KZ_LockGuard guard(state_lock_);
  last_attempt_ = time;
  last_result_ = result;
  memcpy(mailed_address_, address, kIPv6Bytes);
  return true;
}

bool KZ_AddressMail::WriteMailState(int64_t time, int result,
                                    const uint8_t* address) {
  if (setup_.state_path.empty() || address == nullptr) return false;
  uint64_t ip0 = 0;
  uint64_t ip1 = 0;
  SplitMailedAddress(address, &ip0, &ip1);
  KZ_IniRW ini;
  ini.SetAutoSave(false);
  // It holds the server's addresses; readable by root alone, as config/ is.
  ini.SetOwnerOnly(true);
  // A missing file is fine: the object is loaded empty and Save creates it.
  ini.Open(setup_.state_path.c_str());
  // The section is rebuilt at the end of the file, where each new key goes
  // directly under the header: written last to first, it reads time,
  // result, ip0, ip1, code.
  ini.DeleteSection(kSectionDns);
  // The chain stops at the first failed set, and the file is saved only when every key was set;
  // the method succeeds only when Save returns 1.
  const bool set = ini.SetInt(kSectionHead, kKeyInformation, 0) &&
                   ini.SetInt(kSectionStatus, kKeyStatus, kStateFileMark) &&
                   ini.SetInt(kSectionDns, kKeyCode, 0) &&
                   ini.SetUInt64(kSectionDns, kKeyIp1, ip1) &&
                   ini.SetUInt64(kSectionDns, kKeyIp0, ip0) &&
                   ini.SetInt(kSectionDns, kKeyResult, result) &&
                   ini.SetInt64(kSectionDns, kKeyTime, time);
  return set && ini.Save() == 1;
}

// ------------------------------------------------------------ addresses

int KZ_AddressMail::Interfaces6(uint8_t (*addresses)[kIPv6Bytes]) {
  // The clamp turns a negative error count into 0 and caps an over-large count, so callers never
  // loop past the array.
  const int n = source_.interfaces6
                    ? source_.interfaces6(addresses)
                    : InterfaceAddresses6(addresses, nullptr, nullptr, 0);
  return std::clamp(n, 0, kMaxInterfaceAddresses);
}

int KZ_AddressMail::Interfaces4(uint32_t* addresses) {
  const int n = source_.interfaces4 ? source_.interfaces4(addresses)
                                    : InterfaceAddresses4(addresses, nullptr, 0);
  return std::clamp(n, 0, kMaxInterfaceAddresses);
}

bool KZ_AddressMail::Source6(uint8_t* address, const char* host, uint16_t port) {
  // Zeroed first, so a source that fills nothing or leaves the address all zero counts as none.
  memset(address, 0, kIPv6Bytes);
  const bool found = source_.source6 ? source_.source6(address, host, port)
                                     : SourceAddress6(address, host, port);
  return found && !IsZeroIPv6(address);
}

bool KZ_AddressMail::CurrentAddress(uint8_t* address) {
  // In enumeration mode, the first interface address that ClassifyIPv6 rates above 0 wins, in the
  // order the source lists them.
  if (setup_.mail.probe_enum) {
    uint8_t list[kMaxInterfaceAddresses][kIPv6Bytes];
    const int count = Interfaces6(list);
    for (int i = 0; i < count; ++i) {
      if (ClassifyIPv6(list[i]) > 0) {
        memcpy(address, list[i], kIPv6Bytes);
        return true;
      }
    }
    return false;
  }
  // One ms value picks both ports. With ms = 12345 the first probe uses 21662 + 45 = 21707; the
  // second target is tried only when the first yields no address.
  const uint32_t ms = ms_();
  return Source6(address, kProbeTarget1,
                 static_cast<uint16_t>(kProbePort1 + ms % kProbePortSpread)) ||
         Source6(address, kProbeTarget2,
                 static_cast<uint16_t>(kProbePort2 + ms % kProbePortSpread));
}

// ------------------------------------------------------------- decision

bool KZ_AddressMail::MailDue(bool* seen_change) {
  *seen_change = false;
  // The state is copied under the lock and then released, because CurrentAddress may query the
  // system.
  const int64_t now = Now();
  int64_t last_attempt;
  int last_result;
  uint8_t mailed[kIPv6Bytes];
  {
    KZ_LockGuard guard(state_lock_);
    last_attempt = last_attempt_;
    last_result = last_result_;
    memcpy(mailed, mailed_address_, kIPv6Bytes);
  }
  // A clock set back must not hold the mail off until it catches up.
  const bool clock_back = now < last_attempt;
  // Example: an attempt at 1000 with check_gap_s 60 means nothing is due before 1060, whatever the
  // last result was.
  if (!clock_back && now - last_attempt < setup_.check_gap_s) return false;
  // After a sent mail, only a different, non-zero current address makes a mail due; retry gaps do
  // not apply.
  if (last_result > 0) {
    uint8_t current[kIPv6Bytes];
    if (!CurrentAddress(current) || IsZeroIPv6(current)) return false;
    if (memcmp(current, mailed, kIPv6Bytes) == 0) return false;
    *seen_change = true;
    return true;
  }
  // A no-memory result (-1) falls under retry_failed_s. For example, a failure at 1000 is retried
  // no earlier than 1360 with the default 360.
  const int64_t gap =
      last_result == kMailNotPrepared ? setup_.retry_not_prepared_s : setup_.retry_failed_s;
  return clock_back || now - last_attempt >= gap;
}

bool KZ_AddressMail::AddressChanged() {
  bool seen_change = false;
  // Same decision as MailDue; whether a change was seen is dropped.
  return MailDue(&seen_change);
}

bool KZ_AddressMail::MinuteTick() {
  // While mail is disabled or a thread runs, force_ is not consumed, so the request waits for a
  // later tick.
  if (!enabled_.load()) return false;
  // One mail at a time: a request stays pending until the running one ends.
  if (MailThreadRunning()) return false;
  // A forced request skips MailDue entirely, including the check gap.
  const bool forced = force_.exchange(false);
  bool seen_change = false;
  if (!forced && !MailDue(&seen_change)) return false;
  {
    KZ_LockGuard guard(state_lock_);
    // Stamped before the thread starts, so a start failure still delays the next try by
    // check_gap_s.
    last_attempt_ = Now();
  }
  // Only a new address (or the owner's request) drops the long maps; the
  // retries of a mail that did not go out would otherwise drop every long
  // map made since, every few minutes.
  if ((seen_change || forced) && setup_.removelong_onipv6change &&
      remove_long_maps_) {
    remove_long_maps_();
  }
  // Logged for every started attempt, forced or due.
  if (setup_.log_level >= kLogBasic) LogTimerLine(kTimerChange);
  if (!StartMailThread()) {
    if (setup_.log_level >= kLogBasic) LogTimerLine(kTimerNoThread);
    return false;
  }
  return true;
}

// --------------------------------------------------------------- report

int KZ_AddressMail::ChooseAddress(uint8_t (*interfaces)[kIPv6Bytes], int count,
                                  uint8_t* chosen, int* prepare_error) {
  if (setup_.mail.probe_enum) {
    // An empty interface list gives kReportNoInterface; a list without a public entry gives
    // kReportNoPublic.
    if (count == 0) {
      *prepare_error = kPrepareNoInterface;
      return kReportNoInterface;
    }
    for (int i = 0; i < count; ++i) {
      if (ClassifyIPv6(interfaces[i]) > 0) {
        memcpy(chosen, interfaces[i], kIPv6Bytes);
        return 0;
      }
    }
    *prepare_error = kPrepareNoPublic;
    return kReportNoPublic;
  }
  // Tries the first range's target, then the second one only if the first found no source. Each
  // try reads ms afresh; ms = 12345 gives port 61680 + 145 = 61825 for the first.
  const uint16_t ports[2] = {kReportPort1, kReportPort2};
  bool found = false;
  for (int which = 0; which < 2 && !found; ++which) {
    const uint32_t ms = ms_();
    uint8_t target[kIPv6Bytes];
    char text[kIPv6TextSize];
    MakeReportTarget6(which, ms, target);
    // A target that cannot be formatted is skipped, not treated as a failure on its own.
    if (FormatIPv6(target, text, sizeof(text)) < 0) continue;
    found = Source6(chosen, text,
                    static_cast<uint16_t>(ports[which] + ms % kReportPortSpread));
  }
  if (!found) {
    *prepare_error = kPrepareNoSource;
    return kReportNoSource;
  }
  // A source was found but is not public: both the prepare error and the return value report it as
  // not public.
  if (ClassifyIPv6(chosen) <= 0) {
    *prepare_error = kPrepareNotPublic;
    return kReportNotPublic;
  }
  return 0;
}

int KZ_AddressMail::ComposeReport(char* buffer, int size) {
  // The buffer is left untouched here, since size may be 0.
  if (buffer == nullptr || size <= 0) return kReportNoBuffer;
  buffer[0] = '\0';
  uint8_t v6[kMaxInterfaceAddresses][kIPv6Bytes];
  const int n6 = Interfaces6(v6);
  char port_text[kSmtpMaxPortText + 1];
  snprintf(port_text, sizeof(port_text), "%u",
           static_cast<unsigned>(setup_.ftp_port_v6));
  // The client's headers take the port text and, once an address is chosen, the address text; both
  // are set before the body is built.
  client_.SetPortText(port_text);

  uint8_t chosen[kIPv6Bytes] = {};
  int prepare_error = 0;
  const int choice = ChooseAddress(v6, n6, chosen, &prepare_error);
  {
    KZ_LockGuard guard(state_lock_);
    // Stored even when it is 0, so a successful prepare clears the previous reason.
    // report_address_ changes only on success.
    prepare_error_ = prepare_error;
    if (choice == 0) memcpy(report_address_, chosen, kIPv6Bytes);
  }
  // On failure the buffer holds an empty string.
  if (choice < 0) return choice;
  char text[kIPv6TextSize];
  FormatIPv6(chosen, text, sizeof(text));
  client_.SetAddressText(text);

  // At most kReportBufferSize bytes are used even if the caller's buffer is larger.
  ReportText out(buffer, std::min(size, kReportBufferSize));
  const uint32_t ms = ms_();
  const int64_t now = Now();
  const bool full4 = firewall_full_ && firewall_full_(true);
  const bool full6 = firewall_full_ && firewall_full_(false);
  if (!out.Add("Zorva report (%u : %llx):\r\nFtp port [ipv4:ipv6]=%u:%u (%s:%s)\r\n",
               ms, static_cast<unsigned long long>(now),
               static_cast<unsigned>(setup_.ftp_port_v4),
               static_cast<unsigned>(setup_.ftp_port_v6),
               full4 ? "Firewall: warning 4" : "ok",
               full6 ? "Firewall: warning 6" : "ok")) {
    // Only a header that does not fit fails the report; later lines that do not fit are just left
    // out.
    return kReportNoBuffer;
  }

  uint32_t v4[kMaxInterfaceAddresses];
  const int n4 = Interfaces4(v4);
  // The limit is checked before each line, so the last IPv4 line may carry the length past
  // kReportIPv4Limit.
  for (int i = 0; i < n4 && out.length() <= kReportIPv4Limit; ++i) {
    if (v4[i] == 0) continue;
    out.Add("Ipv4 :%u.%u.%u.%u\r\n", v4[i] >> 24, (v4[i] >> 16) & 0xffu,
            (v4[i] >> 8) & 0xffu, v4[i] & 0xffu);
  }
  int public6 = 0;
  for (int i = 0; i < n6; ++i) {
    const bool internet = ClassifyIPv6(v6[i]) > 0;
    if (internet) ++public6;
    // continue instead of break, so public6 still counts every address after the lines stop being
    // written.
    if (out.length() > kReportIPv6Limit) continue;
    FormatIPv6(v6[i], text, sizeof(text));
    out.Add(internet ? "Ipv6 [internet] :%s\r\n" : "Ipv6 [local] :%s\r\n", text);
  }
  // Loopback and link-local addresses are always there; only several
  // public ones point at temporary addresses.
  if (public6 > kReportRandomHintAbove) out.Add("%s", kRandomHint);
  out.Add("Date time: %s\r\n", ClockText(now, false, ' ').c_str());

  KZ_NoLockRandom64 random;
  // Seeded from the millisecond and second clocks; the same pair of values gives the same seed.
  random.Stir(ms, static_cast<uint32_t>(now), ms % 61 + 1, ms % 8);
  // Each value advances the generator by ms_() % 1200 + 3 steps, and ms_() is read again on each
  // call.
  auto next = [&]() -> unsigned long long {
    random.Advance(ms_() % kReportAdvanceSpread + kReportAdvanceBase);
    return random.Next();
  };
  const unsigned long long k1 = next(), k2 = next();
  out.Add("Verify-Key: %llx:%llx\r\n", k1, k2);
  const unsigned long long s1 = next(), s2 = next();
  out.Add("Security-IP: %llx:%llx\r\n", s1, s2);
  const unsigned long long d1 = next(), d2 = next();
  out.Add("Data-id: %llu-%llu :%u\r\n", d1, d2, ms % kReportDataIdSpread);
  const unsigned long long t1 = next(), t2 = next();
  out.Add("Ip-token: %llx:%llx\r\n", t1, t2);

  // The closing block is written only when the length is at most kReportClosingLimit; if it then
  // does not fit in the buffer, Add drops it.
  if (out.length() <= kReportClosingLimit) {
    out.Add("%sFor more information: %s\r\n%s", kClosingBlock, kReportInfoPage,
            kClosingEnd);
  }
  // A non-negative length marks success; failures are the negative kReport... codes.
  return out.length();
}

// ---------------------------------------------------------- mail thread

bool KZ_AddressMail::StartMailThread() {
  // A second start while the thread runs returns false and leaves the running thread alone.
  if (mail_thread_.running.load()) return false;
  return StartDaemonThread(&mail_thread_, this, MailBody);
}

// The stopper's callback. waking_ is raised before in_send_ is read, so the mail thread, which
// spins on waking_ after clearing in_send_, cannot read the client's result while a Disconnect is
// still in progress.
void KZ_AddressMail::WakeMail(KZ_ThreadControl* control) {
  auto* self = static_cast<KZ_AddressMail*>(control->owner);
  self->waking_.fetch_add(1);
  if (self->in_send_.load()) self->client_.Disconnect();
  self->waking_.fetch_sub(1);
}

// WakeMail is handed over so that a thread blocked in SendMail is woken by closing its socket.
bool KZ_AddressMail::StopMailThread() { return StopDaemonThread(&mail_thread_, WakeMail); }

void KZ_AddressMail::MailBody(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  auto* self = static_cast<KZ_AddressMail*>(control->owner);
  self->RunMail(&control->stop);
  // Frees OpenSSL's per-thread state for this thread before it is marked as left.
  OPENSSL_thread_stop();
  LeaveDaemonThread(control);
}

// A sent result moves report_address_ into mailed_address_, so later checks compare against the
// address actually reported. No-memory results count as failed_.
void KZ_AddressMail::Record(int result, int64_t when, int smtp_error) {
  KZ_LockGuard guard(state_lock_);
  last_result_ = result;
  last_attempt_ = when;
  smtp_error_ = smtp_error;
  if (result == kMailSent) {
    memcpy(mailed_address_, report_address_, kIPv6Bytes);
    ++sent_;
  } else if (result == kMailNotPrepared) {
    ++not_prepared_;
  } else {
    ++failed_;
  }
}

void KZ_AddressMail::RunMail(const std::atomic<bool>* stop) {
  client_.SetStopFlag(stop);
  // A stop that arrived before any work is recorded as not prepared, so it is retried after
  // retry_not_prepared_s. The state file is not written in this case.
  if (stop != nullptr && stop->load()) {
    Record(kMailNotPrepared, Now(), 0);
    client_.Disconnect();
    client_.SetStopFlag(nullptr);
    return;
  }
  char line[kMailLogLine];
  {
    // The block lives only within this scope and goes back to the pool after Disconnect.
    WorkBlock block(kMailWorkBlock);
    if (block.data() == nullptr) {
      Record(kMailNoMemory, Now(), 0);
    } else if (ComposeReport(block.data(), kReportBufferSize) < 0) {
      const int n = snprintf(line, sizeof(line), "%s Send mail: prepare failed [%d]\r\n",
                             TimeText(Now(), 0).c_str(), PrepareError());
      LogMailLine(line, n);
      Record(kMailNotPrepared, Now(), 0);
    } else {
      in_send_.store(true);
      const bool sent = client_.SendMail(block.data());
      in_send_.store(false);
      // A stopper that saw in_send_ may still be shutting the socket down.
      while (waking_.load() != 0) SleepMs(0);
      const int64_t now = Now();
      const std::string time_text = TimeText(now, 0);
      uint8_t address[kIPv6Bytes];
      int n;
      if (sent) {
        n = snprintf(line, sizeof(line), "%s Send mail: success to send mail\r\n",
                     time_text.c_str());
        LogMailLine(line, n);
        // After Record, mailed_address_ holds the address just reported, and that copy is what
        // goes to the file.
        Record(kMailSent, now, 0);
        KZ_LockGuard guard(state_lock_);
        memcpy(address, mailed_address_, kIPv6Bytes);
      } else {
        const int error = client_.LastError();
        const char* reply = client_.LastReply();
        if (reply[0] != '\0') {
          std::string shown = PrintablePrefix(reply);
          n = snprintf(line, sizeof(line),
                       "%s Send mail: failed to send mail,error=%d [%s]\r\n",
                       time_text.c_str(), error, shown.empty() ? "-" : shown.c_str());
        } else {
          n = snprintf(line, sizeof(line), "%s Send mail: failed to send mail,error=%d\r\n",
                       time_text.c_str(), error);
        }
        LogMailLine(line, n);
        // The file keeps the address of the last mail that went out.
        Record(kMailFailed, now, error);
        KZ_LockGuard guard(state_lock_);
        memcpy(address, mailed_address_, kIPv6Bytes);
      }
      // Written outside the lock; a write failure is only logged and leaves the in-memory state as
      // recorded.
      if (!WriteMailState(now, sent ? kMailSent : kMailFailed, address)) {
        n = snprintf(line, sizeof(line), "%s Send mail: failed to write state file\r\n",
                     time_text.c_str());
        LogMailLine(line, n);
      }
    }
    client_.Disconnect();
  }
  // Cleared after Disconnect, so that the client no longer refers to the thread's stop flag once
  // the thread ends.
  client_.SetStopFlag(nullptr);
}

void KZ_AddressMail::LogMailLine(const char* text, int length) {
  if (service_log_ == nullptr || setup_.log_level < kLogBasic || length <= 0) return;
  // snprintf returns the untruncated length, so n may exceed what was written; the clamp keeps
  // Append within the kMailLogLine buffer.
  const int n = std::min(length, static_cast<int>(kMailLogLine) - 1);
  service_log_->Append(text, n);
}

void KZ_AddressMail::LogTimerLine(const char* text) {
  if (timer_log_ == nullptr) return;
  timer_log_->Write(text, 0, true, false);
}

// --------------------------------------------------------------- status

int KZ_AddressMail::LastResult() const {
  KZ_LockGuard guard(state_lock_);
  return last_result_;
}

int64_t KZ_AddressMail::LastAttempt() const {
  KZ_LockGuard guard(state_lock_);
  return last_attempt_;
}

int KZ_AddressMail::PrepareError() const {
  KZ_LockGuard guard(state_lock_);
  return prepare_error_;
}

KZ_AddressMailStatus KZ_AddressMail::Status() const {
  // The three atomics are read before the lock is taken, so they may not match the locked fields
  // exactly. The locked fields form one consistent snapshot.
  KZ_AddressMailStatus s;
  s.enabled = enabled_.load();
  s.force = force_.load();
  s.running = mail_thread_.running.load();
  KZ_LockGuard guard(state_lock_);
  s.last_attempt = last_attempt_;
  s.last_result = last_result_;
  s.prepare_error = prepare_error_;
  s.smtp_error = smtp_error_;
  memcpy(s.mailed_address, mailed_address_, kIPv6Bytes);
  s.sent = sent_;
  s.failed = failed_;
  s.not_prepared = not_prepared_;
  return s;
}
