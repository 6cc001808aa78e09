// Status commands (INFO/INFM, DUMP, SNAP) and the configuration report file.
// The handlers run on the administrator's session thread and read the
// service counters without locks; every table is read through its own
// formatter, which takes that table's lock.
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/clock.h"
#include "base/host_address.h"
#include "base/m_file.h"
#include "base/net_address.h"
#include "base/time_text.h"
#include "ext/status_report.h"
#include "ftp/ftp_account.h"
#include "ftp/virtual_path.h"
#include "service/z_ftp_svr.h"

namespace {

constexpr size_t kLineBufferSize = 4000;
constexpr size_t kSnapWorkBlock = 4096;
constexpr size_t kProcStatMax = 2048;
constexpr int kBadLoginListBytes = 4000;
constexpr int kBadLoginListLines = 32;
constexpr int kMailHoursMax = 10000;
constexpr int64_t kMegabyte = 1048576;
constexpr char kReportName[] = "config/zreport.txt";
constexpr char kSnapEnd[] = "========End of zorva service snap========\r\n";

long long Ll(int64_t value) { return static_cast<long long>(value); }
long long Ll(uint64_t value) { return static_cast<long long>(value); }

// Process figures of INFO's memory line.
struct ProcessFigures {
  int64_t resident_bytes = 0;
  int64_t virtual_bytes = 0;
  int64_t free_bytes = 0;
  int64_t cpu_ms = 0;
  int64_t clock_ms = 0;
};

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%u/stat", static_cast<unsigned>(getpid()));
  if (FILE* file = fopen(path, "rb")) {
    char text[kProcStatMax];
    size_t n = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[n] = '\0';
    int64_t pages = 0;
    if (ParseProcStat(text, &f.virtual_bytes, &pages)) {
      long page_size = sysconf(_SC_PAGESIZE);
      f.resident_bytes = pages * (page_size > 0 ? page_size : 0);
    }
  }
  struct sysinfo info;
  if (sysinfo(&info) == 0) {
    f.free_bytes = (static_cast<int64_t>(info.freeram) + static_cast<int64_t>(info.bufferram)) *
                   static_cast<int64_t>(info.mem_unit);
  }
  struct timespec cpu;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
    f.cpu_ms = static_cast<int64_t>(cpu.tv_sec) * 1000 + cpu.tv_nsec / 1000000;
  }
  clock_t ticks = clock();
  if (ticks != static_cast<clock_t>(-1)) {
    f.clock_ms = static_cast<int64_t>(ticks) * 1000 / CLOCKS_PER_SEC;
  }
  return f;
}

std::string AddressText(const uint8_t* address) {
  char text[kIPv6TextSize];
  FormatIPv6(address, text, sizeof(text));
  return text;
}

// The length a formatter reported, as far as it is in the buffer.
int Fitted(int length, size_t size) {
  if (length <= 0 || size == 0) return 0;
  return static_cast<size_t>(length) >= size ? static_cast<int>(size - 1) : length;
}

}  // namespace

