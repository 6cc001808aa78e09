/*
 * Runs the HTTP download service that serves the mapped files of the table in map_table.h. Start
 * checks its collaborators, builds the fixed session array, registers the serving hook, opens up
 * to four listening sockets and starts a detached accept thread; Stop undoes these steps in
 * reverse and reports false when a thread does not end in time. The accept thread hands each new
 * connection to a free session and submits that slot to the thread pool, whose workers come back
 * through TaskEntry, or through ReclaimEntry when the handover is dropped. lock_ guards the error
 * text, the transferred byte total and the single speed test; sessions, flags and counters are
 * read through atomics.
 */
#include "http/web_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "base/block_pool.h"
#include "base/bounded_wait.h"
#include "base/descriptor_limit.h"
#include "base/log_levels.h"
#include "base/net_address.h"
#include "base/socket_io.h"
#include "base/thread_control.h"
#include "base/tls_contexts.h"
#include "http/map_table.h"

namespace {

constexpr char kStartLine[] = "******Http stream service start******\r\n";
constexpr char kStoppedLine[] = "******Http stream service stopped success******\r\n";
constexpr char kWallWarning[] = "Warning: web service  failed to start ip wall";
constexpr char kSocketsError[] = "Error: web service  failed to create main socket with bind";

// One listening socket of the table below.
struct ListenPlan {
  bool ipv6;
  bool tls;
  int backlog;
  int create_code;
  int bind_code;
  int listen_code;
  const char* create_message;
  const char* bind_message;
  const char* listen_message;
};

// Order matters: index 0 is IPv4 HTTP, 1 IPv4 HTTPS, 2 IPv6 HTTP, 3 IPv6 HTTPS, the same order as
// the wanted and ports arrays in OpenListeners and the listeners_ entries. Both TLS plans report a
// listen failure with the same code, kErrListenTls.
const ListenPlan kPlans[4] = {
    {false, false, KZ_WebSvr::kBacklog, KZ_WebSvr::kErrCreate4, KZ_WebSvr::kErrBind4,
     KZ_WebSvr::kErrListen4, "Error: web service failed to create ipv4 socket: %d",
     "Error: web service failed to bind ipv4 http port: %d",
     "Error: web service failed to listen ipv4 http socket: %d"},
    {false, true, KZ_WebSvr::kTlsBacklog, KZ_WebSvr::kErrCreate4Tls, KZ_WebSvr::kErrBind4Tls,
     KZ_WebSvr::kErrListenTls, "Error: web service failed to create ipv4 socket: %d",
     "Error: web service failed to bind ipv4 https port: %d",
     "Error: web service failed to listen ipv4 https socket: %d"},
    {true, false, KZ_WebSvr::kBacklog, KZ_WebSvr::kErrCreate6, KZ_WebSvr::kErrBind6,
     KZ_WebSvr::kErrListen6, "Error: web service failed to create ipv6 socket: %d",
     "Error: web service failed to bind ipv6 http port: %d",
     "Error: web service failed to listen ipv6 http socket: %d"},
    {true, true, KZ_WebSvr::kTlsBacklog, KZ_WebSvr::kErrCreate6Tls, KZ_WebSvr::kErrBind6Tls,
     KZ_WebSvr::kErrListenTls, "Error: web service failed to create ipv6 socket: %d",
     "Error: web service failed to bind ipv6 https port: %d",
     "Error: web service failed to listen ipv6 https socket: %d"},
};

// Text and port of an accepted peer; any family other than AF_INET or AF_INET6 leaves an empty
// text and port 0. The IPv4 address is turned to host order first because FormatIPv4 takes a
// number rather than bytes.
void PeerText(const sockaddr_storage& peer, char* out, size_t size, uint16_t* port) {
  out[0] = '\0';
  *port = 0;
  if (peer.ss_family == AF_INET) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&peer);
    FormatIPv4(ntohl(a->sin_addr.s_addr), out, size);
    *port = ntohs(a->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    FormatIPv6(reinterpret_cast<const uint8_t*>(&a->sin6_addr), out, size);
    *port = ntohs(a->sin6_port);
  }
}

}  // namespace

