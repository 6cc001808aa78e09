// The server's side of the services that command handlers reach through
// their context (KZ_FtpServices, KZ_ExtServices): each call touches only the
// table it names, under that table's own lock.
#include <string.h>

#include "base/clock.h"
#include "ftp/list_commands.h"
#include "service/server.h"

// Runs the checks in a fixed order and returns the code of the first that fails, so one answer
// names one fault. Codes 1xxx are the server's own locks, 2xxx the worker pool, 3001 the maps,
// 4001 the web server, 5xxx the fixed-port service, 6001 the memory pool and 9xxx threads that are
// not running. For example, with every lock free but the listener stopped, the answer is 9001 even
// if the io thread has stopped too.
int KZ_ZFtpSvr::HealthCode() {
  struct LockCheck {
    int code;
    KZ_Lock* lock;
  } locks[] = {{1001, &login_lock_}, {1002, &service_lock_}};
  for (const LockCheck& check : locks) {
    // TryLock does not wait, so a lock that some thread holds at this moment also reports its
    // code. The Unlock below must follow each success, or the probe itself would leave the lock
    // held.
    if (!check.lock->TryLock()) return check.code;
    check.lock->Unlock();
  }
  if (!thread_pool_.CheckTableLock()) return 2001;
  if (!thread_pool_.CheckLogLock()) return 2002;
  if (!map_files_.LockProbe()) return 3001;
  if (!web_.CheckLock()) return 4001;
  if (!econ_.CheckLock(false)) return 5001;
  if (!econ_.CheckLock(true)) return 5002;
  if (!pool_.IsIdle()) return 6001;
  if (!listen_thread_.running.load()) return 9001;
  if (!io_thread_.running.load()) return 9002;
  if (!timer_thread_.running.load()) return 9003;
  if (!web_.Running()) return 9004;
  if (!thread_pool_.ManagerRunning()) return 9005;
  if (!econ_.ThreadsRunning()) return 9006;
  return 0;
}

// backup_dir points into s.share_root and shares at the server's table, so the scope is usable
// only while that session string stays unchanged and alive.
KZ_PathScope KZ_ZFtpSvr::PathScope(const KZ_FtpSession& s) const {
  KZ_PathScope scope;
  scope.backup_mode = s.backup_login != 0;
  scope.backup_dir = s.share_root.c_str();
  scope.level = s.access_level;
  scope.shares = &shares_;
  return scope;
}

// Record indexes outside 0..kRecordCount-1 are ignored without a trace.
void KZ_ZFtpSvr::RecordPeer(int record, const KZ_FtpSession& s) {
  if (record < 0 || record >= kRecordCount) return;
  if (s.family_v4) {
    uint32_t v4;
    // memcpy reads the first four address bytes without an aligned load, keeping their stored byte
    // order.
    memcpy(&v4, s.peer_address, sizeof(v4));
    records_[record].AddIPv4(v4, 0);
  } else {
    records_[record].AddIPv6(s.peer_address, 0);
  }
}

// Runs under login_lock_, so last-login writes of concurrent logins do not interleave. The time
// comes from NowSeconds, not from clock_, so SetClock does not change it.
void KZ_ZFtpSvr::NoteLastLogin(uint32_t index, bool ipv6, const uint8_t* address) {
  KZ_LockGuard guard(login_lock_);
  accounts_.SetLastLogin(index, NowSeconds(), ipv6, address);
}

void KZ_ZFtpSvr::ForgiveHttpAddress(const uint8_t* address, bool ipv4) {
  web_.FireWall().Remove(address, ipv4);
}

