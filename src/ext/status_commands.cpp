// Status commands (INFO/INFM, DUMP, SNAP). The handlers run on the
// administrator's session thread and read the service counters without
// locks; every table is read through its own formatter, which takes that
// table's lock. What lies outside the FTP services they read through the
// status source (KZ_StatusSource).
#include "ext/status_commands.h"

#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/block_pool.h"
#include "base/clock.h"
#include "base/host_address.h"
#include "base/net_address.h"
#include "base/stdio_file.h"
#include "base/time_text.h"
#include "ext/ext_services.h"
#include "ext/status_report.h"
#include "ext/status_source.h"
#include "ftp/fixed_port_service.h"
#include "ftp/ftp_account.h"
#include "guard/firewall.h"

namespace {

// The size of the stack buffer that each INFO line and each DUMP listing line is formatted into.
// Producer lengths are clipped against it with FittedLength.
constexpr size_t kLineBufferSize = 4000;
// One pool block that SNAP reuses for every session, map and worker description it writes out.
constexpr size_t kSnapWorkBlock = 4096;
// The process stat file is read into a buffer of this size with one byte kept for the terminator,
// so any longer content is cut off.
constexpr size_t kProcStatMax = 2048;
// SNAP's bad-login listing gets at most this many bytes and kBadLoginListLines lines.
constexpr int kBadLoginListBytes = 4000;
constexpr int kBadLoginListLines = 32;
// The upper bound on the hours since the last mail attempt, which keeps the value inside the int
// it is printed as.
constexpr int kMailHoursMax = 10000;
constexpr int64_t kMegabyte = 1048576;
constexpr char kSnapEnd[] = "========End of zorva service snap========\r\n";

// The two overloads let signed and unsigned counters both print through %lld.
long long Ll(int64_t value) { return static_cast<long long>(value); }
long long Ll(uint64_t value) { return static_cast<long long>(value); }

// Process figures of INFO's memory line.
struct ProcessFigures {
  // Resident size in bytes: the page count from the stat line times the page size. It stays 0 when
  // either read fails.
  int64_t resident_bytes = 0;
  int64_t virtual_bytes = 0;
  // Free plus buffer memory from sysinfo, scaled to bytes by mem_unit.
  int64_t free_bytes = 0;
  int64_t cpu_ms = 0;
  // clock() converted to milliseconds; it is printed beside cpu_ms in INFO.
  int64_t clock_ms = 0;
};

// Each source is read on its own, and one that fails leaves its field at 0, so INFO can always
// print the memory line.
ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%u/stat", static_cast<unsigned>(getpid()));
  if (FILE* file = fopen(path, "rb")) {
    char text[kProcStatMax];
    size_t n = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    // fread returns at most size - 1 bytes, so the terminator always lands inside the buffer.
    text[n] = '\0';
    int64_t pages = 0;
    if (ParseProcStat(text, &f.virtual_bytes, &pages)) {
      long page_size = sysconf(_SC_PAGESIZE);
      // A failed sysconf returns a negative value, which turns the resident figure into 0.
      f.resident_bytes = pages * (page_size > 0 ? page_size : 0);
    }
  }
  struct sysinfo info;
  if (sysinfo(&info) == 0) {
    // For example, 1000 free and 200 buffer units with a mem_unit of 4096 give 1200 * 4096 =
    // 4915200 bytes.
    f.free_bytes = (static_cast<int64_t>(info.freeram) + static_cast<int64_t>(info.bufferram)) *
                   static_cast<int64_t>(info.mem_unit);
  }
  struct timespec cpu;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
    // For example, 2 s and 345678901 ns give 2000 + 345 = 2345 ms.
    f.cpu_ms = static_cast<int64_t>(cpu.tv_sec) * 1000 + cpu.tv_nsec / 1000000;
  }
  clock_t ticks = clock();
  if (ticks != static_cast<clock_t>(-1)) {
    // For example, 1500000 ticks at a CLOCKS_PER_SEC of 1000000 give 1500 ms.
    f.clock_ms = static_cast<int64_t>(ticks) * 1000 / CLOCKS_PER_SEC;
  }
  return f;
}

// Returns a std::string so the text stays valid inside the FormatText calls after the local buffer
// is gone.
std::string AddressText(const uint8_t* address) {
  char text[kIPv6TextSize];
  FormatIPv6(address, text, sizeof(text));
  return text;
}