// Out-of-class definitions of the static constexpr arrays, which are used by address (strcmp,
// string append).
constexpr char KZ_WebSvr::kSpeedTestExtension[];
constexpr char KZ_WebSvr::kWebLogName[];

// A null clock falls back to NowSeconds, so clock_ can always be called.
KZ_WebSvr::KZ_WebSvr(ClockFn clock) : clock_(clock != nullptr ? clock : NowSeconds) {}

KZ_WebSvr::~KZ_WebSvr() { Stop(); }

void KZ_WebSvr::Configure(const KZ_HttpSettings& settings, const KZ_IPWallSettings& wall) {
  settings_ = settings;
  wall_settings_ = wall;
}

// A count below kMinSessions becomes kLowSessions rather than being raised to kMinSessions; above
// kMaxSessions it is capped.
int KZ_WebSvr::ClampSessions(int count) {
  if (count < kMinSessions) return kLowSessions;
  if (count > kMaxSessions) return kMaxSessions;
  return count;
}

// Same pattern as ClampSessions: a value below kMinGetTimeout becomes kLowGetTimeout, one above
// kMaxGetTimeout becomes kMaxGetTimeout.
int KZ_WebSvr::ClampGetTimeout(int seconds) {
  if (seconds < kMinGetTimeout) return kLowGetTimeout;
  if (seconds > kMaxGetTimeout) return kMaxGetTimeout;
  return seconds;
}

SSL_CTX* KZ_WebSvr::TlsContext(bool is_ipv4) const {
  if (tls_contexts_ == nullptr) return nullptr;
  return is_ipv4 ? tls_contexts_->v4() : tls_contexts_->v6();
}

// Below kLogBasic no log is opened and the call still counts as success. A "/" is added when
// missing, so "logs" gives "logs/" followed by kWebLogName, and an empty directory gives "/"
// followed by the name.
bool KZ_WebSvr::StartWebLog(const std::string& directory, uint64_t max_size) {
  if (settings_.log_level < kLogBasic) return true;
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += kWebLogName;
  web_log_.Configure(max_size, KZ_DaemonLog::kDefaultFlushInterval, path.c_str());
  return web_log_.Start();
}

// A length of zero or less means the text's strlen. Text that is empty or longer than kLogLineMax
// is refused. The buffer has room for the stamp, one space, the text and CRLF; the line is passed
// with its length and is not terminated.
bool KZ_WebSvr::WebLog(const char* text, int length, bool stamp, bool line_end) {
  if (settings_.log_level < kLogBasic || text == nullptr) return false;
  if (length <= 0) length = static_cast<int>(strlen(text));
  if (length <= 0 || length > kLogLineMax) return false;
  char line[KZ_MinMemLog::kMaxStampLength + 1 + kLogLineMax + 3];
  int used = 0;
  if (stamp) {
    used = KZ_MinMemLog::FormatStamp(clock_(), line, KZ_MinMemLog::kMaxStampLength + 1);
    line[used++] = ' ';
  }
  memcpy(line + used, text, static_cast<size_t>(length));
  used += length;
  if (line_end) {
    line[used++] = '\r';
    line[used++] = '\n';
  }
  return web_log_.Append(line, used);
}

// The text is formatted before the lock is taken and logged after it is released, so lock_ is held
// only for the copy.
void KZ_WebSvr::StartError(int code, const char* format) {
  char text[kErrorTextMax + 1];
  snprintf(text, sizeof(text), format, code);
  {
    KZ_LockGuard guard(lock_);
    memcpy(error_text_, text, sizeof(error_text_));
  }
  last_error_.store(code, std::memory_order_relaxed);
  WebLog(text, 0, true, true);
}

std::string KZ_WebSvr::ErrorText() {
  KZ_LockGuard guard(lock_);
  return std::string(error_text_);
}

// Formats into the member buffer main_line_; StopLog keeps its own buffer because the accept
// thread may still be writing here. vsnprintf returns the length the text would have had, so a
// longer line is cut to the buffer size minus one.
void KZ_WebSvr::MainLog(int min_level, const char* format, ...) {
  if (settings_.log_level < min_level || !stage_log_.Ready()) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(main_line_, sizeof(main_line_), format, args);
  va_end(args);
  if (n <= 0) return;
  if (n >= static_cast<int>(sizeof(main_line_))) n = static_cast<int>(sizeof(main_line_)) - 1;
  stage_log_.Write(main_line_, n, true, false);
}

