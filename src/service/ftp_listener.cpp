// The FTP listener: session arrays, listening sockets, and the thread that
// accepts connections and hands them to the worker pool.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/bounded_wait.h"
#include "base/clock.h"
#include "base/descriptor_limit.h"
#include "base/fast_random.h"
#include "base/log_levels.h"
#include "base/net_address.h"
#include "base/socket_io.h"
#include "service/server.h"

namespace {
// Room for one log or progress line built here with snprintf; longer text is cut.
constexpr int kLineBufferSize = 2048;
}  // namespace

// Returns null when the family has no array or the slot is outside 0 to max_users_ - 1, which is
// how AcceptBurst turns slot -1 into a refusal.
KZ_FtpSession* KZ_ZFtpSvr::Session(int slot, bool ipv6) {
  KZ_FtpSession* array = ipv6 ? sessions_v6_.get() : sessions_v4_.get();
  if (array == nullptr || slot < 0 || slot >= max_users_) return nullptr;
  return &array[slot];
}

// Returns the first slot whose in_use is 0, scanning from slot 0, or -1 when every slot is taken
// or the family is off.
int KZ_ZFtpSvr::FindFreeSession(bool ipv6) {
  KZ_FtpSession* array = ipv6 ? sessions_v6_.get() : sessions_v4_.get();
  if (array == nullptr) return -1;
  for (int k = 0; k < max_users_; ++k) {
    if (array[k].in_use.load() == 0) return k;
  }
  return -1;
}

// Counts the slots in use whose stored peer address matches, for the per-host cap in AcceptBurst.
int KZ_ZFtpSvr::SessionsOfClient(const uint8_t* address, bool ipv6) {
  KZ_FtpSession* array = ipv6 ? sessions_v6_.get() : sessions_v4_.get();
  if (array == nullptr) return 0;
  int count = 0;
  for (int k = 0; k < max_users_; ++k) {
    if (array[k].in_use.load() != 0 && SameClient(array[k].peer_address, address, !ipv6)) {
      ++count;
    }
  }
  return count;
}

// Fails without allocating when max_users is outside kMinUsers to kMaxUsers. One max_users_ value
// serves both arrays.
bool KZ_ZFtpSvr::AllocateSessions() {
  int users = config_.max_users;
  if (users < kMinUsers || users > kMaxUsers) return false;
  KZ_NoLockRandom64 local;
  // A local generator, stirred from the clock and the thread id, supplies the seed words for every
  // session.
  local.Stir(NowMs32(), static_cast<uint32_t>(pthread_self()), 5, 11);
  local.Next();
  local.Advance(7);
  max_users_ = users;
  for (int family = 0; family < 2; ++family) {
    bool v4 = family == 0;
    if (v4 ? !config_.service_enablev4 : !config_.service_enablev6) continue;
    std::unique_ptr<KZ_FtpSession[]> array(new (std::nothrow) KZ_FtpSession[users]);
    // A failed allocation only leaves that family without sessions; the call still succeeds if the
    // other family got its array.
    if (!array) continue;
    for (int k = 0; k < users; ++k) {
      KZ_FtpSession& s = array[k];
      s.session_number = static_cast<uint16_t>(k);
      s.family_v4 = v4 ? 1 : 0;
      s.stage.SetTarget(&service_log_);
      // The two halves swap places between the families, and the generator steps after each slot,
      // so each slot is stirred from a new generator state.
      uint32_t lo = local.Half(0);
      uint32_t hi = local.Half(1);
      s.random.Stir(v4 ? lo : hi, v4 ? hi : lo, static_cast<uint32_t>(k + k % 30),
                    static_cast<uint32_t>(3 * k + 2));
      local.Next();
    }
    (v4 ? sessions_v4_ : sessions_v6_) = std::move(array);
  }
  return sessions_v4_ || sessions_v6_;
}