// The record a DUMP type lists, nullptr for the other tables.
KZ_NetRecord* DumpRecord(KZ_CommandContext& c, int type, bool ipv6) {
  // For the transfers type, the ipv6 flag chooses uploads (true) or downloads (false), not an
  // address family.
  switch (type) {
    case kDumpBadLogins:
      return &c.ftp.Record(KZ_FtpServices::kRecordBadLogin);
    case kDumpFtpConnects:
      return &c.ftp.Record(ipv6 ? KZ_FtpServices::kRecordConnV6 : KZ_FtpServices::kRecordConnV4);
    case kDumpHttpConnects:
      return &c.ext->HttpRecord(ipv6 ? KZ_ExtServices::kHttpRecordV6
                                     : KZ_ExtServices::kHttpRecordV4);
    case kDumpFtpLogins:
      return &c.ftp.Record(ipv6 ? KZ_FtpServices::kRecordLoginV6
                                : KZ_FtpServices::kRecordLoginV4);
    case kDumpHttpVisitors:
      return &c.ext->HttpRecord(KZ_ExtServices::kHttpRecordVisitors);
    case kDumpTransfers:
      return &c.ftp.Record(ipv6 ? KZ_FtpServices::kRecordUpload
                                : KZ_FtpServices::kRecordDownload);
    default:
      return nullptr;
  }
}

// The firewall a DUMP type lists, nullptr for the other tables.
KZ_IPFireWall* DumpWall(KZ_CommandContext& c, int type) {
  if (type == kDumpFtpWall) return &c.ftp.FireWall();
  if (type == kDumpHttpWall) return &c.ext->HttpFireWall();
  return nullptr;
}

// The number of entries a DUMP listing of the table walks.
int DumpTableSize(KZ_CommandContext& c, int type, bool ipv6) {
  // The count returned here bounds the index that CmdDump passes to DumpListLine. A table that is
  // not started, or an unknown type, gives 0, so only the closing line is sent.
  KZ_StatusSource& st = c.ext->Status();
  if (KZ_NetRecord* record = DumpRecord(c, type, ipv6)) return record->SlotCount();
  if (KZ_IPFireWall* wall = DumpWall(c, type)) {
    return wall->IsStarted() ? static_cast<int>(wall->Settings().slots) : 0;
  }
  switch (type) {
    case kDumpFtpSessions:
      // FTP sessions are counted only when slot 0 of the requested family exists.
      return c.ftp.Session(0, ipv6) != nullptr ? c.ftp.MaxUsers() : 0;
    case kDumpHttpSessions:
      return st.WebFigures().max_sessions;
    case kDumpMapFiles:
      return c.ext->MapFiles().SlotCount();
    case kDumpThreads:
      return st.WorkerSlots();
    case kDumpFixedRegistrations:
      return st.FixedPortFigures().started ? KZ_EFtpCon::kRegistrations : 0;
    case kDumpFixedPending:
      return st.FixedPortFigures().started ? KZ_EFtpCon::kPendingSlots : 0;
    case kDumpAccounts:
      return static_cast<int>(kAccountClasses);
    default:
      return 0;
  }
}