// The stage log is pointed at the web log before the first line, so the start line and every start
// error reach the file. last_error_ and the error text are cleared for this attempt.
bool KZ_WebSvr::Start() {
  stage_log_.SetTarget(&web_log_);
  if (settings_.log_level >= kLogBasic) stage_log_.Start();
  WebLog(kStartLine, 0, true, false);
  last_error_.store(kStartOk, std::memory_order_relaxed);
  {
    KZ_LockGuard guard(lock_);
    error_text_[0] = '\0';
  }

  // A session array that is still published, or an accept thread that is still running, means the
  // previous run was not stopped, so start is refused.
  if (session_count_.load(std::memory_order_acquire) > 0 || running_.load()) {
    StartError(kErrSessionsExist, "Error: web service found puser not null: %d");
    return false;
  }
  // An HTTPS listener is only wanted when its family is enabled, so a missing context matters only
  // in that case.
  if (settings_.service_enablev4 && settings_.enable_httpsv4 && TlsContext(true) == nullptr) {
    StartError(kErrNoTls4, "Error: web service found ctx is null for https ipv4: %d");
    return false;
  }
  if (settings_.service_enablev6 && settings_.enable_httpsv6 && TlsContext(false) == nullptr) {
    StartError(kErrNoTls6, "Error: web service found ctx is null for https ipv6: %d");
    return false;
  }
  if (map_table_ == nullptr) {
    StartError(kErrNoMapTable, "Error: web service found filemap is null: %d");
    return false;
  }
  if (memory_pool_ == nullptr) {
    StartError(kErrNoMemoryPool, "Error: web service found memory pool is null: %d");
    return false;
  }
  if (submit_ == nullptr) {
    StartError(kErrNoThreadPool, "Error: web service found thread pool is null: %d");
    return false;
  }

  const int count = ClampSessions(settings_.max_session);
  get_timeout_ = ClampGetTimeout(settings_.get_timeout);
  // The old array is released before the new one is allocated, so the two are never held at the
  // same time.
  sessions_.reset();
  sessions_.reset(new (std::nothrow) KZ_HttpSession[count]);
  if (!sessions_) {
    StartError(kErrNoMemory, "Error: web service failed to allocate sessions: %d");
    Unwind();
    return false;
  }
  random_.Seed();
  for (int i = 0; i < count; ++i) {
    // Each session gets its index, a random 32-bit starting value and the web log, but only the
    // log when the level is kLogBasic or more.
    sessions_[i].Setup(i, static_cast<uint32_t>(random_.Next()),
                       settings_.log_level >= kLogBasic ? &web_log_ : nullptr);
  }
  // The count is published with release after every session is set up, so a reader that loads it
  // with acquire sees only set-up sessions.
  session_count_.store(count, std::memory_order_release);
  // Given once the array exists, so that the hook never meets a half-built
  // one.
  map_table_->SetServingHook(ServingHook, this);
  hook_set_ = true;

  // Per-family records start only for enabled families; records_all_ always starts.
  if (settings_.service_enablev4) records_v4_.Start(kRecordSlots);
  if (settings_.service_enablev6) records_v6_.Start(kRecordSlots);
  records_all_.Start(kRecordSlots);
  firewall_.Configure(wall_settings_);
  // A firewall that fails to start is only a warning: last_error_ is set to kErrFireWall, but
  // start goes on.
  if (!firewall_.Init()) {
    last_error_.store(kErrFireWall, std::memory_order_relaxed);
    WebLog(kWallWarning, 0, true, true);
  }

  // OpenListeners has already logged the specific error and closed the sockets it opened; only the
  // generic socket line is added here.
  const int opened = OpenListeners();
  if (opened != kStartOk) {
    WebLog(kSocketsError, 0, true, true);
    Unwind();
    return false;
  }

  // Both flags are reset before the thread exists, so the wait below cannot pass on flags left by
  // a previous run.
  stop_requested_.store(false);
  started_.store(false);
  pthread_attr_t attr;
  bool created = pthread_attr_init(&attr) == 0;
  if (created) {
    // The thread is detached and never joined; Stop learns that it has ended from running_.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_t thread;
    created = pthread_create(&thread, &attr, MainThread, this) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!created) {
    // Listeners are closed here, before Unwind, because Unwind does not touch sockets.
    CloseListeners(false);
    StartError(kErrThread, "Error: web service failed to start main thread: %d");
    Unwind();
    return false;
  }
  while (!started_.load() && !running_.load()) SleepMs(0);
  return true;
}