bool KZ_ZFtpSvr::CmdInfo(int slot, bool ipv6, char*) {
  std::string text;
  // Every line formats or the whole report is given up.
  bool ok = true;
  auto add = [&](const std::string& line) {
    if (ok) ok = AppendInfoLine(&text, line);
  };
  char buffer[kLineBufferSize];

  add(FormatText("200-zorva server [z] %d.%02d release:%d.%d.%d(%d)\r\n",
                 static_cast<int>(kVersionMajor), static_cast<int>(kVersionMinor), kReleaseYear,
                 kReleaseMonth, kReleaseBuild, static_cast<int>(kInnerCode)));
  add(FormatText("200-ftp port:%hu-%hu fixed data port:%hu-%hu http stream:%hu-%hu ssl %hu-%hu\r\n",
                 config_.service_portv4, config_.service_portv6, econ_.ConfiguredPort(false),
                 econ_.ConfiguredPort(true), web_.PortV4(), web_.PortV6(), web_.TlsPortV4(),
                 web_.TlsPortV6()));
  int active[2] = {0, 0};
  for (int family = 0; family < 2; ++family) {
    for (int k = 0; k < max_users_; ++k) {
      KZ_FtpSession* s = Session(k, family == 1);
      if (s != nullptr && s->in_use.load() != 0) ++active[family];
    }
  }
  long open_max = sysconf(_SC_OPEN_MAX);
  add(FormatText("200-ftp ipv4:%d(%d) ipv6:%d(%d) max ftp user:%d active %d:%d connect:%lld login "
                 "succ:%lld fail:%lld maxio:%d\r\n",
                 config_.service_enablev4 ? 1 : 0, config_.service_ipv4tls ? 1 : 0,
                 config_.service_enablev6 ? 1 : 0, config_.service_ipv6tls ? 1 : 0,
                 static_cast<int>(config_.max_users), active[0], active[1],
                 Ll(stats_.connections.load()), Ll(stats_.logins.load()),
                 Ll(stats_.login_failures.load()), open_max > 0 ? static_cast<int>(open_max) : 0));
  int64_t down;
  int64_t up;
  {
    KZ_LockGuard guard(service_lock_);
    down = stats_.bytes_down;
    up = stats_.bytes_up;
  }
  add(FormatText("200-ftp down:%lld up:%lld connect:%lld deny:%lld disk error: %lld:%lld\r\n",
                 Ll(down), Ll(up), Ll(stats_.connections.load()),
                 Ll(stats_.refused_full_v4.load() + stats_.refused_full_v6.load()),
                 Ll(stats_.read_failures.load() + web_.DiskErrors()),
                 Ll(stats_.write_failures.load())));
  add(FormatText("200-ftp option: list extend:%d auto release map:%d no internet map:%d bbs:%d "
                 "extend security:%d(%lld) temp_account:%d\r\n",
                 config_.list_compatible ? 1 : 0, config_.ftp_autoremovelastmap ? 1 : 0,
                 config_.no_internetmap ? 1 : 0, config_.bbs_enable ? 1 : 0,
                 config_.extend_security ? 1 : 0, Ll(stats_.security_errors.load()),
                 TempAccountsAllowed() ? 1 : 0));
  add(FormatText("200-http stream max user:%d active:%d:%d transfer:%lld connect:%lld deny: %lld\r\n",
                 web_.MaxSessions(), web_.SessionsInUse(true), web_.SessionsInUse(false),
                 Ll(web_.Transferred()), Ll(web_.Accepted()), Ll(web_.RefusedFull())));
  char pool_text[kInfoPoolTextMax + 1];
  if (!pool_.Stats(pool_text, sizeof(pool_text)) || pool_text[0] == '\0') {
    snprintf(pool_text, sizeof(pool_text), "0");
  }
  add(FormatText("200-memory pool: %s\r\n", pool_text));
  ProcessFigures figures = ReadProcessFigures();
  int64_t seconds = NowSeconds() - start_time_;
  if (seconds < 0) seconds = 0;
  add(FormatText("200-system memory:%lld :%lld :%lld CPU:%lld.%03d [%lld.%03d] (%lld: %.4f%%)\r\n",
                 Ll(figures.resident_bytes), Ll(figures.virtual_bytes), Ll(figures.free_bytes),
                 Ll(figures.cpu_ms / 1000), static_cast<int>(figures.cpu_ms % 1000),
                 Ll(figures.clock_ms / 1000), static_cast<int>(figures.clock_ms % 1000),
                 Ll(seconds), CpuPercent(figures.cpu_ms, seconds)));
  // The fixed-port service counts for both families together: accepted and
  // kept, refused and its last error, and the connections it signalled.
  const uint64_t accepted = econ_.AcceptedCount();
  const uint64_t refused = econ_.RefusedCount();
  add(FormatText("200-econn accept:%lld:%lld deny:%lld:%lld call:%lld\r\n", Ll(accepted),
                 Ll(accepted >= refused ? accepted - refused : 0), Ll(refused),
                 static_cast<long long>(econ_.LastError()), Ll(econ_.SignalCount())));
  const KZ_AddressMailStatus mail = address_mail_.Status();
  int64_t hours = mail.last_attempt > 0 ? (NowSeconds() - mail.last_attempt) / 3600 : 0;
  if (hours < 0) hours = 0;
  if (hours > kMailHoursMax) hours = kMailHoursMax;
  add(FormatText("200-ipv6 mail dns:%d[%s] hour:%d mode=%s last result:%d [succ:%lld fail:%lld "
                 "zero:%lld code=%d] %s\r\n",
                 mail.enabled ? 1 : 0, mail.running ? "active" : "--", static_cast<int>(hours),
                 config_.mail.probe_enum ? "enum" : "con", mail.last_result, Ll(mail.sent),
                 Ll(mail.failed), Ll(mail.not_prepared), mail.smtp_error,
                 IsZeroIPv6(mail.mailed_address) ? "?" : AddressText(mail.mailed_address).c_str()));
  add(FormatText("200-auto backup:%d[%s] bytes:%lld succ:%d fail:%d\r\n",
                 config_.enable_backup ? 1 : 0, backup_.Running() ? "active" : "--",
                 Ll(backup_.BackupBytes()), static_cast<int>(backup_.Successes()),
                 static_cast<int>(backup_.Failures())));
  add(FormatText("200-io daemon:[%s] bytes:%lld list size:%u\r\n", IoRunning() ? "active" : "--",
                 Ll(backup_.IoBytes()), static_cast<unsigned>(IoJobCount())));
  int n = thread_pool_.StatusLine(buffer, sizeof(buffer), false);
  add(n > 0 ? FormatText("200-%s\r\n", buffer) : std::string());
  add(FormatText("200-file map max: %u active: %u long: %u warning:%u\r\n",
                 static_cast<unsigned>(map_files_.SlotCount()),
                 static_cast<unsigned>(map_files_.OrdinaryCount() + map_files_.LongCount()),
                 static_cast<unsigned>(map_files_.LongCount()), map_files_.FullWarnings()));
  n = KZ_IPFireWall::FormatInfoLine(firewall_, web_.FireWall(), buffer, sizeof(buffer));
  add(std::string(buffer, static_cast<size_t>(Fitted(n, sizeof(buffer)))));
  add(FormatText("200-command protect:%d command channel:%d joint crc:%d error:%lld log "
                 "level:%d\r\n",
                 config_.command_protect, config_.no_cmdextend ? 0 : 1,
                 config_.ftp_jointcrc ? 1 : 0, Ll(stats_.joint_failures.load()),
                 config_.log_level));
  add(FormatText("200-Daemon log size limit:%lldMB, real: %lldMB %lldMB %lldMB ftp:%lldMB "
                 "web:%lldMB\r\n",
                 Ll(config_.log_maxsize / kMegabyte),
                 Ll(service_log_.FilePosition() / kMegabyte),
                 Ll(login_log_.FilePosition() / kMegabyte),
                 Ll(web_.WebLogFile().FilePosition() / kMegabyte),
                 Ll(service_log_.FileSize() / kMegabyte),
                 Ll(web_.WebLogFile().FileSize() / kMegabyte)));
  if (ok && !GuardsIntact()) add("200-warning: service memory guard damaged\r\n");
  // A reply that cannot be built is refused rather than left unanswered.
  if (!ok) return Reply(slot, ipv6, "450 status not available\r\n");
  // The closing line always goes in, or the client would wait for it.
  text += FormatText("200 service start: %s\r\n", TimeText(start_time_, 0).c_str());
  return SendReplyOrClose(slot, ipv6, text.c_str(), static_cast<int>(text.size()));
}

