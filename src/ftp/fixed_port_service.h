// KZ_EFtpCon: the fixed-port data-connection service. A client that cannot
// use a per-transfer data port opens its data connection to one well-known
// port per address family instead, and proves which session it belongs to
// with a 43-byte line: the session index as 8 hexadecimal digits, a blank,
// the session's 32-character key, CR LF. The service matches the connection
// to the session's registration, optionally answers "200 %04x\r\n" (or
// "234 %04x\r\n" for a protected session) and hands the socket over.
//
// Owns, per family: the listening socket, a listener thread, a table of 64
// registrations indexed by session index and a table of 127 connections
// still inside their handshake, with every socket these tables hold.
//
// Threads: the configuration setters, Start and Stop belong to the thread
// that controls the service. Session threads call Register, Release,
// IsRegistered, TakeConnection and the waits; the status, dump and check
// operations may be called from any thread. Each family's lock guards both
// tables of that family (table pointers included); the listener thread of
// the family is the only one that adds pending connections, and nothing
// else except Sweep, Purge and Stop (after the listener ended) removes them.
// No path holds two locks at once: the log has its own lock and is never
// written while a family lock is held.
#ifndef ZORVA_FTP_FIXED_PORT_SERVICE_H
#define ZORVA_FTP_FIXED_PORT_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "base/lock.h"
#include "base/staging_log.h"
#include "base/thread_control.h"

class KZ_DaemonLog;
class KZ_Semaphore;

class KZ_EFtpCon {
 public:
  using ClockFn = int64_t (*)();

  static constexpr int kRegistrations = 64;
  static constexpr int kPendingSlots = 127;
  // Address bytes kept per entry: 16 for IPv6; an IPv4 address is its
  // host-order 32-bit number in the first 4 bytes, as sessions keep it.
  static constexpr size_t kAddressBytes = 16;
  static constexpr size_t kIPv4AddressBytes = 4;
  static constexpr size_t kKeyLength = 32;
  static constexpr size_t kKeyArea = 65;
  static constexpr size_t kLineLength = 43;
  static constexpr size_t kAnswerLength = 10;

  static constexpr uint16_t kDefaultPort = 2020;
  // Ports up to this one are replaced by kDefaultPort.
  static constexpr uint16_t kHighestReservedPort = 1024;
  // Pending connections one address may hold beyond its waiting
  // registrations.
  static constexpr int kPerAddressAllowance = 16;

  static constexpr int64_t kInitialConnectTimeout = 65;
  static constexpr int64_t kMinConnectTimeout = 15;
  static constexpr int64_t kMaxConnectTimeout = 360;
  static constexpr int64_t kFallbackConnectTimeout = 100;
  static constexpr int64_t kInitialWaitUseTimeout = 100;
  static constexpr int64_t kMinWaitUseTimeout = 15;
  static constexpr int64_t kMaxWaitUseTimeout = 600;
  static constexpr int64_t kFallbackWaitUseTimeout = 310;

  static constexpr int64_t kSweepSeconds = 12;
  static constexpr unsigned kSweepEveryPasses = 3;
  static constexpr int kWaitWithPendingMs = 2100;
  static constexpr int kWaitIdleMs = 10100;
  static constexpr int kAcceptBurst = 128;
  static constexpr int kListenBacklog = 20;
  // Longest single wait of a session for its signal.
  static constexpr unsigned kSignalWaitMs = 1000;

  // Start results, kept in LastError().
  static constexpr int kStartOk = 0;
  static constexpr int kErrNoFamily = -1;
  static constexpr int kErrTableV4 = -4;
  static constexpr int kErrPendingV4 = -5;
  static constexpr int kErrTableV6 = -6;
  static constexpr int kErrPendingV6 = -7;
  static constexpr int kErrThreadV4 = -11;
  static constexpr int kErrThreadV6 = -17;
  static constexpr int kErrSocketV4 = -21;
  static constexpr int kErrBindV4 = -22;
  static constexpr int kErrListenV4 = -23;
  static constexpr int kErrSocketV6 = -31;
  static constexpr int kErrBindV6 = -32;
  static constexpr int kErrListenV6 = -33;

  // TakeConnection and the waits.
  static constexpr int kTakeDone = 1;          // *socket holds the connection
  static constexpr int kTakeWaiting = 0;       // registered, nothing arrived yet
  static constexpr int kTakeKeyMismatch = -1;  // connection closed, entry freed
  static constexpr int kTakeNoEntry = -2;      // no such registration
  static constexpr int kTakeTimedOut = -3;
  static constexpr int kTakeStopped = -4;

