/*
 * Runs a fixed-port data connection service with one listening socket and listener thread per
 * address family. A session first calls Register for an index with its peer address and key. Its
 * data connection is accepted only while that peer has waiting registrations, and it is held in a
 * pending slot until a fixed-length handshake line names the index and key. On a match the
 * optional answer is sent, the socket moves into the registration, and the session's semaphore is
 * posted, so TakeConnection or WaitConnection can claim it. Sweep and Purge free stale entries on
 * the listener thread, and each family's lock guards both of its tables.
 */
#include "ftp/fixed_port_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <new>
#include <utility>

#include "base/daemon_log.h"
#include "base/descriptor_limit.h"
#include "base/net_address.h"
#include "base/semaphore.h"
#include "base/socket_io.h"
#include "fs/file_system.h"

namespace {

// Outcome kinds and reasons of one pending connection, for the log.
constexpr int kOutcomeNone = 0;
// A connected outcome means the socket passed to a registration. A refused outcome means a full
// handshake line was read but rejected. A dropped outcome means the connection closed or signalled
// an exception first.
constexpr int kOutcomeConnected = 1;
constexpr int kOutcomeRefused = 2;
constexpr int kOutcomeDropped = 3;

// Reasons 1 and 2 go with a refused outcome after a readable, well-formed line, and 3 and 4 with a
// dropped one. Any other refused line carries ParseHandshake's code as its reason instead.
constexpr int kReasonMismatch = 1;
constexpr int kReasonAnswerFailed = 2;
constexpr int kReasonClosed = 3;
constexpr int kReasonException = 4;

constexpr size_t kLogLineMax = 512;
constexpr size_t kTimeTextMax = 48;

const char* FamilyName(bool ipv6) { return ipv6 ? "ipv6" : "ipv4"; }

// Writes the formatted text when it fits; 0 and an empty buffer otherwise.
int FitFormat(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Unlike plain snprintf, a cut result is not kept. For example, size 8 and a 10-character text
// give n = 10 >= 8, which leaves an empty buffer and returns 0.
int FitFormat(char* buffer, size_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0) return 0;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return n;
}

}  // namespace

// A null clock falls back to NowSeconds, so Now never calls through a null pointer.
KZ_EFtpCon::KZ_EFtpCon(ClockFn clock) : clock_(clock != nullptr ? clock : NowSeconds) {
  v6_.ipv6 = true;
}

// Stopping here ends the listener threads before the family tables they read are destroyed with
// the object.
KZ_EFtpCon::~KZ_EFtpCon() { Stop(); }

void KZ_EFtpCon::SetEnabled(bool ipv4, bool ipv6) {
  v4_.enabled = ipv4;
  v6_.enabled = ipv6;
}

// Ports take effect only at the next Start, which replaces any port at or below
// kHighestReservedPort with kDefaultPort.
void KZ_EFtpCon::SetPorts(uint16_t ipv4, uint16_t ipv6) {
  v4_.port.store(ipv4);
  v6_.port.store(ipv6);
}

// Out-of-range values are not rejected here. Start replaces them with the fallback timeouts.
void KZ_EFtpCon::SetTimeouts(int64_t connect_seconds, int64_t wait_use_seconds) {
  connect_timeout_.store(connect_seconds);
  wait_use_timeout_.store(wait_use_seconds);
}

void KZ_EFtpCon::SetLog(KZ_DaemonLog* log) {
  KZ_LockGuard guard(log_lock_);
  log_.SetTarget(log);
}

void KZ_EFtpCon::SetLogFlags(bool verbose, bool errors) {
  verbose_log_.store(verbose, std::memory_order_relaxed);
  error_log_.store(errors, std::memory_order_relaxed);
}

// The clock can be swapped while running, because Now loads the pointer on every call.
void KZ_EFtpCon::SetClock(ClockFn clock) { clock_.store(clock != nullptr ? clock : NowSeconds); }

int64_t KZ_EFtpCon::Now() const { return clock_.load()(); }

// ---------------------------------------------------------------- start/stop