int KZ_ZFtpSvr::DumpTableSize(int type, bool ipv6) {
  switch (type) {
    case kDumpFtpSessions:
      return (ipv6 ? sessions_v6_ : sessions_v4_) ? max_users_ : 0;
    case kDumpHttpSessions:
      return web_.MaxSessions();
    case kDumpMapFiles:
      return map_files_.SlotCount();
    case kDumpThreads:
      return thread_pool_.Active() ? static_cast<int>(thread_pool_.Max()) : 0;
    case kDumpFtpWall:
      return firewall_.IsStarted() ? static_cast<int>(firewall_.Settings().slots) : 0;
    case kDumpHttpWall:
      return web_.FireWall().IsStarted() ? static_cast<int>(web_.FireWall().Settings().slots)
                                         : 0;
    case kDumpBadLogins:
      return records_[kRecordBadLogin].SlotCount();
    case kDumpFtpConnects:
      return records_[ipv6 ? kRecordConnV6 : kRecordConnV4].SlotCount();
    case kDumpHttpConnects:
      return (ipv6 ? web_.RecordsV6() : web_.RecordsV4()).SlotCount();
    case kDumpFtpLogins:
      return records_[ipv6 ? kRecordLoginV6 : kRecordLoginV4].SlotCount();
    case kDumpHttpVisitors:
      return web_.RecordsAll().SlotCount();
    case kDumpTransfers:
      return records_[ipv6 ? kRecordUpload : kRecordDownload].SlotCount();
    case kDumpFixedRegistrations:
      return econ_.Started() ? KZ_EFtpCon::kRegistrations : 0;
    case kDumpFixedPending:
      return econ_.Started() ? KZ_EFtpCon::kPendingSlots : 0;
    case kDumpAccounts:
      return static_cast<int>(kAccountClasses);
    default:
      return 0;
  }
}