  // ParseHandshake results.
  static constexpr int kLineOk = 0;
  static constexpr int kLineShort = -1;
  static constexpr int kLineNoCrLf = -2;
  static constexpr int kLineUnreadable = -3;
  static constexpr int kLineBadIndex = -4;

  explicit KZ_EFtpCon(ClockFn clock = NowSeconds);
  virtual ~KZ_EFtpCon();
  KZ_EFtpCon(const KZ_EFtpCon&) = delete;
  KZ_EFtpCon& operator=(const KZ_EFtpCon&) = delete;

  // ---- configuration: before Start, from the controlling thread ----
  void SetEnabled(bool ipv4, bool ipv6);
  // Stored as given; Start replaces ports up to 1024 with 2020.
  void SetPorts(uint16_t ipv4, uint16_t ipv6);
  // Seconds. Start replaces a connect time-out outside 15..360 with 100 and
  // a wait-use time-out outside 15..600 with 310.
  void SetTimeouts(int64_t connect_seconds, int64_t wait_use_seconds);
  // The diagnostic lines go to this log (not owned); both kinds are off
  // until switched on.
  void SetLog(KZ_DaemonLog* log);
  void SetLogFlags(bool verbose, bool errors);
  // Test seam: the clock of sweeps and time-outs (seconds).
  void SetClock(ClockFn clock);

  // Stops a running instance, clamps the settings, then per enabled family
  // (IPv4 first) allocates the tables, opens the listening socket and starts
  // the listener. False with both families disabled or when a step fails;
  // LastError() then tells which, and nothing is left running.
  bool Start();
  // Ends both listeners, closes every socket held, frees the tables. Safe
  // at any time, also when never started. False when a listener did not
  // leave within the daemon stop limit: the tables then stay for it.
  bool Stop();

  // ---- sessions ----

  // Registers session index (0..63) of the family. peer: the address of the
  // session's control connection (see kAddressBytes). key: exactly 32
  // characters. tls picks the "234" answer, answer asks for an answer at
  // all, tag is echoed in it. signal (may be null) is posted when the
  // client's connection has arrived; it must outlive the registration. A
  // registration already there is replaced and its connection closed.
  bool Register(bool ipv6, const uint8_t* peer, const char* key, int index,
                bool tls, bool answer, uint16_t tag, KZ_Semaphore* signal);
  // Frees the registration and closes its connection. False when there was
  // none.
  bool Release(int index, bool ipv6);
  bool IsRegistered(int index, bool ipv6);
  // When the client's connection has arrived and key equals the registered
  // key, hands the socket to the caller (*socket) and frees the entry. A
  // different key closes the connection and frees the entry.
  int TakeConnection(int index, bool ipv6, const char* key, int* socket);
  // One step of a session's wait: waits up to wait_ms for signal (sleeps
  // when there is none), then tries TakeConnection.
  int AwaitConnection(int index, bool ipv6, const char* key, KZ_Semaphore* signal,
                      unsigned wait_ms, int* socket);
  // Waits for the connection until timeout_ms have passed or *stop (may be
  // null) is set, in steps of at most kSignalWaitMs. A registration that
  // disappears meanwhile is waited for like one that is still pending.
  // Returns kTakeDone, kTakeKeyMismatch, kTakeTimedOut or kTakeStopped.
  int WaitConnection(int index, bool ipv6, const char* key, KZ_Semaphore* signal,
                     int64_t timeout_ms, const std::atomic<bool>* stop, int* socket);

  // The family's fixed port while the service runs with that family's
  // table, else 0 (what PASV in mode c, CONN and VERS report).
  uint16_t Port(bool ipv6) const;

  // ---- maintenance (the listener runs these itself) ----

  // Closes pending connections older than the connect time-out and frees
  // registrations whose connection waited longer than the wait-use
  // time-out; times in the future become now. Returns the registrations
  // freed.
  int Sweep(bool ipv6);
  // Closes pending connections whose address has no waiting registration.
  // Returns how many.
  int Purge(bool ipv6);

  // ---- status ----

  // "Econn:... Thread=%s : %s\r\n". Each formatter returns the length, or 0
  // when nothing was written (free entry, or the line does not fit).
  int StatusLine(char* buffer, size_t size) const;
  // The report-file line, without line end.
  int ReportLine(char* buffer, size_t size) const;
  // "200-%d ip=%s status=%d time=%s ssl=%d\r\n" for a used registration.
  int DumpRegistration(int index, bool ipv6, char* buffer, size_t size);
  // "200-%d ip=%s start time=%s buff size=%d\r\n" for a used pending entry.
  int DumpPending(int index, bool ipv6, char* buffer, size_t size);
  // Health checks: the family's lock could be taken at once (it is
  // released again); every enabled family's listener runs.
  bool CheckLock(bool ipv6);
  bool ThreadsRunning() const;