// Only shuts down the control connections of slots in use; nothing waits and nothing is freed
// here.
void KZ_ZFtpSvr::ShutdownAllSessions() {
  for (int family = 0; family < 2; ++family) {
    KZ_FtpSession* array = family == 0 ? sessions_v4_.get() : sessions_v6_.get();
    if (array == nullptr) continue;
    for (int k = 0; k < max_users_; ++k) {
      if (array[k].in_use.load() != 0) array[k].ShutdownControl();
    }
  }
}

bool KZ_ZFtpSvr::EndAllSessions() {
  bool ended = true;
  for (int family = 0; family < 2; ++family) {
    KZ_FtpSession* array = family == 0 ? sessions_v4_.get() : sessions_v6_.get();
    if (array == nullptr) continue;
    // The session's own task closes its sockets; waking it is enough.
    for (int k = 0; k < max_users_; ++k) array[k].ShutdownControl();
    // Waits up to kStopLimitMs per family for the in_use flag of every slot to drop to 0.
    const bool left = WaitUntil(
        [&] {
          for (int k = 0; k < max_users_; ++k) {
            if (array[k].in_use.load() != 0) return false;
          }
          return true;
        },
        kStopLimitMs);
    if (left) continue;
    ended = false;
    // Reports each slot still in use, with its loop state, through Progress; the arrays are kept.
    for (int k = 0; k < max_users_; ++k) {
      if (array[k].in_use.load() == 0) continue;
      char line[kLineBufferSize];
      const int len = snprintf(line, sizeof(line),
                               "Zorva service: session %d %s still in use at stop (state %d)\r\n",
                               k, family == 0 ? "IPV4" : "IPV6", array[k].loop_state.load());
      (void)len;
      Progress(line);
    }
  }
  // A worker may still be inside a session that did not end: its array
  // must outlive it.
  if (!ended) return false;
  sessions_v4_.reset();
  sessions_v6_.reset();
  return true;
}

// Every enabled family is checked for a port before any socket opens, so a zero port fails with
// nothing open.
bool KZ_ZFtpSvr::OpenListenSockets() {
  struct Family {
    bool enabled;
    uint16_t port;
    bool ipv6;
    std::atomic<int>* fd;
  } families[] = {
      {config_.service_enablev4, config_.service_portv4, false, &listen_fd4_},
      {config_.service_enablev6, config_.service_portv6, true, &listen_fd6_},
  };
  for (const Family& f : families) {
    if (f.enabled && f.port == 0) return false;
  }
  for (const Family& f : families) {
    if (!f.enabled) continue;
    int fd = f.ipv6 ? OpenSocket6(true) : OpenSocket4(true);
    if (fd < 0) return false;
    // Stored before the options are set, so a failure below still leaves the descriptor where
    // CloseListenSockets finds and closes it.
    f.fd->store(fd);
    // No fixed send buffer: CGET and listings travel on the control
    // connection, and a fixed size would switch the kernel's auto-tuning off.
    bool ok = SetBlocking(fd, false) && SetOobInline(fd, 1) && SetNoDelay(fd, 1) &&
              SetReuseAddress(fd, 1) &&
              (f.ipv6 ? Bind6(fd, nullptr, f.port) : Bind4(fd, nullptr, f.port)) &&
              listen(fd, kListenBacklog) == 0;
    if (!ok) return false;
  }
  // False when neither family is enabled.
  return listen_fd4_.load() >= 0 || listen_fd6_.load() >= 0;
}

void KZ_ZFtpSvr::CloseListenSockets() {
  for (std::atomic<int>* fd : {&listen_fd4_, &listen_fd6_}) {
    // Swapping in -1 means each descriptor is closed only once, even when this runs twice.
    int old = fd->exchange(-1);
    if (old >= 0) {
      ShutdownSocket(old, 0);
      CloseSocket(old);
    }
  }
}

bool KZ_ZFtpSvr::StartListenThread() {
  // A thread that is already running counts as success, so a second start adds no thread.
  if (listen_thread_.running.load()) return true;
  return StartDaemonThread(&listen_thread_, this, ListenBody);
}