std::string KZ_ZFtpSvr::DumpListLine(int type, bool ipv6, int index) {
  char buffer[kLineBufferSize];
  buffer[0] = '\0';
  int n = 0;
  switch (type) {
    case kDumpFtpSessions:
      n = SessionListLine(index, ipv6, buffer, sizeof(buffer));
      break;
    case kDumpHttpSessions:
      n = web_.DescribeSession(index, buffer, sizeof(buffer), true);
      break;
    case kDumpMapFiles:
      n = map_files_.DescribeSlot(index, buffer, sizeof(buffer), true);
      break;
    case kDumpThreads:
      n = thread_pool_.ThreadLine(index, buffer, sizeof(buffer));
      break;
    case kDumpFtpWall:
      n = firewall_.FormatSlot(index, ipv6, buffer, sizeof(buffer));
      break;
    case kDumpHttpWall:
      n = web_.FireWall().FormatSlot(index, ipv6, buffer, sizeof(buffer));
      break;
    case kDumpBadLogins:
      n = records_[kRecordBadLogin].FormatSlot(index, buffer, sizeof(buffer));
      break;
    case kDumpFtpConnects:
      n = records_[ipv6 ? kRecordConnV6 : kRecordConnV4].FormatSlot(index, buffer,
                                                                     sizeof(buffer));
      break;
    case kDumpHttpConnects:
      n = (ipv6 ? web_.RecordsV6() : web_.RecordsV4()).FormatSlot(index, buffer, sizeof(buffer));
      break;
    case kDumpFtpLogins:
      n = records_[ipv6 ? kRecordLoginV6 : kRecordLoginV4].FormatSlot(index, buffer,
                                                                       sizeof(buffer));
      break;
    case kDumpHttpVisitors:
      n = web_.RecordsAll().FormatSlot(index, buffer, sizeof(buffer));
      break;
    case kDumpTransfers:
      n = records_[ipv6 ? kRecordUpload : kRecordDownload].FormatSlot(index, buffer,
                                                                      sizeof(buffer));
      break;
    case kDumpFixedRegistrations:
      n = econ_.DumpRegistration(index, ipv6, buffer, sizeof(buffer));
      break;
    case kDumpFixedPending:
      n = econ_.DumpPending(index, ipv6, buffer, sizeof(buffer));
      break;
    case kDumpAccounts: {
      KZ_LockGuard guard(login_lock_);
      n = accounts_.AccountLine(static_cast<uint32_t>(index), buffer, sizeof(buffer));
      break;
    }
    default:
      break;
  }
  return std::string(buffer, static_cast<size_t>(Fitted(n, sizeof(buffer))));
}