// The stamp and the text share one stack buffer. A failed stamp counts as zero bytes, and one byte
// of the buffer stays unused.
void KZ_ZFtpSvr::LoginLogText(const char* text, int length) {
  char line[KZ_FtpSession::kLogMax + kStampMax];
  int used = KZ_MinMemLog::FormatStamp(NowSeconds(), line, kStampMax);
  if (used < 0) used = 0;
  const int room = static_cast<int>(sizeof(line)) - used - 1;
  // Long texts are cut to the room left after the stamp. If the stamp took 20 bytes, room is
  // kLogMax + kStampMax - 21.
  if (length > room) length = room;
  // An empty text, or no room left, writes nothing. No line end is added, so the caller's text
  // carries its own.
  if (length <= 0) return;
  memcpy(line + used, text, static_cast<size_t>(length));
  login_log_.Append(line, used + length);
}

// ---- paths and data connections ----

// The data connection is the session's channel; these only hand the calls
// on (one call more per block, no allocation).

int KZ_ZFtpSvr::OpenPassiveSocket(int slot, bool ipv6, unsigned* port_out) {
  // Needs only the settings, so no session or channel object is built.
  return KZ_DataChannel::OpenPassiveSocket(config_, slot, ipv6, port_out);
}

// Each of these calls builds a fresh KZ_DataChannel over the session, config_, econ_, tls_ and
// clock_. The server keeps no channel between calls.
bool KZ_ZFtpSvr::IsDataReady(KZ_FtpSession& s) { return ChannelFor(s).IsReady(); }

bool KZ_ZFtpSvr::OpenDataConnection(int slot, bool ipv6) {
  return ChannelFor(*Session(slot, ipv6)).Open(slot, ipv6);
}

bool KZ_ZFtpSvr::StartDataTls(KZ_FtpSession& s, bool ipv6, int seconds) {
  return ChannelFor(s).StartTls(ipv6, seconds);
}

bool KZ_ZFtpSvr::SendAll(KZ_FtpSession& s, const char* data, int64_t length, int seconds) {
  return ChannelFor(s).SendAll(data, length, seconds);
}

bool KZ_ZFtpSvr::ReceiveExact(KZ_FtpSession& s, char* buffer, int length, int seconds) {
  return ChannelFor(s).ReceiveExact(buffer, length, seconds);
}

bool KZ_ZFtpSvr::ReceiveSome(KZ_FtpSession& s, char* buffer, int length, int seconds,
                             int* count, bool* ended) {
  return ChannelFor(s).ReceiveSome(buffer, length, seconds, count, ended);
}

bool KZ_ZFtpSvr::ReceiveLine(KZ_FtpSession& s, char* buffer, int length, int seconds,
                             int* count) {
  return ChannelFor(s).ReceiveLine(buffer, length, seconds, count);
}

void KZ_ZFtpSvr::ReleaseData(KZ_FtpSession& s, bool quiet, bool clear_pending) {
  ChannelFor(s).Release(quiet, clear_pending);
}

unsigned KZ_ZFtpSvr::FixedDataPort(bool ipv6) { return econ_.Port(ipv6); }

// ---- login, transfers, digests ----

KZ_FtpServices::WebLink KZ_ZFtpSvr::WebLinkFor(bool ipv6, bool https_first) const {
  // HTTPS is chosen only when it is asked for and enabled for that family; otherwise the plain
  // port is returned. For example, ipv6 with https_first and enable_httpsv6 off gives https false
  // and port service_portv6.
  const KZ_HttpSettings& http = config_.http;
  WebLink link;
  link.https = https_first && (ipv6 ? http.enable_httpsv6 : http.enable_httpsv4);
  link.port = link.https ? (ipv6 ? http.service_sslv6port : http.service_sslv4port)
                         : (ipv6 ? http.service_portv6 : http.service_portv4);
  return link;
}

// ---- administration, backup, maps, connect mode ----

void KZ_ZFtpSvr::ArmSpeedTest(bool owner_ipv4, const uint8_t* owner_address, uint64_t dir64,
                              uint64_t hash) {
  web_.ArmSpeedTest(owner_ipv4, owner_address, dir64, hash);
}