void KZ_ZFtpSvr::WakeListener(KZ_ThreadControl* control) {
  // Shutting the sockets down wakes the poll; they are closed once the
  // thread has left, so it never polls a descriptor number reused elsewhere.
  auto* server = static_cast<KZ_ZFtpSvr*>(control->owner);
  for (std::atomic<int>* fd : {&server->listen_fd4_, &server->listen_fd6_}) {
    int value = fd->load();
    if (value >= 0) ShutdownSocket(value, 0);
  }
}

bool KZ_ZFtpSvr::StopListenThread() {
  // A listener that did not leave may still poll the sockets.
  if (!StopDaemonThread(&listen_thread_, WakeListener)) return false;
  CloseListenSockets();
  return true;
}

bool KZ_ZFtpSvr::LoadAccountsAndShares() {
  // Only the result for the share list is returned.
  bool shares_loaded =
      shares_.Load(CollapseSlashes(program_dir_ + "/config/myshare.txt").c_str());
  // The account table reports no failure: a missing file leaves no account.
  accounts_.Load(CollapseSlashes(program_dir_ + "/config/myaccount.ini").c_str(),
                 config_.use_accountsha);
  return shares_loaded;
}

void KZ_ZFtpSvr::ListenBody(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  auto* server = static_cast<KZ_ZFtpSvr*>(control->owner);
  if (!server->LoadAccountsAndShares() && server->config_.log_level >= kLogBasic) {
    server->listener_stage_.Write("Warning: Failed to load resouce or account file\r\n", 0, true,
                                  false);
  }
  // A missing config folder only means there is no report.
  if (server->config_.make_reportfile) server->WriteReportFile();
  // seed changes on every pass and on every accepted connection, and reaches each session through
  // ResetForAccept. When the running value reaches the unsigned form of -11, it restarts from the
  // clock at a value from 3 to 102.
  uint32_t seed = static_cast<uint32_t>(pthread_self());
  while (!control->stop.load()) {
    if (seed == static_cast<uint32_t>(-11)) {
      seed = NowMs32() % 100 + 3;
    } else {
      seed += 11;
    }
    int fd4 = server->listen_fd4_.load();
    int fd6 = server->listen_fd6_.load();
    // With no listening socket, the thread idles in 1 ms steps until a socket is stored or stop is
    // set.
    if (fd4 < 0 && fd6 < 0) {
      SleepMs(1);
      continue;
    }
    struct pollfd fds[2];
    int count = 0;
    if (fd4 >= 0) fds[count++] = {fd4, POLLIN, 0};
    if (fd6 >= 0) fds[count++] = {fd6, POLLIN, 0};
    int rc = poll(fds, count, kListenWaitMs);
    // Checked right after poll, so a stop that woke the thread by shutting the sockets accepts
    // nothing more.
    if (control->stop.load()) break;
    // The log stage is polled on every wake, timeouts included, so lines written during quiet
    // periods still go out.
    server->listener_stage_.Poll();
    // A timeout or a failed poll, such as one ended by EINTR, just goes round again.
    if (rc <= 0) continue;
    for (int i = 0; i < count && !control->stop.load(); ++i) {
      // Errors and hang-ups also go to AcceptBurst, where accept4 then fails and ends the burst.
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
        server->AcceptBurst(fds[i].fd, fds[i].fd == fd6, &seed);
      }
    }
  }
  server->listener_stage_.Flush();
  LeaveDaemonThread(control);
}