// One DUMP listing line of entry index of the table, "" for a free entry.
std::string DumpListLine(KZ_CommandContext& c, int type, bool ipv6, int index) {
  KZ_StatusSource& st = c.ext->Status();
  char buffer[kLineBufferSize];
  buffer[0] = '\0';
  int n = 0;
  // The dispatch follows DumpTableSize: records first, then firewalls, then the other tables by
  // type.
  if (KZ_NetRecord* record = DumpRecord(c, type, ipv6)) {
    n = record->FormatSlot(index, buffer, sizeof(buffer));
  } else if (KZ_IPFireWall* wall = DumpWall(c, type)) {
    n = wall->FormatSlot(index, ipv6, buffer, sizeof(buffer));
  } else {
    switch (type) {
      case kDumpFtpSessions:
        n = st.DescribeFtpSession(index, ipv6, buffer, sizeof(buffer), true);
        break;
      case kDumpHttpSessions:
        n = st.DescribeHttpSession(index, buffer, sizeof(buffer), true);
        break;
      case kDumpMapFiles:
        n = c.ext->MapFiles().DescribeSlot(index, buffer, sizeof(buffer), true);
        break;
      case kDumpThreads:
        n = st.WorkerLine(index, buffer, sizeof(buffer));
        break;
      case kDumpFixedRegistrations:
        n = st.FixedPortLine(false, index, ipv6, buffer, sizeof(buffer));
        break;
      case kDumpFixedPending:
        n = st.FixedPortLine(true, index, ipv6, buffer, sizeof(buffer));
        break;
      case kDumpAccounts: {
        // Account lines are formatted under the login lock, the same lock CmdVful holds while
        // copying login details.
        KZ_LockGuard guard(c.ftp.LoginLock());
        n = c.ftp.Accounts().AccountLine(static_cast<uint32_t>(index), buffer, sizeof(buffer));
        break;
      }
      default:
        break;
    }
  }
  // The producer's count is fitted to the buffer size before the string is built from it.
  return std::string(buffer, static_cast<size_t>(FittedLength(n, sizeof(buffer))));
}

}  // namespace