bool KZ_EFtpCon::Start() {
  // Start always begins from the stopped state, so a second call restarts the service instead of
  // adding listeners.
  Stop();

  int64_t connect = connect_timeout_.load();
  // For example, a connect timeout below kMinConnectTimeout or above kMaxConnectTimeout becomes
  // kFallbackConnectTimeout, and the wait-use timeout is handled the same way.
  if (connect < kMinConnectTimeout || connect > kMaxConnectTimeout) {
    connect_timeout_.store(kFallbackConnectTimeout);
  }
  int64_t wait_use = wait_use_timeout_.load();
  if (wait_use < kMinWaitUseTimeout || wait_use > kMaxWaitUseTimeout) {
    wait_use_timeout_.store(kFallbackWaitUseTimeout);
  }
  for (Family* f : {&v4_, &v6_}) {
    if (f->port.load() <= kHighestReservedPort) f->port.store(kDefaultPort);
  }

  // With neither family enabled, nothing is allocated or started, and only the error code is
  // recorded.
  if (!v4_.enabled && !v6_.enabled) {
    last_error_.store(kErrNoFamily, std::memory_order_relaxed);
    return false;
  }
  {
    KZ_LockGuard guard(log_lock_);
    log_.Start();
  }

  // IPv4 starts before IPv6. If a later family fails, Stop also ends the family that already
  // started, and last_error_ keeps the failing family's code.
  for (Family* f : {&v4_, &v6_}) {
    if (!f->enabled) continue;
    int code = StartFamily(*f);
    if (code != kStartOk) {
      last_error_.store(code, std::memory_order_relaxed);
      LogLine(true, "<Econn %s> failed to start on port %u (%d)", FamilyName(f->ipv6),
              static_cast<unsigned>(f->port.load()), code);
      Stop();
      return false;
    }
  }
  // started_ is set last, with release order, so Register and Port, which check Started, see the
  // service only after every enabled family runs.
  last_error_.store(kStartOk, std::memory_order_relaxed);
  started_.store(true, std::memory_order_release);
  LogLine(false, "<Econn> started ipv4=%d:%u ipv6=%d:%u timeout=%lld:%lld", v4_.enabled ? 1 : 0,
          static_cast<unsigned>(v4_.port.load()), v6_.enabled ? 1 : 0,
          static_cast<unsigned>(v6_.port.load()), static_cast<long long>(connect_timeout_.load()),
          static_cast<long long>(wait_use_timeout_.load()));
  return true;
}

int KZ_EFtpCon::StartFamily(Family& f) {
  const bool v6 = f.ipv6;
  // Both tables are allocated without throwing and installed under the family lock before the
  // socket exists. The has_ flags mirror their presence for status reads that take no lock.
  std::unique_ptr<Registration[]> registrations(new (std::nothrow) Registration[kRegistrations]);
  if (!registrations) return v6 ? kErrTableV6 : kErrTableV4;
  std::unique_ptr<Pending[]> pending(new (std::nothrow) Pending[kPendingSlots]);
  if (!pending) return v6 ? kErrPendingV6 : kErrPendingV4;
  {
    KZ_LockGuard guard(f.lock);
    f.registrations = std::move(registrations);
    f.pending = std::move(pending);
    f.has_registrations.store(true);
    f.has_pending.store(true);
  }

  // The descriptor is stored in listen_fd before it is configured, so on a failed step below the
  // Stop called by Start still finds it and closes it in TearDown.
  int fd = v6 ? OpenSocket6(true) : OpenSocket4(true);
  if (fd < 0) return v6 ? kErrSocketV6 : kErrSocketV4;
  f.listen_fd.store(fd);
  // Reusing the address lets a restart bind while data connections that
  // ended on this port are still in TIME_WAIT.
  // Data connections keep the kernel's auto-tuned buffers (no fixed sizes).
  bool ready = SetBlocking(fd, false) && SetOobInline(fd, 1) && SetNoDelay(fd, 1) &&
               SetReuseAddress(fd, 1);
  // The listening socket must be non-blocking, because AcceptBurst calls accept4 repeatedly until
  // it fails.
  if (!ready) return v6 ? kErrSocketV6 : kErrSocketV4;
  const uint16_t port = f.port.load();
  if (!(v6 ? Bind6(fd, nullptr, port) : Bind4(fd, nullptr, port))) {
    return v6 ? kErrBindV6 : kErrBindV4;
  }
  if (listen(fd, kListenBacklog) != 0) return v6 ? kErrListenV6 : kErrListenV4;

  // The handle is what WakeListener shuts down to end this family's poll.
  f.thread.handle = fd;
  if (!StartDaemonThread(&f.thread, this, v6 ? ListenerBodyV6 : ListenerBodyV4)) {
    return v6 ? kErrThreadV6 : kErrThreadV4;
  }
  return kStartOk;
}

bool KZ_EFtpCon::Stop() {
  // Clearing started_ first makes Register refuse new entries while the threads wind down.
  started_.store(false, std::memory_order_release);
  const bool v4_left = StopDaemonThread(&v4_.thread, WakeListener);
  const bool v6_left = StopDaemonThread(&v6_.thread, WakeListener);
  // If either thread did not end, the tables and sockets are left in place, because a thread may
  // still be using them.
  if (!v4_left || !v6_left) return false;
  TearDown();
  return true;
}