// Undoes a partly done Start: the hook is withdrawn before the sessions are freed, so the map
// table never asks about a freed array. The stop calls are made whether or not their Start ran.
void KZ_WebSvr::Unwind() {
  if (hook_set_ && map_table_ != nullptr) map_table_->SetServingHook(nullptr, nullptr);
  hook_set_ = false;
  session_count_.store(0, std::memory_order_release);
  sessions_.reset();
  records_v4_.Stop();
  records_v6_.Stop();
  records_all_.Stop();
  firewall_.Stop();
}

int KZ_WebSvr::OpenListeners() {
  // With neither family enabled nothing could listen, so this is a start error rather than an idle
  // server.
  if (!settings_.service_enablev4 && !settings_.service_enablev6) {
    StartError(kErrNoFamily, "Error: web service found no ipv4 or ipv6 socket ready: %d");
    return kErrNoFamily;
  }
  const bool wanted[4] = {settings_.service_enablev4,
                          settings_.service_enablev4 && settings_.enable_httpsv4,
                          settings_.service_enablev6,
                          settings_.service_enablev6 && settings_.enable_httpsv6};
  const uint16_t ports[4] = {settings_.service_portv4, settings_.service_sslv4port,
                             settings_.service_portv6, settings_.service_sslv6port};
  for (int i = 0; i < 4; ++i) {
    const ListenPlan& plan = kPlans[i];
    // Family and TLS are set for all four entries, even unwanted ones, because the accept loop
    // reads them through the index of a polled socket.
    listeners_[i].ipv6 = plan.ipv6;
    listeners_[i].tls = plan.tls;
    if (!wanted[i]) continue;
    const int fd = plan.ipv6 ? OpenSocket6(true) : OpenSocket4(true);
    int code = kStartOk;
    const char* message = nullptr;
    if (fd < 0) {
      code = plan.create_code;
      message = plan.create_message;
    } else {
      // The descriptor is stored before any option is set, so CloseListeners also closes it when a
      // later step fails.
      listeners_[i].fd.store(fd);
      // Address reuse lets a restarted service bind while connections of
      // the previous run linger in TIME_WAIT.
      // Sessions keep the kernel's auto-tuned send buffers (no fixed size).
      if (!(SetBlocking(fd, false) && SetOobInline(fd, 1) && SetNoDelay(fd, 1) &&
            SetReuseAddress(fd, 1))) {
        code = kErrSocketOptions;
        message = kSocketsError;
      } else if (!(plan.ipv6 ? Bind6(fd, nullptr, ports[i]) : Bind4(fd, nullptr, ports[i]))) {
        code = plan.bind_code;
        message = plan.bind_message;
      } else if (listen(fd, plan.backlog) != 0) {
        code = plan.listen_code;
        message = plan.listen_message;
      }
    }
    // The first failure ends the loop: the plan's code and message are recorded, every socket
    // opened so far is closed, and that code is returned.
    if (code != kStartOk) {
      StartError(code, message);
      CloseListeners(false);
      return code;
    }
  }
  return kStartOk;
}

void KZ_WebSvr::CloseListeners(bool shutdown_first) {
  for (Listener& l : listeners_) {
    // exchange(-1) makes each descriptor close only once, even when a failed Start is followed by
    // the Stop that the destructor runs.
    const int fd = l.fd.exchange(-1);
    if (fd < 0) continue;
    if (shutdown_first) ShutdownSocket(fd, 0);
    CloseSocket(fd);
  }
}

void* KZ_WebSvr::MainThread(void* arg) {
  static_cast<KZ_WebSvr*>(arg)->AcceptLoop();
  return nullptr;
}