// The whole report is built in text first, so it goes out in one ReplyBytes call or is replaced by
// a single 450 line.
bool CmdInfo(KZ_CommandContext& c, char*) {
  const KZ_FtpSettings& config = c.settings;
  KZ_SvrStats& stats = c.ftp.Stats();
  KZ_StatusSource& st = c.ext->Status();
  // The web and fixed-port figures are copied once, so every line that uses them shows the same
  // snapshot.
  const KZ_WebFigures web = st.WebFigures();
  const KZ_FixedPortFigures fixed = st.FixedPortFigures();
  std::string text;
  // Every line formats or the whole report is given up.
  bool ok = true;
  // After one line fails, later calls still format their arguments, but nothing more is appended.
  auto add = [&](const std::string& line) {
    if (ok) ok = AppendInfoLine(&text, line);
  };
  char buffer[kLineBufferSize];

  add(FormatText("200-zorva server [z] %d.%02d release:%d.%d.%d(%d)\r\n",
                 static_cast<int>(kVersionMajor), static_cast<int>(kVersionMinor), kReleaseYear,
                 kReleaseMonth, kReleaseBuild, static_cast<int>(kInnerCode)));
  add(FormatText("200-ftp port:%hu-%hu fixed data port:%hu-%hu http stream:%hu-%hu ssl %hu-%hu\r\n",
                 config.service_portv4, config.service_portv6, fixed.port_v4, fixed.port_v6,
                 web.port_v4, web.port_v6, web.tls_port_v4, web.tls_port_v6));
  // Index 0 counts IPv4 sessions and index 1 counts IPv6 sessions; a slot counts as active while
  // in_use is non-zero.
  int active[2] = {0, 0};
  for (int family = 0; family < 2; ++family) {
    for (int k = 0; k < c.ftp.MaxUsers(); ++k) {
      KZ_FtpSession* s = c.ftp.Session(k, family == 1);
      if (s != nullptr && s->in_use.load() != 0) ++active[family];
    }
  }
  // sysconf gives -1 when no limit is known, and the line then shows 0.
  long open_max = sysconf(_SC_OPEN_MAX);
  add(FormatText("200-ftp ipv4:%d(%d) ipv6:%d(%d) max ftp user:%d active %d:%d connect:%lld login "
                 "succ:%lld fail:%lld maxio:%d\r\n",
                 config.service_enablev4 ? 1 : 0, config.service_ipv4tls ? 1 : 0,
                 config.service_enablev6 ? 1 : 0, config.service_ipv6tls ? 1 : 0,
                 static_cast<int>(config.max_users), active[0], active[1],
                 Ll(stats.connections.load()), Ll(stats.logins.load()),
                 Ll(stats.login_failures.load()), open_max > 0 ? static_cast<int>(open_max) : 0));
  int64_t down;
  int64_t up;
  st.EndedTraffic(&down, &up);
  // The first disk-error figure adds FTP read failures to the HTTP disk errors; the second is FTP
  // write failures alone.
  add(FormatText("200-ftp down:%lld up:%lld connect:%lld deny:%lld disk error: %lld:%lld\r\n",
                 Ll(down), Ll(up), Ll(stats.connections.load()),
                 Ll(stats.refused_full_v4.load() + stats.refused_full_v6.load()),
                 Ll(stats.read_failures.load() + web.disk_errors),
                 Ll(stats.write_failures.load())));
  add(FormatText("200-ftp option: list extend:%d auto release map:%d no internet map:%d bbs:%d "
                 "extend security:%d(%lld) temp_account:%d\r\n",
                 config.list_compatible ? 1 : 0, config.ftp_autoremovelastmap ? 1 : 0,
                 config.no_internetmap ? 1 : 0, config.bbs_enable ? 1 : 0,
                 config.extend_security ? 1 : 0, Ll(stats.security_errors.load()),
                 c.ftp.TempAccountsAllowed() ? 1 : 0));
  add(FormatText("200-http stream max user:%d active:%d:%d transfer:%lld connect:%lld deny: %lld\r\n",
                 web.max_sessions, web.in_use_v4, web.in_use_v6, Ll(web.transferred),
                 Ll(web.accepted), Ll(web.refused_full)));
  char pool_text[kInfoPoolTextMax + 1];
  // A pool text that fails or comes back empty is printed as "0", so the line always has a value.
  if (!st.MemoryPoolText(pool_text, sizeof(pool_text)) || pool_text[0] == '\0') {
    snprintf(pool_text, sizeof(pool_text), "0");
  }
  add(FormatText("200-memory pool: %s\r\n", pool_text));
  ProcessFigures figures = ReadProcessFigures();
  const int64_t start_time = c.ftp.StartTime();
  int64_t seconds = NowSeconds() - start_time;
  // Uptime is clamped to 0 if the clock reads earlier than the recorded start time.
  if (seconds < 0) seconds = 0;
  // CPU milliseconds print as seconds with three decimals, so 2345 ms shows as "2.345".
  add(FormatText("200-system memory:%lld :%lld :%lld CPU:%lld.%03d [%lld.%03d] (%lld: %.4f%%)\r\n",
                 Ll(figures.resident_bytes), Ll(figures.virtual_bytes), Ll(figures.free_bytes),
                 Ll(figures.cpu_ms / 1000), static_cast<int>(figures.cpu_ms % 1000),
                 Ll(figures.clock_ms / 1000), static_cast<int>(figures.clock_ms % 1000),
                 Ll(seconds), CpuPercent(figures.cpu_ms, seconds)));
  // The fixed-port service counts for both families together: accepted and
  // kept, refused and its last error, and the connections it signalled.
  const uint64_t accepted = fixed.accepted;
  const uint64_t refused = fixed.refused;
  // The kept figure is accepted minus refused, or 0 if refused is larger. For example, 10 accepted
  // and 3 refused print as "10:7".
  add(FormatText("200-econn accept:%lld:%lld deny:%lld:%lld call:%lld\r\n", Ll(accepted),
                 Ll(accepted >= refused ? accepted - refused : 0), Ll(refused),
                 static_cast<long long>(fixed.last_error), Ll(fixed.signals)));
  const KZ_AddressMailStatus mail = st.AddressMailStatus();
  // Whole hours since the last mail attempt, or 0 if none was made; 7300 seconds gives 2. The
  // result is then clamped to the range 0 to 10000.
  int64_t hours = mail.last_attempt > 0 ? (NowSeconds() - mail.last_attempt) / 3600 : 0;
  if (hours < 0) hours = 0;
  if (hours > kMailHoursMax) hours = kMailHoursMax;
  add(FormatText("200-ipv6 mail dns:%d[%s] hour:%d mode=%s last result:%d [succ:%lld fail:%lld "
                 "zero:%lld code=%d] %s\r\n",
                 mail.enabled ? 1 : 0, mail.running ? "active" : "--", static_cast<int>(hours),
                 st.MailProbesByEnum() ? "enum" : "con", mail.last_result, Ll(mail.sent),
                 Ll(mail.failed), Ll(mail.not_prepared), mail.smtp_error,
                 IsZeroIPv6(mail.mailed_address) ? "?" : AddressText(mail.mailed_address).c_str()));
  const KZ_BackupRunner& backup = st.BackupFigures();
  add(FormatText("200-auto backup:%d[%s] bytes:%lld succ:%d fail:%d\r\n",
                 st.BackupEnabled() ? 1 : 0, backup.Running() ? "active" : "--",
                 Ll(backup.BackupBytes()), static_cast<int>(backup.Successes()),
                 static_cast<int>(backup.Failures())));
  add(FormatText("200-io daemon:[%s] bytes:%lld list size:%u\r\n",
                 st.IoThreadRunning() ? "active" : "--", Ll(backup.IoBytes()),
                 static_cast<unsigned>(st.IoQueueLength())));
  // The worker pool line is wrapped only when the producer wrote something; otherwise an empty
  // string goes to add.
  int n = st.WorkerPoolLine(buffer, sizeof(buffer), false);
  add(n > 0 ? FormatText("200-%s\r\n", buffer) : std::string());
  KZ_MapFiles& maps = c.ext->MapFiles();
  // "active" counts ordinary and long maps together, and the long ones are also shown on their
  // own.
  add(FormatText("200-file map max: %u active: %u long: %u warning:%u\r\n",
                 static_cast<unsigned>(maps.SlotCount()),
                 static_cast<unsigned>(maps.OrdinaryCount() + maps.LongCount()),
                 static_cast<unsigned>(maps.LongCount()), maps.FullWarnings()));
  // The firewall class formats one line covering both the FTP and the HTTP tables; its length is
  // fitted to the buffer before it is added.
  n = KZ_IPFireWall::FormatInfoLine(c.ftp.FireWall(), c.ext->HttpFireWall(), buffer,
                                    sizeof(buffer));
  add(std::string(buffer, static_cast<size_t>(FittedLength(n, sizeof(buffer)))));
  add(FormatText("200-command protect:%d command channel:%d joint crc:%d error:%lld log "
                 "level:%d\r\n",
                 config.command_protect, config.no_cmdextend ? 0 : 1,
                 config.ftp_jointcrc ? 1 : 0, Ll(stats.joint_failures.load()),
                 config.log_level));
  const KZ_LogFigures logs = st.LogFigures();
  // Sizes are shown in whole megabytes by integer division, so 1572864 bytes prints as 1.
  add(FormatText("200-Daemon log size limit:%lldMB, real: %lldMB %lldMB %lldMB ftp:%lldMB "
                 "web:%lldMB\r\n",
                 Ll(config.log_maxsize / kMegabyte), Ll(logs.service_position / kMegabyte),
                 Ll(logs.login_position / kMegabyte), Ll(logs.web_position / kMegabyte),
                 Ll(logs.service_size / kMegabyte), Ll(logs.web_size / kMegabyte)));
  // The guard warning is added only when every earlier line went in.
  if (ok && !st.ServiceGuardsIntact()) add("200-warning: service memory guard damaged\r\n");
  // A reply that cannot be built is refused rather than left unanswered.
  if (!ok) return c.Reply("450 status not available\r\n");
  // The closing line always goes in, or the client would wait for it.
  text += FormatText("200 service start: %s\r\n", TimeText(start_time, 0).c_str());
  return c.ReplyBytes(text.c_str(), static_cast<int>(text.size()));
}