void KZ_EFtpCon::TearDown() {
  for (Family* f : {&v4_, &v6_}) {
    f->thread.handle = -1;
    // The exchange makes closing happen once, even when TearDown runs after an earlier teardown.
    int fd = f->listen_fd.exchange(-1);
    if (fd >= 0) {
      ShutdownSocket(fd, 0);
      CloseSocket(fd);
    }
    {
      KZ_LockGuard guard(f->lock);
      // Held sockets are closed slot by slot before the arrays are freed, so no descriptor
      // outlives its table.
      if (f->pending) {
        for (int i = 0; i < kPendingSlots; ++i) FreePending(f->pending[i]);
      }
      if (f->registrations) {
        for (int i = 0; i < kRegistrations; ++i) FreeRegistration(f->registrations[i], 0);
      }
      f->pending.reset();
      f->registrations.reset();
      f->has_pending.store(false);
      f->has_registrations.store(false);
    }
    f->purge_request.store(false);
  }
  KZ_LockGuard guard(log_lock_);
  log_.Flush();
}

// Shutting the listening socket down wakes the listener's poll; the
// descriptor itself stays open until the thread has ended, so its number
// cannot be reused under the thread.
void KZ_EFtpCon::WakeListener(KZ_ThreadControl* control) {
  // After TearDown the handle is -1, so a late wake does nothing.
  if (control->handle >= 0) ShutdownSocket(control->handle, 0);
}

// Nothing touches the object after LeaveDaemonThread: Stop may free it as
// soon as the running flag clears.
void KZ_EFtpCon::ListenerBodyV4(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  auto* self = static_cast<KZ_EFtpCon*>(control->owner);
  self->ListenLoop(self->v4_);
  LeaveDaemonThread(control);
}

void KZ_EFtpCon::ListenerBodyV6(KZ_ThreadControl* control) {
  EnterDaemonThread(control);
  auto* self = static_cast<KZ_EFtpCon*>(control->owner);
  self->ListenLoop(self->v6_);
  LeaveDaemonThread(control);
}

// ---------------------------------------------------------------- listener

void KZ_EFtpCon::ListenLoop(Family& f) {
  const int listen_fd = f.listen_fd.load();
  int64_t sweep_base = Now();
  unsigned pass = 0;
  // The poll set holds the pending sockets plus the listening one at the end. slots maps each poll
  // entry back to its pending index, because unused slots are skipped.
  struct pollfd fds[kPendingSlots + 1];
  int slots[kPendingSlots];

  while (!f.thread.stop.load()) {
    // A sweep runs only every kSweepEveryPasses passes, and only once kSweepSeconds have passed
    // since the last one. A clock that went back resets the base instead of putting the next sweep
    // off.
    if (++pass % kSweepEveryPasses == 0) {
      const int64_t now = Now();
      if (now < sweep_base) {
        sweep_base = now;
      } else if (now - sweep_base >= kSweepSeconds) {
        int freed = Sweep(f.ipv6);
        sweep_base = now;
        if (freed > 0) LogLine(false, "<Econn %s> sweep freed %d session(s)", FamilyName(f.ipv6), freed);
      }
    }
    // Release only raises the flag. The purge runs here, on the listener thread, and the exchange
    // clears the flag in the same step.
    if (f.purge_request.exchange(false)) Purge(f.ipv6);

    int n = 0;
    {
      // The set is copied under the lock and polled without it, so Register and Release are not
      // blocked during the wait. ServePending rechecks each slot for that reason.
      KZ_LockGuard guard(f.lock);
      if (f.pending) {
        for (int i = 0; i < kPendingSlots; ++i) {
          const Pending& p = f.pending[i];
          if (!p.used || p.socket < 0) continue;
          fds[n].fd = p.socket;
          fds[n].events = POLLIN | POLLPRI;
          fds[n].revents = 0;
          slots[n] = i;
          ++n;
        }
      }
    }
    fds[n].fd = listen_fd;
    fds[n].events = POLLIN;
    fds[n].revents = 0;

    // poll rather than select: accepted descriptors may lie above
    // FD_SETSIZE in a busy process.
    int ready = poll(fds, static_cast<nfds_t>(n + 1), n > 0 ? kWaitWithPendingMs : kWaitIdleMs);
    // Stop is checked right after poll, because WakeListener's shutdown is what makes a waiting
    // poll return.
    if (f.thread.stop.load()) break;
    // A timeout or a failed poll simply starts the next pass.
    if (ready <= 0) continue;

    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      Outcome outcome;
      ServePending(f, slots[k], fds[k].fd, fds[k].revents, &outcome);
      LogOutcome(f, outcome);
    }
    if (fds[n].revents != 0) AcceptBurst(f);

    // The log gets a chance to do its periodic work once per pass.
    KZ_LockGuard guard(log_lock_);
    log_.Poll();
  }
}