void KZ_ZFtpSvr::AcceptBurst(int listen_fd, bool ipv6, uint32_t* seed) {
  const int level = config_.log_level;
  char line[kLineBufferSize];
  // Accepts at most kAcceptBurst connections per ready event, so the other family's socket is
  // polled again soon; the loop also ends on stop.
  for (int n = 0; n < kAcceptBurst && !listen_thread_.stop.load(); ++n) {
    sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    // Any failure, including EAGAIN once the queue is empty, ends the burst.
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      // The connection stays queued and the socket ready: without a pause the
      // listener would spin until a descriptor frees.
      if (AcceptOutOfDescriptors(errno)) SleepMs(kAcceptBackoffMs);
      break;
    }
    // accept4 is given only SOCK_CLOEXEC, so the options of the new socket are set here.
    SetBlocking(fd, false);
    SetOobInline(fd, 1);
    SetNoDelay(fd, 1);

    // IPv6 peers keep their 16 raw bytes. IPv4 peers store the host-order 32-bit address in the
    // first four bytes, with zeros after. This is the form that SameClient and the session
    // receive.
    uint8_t address[16] = {};
    char peer_text[kIPv6TextSize];
    if (ipv6) {
      memcpy(address, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, 16);
      FormatIPv6(address, peer_text, sizeof(peer_text));
    } else {
      uint32_t v4 = ntohl(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr);
      memcpy(address, &v4, sizeof(v4));
      FormatIPv4(v4, peer_text, sizeof(peer_text));
    }
    if (level >= kLogVerbose) {
      int len = snprintf(line, sizeof(line), "<Ftp main> new connect from :%s\r\n", peer_text);
      listener_stage_.Write(line, len, true, false);
    }

    // Every accepted connection is recorded, including the ones refused below.
    if (ipv6) {
      records_[kRecordConnV6].AddIPv6(address, 0);
    } else {
      uint32_t v4;
      memcpy(&v4, address, sizeof(v4));
      records_[kRecordConnV4].AddIPv4(v4, 0);
    }
    // One host must not take every slot (idle connections hold theirs until
    // a time-out): past its cap it is refused as if the server were full.
    const int cap = config_.max_ipusers;
    // A cap of 0 or less means there is no per-host limit.
    const bool over_cap = cap > 0 && SessionsOfClient(address, ipv6) >= cap;
    int slot = over_cap ? -1 : FindFreeSession(ipv6);
    // Slot -1, from either refusal, yields a null session.
    KZ_FtpSession* session = Session(slot, ipv6);
    stats_.connections.fetch_add(1, std::memory_order_relaxed);
    if (session == nullptr) {
      (ipv6 ? stats_.refused_full_v6 : stats_.refused_full_v4)
          .fetch_add(1, std::memory_order_relaxed);
      ShutdownSocket(fd, 0);
      CloseSocket(fd);
      if (level >= kLogVerbose) {
        int len = snprintf(line, sizeof(line),
                           over_cap ? "<Ftp main> connect over address limit , deny :%s\r\n"
                                    : "<Ftp main> connect full , deny :%s\r\n",
                           peer_text);
        listener_stage_.Write(line, len, true, false);
      }
    } else {
      KZ_FtpSession& s = *session;
      // The session is filled in before in_use goes to 1, so status readers that test in_use see
      // its new fields.
      s.ResetForAccept(*seed, !ipv6, Now());
      s.control_fd.store(fd);
      memcpy(&s.peer_sockaddr, &peer, sizeof(peer));
      memcpy(s.peer_address, address, sizeof(address));
      s.in_use.store(1);
      // The pool task runs the session on a worker. If the task cannot be queued, Release undoes
      // this accept on the slot and the connection counts as refused for lack of a worker.
      if (thread_pool_.AddTask(slot, KZ_ZorvaThreadPool::kTaskFtp, ipv6, false, this)) {
        if (level >= kLogAll) {
          int len = snprintf(line, sizeof(line),
                             "<Ftp main> success got thread for %d %s session\r\n", slot,
                             ipv6 ? "IPV6" : "IPV4");
          listener_stage_.Write(line, len, true, false);
        }
      } else {
        stats_.refused_no_worker.fetch_add(1, std::memory_order_relaxed);
        s.Release();
        if (level >= kLogVerbose) {
          int len = snprintf(line, sizeof(line),
                             "<Ftp main> failed to find work thread , deny :%s\r\n", peer_text);
          listener_stage_.Write(line, len, true, false);
        }
      }
    }
    *seed += 1;
  }
}