// DUMP has two forms. With a position it describes one FTP session, HTTP session or map file; with
// only a type and a protocol it lists a whole table.
bool CmdDump(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  KZ_StatusSource& st = c.ext->Status();
  if (argument == nullptr || argument[0] == '\0') {
    return c.ReplyBytes(kDumpUsage, static_cast<int>(strlen(kDumpUsage)));
  }
  int type = -1;
  int protocol = 0;
  int position = -1;
  int count = ParseDumpArgument(argument, &type, &protocol, &position);
  // Fewer than two parsed numbers means neither form can run.
  if (count < 2) return c.Reply("450 usage: dump service  ip-protocol postion\r\n");
  // Any protocol value other than kDumpProtocolIPv6 selects the IPv4 side.
  const bool side_v6 = protocol == kDumpProtocolIPv6;

  if (count == 3) {
    int n = 0;
    switch (type) {
      case kDumpFtpSessions:
        // FTP positions are checked against MaxUsers here, while HTTP and map positions go
        // straight to their producers.
        if (position < 0 || position >= c.ftp.MaxUsers()) {
          return c.Reply("450 out of range\r\n");
        }
        n = st.DescribeFtpSession(position, side_v6, s.reply_buffer, sizeof(s.reply_buffer),
                                  false);
        break;
      case kDumpHttpSessions:
        n = st.DescribeHttpSession(position, s.reply_buffer, sizeof(s.reply_buffer), false);
        break;
      case kDumpMapFiles:
        n = c.ext->MapFiles().DescribeSlot(position, s.reply_buffer, sizeof(s.reply_buffer),
                                          false);
        break;
      default:
        return c.Reply("450 bad parameter\r\n");
    }
    n = FittedLength(n, sizeof(s.reply_buffer));
    // The producers answer idle and bad entries themselves; one that wrote
    // nothing still gets the client an answer.
    if (n <= 0) return c.Reply("450 out of range\r\n");
    return c.ReplyBytes(s.reply_buffer, n);
  }

  // Only the listing form checks the type against kDumpTypeCount; the single-entry form rejects
  // unknown types in its switch.
  if (type < 0 || type >= kDumpTypeCount) return c.Reply("450 type out of range\r\n");
  // DumpTake adds each line's size to used and refuses a line once the cap from limit_4kbuff would
  // be passed. The listing then stops, and cut is passed on to the closing line.
  const int cap = DumpCap(c.settings.limit_4kbuff);
  const int size = DumpTableSize(c, type, side_v6);
  int used = 0;
  bool cut = false;
  for (int index = 0; index < size; ++index) {
    std::string line = DumpListLine(c, type, side_v6, index);
    // Free entries are skipped and do not count toward the cap.
    if (line.empty()) continue;
    if (!DumpTake(&used, static_cast<int>(line.size()), cap)) {
      cut = true;
      break;
    }
    // Each line is sent as its own write. A failed send ends the command without a closing line.
    if (!c.ReplyBytes(line.c_str(), static_cast<int>(line.size()))) return false;
  }
  std::string closing = DumpClosingLine(type, side_v6, cut, c.ftp.TempAccountsAllowed());
  return c.ReplyBytes(closing.c_str(), static_cast<int>(closing.size()));
}