bool KZ_ZFtpSvr::CmdDump(int slot, bool ipv6, char* argument) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  if (argument == nullptr || argument[0] == '\0') {
    return SendReplyOrClose(slot, ipv6, kDumpUsage, static_cast<int>(strlen(kDumpUsage)));
  }
  int type = -1;
  int protocol = 0;
  int position = -1;
  int count = ParseDumpArgument(argument, &type, &protocol, &position);
  if (count < 2) return Reply(slot, ipv6, "450 usage: dump service  ip-protocol postion\r\n");
  const bool side_v6 = protocol == kDumpProtocolIPv6;

  if (count == 3) {
    int n = 0;
    switch (type) {
      case kDumpFtpSessions:
        if (position < 0 || position >= max_users_) {
          return Reply(slot, ipv6, "450 out of range\r\n");
        }
        n = SessionStatusLine(position, side_v6, s.reply_buffer, sizeof(s.reply_buffer));
        break;
      case kDumpHttpSessions:
        n = web_.DescribeSession(position, s.reply_buffer, sizeof(s.reply_buffer), false);
        break;
      case kDumpMapFiles:
        n = map_files_.DescribeSlot(position, s.reply_buffer, sizeof(s.reply_buffer), false);
        break;
      default:
        return Reply(slot, ipv6, "450 bad parameter\r\n");
    }
    n = Fitted(n, sizeof(s.reply_buffer));
    // The producers answer idle and bad entries themselves; one that wrote
    // nothing still gets the client an answer.
    if (n <= 0) return Reply(slot, ipv6, "450 out of range\r\n");
    return SendReplyOrClose(slot, ipv6, s.reply_buffer, n);
  }

  if (type < 0 || type >= kDumpTypeCount) return Reply(slot, ipv6, "450 type out of range\r\n");
  const int cap = DumpCap(config_.limit_4kbuff);
  const int size = DumpTableSize(type, side_v6);
  int used = 0;
  bool cut = false;
  for (int index = 0; index < size; ++index) {
    std::string line = DumpListLine(type, side_v6, index);
    if (line.empty()) continue;
    if (!DumpTake(&used, static_cast<int>(line.size()), cap)) {
      cut = true;
      break;
    }
    if (!SendReplyOrClose(slot, ipv6, line.c_str(), static_cast<int>(line.size()))) return false;
  }
  std::string closing = DumpClosingLine(type, side_v6, cut, TempAccountsAllowed());
  return SendReplyOrClose(slot, ipv6, closing.c_str(), static_cast<int>(closing.size()));
}

std::string KZ_ZFtpSvr::SnapDirectory() const {
  if (!config_.log_path.empty()) return config_.log_path + "/";
  return CollapseSlashes(program_dir_ + "/config/");
}