// started_ tells Start that the thread is up; running_ tells Stop and the session code that it has
// not yet left the loop.
void KZ_WebSvr::AcceptLoop() {
  BlockSigpipe();
  running_.store(true);
  started_.store(true);
  SleepMs(5);
  while (!stop_requested_.load()) {
    pollfd fds[4];
    int which[4];
    int n = 0;
    for (int i = 0; i < 4; ++i) {
      const int fd = listeners_[i].fd.load();
      if (fd < 0) continue;
      fds[n].fd = fd;
      fds[n].events = POLLIN | POLLPRI;
      fds[n].revents = 0;
      which[n++] = i;
    }
    // With no open listener there is nothing to poll, so the loop sleeps 1 ms and checks the stop
    // flag again.
    if (n == 0) {
      SleepMs(1);
      continue;
    }
    // The kListenWaitMs timeout bounds how long a stop request waits to be seen when no connection
    // arrives. EINTR is retried at once; other errors pause 1 ms.
    const int ready = poll(fds, static_cast<nfds_t>(n), kListenWaitMs);
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) SleepMs(1);
      continue;
    }
    for (int k = 0; k < n && !stop_requested_.load(); ++k) {
      if (fds[k].revents == 0) continue;
      const Listener& l = listeners_[which[k]];
      // Up to kAcceptBurst connections are taken per readiness. The sockets are non-blocking, so
      // an empty queue ends the burst through the error branch.
      for (int burst = 0; burst < kAcceptBurst && !stop_requested_.load(); ++burst) {
        sockaddr_storage peer;
        socklen_t peer_len = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        const int fd = accept4(fds[k].fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          // Out of descriptors the socket stays ready; pause instead of spinning.
          if (AcceptOutOfDescriptors(errno)) SleepMs(kAcceptBackoffMs);
          break;
        }
        HandleAccepted(fd, peer, l.ipv6, l.tls);
      }
    }
    stage_log_.FlushIfReady();
  }
  stage_log_.FlushIfReady();
  // Released last, after the final flush, so Stop may close the listeners and stop the logs once
  // it sees false.
  running_.store(false, std::memory_order_release);
}

// Called only from the accept thread, so two connections never compete for the same free session.
void KZ_WebSvr::HandleAccepted(int fd, const sockaddr_storage& peer, bool ipv6, bool tls) {
  SetOobInline(fd, 1);
  SetNoDelay(fd, 1);
  accepted_.fetch_add(1, std::memory_order_relaxed);
  char text[kIPv6TextSize];
  uint16_t port = 0;
  PeerText(peer, text, sizeof(text), &port);
  const int protocol = ipv6 ? 6 : 4;
  MainLog(1, "Http main: <new connect protocol=%d ssl=%d>:%s port:%u\r\n", protocol, tls ? 1 : 0,
          text, port);
  // A peer is recorded only when its family matches the listener's; any other pairing is skipped.
  if (!ipv6 && peer.ss_family == AF_INET) {
    records_v4_.AddIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr), 0);
  } else if (ipv6 && peer.ss_family == AF_INET6) {
    records_v6_.AddIPv6(
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr),
        0);
  }

  const int count = session_count_.load(std::memory_order_acquire);
  // One host must not hold every session (idle connections keep theirs for
  // Get_timeout): past its cap it is refused as if the server were full.
  uint8_t address[kMapAddressBytes];
  KZ_HttpSession::ClientKey(peer, address);
  const int cap = settings_.max_ipsession;
  int held = 0;
  int slot = -1;
  // One scan both counts this client's sessions (only when a cap is set) and finds the lowest free
  // index. For example, with max_ipsession 4 and four sessions already serving the address, held
  // reaches 4 and the connection is refused even when a slot is free.
  for (int i = 0; i < count; ++i) {
    if (cap > 0 && sessions_[i].ServesClient(address, !ipv6)) ++held;
    if (slot < 0 && !sessions_[i].InUse()) slot = i;
  }
  const bool over_cap = cap > 0 && held >= cap;
  if (slot < 0 || over_cap) {
    MainLog(1,
            over_cap ? "Http main: <address limit-> disconnect protocol=%d ssl=%d>:%s port:%u\r\n"
                     : "Http main: <session full-> disconnect protocol=%d ssl=%d>:%s port:%u\r\n",
            protocol, tls ? 1 : 0, text, port);
    refused_full_.fetch_add(1, std::memory_order_relaxed);
    ShutdownSocket(fd, 0);
    CloseSocket(fd);
    return;
  }
  KZ_HttpSession& s = sessions_[slot];
  s.ResetSession();
  // The session now owns fd; every later failure path releases it through the session, not by
  // closing fd here.
  s.Take(fd, tls, !ipv6, peer, clock_());
  MainLog(2, "Http main: <position=%d protocol=%d ssl=%d>:%s port:%u\r\n", slot, protocol,
          tls ? 1 : 0, text, port);
  // submit_ returning true hands the slot to the pool, which later calls TaskEntry or
  // ReclaimEntry. On false the session is reset and released at once.
  if (submit_(submit_pool_, slot, ipv6, tls, this)) return;
  MainLog(1,
          "Http stream thread: <thread full , disconnect position=%d protocl=%d ssl=%d>:%s "
          "port:%u\r\n",
          slot, protocol, tls ? 1 : 0, text, port);
  refused_pool_.fetch_add(1, std::memory_order_relaxed);
  s.ResetSession();
  s.ReleaseSession(memory_pool_);
}