bool KZ_ZFtpSvr::RegisterFixedPort(bool ipv6, const uint8_t* peer, const char* key, int slot,
                                   bool tls, bool answer, uint16_t tag, KZ_Semaphore* signal) {
  return econ_.Register(ipv6, peer, key, slot, tls, answer, tag, signal);
}

bool KZ_ZFtpSvr::ControlReceiveExact(int slot, bool ipv6, char* buffer, int length,
                                     int64_t seconds) {
  // A slot with no session returns false at once, with no session on which to set io_error.
  KZ_FtpSession* s = Session(slot, ipv6);
  if (s == nullptr) return false;
  return ChannelFor(*s).ControlReceiveExact(buffer, length, seconds);
}

bool KZ_ZFtpSvr::EnqueueCopy(const KZ_IoJob& job) {
  // While the io thread is stopped, no copy job is queued, so none waits for a thread that will
  // not take it. QueueIoJob adds its own limit of kIoJobMax.
  if (!IoRunning()) return false;
  return QueueIoJob(job);
}

void KZ_ZFtpSvr::RunBackupIoJob(KZ_ZFtpSvr* server, const KZ_IoJob& job) {
  // Hands the io thread's stop flag to the copy, so the job can see a stop that begins while it
  // runs.
  server->backup_.RunCopyJob(job.type, job.root, job.source, job.dest, &server->io_thread_.stop);
}

void KZ_ZFtpSvr::SetBookmarks(uint32_t account, const char* dir, const char* name) {
  accounts_.SetSavedDir(account, dir);
  accounts_.SetSavedText(account, name);
}

KZ_AdminControl::PowerResult KZ_ZFtpSvr::RequestPower(bool reboot) {
  // Without both owner and callback, nothing is stored and no reply is counted.
  if (!PowerEntrySet()) return kPowerNoEntry;
  // Stored before the callback, as 1 for reboot and 2 for halt, so the stop that the callback may
  // start already sees the request.
  power_request_.store(reboot ? 1 : 2);
  // The power thread stops the service at once; the stop waits (bounded)
  // for this count so that the administrator still reads the answer.
  power_replies_.fetch_add(1);
  // The owner refuses when a stop or another power action is already under
  // way; the host then does not follow this request.
  return power_callback_(owner_, reboot) >= 0 ? kPowerAccepted : kPowerRefused;
}

// Shared by the hot and the top resource. An empty path clears the set flag, which withdraws the
// resource.
void KZ_ZFtpSvr::AnnounceResource(Resource which, const std::string& path) {
  KZ_SharedResource& resource = which == kHotResource ? hot_resource_ : top_resource_;
  // Copied before the lock is taken: the lock is held only to swap.
  std::string kept = path;
  KZ_LockGuard guard(service_lock_);
  resource.path.swap(kept);
  resource.set = !resource.path.empty();
}

// The path is copied out under the lock, so the reader never sees a half-swapped string. It
// returns false, leaving *path untouched, when nothing is announced.
bool KZ_ZFtpSvr::ReadResource(Resource which, std::string* path) {
  const KZ_SharedResource& resource = which == kHotResource ? hot_resource_ : top_resource_;
  KZ_LockGuard guard(service_lock_);
  if (!resource.set || resource.path.empty()) return false;
  *path = resource.path;
  return true;
}

// ---- records and status ----

bool KZ_ZFtpSvr::SendReplyOrClose(int slot, bool ipv6, const char* text, int length) {
  KZ_FtpSession* s = Session(slot, ipv6);
  if (s == nullptr) return false;
  // The session loop is built for this one call, as it is for the data calls.
  return LoopFor(slot, ipv6, *s).SendReplyOrClose(text, length);
}

KZ_NetRecord& KZ_ZFtpSvr::HttpRecord(HttpRecordIndex index) {
  // Any index other than the v6 and visitor records falls back to the IPv4 records.
  switch (index) {
    case kHttpRecordV6:
      return web_.RecordsV6();
    case kHttpRecordVisitors:
      return web_.RecordsAll();
    case kHttpRecordV4:
    default:
      return web_.RecordsV4();
  }
}