bool KZ_ZFtpSvr::CmdSnap(int slot, bool ipv6, char*) {
  KZ_FtpSession& s = *Session(slot, ipv6);
  const std::string date = TimeTextNow(0);
  const std::string name = SnapFileName(static_cast<unsigned>(slot), NowMs32(), date);
  KZ_MMemXPool* block_pool = ProcessPool();
  char* work = static_cast<char*>(PoolAlloc(block_pool, kSnapWorkBlock));
  FILE* file =
      work != nullptr ? OpenOwnerOnly((SnapDirectory() + name).c_str(), "wb") : nullptr;
  if (file == nullptr) {
    if (work != nullptr) PoolFree(block_pool, work);
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "500 snap failed:%s\r\n", name.c_str());
    return Reply(slot, ipv6, s.reply_buffer);
  }
  bool written = true;
  auto put = [&](const char* text, int length) {
    if (length > 0 && fwrite(text, 1, static_cast<size_t>(length), file) !=
                          static_cast<size_t>(length)) {
      written = false;
    }
  };
  auto line = [&](const std::string& text) {
    put(text.data(), static_cast<int>(text.size()));
    put("\r\n", 2);
  };
  // Producers whose lines carry their own line end.
  auto produced = [&](int length) { put(work, Fitted(length, kSnapWorkBlock)); };

  line(FormatText("Zorva_Snap_time:%s version code:%d release date:%d", date.c_str(),
                  static_cast<int>(kInnerCode), kReleaseDateCode));
  for (int family = 0; family < 2; ++family) {
    for (int k = 0; k < max_users_; ++k) {
      KZ_FtpSession* other = Session(k, family == 1);
      if (other == nullptr || other->in_use.load() == 0) continue;
      produced(SessionStatusLine(k, family == 1, work, kSnapWorkBlock));
    }
  }
  for (int k = 0; k < web_.MaxSessions(); ++k) {
    // The multi-line form tells an idle session by writing nothing.
    if (web_.DescribeSession(k, work, kSnapWorkBlock, true) <= 0) continue;
    produced(web_.DescribeSession(k, work, kSnapWorkBlock, false));
  }
  for (int k = 0; k < map_files_.SlotCount(); ++k) {
    if (!map_files_.SlotInUse(k)) continue;
    produced(map_files_.DescribeSlot(k, work, kSnapWorkBlock, false));
  }
  line(FormatText("Lock check result:%d", HealthCode()));
  int64_t down;
  int64_t up;
  {
    KZ_LockGuard guard(service_lock_);
    down = stats_.bytes_down;
    up = stats_.bytes_up;
  }
  line(FormatText("Disk rw error :%lld:%lld", Ll(stats_.read_failures.load()),
                  Ll(stats_.write_failures.load())));
  line(FormatText("Fatal error :%lld", Ll(stats_.fatal_errors.load())));
  line(FormatText("Hash times :%lld", Ll(stats_.hash_runs.load())));
  line(FormatText("Remote io times :%lld io bytes:%lld", Ll(IoRuns()), Ll(backup_.IoBytes())));
  line(FormatText("Ftp total connect times :%lld", Ll(stats_.connections.load())));
  line(FormatText("Ftp download and upload :%lld:%lld", Ll(down), Ll(up)));
  line(FormatText("Ftp session full (v4 and v6) :%lld:%lld", Ll(stats_.refused_full_v4.load()),
                  Ll(stats_.refused_full_v6.load())));
  line(FormatText("Ftp login success and fail :%lld:%lld", Ll(stats_.logins.load()),
                  Ll(stats_.login_failures.load())));
  line(FormatText("Ftp thread full times :%lld", Ll(stats_.refused_no_worker.load())));
  line(FormatText("Ftp joint crc fail times :%lld", Ll(stats_.joint_failures.load())));
  const KZ_AddressMailStatus mail = address_mail_.Status();
  line(FormatText("Dns mail result :%d[%d]", mail.last_result, mail.smtp_error));
  line("Ftp bad login ip list:...");
  {
    std::string listing(kBadLoginListBytes, '\0');
    int n = records_[kRecordBadLogin].List(&listing[0], listing.size(), true, kBadLoginListLines);
    put(listing.data(), Fitted(n, listing.size()));
  }
  line(FormatText("Http stream connect :%lld connect full times:%lld", Ll(web_.Accepted()),
                  Ll(web_.RefusedFull())));
  line(FormatText("Http stream disk errors :%lld", Ll(web_.DiskErrors())));
  line(FormatText("Http stream transfer :%lld", Ll(web_.Transferred())));
  line(FormatText("Http stream fatal errors :%lld", Ll(web_.BadTasks())));
  line(FormatText("Http stream thread full times :%lld", Ll(web_.RefusedPool())));
  if (backup_.Running()) line("Backup thread is active");
  if (mail.running) line("Dns mail thread is active");
  if (mail.enabled) {
    line(FormatText("Dns last ipv6 address=%s result=%d time=%s succ:%lld fail:%lld :zero:%lld "
                    "last code=%d",
                    AddressText(mail.mailed_address).c_str(), mail.last_result,
                    TimeText(mail.last_attempt, 0).c_str(), Ll(mail.sent), Ll(mail.failed),
                    Ll(mail.not_prepared), mail.smtp_error));
    uint8_t addresses[kMaxInterfaceAddresses][kIPv6Bytes];
    uint32_t scopes[kMaxInterfaceAddresses];
    char error[kInterfaceErrorTextSize];
    int count = InterfaceAddresses6(addresses, scopes, error, sizeof(error));
    line(FormatText("Enum local ipv6 address return value:%d [%s]", count,
                    error[0] != '\0' ? error : "-"));
    for (int i = 0; i < count; ++i) {
      line(FormatText("Enum %d ipv6=%s ip type=%d scope id=%u", i,
                      AddressText(addresses[i]).c_str(), ClassifyIPv6(addresses[i]), scopes[i]));
    }
  }
  produced(thread_pool_.StatusLine(work, kSnapWorkBlock, true));
  put(kSnapEnd, static_cast<int>(strlen(kSnapEnd)));
  if (fclose(file) != 0) written = false;
  PoolFree(block_pool, work);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), written ? "200 snap done:%s\r\n"
                                                           : "500 snap failed:%s\r\n",
           name.c_str());
  return Reply(slot, ipv6, s.reply_buffer);
}