void KZ_EFtpCon::ServePending(Family& f, int slot, int fd, short revents, Outcome* out) {
  KZ_LockGuard guard(f.lock);
  if (!f.pending || !f.registrations) return;
  Pending& p = f.pending[slot];
  // Sweep or Purge may have closed it since the poll set was built.
  if (!p.used || p.socket != fd) return;
  memcpy(out->peer, p.peer, kAddressBytes);

  // With out-of-band data inline, POLLPRI marks urgent data, which is taken as an exception and
  // ends the connection, as an invalid descriptor does.
  if (revents & (POLLPRI | POLLNVAL)) {
    out->kind = kOutcomeDropped;
    out->reason = kReasonException;
    FreePending(p);
    return;
  }
  // The read asks only for the bytes still missing from the fixed-length line, so later bytes stay
  // in the socket for the data transfer itself.
  const int n = RecvSome(fd, p.line + p.received, static_cast<int>(kLineLength) - p.received, 0);
  if (n < 0) {
    out->kind = kOutcomeDropped;
    out->reason = kReasonClosed;
    FreePending(p);
    return;
  }
  // A zero count keeps the slot waiting. If nothing more arrives, Sweep frees it after the connect
  // timeout.
  if (n == 0) return;  // nothing after all; wait for more
  p.received += n;
  // Partial lines build up across polls, and only a complete line is parsed.
  if (p.received < static_cast<int>(kLineLength)) return;
  p.line[kLineLength] = '\0';

  uint32_t index = 0;
  char key[kKeyLength + 2] = {};
  const int parsed = ParseHandshake(p.line, kLineLength, &index, key);
  // An unreadable line logs index -1. Every other result logs the parsed index, even when it is
  // out of range.
  out->index = parsed == kLineUnreadable ? -1 : static_cast<int>(index);
  out->kind = kOutcomeRefused;
  out->reason = parsed;
  // A line that does not end in CR LF is refused before anything is sent,
  // so the client never sees an answer for a connection about to close.
  if (parsed == kLineOk) {
    // The registration must still be waiting, come from the same peer, and carry the same key. The
    // key is compared here without regard to case.
    Registration& r = f.registrations[index];
    if (r.used && r.state == kStateWaiting && PeerMatches(f, r.peer, p.peer) &&
        strncasecmp(r.key, key, kKeyLength) == 0) {
      bool answered = true;
      // For example, a TLS registration with tag 0x1a is answered "234 001a" with CR LF. The whole
      // answer must go out in one send, and a partial send counts as failure.
      if (r.answer) {
        char answer[kAnswerLength + 1];
        snprintf(answer, sizeof answer, "%s %04x\r\n", r.tls ? "234" : "200",
                 static_cast<unsigned>(r.tag));
        answered = SendSome(fd, answer, static_cast<int>(kAnswerLength), 0) ==
                   static_cast<int>(kAnswerLength);
      }
      // The socket is cleared from the slot before FreePending, so the connection now owned by the
      // registration is not closed with the slot.
      if (answered) {
        r.socket = fd;
        r.time = Now();
        r.state = kStateConnected;
        p.socket = -1;
        FreePending(p);
        // Posting the semaphore wakes a session blocked in AwaitConnection without waiting for its
        // timed wait to run out.
        if (r.signal != nullptr) {
          r.signal->Post();
          signals_.fetch_add(1, std::memory_order_relaxed);
        }
        out->kind = kOutcomeConnected;
        out->reason = 0;
        return;
      }
      out->reason = kReasonAnswerFailed;
    } else {
      out->reason = kReasonMismatch;
    }
  }
  // Every refusal closes the connection.
  FreePending(p);
}