// Each step depends on the one before: the accept thread must be gone before listeners close, the
// sessions must be idle before the hook is withdrawn and the array cleared, and only then are
// records, firewall and logs stopped.
bool KZ_WebSvr::Stop() {
  stop_requested_.store(true);
  // Shutting the sockets down wakes the poll; they are closed only once the
  // main thread has left, so it never polls a reused descriptor number.
  for (Listener& l : listeners_) {
    const int fd = l.fd.load();
    if (fd >= 0) ShutdownSocket(fd, 0);
  }
  const int limit_ms = stop_limit_ms_.load();
  // When the thread does not leave within the limit, false is returned with the listeners shut
  // down but still open.
  if (!WaitWhile([this] { return running_.load(std::memory_order_acquire); }, limit_ms)) {
    StopLog("Http main: main thread did not end within %d ms at stop\r\n", limit_ms);
    return false;
  }
  CloseListeners(false);

  const int count = session_count_.load(std::memory_order_acquire);
  if (count > 0) {
    // Every session is asked to stop before the wait, so the waits overlap instead of adding up.
    for (int i = 0; i < count; ++i) sessions_[i].RequestStop(true);
    const bool ended = WaitUntil(
        [this, count] {
          for (int i = 0; i < count; ++i) {
            if (sessions_[i].InUse()) return false;
          }
          return true;
        },
        limit_ms);
    if (!ended) {
      // A worker is still inside a session: the sessions, records, firewall
      // and logs it may use stay as they are.
      for (int i = 0; i < count; ++i) {
        if (sessions_[i].InUse()) StopLog("Http main: session %d still in use at stop\r\n", i);
      }
      return false;
    }
    // The map table asks the hook under its lock; once this returns no
    // call is under way and none follows.
    if (hook_set_ && map_table_ != nullptr) map_table_->SetServingHook(nullptr, nullptr);
    hook_set_ = false;
    session_count_.store(0, std::memory_order_release);
    for (int i = 0; i < count; ++i) {
      sessions_[i].ResetSession();
      sessions_[i].FreeLog();
    }
  } else if (hook_set_ && map_table_ != nullptr) {
    map_table_->SetServingHook(nullptr, nullptr);
    hook_set_ = false;
  }

  records_v4_.Stop();
  records_v6_.Stop();
  records_all_.Stop();
  firewall_.Stop();
  const bool was_logging = stage_log_.Ready();
  stage_log_.FlushIfReady();
  stage_log_.Stop();
  // The stopped line is written only when a log was in use, so a run below kLogBasic opens no file
  // for it.
  if (was_logging || web_log_.IsRunning()) WebLog(kStoppedLine, 0, true, false);
  web_log_.Stop();
  return true;
}

void KZ_WebSvr::StopLog(const char* format, int number) {
  // The main thread may still use its own line buffer.
  char line[kStopLineSize];
  const int n = snprintf(line, sizeof(line), format, number);
  if (n > 0 && stage_log_.Ready()) stage_log_.Write(line, n, true, false);
  stage_log_.FlushIfReady();
}