// SNAP writes its report to a file in the log folder and replies with the file name only. Any
// failed write or close turns the final reply into a 500 line.
bool CmdSnap(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  KZ_SvrStats& stats = c.ftp.Stats();
  KZ_StatusSource& st = c.ext->Status();
  const std::string date = TimeTextNow(0);
  // The file name is built from the session slot, the millisecond clock and the current date text.
  const std::string name = SnapFileName(static_cast<unsigned>(c.slot), NowMs32(), date);
  KZ_MMemXPool* block_pool = ProcessPool();
  char* work = static_cast<char*>(PoolAlloc(block_pool, kSnapWorkBlock));
  // The file is opened only when the work block was obtained, so both failures share one 500
  // reply, and the block goes back to the pool.
  FILE* file = work != nullptr ? OpenOwnerOnly(st.LogFolderFile(name.c_str()).c_str(), "wb")
                               : nullptr;
  if (file == nullptr) {
    if (work != nullptr) PoolFree(block_pool, work);
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "500 snap failed:%s\r\n", name.c_str());
    return c.Reply(s.reply_buffer);
  }
  bool written = true;
  // Lengths of zero or below are skipped. A short write clears written but does not stop the
  // report, so later sections are still attempted.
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
  auto produced = [&](int length) { put(work, FittedLength(length, kSnapWorkBlock)); };

  line(FormatText("Zorva_Snap_time:%s version code:%d release date:%d", date.c_str(),
                  static_cast<int>(kInnerCode), kReleaseDateCode));
  // Only FTP sessions that are in use are described; idle and missing slots are skipped.
  for (int family = 0; family < 2; ++family) {
    for (int k = 0; k < c.ftp.MaxUsers(); ++k) {
      KZ_FtpSession* other = c.ftp.Session(k, family == 1);
      if (other == nullptr || other->in_use.load() == 0) continue;
      produced(st.DescribeFtpSession(k, family == 1, work, kSnapWorkBlock, false));
    }
  }
  const KZ_WebFigures web = st.WebFigures();
  for (int k = 0; k < web.max_sessions; ++k) {
    // The multi-line form tells an idle session by writing nothing.
    if (st.DescribeHttpSession(k, work, kSnapWorkBlock, true) <= 0) continue;
    // Each active HTTP session is described twice: first as a probe into work, then in the form
    // that is written out, which overwrites the probe.
    produced(st.DescribeHttpSession(k, work, kSnapWorkBlock, false));
  }
  KZ_MapFiles& maps = c.ext->MapFiles();
  for (int k = 0; k < maps.SlotCount(); ++k) {
    // Only map slots in use are described.
    if (!maps.SlotInUse(k)) continue;
    produced(maps.DescribeSlot(k, work, kSnapWorkBlock, false));
  }
  line(FormatText("Lock check result:%d", c.ftp.HealthCode()));
  int64_t down;
  int64_t up;
  st.EndedTraffic(&down, &up);
  const KZ_BackupRunner& backup = st.BackupFigures();
  line(FormatText("Disk rw error :%lld:%lld", Ll(stats.read_failures.load()),
                  Ll(stats.write_failures.load())));
  line(FormatText("Fatal error :%lld", Ll(stats.fatal_errors.load())));
  line(FormatText("Hash times :%lld", Ll(stats.hash_runs.load())));
  line(FormatText("Remote io times :%lld io bytes:%lld", Ll(st.IoJobsRun()),
                  Ll(backup.IoBytes())));
  line(FormatText("Ftp total connect times :%lld", Ll(stats.connections.load())));
  line(FormatText("Ftp download and upload :%lld:%lld", Ll(down), Ll(up)));
  line(FormatText("Ftp session full (v4 and v6) :%lld:%lld", Ll(stats.refused_full_v4.load()),
                  Ll(stats.refused_full_v6.load())));
  line(FormatText("Ftp login success and fail :%lld:%lld", Ll(stats.logins.load()),
                  Ll(stats.login_failures.load())));
  line(FormatText("Ftp thread full times :%lld", Ll(stats.refused_no_worker.load())));
  line(FormatText("Ftp joint crc fail times :%lld", Ll(stats.joint_failures.load())));
  const KZ_AddressMailStatus mail = st.AddressMailStatus();
  line(FormatText("Dns mail result :%d[%d]", mail.last_result, mail.smtp_error));
  line("Ftp bad login ip list:...");
  {
    // The listing buffer starts as 4000 zero bytes. List writes at most 32 lines into it, and the
    // length it returns is fitted to the buffer before writing.
    std::string listing(kBadLoginListBytes, '\0');
    int n = c.ftp.Record(KZ_FtpServices::kRecordBadLogin)
                .List(&listing[0], listing.size(), true, kBadLoginListLines);
    put(listing.data(), FittedLength(n, listing.size()));
  }
  line(FormatText("Http stream connect :%lld connect full times:%lld", Ll(web.accepted),
                  Ll(web.refused_full)));
  line(FormatText("Http stream disk errors :%lld", Ll(web.disk_errors)));
  line(FormatText("Http stream transfer :%lld", Ll(web.transferred)));
  line(FormatText("Http stream fatal errors :%lld", Ll(web.bad_tasks)));
  line(FormatText("Http stream thread full times :%lld", Ll(web.refused_pool)));
  if (backup.Running()) line("Backup thread is active");
  if (mail.running) line("Dns mail thread is active");
  // The mail details and the interface enumeration are written only while address mail is enabled.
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
    // The enumeration's error text is shown when it is non-empty, otherwise "-".
    line(FormatText("Enum local ipv6 address return value:%d [%s]", count,
                    error[0] != '\0' ? error : "-"));
    for (int i = 0; i < count; ++i) {
      line(FormatText("Enum %d ipv6=%s ip type=%d scope id=%u", i,
                      AddressText(addresses[i]).c_str(), ClassifyIPv6(addresses[i]), scopes[i]));
    }
  }
  // The worker pool summary goes in last before the end marker, which lets a reader see that the
  // file is complete.
  produced(st.WorkerPoolLine(work, kSnapWorkBlock, true));
  put(kSnapEnd, static_cast<int>(strlen(kSnapEnd)));
  // fclose flushes buffered data, so its failure also counts as a failed snap.
  if (fclose(file) != 0) written = false;
  // The work block is returned only after the last producer has used it.
  PoolFree(block_pool, work);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), written ? "200 snap done:%s\r\n"
                                                           : "500 snap failed:%s\r\n",
           name.c_str());
  return c.Reply(s.reply_buffer);
}