void KZ_EFtpCon::AcceptBurst(Family& f) {
  const int listen_fd = f.listen_fd.load();
  // At most kAcceptBurst connections are accepted per pass, so the pending sockets are served
  // again soon.
  for (int k = 0; k < kAcceptBurst && !f.thread.stop.load(); ++k) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors the socket stays ready; pause instead of spinning.
      if (AcceptOutOfDescriptors(errno)) SleepMs(kAcceptBackoffMs);
      break;
    }
    accepted_.fetch_add(1, std::memory_order_relaxed);

    uint8_t peer[kAddressBytes] = {};
    // An IPv4 peer is stored in host order in the first four bytes. A peer whose family differs
    // from the listener's is refused.
    bool usable = SetBlocking(fd, false) && SetOobInline(fd, 1) && SetNoDelay(fd, 1);
    if (f.ipv6 && address.ss_family == AF_INET6) {
      memcpy(peer, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, kAddressBytes);
    } else if (!f.ipv6 && address.ss_family == AF_INET) {
      uint32_t v4 = ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr);
      memcpy(peer, &v4, sizeof v4);
    } else {
      usable = false;
    }

    bool kept = false;
    if (usable) {
      KZ_LockGuard guard(f.lock);
      if (f.registrations && f.pending) {
        // A new connection needs at least one waiting registration from its address. That address
        // may already have at most waiting + per_address_allowance_ pending connections, and a
        // slot must be free. For example, 2 waiting registrations and an allowance of 1 still
        // admit a connection while 3 are pending, so up to 4 connections can be pending.
        int waiting = 0;
        for (int i = 0; i < kRegistrations; ++i) {
          const Registration& r = f.registrations[i];
          if (r.used && r.state == kStateWaiting && PeerMatches(f, r.peer, peer)) ++waiting;
        }
        int from_peer = 0;
        int free_slot = -1;
        for (int i = 0; i < kPendingSlots; ++i) {
          const Pending& p = f.pending[i];
          if (!p.used) {
            if (free_slot < 0) free_slot = i;
          } else if (PeerMatches(f, p.peer, peer)) {
            ++from_peer;
          }
        }
        if (waiting > 0 && from_peer <= waiting + per_address_allowance_ && free_slot >= 0) {
          Pending& p = f.pending[free_slot];
          p.used = 1;
          p.socket = fd;
          p.received = 0;
          p.accepted_time = Now();
          memcpy(p.peer, peer, kAddressBytes);
          memset(p.line, 0, sizeof p.line);
          kept = true;
        }
      }
    }
    // A refused connection is counted and closed at once, without any reply.
    if (!kept) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      ShutdownSocket(fd, 0);
      CloseSocket(fd);
      if (verbose_log_.load(std::memory_order_relaxed)) {
        char text[kIPv6TextSize];
        AddressText(f, peer, text, sizeof text);
        LogLine(false, "<Econn %s> refuse connect from %s", FamilyName(f.ipv6), text);
      }
    }
  }
}

// ---------------------------------------------------------------- sessions

bool KZ_EFtpCon::Register(bool ipv6, const uint8_t* peer, const char* key, int index, bool tls,
                          bool answer, uint16_t tag, KZ_Semaphore* signal) {
  // The key must be exactly kKeyLength characters. strnlen stops at kKeyLength + 1, so a longer
  // key is caught without reading past it.
  if (!Started() || peer == nullptr || key == nullptr) return false;
  if (index < 0 || index >= kRegistrations) return false;
  if (strnlen(key, kKeyLength + 1) != kKeyLength) return false;
  Family& f = Fam(ipv6);
  KZ_LockGuard guard(f.lock);
  if (!f.registrations) return false;
  Registration& r = f.registrations[index];
  // Registering an index again replaces the old entry and closes any connection it held.
  if (r.used) CloseHeld(&r.socket);
  r.tls = tls ? 1 : 0;
  r.answer = answer ? 1 : 0;
  r.tag = tag;
  memset(r.peer, 0, kAddressBytes);
  // For IPv4 only four bytes are copied and the rest stay zero, matching the layout AcceptBurst
  // builds.
  memcpy(r.peer, peer, ipv6 ? kAddressBytes : kIPv4AddressBytes);
  r.socket = -1;
  r.time = Now();
  r.signal = signal;
  memset(r.key, 0, kKeyArea);
  memcpy(r.key, key, kKeyLength);
  r.state = kStateWaiting;
  r.used = 1;
  return true;
}

bool KZ_EFtpCon::Release(int index, bool ipv6) {
  if (index < 0 || index >= kRegistrations) return false;
  Family& f = Fam(ipv6);
  KZ_LockGuard guard(f.lock);
  if (!f.registrations) return false;
  Registration& r = f.registrations[index];
  if (!r.used) return false;
  // Pending connections from this peer may now have nothing to wait for, so the listener is asked
  // to Purge them.
  if (r.state == kStateWaiting) f.purge_request.store(true);
  FreeRegistration(r, 0);
  return true;
}