// Pool callback for a slot that was submitted but will not run: the session is reset and released
// as on a refused submit, and the loss is counted. An index outside the published count is
// ignored.
void KZ_WebSvr::ReclaimEntry(int slot, bool, void* data) {
  KZ_WebSvr* server = static_cast<KZ_WebSvr*>(data);
  if (server == nullptr) return;
  const int count = server->session_count_.load(std::memory_order_acquire);
  if (slot < 0 || slot >= count) return;
  KZ_HttpSession& s = server->sessions_[slot];
  s.ResetSession();
  s.ReleaseSession(server->memory_pool_);
  server->lost_handovers_.fetch_add(1, std::memory_order_relaxed);
}

// Worker entry point; the pool's stop flag is passed through to the session's Run.
void KZ_WebSvr::TaskEntry(int slot, bool, int, const std::atomic<bool>* stop, void* data) {
  KZ_WebSvr* server = static_cast<KZ_WebSvr*>(data);
  if (server == nullptr) return;
  server->SessionTask(slot, stop);
}

// The slot is checked against the count that is published now, because a task may arrive after
// Stop has cleared it.
int KZ_WebSvr::SessionTask(int slot, const std::atomic<bool>* worker_stop) {
  const int count = session_count_.load(std::memory_order_acquire);
  if (slot < 0 || slot >= count) {
    bad_task_.fetch_add(1, std::memory_order_relaxed);
    return kTaskBadSlot;
  }
  return sessions_[slot].Run(*this, worker_stop);
}

// Static trampoline given to the map table, which calls it with its lock held; the path below
// reads only atomics and the sessions' ServesMap and takes no lock of this server.
int KZ_WebSvr::ServingHook(void* context, int session_hint, int slot, uint32_t serial,
                           bool is_ipv4) {
  KZ_WebSvr* server = static_cast<KZ_WebSvr*>(context);
  if (server == nullptr) return kServingNoServer;
  return server->SessionServingMap(session_hint, slot, serial, is_ipv4);
}

int KZ_WebSvr::SessionServingMap(int session_hint, int slot, uint32_t serial, bool is_ipv4) {
  if (!running_.load(std::memory_order_acquire) || stop_requested_.load()) {
    return kServingNotRunning;
  }
  const int count = session_count_.load(std::memory_order_acquire);
  if (count <= 0) return kServingNoSessions;
  // The hint is the session index the table recorded for the map, so a matching session is found
  // without a scan; for example, hint 3 with 8 sessions checks session 3 first, then scans 0..7.
  if (session_hint >= 0 && session_hint < count &&
      sessions_[session_hint].ServesMap(slot, serial, is_ipv4)) {
    return session_hint;
  }
  for (int i = 0; i < count; ++i) {
    if (sessions_[i].ServesMap(slot, serial, is_ipv4)) return i;
  }
  return kServingNone;
}

int KZ_WebSvr::DescribeSession(int index, char* buffer, size_t size, bool multi_line) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  const char* answer = nullptr;
  const int count = session_count_.load(std::memory_order_acquire);
  if (!running_.load(std::memory_order_acquire) || count <= 0) {
    answer = "450 not ready\r\n";
  } else if (index < 0 || index >= count) {
    answer = "450 out of range\r\n";
  } else {
    return sessions_[index].Describe(buffer, size, multi_line);
  }
  // In the multi-line form an unready server or an out-of-range index writes nothing; in the
  // single-line form it gets a "450" line. A line that does not fit gives 0.
  if (multi_line) return 0;
  const int n = snprintf(buffer, size, "%s", answer);
  return n > 0 && static_cast<size_t>(n) < size ? n : 0;
}

int KZ_WebSvr::SessionsInUse() {
  const int count = session_count_.load(std::memory_order_acquire);
  int used = 0;
  for (int i = 0; i < count; ++i) {
    if (sessions_[i].InUse()) ++used;
  }
  return used;
}