  bool Started() const { return started_.load(std::memory_order_acquire); }
  bool Enabled(bool ipv6) const { return Fam(ipv6).enabled; }
  uint16_t ConfiguredPort(bool ipv6) const { return Fam(ipv6).port.load(); }
  int64_t ConnectTimeout() const { return connect_timeout_.load(); }
  int64_t WaitUseTimeout() const { return wait_use_timeout_.load(); }
  int LastError() const { return last_error_.load(std::memory_order_relaxed); }
  uint64_t AcceptedCount() const { return accepted_.load(std::memory_order_relaxed); }
  uint64_t RefusedCount() const { return refused_.load(std::memory_order_relaxed); }
  uint64_t SignalCount() const { return signals_.load(std::memory_order_relaxed); }
  bool VerboseLog() const { return verbose_log_.load(std::memory_order_relaxed); }

  // Reads a 43-byte handshake line as "%08x %33s": *index and key (at least
  // kKeyLength + 2 bytes, NUL-terminated) are filled whenever both values
  // read, also when the result is kLineNoCrLf or kLineBadIndex. Pure.
  static int ParseHandshake(const char* line, size_t length, uint32_t* index,
                            char* key);

 private:
  friend class KZ_EFtpConTestPeer;

  struct Registration {
    uint8_t used = 0;
    uint8_t tls = 0;
    uint8_t answer = 0;
    int state = 0;
    uint16_t tag = 0;
    uint8_t peer[kAddressBytes] = {};
    int socket = -1;
    int64_t time = 0;
    KZ_Semaphore* signal = nullptr;
    char key[kKeyArea] = {};
  };

  struct Pending {
    uint8_t used = 0;
    int socket = -1;
    int received = 0;
    int64_t accepted_time = 0;
    uint8_t peer[kAddressBytes] = {};
    char line[kLineLength + 1] = {};
  };

  struct Family {
    bool ipv6 = false;
    bool enabled = true;
    std::atomic<uint16_t> port{kDefaultPort};
    std::atomic<bool> purge_request{false};
    std::atomic<int> listen_fd{-1};
    KZ_ThreadControl thread;
    // Guards both tables and the pointers themselves.
    KZ_Lock lock;
    std::unique_ptr<Registration[]> registrations;
    std::unique_ptr<Pending[]> pending;
    // Mirrors of the pointers for the status line.
    std::atomic<bool> has_registrations{false};
    std::atomic<bool> has_pending{false};
  };

  // Registration states.
  static constexpr int kStateNone = 0;
  static constexpr int kStateWaiting = 1;
  static constexpr int kStateConnected = 2;

  // What one handshake or accept came to, for the log line written after
  // the family lock is released.
  struct Outcome {
    int kind = 0;
    int index = -1;
    int reason = 0;
    uint8_t peer[kAddressBytes] = {};
  };

  Family& Fam(bool ipv6) { return ipv6 ? v6_ : v4_; }
  const Family& Fam(bool ipv6) const { return ipv6 ? v6_ : v4_; }

  int64_t Now() const;
  int StartFamily(Family& f);
  void TearDown();
  static void ListenerBodyV4(KZ_ThreadControl* control);
  static void ListenerBodyV6(KZ_ThreadControl* control);
  static void WakeListener(KZ_ThreadControl* control);
  void ListenLoop(Family& f);
  void ServePending(Family& f, int slot, int fd, short revents, Outcome* out);
  void AcceptBurst(Family& f);
  bool PeerMatches(const Family& f, const uint8_t* a, const uint8_t* b) const;
  static void CloseHeld(int* socket);
  static void FreeRegistration(Registration& r, int64_t now);
  static void FreePending(Pending& p);

  void LogLine(bool error_line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void LogOutcome(const Family& f, const Outcome& o);
  void AddressText(const Family& f, const uint8_t* peer, char* out, size_t size) const;

  std::atomic<ClockFn> clock_;
  std::atomic<bool> started_{false};
  std::atomic<bool> verbose_log_{false};
  std::atomic<bool> error_log_{false};
  const int per_address_allowance_ = kPerAddressAllowance;
  std::atomic<int64_t> connect_timeout_{kInitialConnectTimeout};
  std::atomic<int64_t> wait_use_timeout_{kInitialWaitUseTimeout};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> signals_{0};
  std::atomic<int> last_error_{kStartOk};
  Family v4_;
  Family v6_;
  // Guards log_ (one staging buffer written by both listeners and the
  // controlling thread).
  KZ_Lock log_lock_;
  KZ_MinMemLog log_;
};

#endif