bool KZ_EFtpCon::IsRegistered(int index, bool ipv6) {
  if (index < 0 || index >= kRegistrations) return false;
  Family& f = Fam(ipv6);
  KZ_LockGuard guard(f.lock);
  return f.registrations && f.registrations[index].used;
}

// The results are no entry, still waiting, key mismatch, or done. A waiting entry is left
// untouched for a later call.
int KZ_EFtpCon::TakeConnection(int index, bool ipv6, const char* key, int* socket) {
  if (socket != nullptr) *socket = -1;
  if (index < 0 || index >= kRegistrations || key == nullptr || socket == nullptr) {
    return kTakeNoEntry;
  }
  Family& f = Fam(ipv6);
  KZ_LockGuard guard(f.lock);
  if (!f.registrations) return kTakeNoEntry;
  Registration& r = f.registrations[index];
  if (!r.used) return kTakeNoEntry;
  if (r.state != kStateConnected) return kTakeWaiting;
  // Here the key is compared exactly. A wrong key discards the entry together with its connection.
  if (strncmp(r.key, key, kKeyLength) != 0) {
    FreeRegistration(r, 0);
    return kTakeKeyMismatch;
  }
  *socket = r.socket;
  // The socket is cleared before FreeRegistration, so ownership passes to the caller instead of
  // the socket being closed.
  r.socket = -1;
  FreeRegistration(r, 0);
  return kTakeDone;
}

int KZ_EFtpCon::AwaitConnection(int index, bool ipv6, const char* key, KZ_Semaphore* signal,
                                unsigned wait_ms, int* socket) {
  // The wait is capped at kSignalWaitMs, and without a created semaphore it is a plain sleep.
  // Either way TakeConnection decides the result, so an early or missed post does no harm.
  if (wait_ms > kSignalWaitMs) wait_ms = kSignalWaitMs;
  if (signal != nullptr && signal->Created()) {
    if (wait_ms == 0) {
      signal->TryWait();
    } else {
      signal->TimedWait(wait_ms);
    }
  } else {
    SleepMs(wait_ms);
  }
  return TakeConnection(index, ipv6, key, socket);
}

int KZ_EFtpCon::WaitConnection(int index, bool ipv6, const char* key, KZ_Semaphore* signal,
                               int64_t timeout_ms, const std::atomic<bool>* stop, int* socket) {
  const int64_t start = CoarseMs64();
  int64_t left = timeout_ms > 0 ? timeout_ms : 0;
  for (;;) {
    // Each round waits at most kSignalWaitMs, so the stop flag is checked at least that often.
    // With a timeout of 0 or less, one immediate try is made before the wait is reported as timed
    // out.
    unsigned step = left > static_cast<int64_t>(kSignalWaitMs) ? kSignalWaitMs
                                                               : static_cast<unsigned>(left);
    int result = AwaitConnection(index, ipv6, key, signal, step, socket);
    if (result == kTakeDone || result == kTakeKeyMismatch) return result;
    if (stop != nullptr && stop->load()) return kTakeStopped;
    const int64_t elapsed = CoarseMs64() - start;
    // A clock that went back ends the wait rather than stretching it.
    if (elapsed < 0 || elapsed >= timeout_ms) return kTakeTimedOut;
    // For example, timeout 5000 after 1200 ms elapsed leaves 3800 ms, again taken in steps of at
    // most kSignalWaitMs.
    left = timeout_ms - elapsed;
  }
}

uint16_t KZ_EFtpCon::Port(bool ipv6) const {
  const Family& f = Fam(ipv6);
  // Port is 0 until the service has started and the family's tables exist.
  if (!Started() || !f.has_registrations.load()) return 0;
  return f.port.load();
}

// ---------------------------------------------------------------- maintenance

int KZ_EFtpCon::Sweep(bool ipv6) {
  // Pending connections older than the connect timeout are closed. Connected registrations not
  // taken within the wait-use time are freed. Waiting registrations are not aged here, and only
  // freed registrations are counted.
  Family& f = Fam(ipv6);
  const int64_t now = Now();
  const int64_t connect = connect_timeout_.load();
  const int64_t wait_use = wait_use_timeout_.load();
  int freed = 0;
  KZ_LockGuard guard(f.lock);
  if (f.pending) {
    for (int i = 0; i < kPendingSlots; ++i) {
      Pending& p = f.pending[i];
      if (!p.used) continue;
      // A timestamp in the future is pulled back to now, so a clock that went back does not keep
      // an entry alive.
      if (p.accepted_time > now) {
        p.accepted_time = now;
      } else if (now - p.accepted_time > connect) {
        FreePending(p);
      }
    }
  }
  if (f.registrations) {
    for (int i = 0; i < kRegistrations; ++i) {
      Registration& r = f.registrations[i];
      if (!r.used || r.state != kStateConnected) continue;
      if (r.time > now) {
        r.time = now;
      } else if (now - r.time >= wait_use) {
        FreeRegistration(r, now);
        ++freed;
      }
    }
  }
  return freed;
}