int KZ_WebSvr::SessionsInUse(bool ipv4) {
  const int count = session_count_.load(std::memory_order_acquire);
  int used = 0;
  for (int i = 0; i < count; ++i) {
    if (sessions_[i].InUse() && sessions_[i].IsIPv4() == ipv4) ++used;
  }
  return used;
}

// A server that is not running, or is stopping, counts as idle whatever its sessions show.
bool KZ_WebSvr::IsIdle() {
  if (!running_.load(std::memory_order_acquire) || stop_requested_.load()) return true;
  return SessionsInUse() == 0;
}

// Only a session in use is asked to stop; a free one gives kKillSkipped.
int KZ_WebSvr::Kill(int index) {
  const int count = session_count_.load(std::memory_order_acquire);
  if (index < 0 || index >= count) return kKillOutOfRange;
  KZ_HttpSession& s = sessions_[index];
  if (!s.InUse()) return kKillSkipped;
  s.RequestStop(false);
  return kKillDone;
}

// Probe only: true when lock_ could be taken at this moment; it is released at once.
bool KZ_WebSvr::CheckLock() {
  if (!lock_.TryLock()) return false;
  lock_.Unlock();
  return true;
}

// Workers add their byte counts concurrently, so the 64-bit total is updated under lock_.
void KZ_WebSvr::AddTransferred(int64_t bytes) {
  KZ_LockGuard guard(lock_);
  transferred_ += bytes;
}

int64_t KZ_WebSvr::Transferred() {
  KZ_LockGuard guard(lock_);
  return transferred_;
}

// A single speed test can be armed at a time; arming again replaces it. The owner keeps kIPv4Bytes
// for IPv4 or all kMapAddressBytes for IPv6, the rest zeroed, and the first link number is always
// kSpeedTestUnicode.
void KZ_WebSvr::ArmSpeedTest(bool owner_ipv4, const uint8_t* owner_address, uint64_t dir64,
                             uint64_t hash) {
  const int64_t now = clock_();
  KZ_LockGuard guard(lock_);
  speed_test_.armed = true;
  speed_test_.owner_ipv4 = owner_ipv4;
  speed_test_.armed_at = now;
  speed_test_.hit_at = 0;
  memset(speed_test_.owner, 0, sizeof(speed_test_.owner));
  if (owner_address != nullptr) {
    memcpy(speed_test_.owner, owner_address,
           owner_ipv4 ? KZ_IPFireWall::kIPv4Bytes : kMapAddressBytes);
  }
  speed_test_.unicode = kSpeedTestUnicode;
  speed_test_.dir64 = dir64;
  speed_test_.hash = hash;
}

bool KZ_WebSvr::SpeedTestArmed() {
  KZ_LockGuard guard(lock_);
  return speed_test_.armed;
}

int64_t KZ_WebSvr::SpeedTestHitTime() {
  KZ_LockGuard guard(lock_);
  return speed_test_.hit_at;
}

// One-shot claim. A test older than kSpeedTestWindow seconds is disarmed and refused; one exactly
// at the window is still accepted. A mismatch leaves the test armed for another try. A match
// records the hit time and disarms it, so a second identical request fails.
bool KZ_WebSvr::ClaimSpeedTest(uint64_t unicode, uint64_t dir64, uint64_t hash, bool is_ipv4,
                               const uint8_t* address, const char* extension) {
  if (address == nullptr || extension == nullptr) return false;
  const int64_t now = clock_();
  KZ_LockGuard guard(lock_);
  SpeedTest& t = speed_test_;
  if (!t.armed) return false;
  if (now - t.armed_at > kSpeedTestWindow) {
    t.armed = false;
    return false;
  }
  // Only the bytes that ArmSpeedTest stored for the family are compared, 4 for IPv4 (kIPv4Bytes)
  // and 16 for IPv6.
  const size_t address_bytes = is_ipv4 ? KZ_IPFireWall::kIPv4Bytes : kMapAddressBytes;
  if (unicode != t.unicode || dir64 != t.dir64 || hash != t.hash || is_ipv4 != t.owner_ipv4 ||
      memcmp(address, t.owner, address_bytes) != 0 || strcmp(extension, kSpeedTestExtension) != 0) {
    return false;
  }
  t.hit_at = now;
  t.armed = false;
  return true;
}