bool KZ_ZFtpSvr::WriteReportFile() {
  std::string r;
  auto line = [&](const std::string& text) {
    r += text;
    r += "\r\n";
  };
  line("");
  line(FormatText("Zorva service report :%s", TimeTextNow(0).c_str()));
  line(FormatText("Version:%d.%02d  release:%d-%02d build:%d inner code:%u",
                  static_cast<int>(kVersionMajor), static_cast<int>(kVersionMinor), kReleaseYear,
                  kReleaseMonth, kReleaseBuild, kInnerCode));
  const KZ_SvrConfig& c = config_;
  line(FormatText("Ftp service: ipv4=%d ipv6=%d ipv4 ssl=%d ipv6 ssl=%d ssl only ipv4=%d ipv6=%d",
                  c.service_enablev4, c.service_enablev6, c.service_ipv4tls, c.service_ipv6tls,
                  c.login_v4musttls, c.login_v6musttls));
  line(FormatText("Ftp service: ipv4 service port=%u ipv6 service port=%u ipv4 net type=%d ipv6 "
                  "net type=%d",
                  static_cast<unsigned>(c.service_portv4), static_cast<unsigned>(c.service_portv6),
                  c.net_typev4, c.net_typev6));
  line(FormatText("Ftp service: joint crc=%d ftp extend list:%d no port mode=%d encrypt account "
                  "mode=%d command protect=%d extend security=%d",
                  c.ftp_jointcrc, c.list_compatible, c.no_portmode, c.use_accountsha,
                  c.command_protect, c.extend_security));
  line(FormatText("Web service: ipv4 service=%d ipv6 service=%d ipv4 ssl service=%d ipv6 ssl "
                  "service=%d",
                  web_.EnabledV4(), web_.EnabledV6(), web_.HttpsV4(), web_.HttpsV6()));
  line(FormatText("Web service: ipv4 service port=%u ipv6 service port=%u ipv4 ssl service "
                  "port=%u ipv6 ssl service port=%u",
                  static_cast<unsigned>(web_.PortV4()), static_cast<unsigned>(web_.PortV6()),
                  static_cast<unsigned>(web_.TlsPortV4()), static_cast<unsigned>(web_.TlsPortV6())));
  char buffer[kLineBufferSize];
  int n = econ_.ReportLine(buffer, sizeof(buffer));
  line(std::string(buffer, static_cast<size_t>(Fitted(n, sizeof(buffer)))));
  const KZ_FileMapSettings& map = map_files_.Settings();
  line(FormatText("File map: max item:%u mime:%d timeout:%lld %lld %lld",
                  static_cast<unsigned>(map.max_items), map.http_mimetype,
                  Ll(map.timeout_longmap), Ll(map.timeout_media), Ll(map.timeout_normal)));
  line(FormatText("Mail dns :%d title=%s mail port=%u ssl=%d ", c.mail.enable_sendmail,
                  c.mail.mail_subject.empty() ? " " : c.mail.mail_subject.c_str(),
                  static_cast<unsigned>(c.mail.server_port), c.mail.tls_sendmail));
  line(FormatText("Memory pool: large:%d big:%d middle:%d small:%d", c.mpool_large, c.mpool_big,
                  c.mpool_middle, c.mpool_small));
  line(FormatText("Thread pool: max %u low %u full %u", thread_pool_.Max(), thread_pool_.Low(),
                  thread_pool_.High()));
  line(FormatText("Log : level %d limit size %lld bytes", c.log_level, Ll(c.log_maxsize)));
  line(FormatText("Tcp parameters: login time out %lld file timeout %lld cmd timeout %lld joint "
                  "cmd timeout %d tcp connect timeout %d",
                  Ll(c.login_timeout), Ll(c.file_transfertimeout), Ll(c.noop_timeout),
                  c.joint_cmdtimeout, c.connect_timeout));
  if (!c.tls_certificatefile.empty()) {
    line(FormatText("SSL cert file : %s", c.tls_certificatefile.c_str()));
  }
  if (!c.tls_privatekeyfile.empty()) {
    line(FormatText("SSL key file : %s", c.tls_privatekeyfile.c_str()));
  }
  if (c.tls_privatekeypass.empty()) line("Warning: SSL key password is empty");
  line(FormatText("Account mode: %s", c.use_accountsha ? "Encrypt" : "Normal"));
  for (uint32_t index = 0; index < kAccountClasses; ++index) {
    // The account's line carries its own line end.
    n = accounts_.ReportLine(index, buffer, sizeof(buffer));
    r.append(buffer, static_cast<size_t>(Fitted(n, sizeof(buffer))));
  }
  for (size_t i = 0; i < shares_.Count(); ++i) {
    line(FormatText("Ftp resource :leve %d -> %s : %s ", shares_.Level(i), shares_.Name(i).c_str(),
                    shares_.Path(i).c_str()));
  }
  line("-------End of report------");
  line("");

  const std::string path = CollapseSlashes(program_dir_ + "/" + kReportName);
  FILE* file = OpenOwnerOnly(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = fwrite(r.data(), 1, r.size(), file) == r.size();
  if (fclose(file) != 0) ok = false;
  return ok;
}