// Closes every pending connection whose peer no longer has a waiting registration. The check is a
// full scan of both tables under the family lock.
int KZ_EFtpCon::Purge(bool ipv6) {
  Family& f = Fam(ipv6);
  int closed = 0;
  KZ_LockGuard guard(f.lock);
  if (!f.pending || !f.registrations) return 0;
  for (int i = 0; i < kPendingSlots; ++i) {
    Pending& p = f.pending[i];
    if (!p.used) continue;
    bool wanted = false;
    for (int k = 0; k < kRegistrations && !wanted; ++k) {
      const Registration& r = f.registrations[k];
      wanted = r.used && r.state == kStateWaiting && PeerMatches(f, r.peer, p.peer);
    }
    if (!wanted) {
      FreePending(p);
      ++closed;
    }
  }
  return closed;
}

// ---------------------------------------------------------------- status

int KZ_EFtpCon::StatusLine(char* buffer, size_t size) const {
  // The normal or null words show whether each family's tables exist. They are read from the
  // atomic flags without taking the lock.
  return FitFormat(
      buffer, size,
      "Econn:%s ipv4:%s ipv6:%s ipv4 wait:%s ipv6 wait:%s Port=%u:%u Log=%s  Thread=%s : %s\r\n",
      Started() ? "Active" : "Unactive", v4_.has_registrations.load() ? "normal" : "null",
      v6_.has_registrations.load() ? "normal" : "null",
      v4_.has_pending.load() ? "normal" : "null", v6_.has_pending.load() ? "normal" : "null",
      static_cast<unsigned>(v4_.port.load()), static_cast<unsigned>(v6_.port.load()),
      VerboseLog() ? "Yes" : "No", v4_.thread.running.load() ? "Yes" : "No",
      v6_.thread.running.load() ? "Yes" : "No");
}

int KZ_EFtpCon::ReportLine(char* buffer, size_t size) const {
  return FitFormat(buffer, size,
                   "Econn service: ipv4 service port=%u (%d) ipv6 service port=%u (%d) "
                   "timeout=%d:%d max same ip:%d",
                   static_cast<unsigned>(v4_.port.load()), v4_.enabled ? 1 : 0,
                   static_cast<unsigned>(v6_.port.load()), v6_.enabled ? 1 : 0,
                   static_cast<int>(connect_timeout_.load()),
                   static_cast<int>(wait_use_timeout_.load()), per_address_allowance_);
}

// The entry is copied under the lock and formatted outside it. Any state other than waiting or
// connected is shown as 0.
int KZ_EFtpCon::DumpRegistration(int index, bool ipv6, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (index < 0 || index >= kRegistrations) return 0;
  Family& f = Fam(ipv6);
  Registration copy;
  {
    KZ_LockGuard guard(f.lock);
    if (!f.registrations || !f.registrations[index].used) return 0;
    copy = f.registrations[index];
  }
  char address[kIPv6TextSize];
  AddressText(f, copy.peer, address, sizeof address);
  char when[kTimeTextMax];
  LocalTimeText(copy.time, when, sizeof when, false);
  // For example, an entry freed by FreeRegistration has state kStateNone and is shown as status 0.
  int status = copy.state == kStateWaiting || copy.state == kStateConnected ? copy.state : 0;
  return FitFormat(buffer, size, "200-%d ip=%s status=%d time=%s ssl=%d\r\n", index, address,
                   status, when, copy.tls);
}

int KZ_EFtpCon::DumpPending(int index, bool ipv6, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (index < 0 || index >= kPendingSlots) return 0;
  Family& f = Fam(ipv6);
  Pending copy;
  {
    KZ_LockGuard guard(f.lock);
    if (!f.pending || !f.pending[index].used) return 0;
    copy = f.pending[index];
  }
  char address[kIPv6TextSize];
  AddressText(f, copy.peer, address, sizeof address);
  char when[kTimeTextMax];
  LocalTimeText(copy.accepted_time, when, sizeof when, false);
  return FitFormat(buffer, size, "200-%d ip=%s start time=%s buff size=%d\r\n", index, address,
                   when, copy.received);
}