KZ_IPFireWall& KZ_ZFtpSvr::HttpFireWall() { return web_.FireWall(); }

int KZ_ZFtpSvr::KillHttpSession(int index) { return web_.Kill(index); }

void KZ_ZFtpSvr::RequestAddressMail() { address_mail_.RequestMail(); }

// For the login log only the position is reported, not the file size.
KZ_LogFigures KZ_ZFtpSvr::LogFigures() {
  KZ_LogFigures f;
  f.service_position = service_log_.FilePosition();
  f.service_size = service_log_.FileSize();
  f.login_position = login_log_.FilePosition();
  f.web_position = web_.WebLogFile().FilePosition();
  f.web_size = web_.WebLogFile().FileSize();
  return f;
}

int KZ_ZFtpSvr::WorkerPoolLine(char* buffer, size_t size, bool with_crlf) {
  return thread_pool_.StatusLine(buffer, size, with_crlf);
}

int KZ_ZFtpSvr::WorkerSlots() {
  // While the pool is not active, no worker slots are reported, whatever its maximum.
  return thread_pool_.Active() ? static_cast<int>(thread_pool_.Max()) : 0;
}

int KZ_ZFtpSvr::WorkerLine(int index, char* buffer, size_t size) {
  return thread_pool_.ThreadLine(index, buffer, size);
}

bool KZ_ZFtpSvr::MemoryPoolText(char* buffer, size_t size) { return pool_.Stats(buffer, size); }

int KZ_ZFtpSvr::DescribeFtpSession(int slot, bool ipv6, char* buffer, size_t size,
                                   bool multi_line) {
  // multi_line selects the list line; otherwise the short status line is used.
  return multi_line ? SessionListLine(slot, ipv6, buffer, size)
                    : SessionStatusLine(slot, ipv6, buffer, size);
}

KZ_WebFigures KZ_ZFtpSvr::WebFigures() {
  KZ_WebFigures f;
  f.port_v4 = web_.PortV4();
  f.port_v6 = web_.PortV6();
  f.tls_port_v4 = web_.TlsPortV4();
  f.tls_port_v6 = web_.TlsPortV6();
  f.max_sessions = web_.MaxSessions();
  // SessionsInUse takes true for IPv4, so the first call fills in_use_v4.
  f.in_use_v4 = web_.SessionsInUse(true);
  f.in_use_v6 = web_.SessionsInUse(false);
  f.transferred = web_.Transferred();
  f.accepted = web_.Accepted();
  f.refused_full = web_.RefusedFull();
  f.refused_pool = web_.RefusedPool();
  f.bad_tasks = web_.BadTasks();
  f.disk_errors = web_.DiskErrors();
  return f;
}

int KZ_ZFtpSvr::DescribeHttpSession(int index, char* buffer, size_t size, bool multi_line) {
  return web_.DescribeSession(index, buffer, size, multi_line);
}

KZ_FixedPortFigures KZ_ZFtpSvr::FixedPortFigures() {
  // Each figure comes from its own call, one after another.
  KZ_FixedPortFigures f;
  f.started = econ_.Started();
  f.port_v4 = econ_.ConfiguredPort(false);
  f.port_v6 = econ_.ConfiguredPort(true);
  f.accepted = econ_.AcceptedCount();
  f.refused = econ_.RefusedCount();
  f.signals = econ_.SignalCount();
  f.last_error = econ_.LastError();
  return f;
}

int KZ_ZFtpSvr::FixedPortLine(bool pending, int index, bool ipv6, char* buffer, size_t size) {
  // pending selects the dump of waiting connections; otherwise the registration at index is
  // dumped.
  return pending ? econ_.DumpPending(index, ipv6, buffer, size)
                 : econ_.DumpRegistration(index, ipv6, buffer, size);
}