// Only probes the lock. False means another thread holds it right now.
bool KZ_EFtpCon::CheckLock(bool ipv6) {
  Family& f = Fam(ipv6);
  if (!f.lock.TryLock()) return false;
  f.lock.Unlock();
  return true;
}

// True only when the service started and every enabled family's listener thread is still running.
bool KZ_EFtpCon::ThreadsRunning() const {
  if (!Started()) return false;
  for (const Family* f : {&v4_, &v6_}) {
    if (f->enabled && !f->thread.running.load()) return false;
  }
  return true;
}

// ---------------------------------------------------------------- helpers

int KZ_EFtpCon::ParseHandshake(const char* line, size_t length, uint32_t* index, char* key) {
  // The line must be exactly kLineLength bytes long. It holds eight hex digits for the index, a
  // space and the key word. The index and key are written out even for a bad index or a missing CR
  // LF, so the log can show them.
  if (key != nullptr) key[0] = '\0';
  if (line == nullptr || index == nullptr || key == nullptr || length != kLineLength) {
    return kLineShort;
  }
  char copy[kLineLength + 1];
  memcpy(copy, line, kLineLength);
  copy[kLineLength] = '\0';
  unsigned value = 0;
  char word[kKeyLength + 2] = {};
  if (sscanf(copy, "%08x %33s", &value, word) != 2) return kLineUnreadable;
  *index = value;
  memcpy(key, word, sizeof word);
  // The index range is checked before the line ending, so a line with both faults reports the bad
  // index.
  if (value >= static_cast<unsigned>(kRegistrations)) return kLineBadIndex;
  if (line[kLineLength - 2] != '\r' || line[kLineLength - 1] != '\n') return kLineNoCrLf;
  return kLineOk;
}

// Only the first four bytes are compared for IPv4, so the zeroed tail of a stored address never
// matters.
bool KZ_EFtpCon::PeerMatches(const Family& f, const uint8_t* a, const uint8_t* b) const {
  return memcmp(a, b, f.ipv6 ? kAddressBytes : kIPv4AddressBytes) == 0;
}

// Setting the descriptor to -1 makes a repeated call do nothing.
void KZ_EFtpCon::CloseHeld(int* socket) {
  if (*socket < 0) return;
  ShutdownSocket(*socket, 0);
  CloseSocket(*socket);
  *socket = -1;
}

void KZ_EFtpCon::FreeRegistration(Registration& r, int64_t now) {
  CloseHeld(&r.socket);
  r.state = kStateNone;
  // Sweep stores the time it freed the entry, and every other caller stores 0.
  r.time = now;
  r.signal = nullptr;
  memset(r.key, 0, kKeyArea);
  r.used = 0;
}

void KZ_EFtpCon::FreePending(Pending& p) {
  CloseHeld(&p.socket);
  p.received = 0;
  p.used = 0;
}

void KZ_EFtpCon::AddressText(const Family& f, const uint8_t* peer, char* out, size_t size) const {
  if (f.ipv6) {
    FormatIPv6(peer, out, size);
  } else {
    uint32_t v4;
    memcpy(&v4, peer, sizeof v4);
    FormatIPv4(v4, out, size);
  }
}

// Error lines are gated by error_log_ and all others by verbose_log_. A text too long for the
// buffer is written cut to kLogLineMax - 1 bytes.
void KZ_EFtpCon::LogLine(bool error_line, const char* format, ...) {
  const bool wanted = error_line ? error_log_.load(std::memory_order_relaxed)
                                 : verbose_log_.load(std::memory_order_relaxed);
  if (!wanted) return;
  char text[kLogLineMax];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  if (static_cast<size_t>(n) >= sizeof text) n = static_cast<int>(sizeof text - 1);
  KZ_LockGuard guard(log_lock_);
  log_.Write(text, n, true, true);
}

void KZ_EFtpCon::LogOutcome(const Family& f, const Outcome& o) {
  // With verbose logging off, no outcome is logged, whatever its kind.
  if (o.kind == kOutcomeNone || !verbose_log_.load(std::memory_order_relaxed)) return;
  char address[kIPv6TextSize];
  AddressText(f, o.peer, address, sizeof address);
  const char* family = FamilyName(f.ipv6);
  if (o.kind == kOutcomeConnected) {
    LogLine(false, "<Econn %s> session %d connected from %s", family, o.index, address);
  } else if (o.kind == kOutcomeRefused) {
    LogLine(false, "<Econn %s> bad handshake from %s index=%d code=%d", family, address, o.index,
            o.reason);
  } else {
    LogLine(false, "<Econn %s> connect from %s closed code=%d", family, address, o.reason);
  }
}
