// Fuzz target: command lines through the session loop of a real server.
//
// First the dispatch decision alone (line finding, trimming, splitting, the
// word lookup and the access gate) for a holder state taken from the first
// byte. Then the same bytes as what a client sends: a session slot of the
// in-process server (ftp_server_fixture.h) gets one end of a socketpair as
// its control connection and 127.0.0.1 (::1 for the IPv6 table) as its
// peer, is greeted, optionally logged in, and runs the input line by line
// through KZ_SessionLoop::Step, the loop's own pass. After every line
// the target reads what the session sent and plays the client's data side:
//   - a passive socket the session opened is connected at once, with the
//     target's sending side shut, so uploads end empty and downloads and
//     listings land in the target's socket;
//   - an active port the client named is pointed at the target's own
//     loopback listener (a port of 1024 and below is left as named, the
//     session refuses it), so no other program on the host is contacted;
//     that listener accepts at once and shuts its sending side too;
//   - before a line that makes the session wait on the control connection
//     (AUTH's handshake, CPUT's frames), before the fixed-port wait, and
//     when the input is used up, the target shuts its sending side: every
//     wait of the session watches the control connection and ends.
// State byte (the first): bits 0-2 the login (0 none, 1 root, 2 joe, 3 joe
// in backup mode, 4 px, 5 USER joe only, 6-7 none), bit 3 send the whole
// input at once (pipelined) instead of line by line after each answer, bit 6
// the IPv6 table, bit 7 hang up right after the input instead of when the
// session has used it up.
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/socket_io.h"
#include "command_lines.h"
#include "ftp/command_line.h"
#include "ext/command_set.h"
#include "ftp/virtual_path.h"
#include "ftp_server_fixture.h"
#include "fuzz_targets.h"

namespace {

bool WordMatches(const KZ_FtpCommand& entry, const char* word) {
  for (const char* w : entry.words) {
    if (w != nullptr && strcasecmp(w, word) == 0) return true;
  }
  return false;
}

void CheckDecisions(const uint8_t* data, size_t size) {
  KZ_AccessHolder holder;
  holder.logged_in = (data[0] & 1) != 0;
  holder.admin = (data[0] & 2) != 0;
  holder.backup_login = (data[0] & 4) != 0;
  holder.account_class = (data[0] & 8) != 0 ? 7 : (data[0] >> 5);
  const bool no_cmdextend = (data[0] & 16) != 0;
  ++data;
  --size;

  ForEachCommandLine(data, size, [&](const KZ_CommandParts& parts, const char* line, int) {
    FUZZ_CHECK(parts.word == line);
    FUZZ_CHECK(parts.argument != nullptr);
    const int code = Dispatch(parts.word, no_cmdextend);
    if (parts.word_length != 3 && parts.word_length != 4) {
      FUZZ_CHECK(code == kCodeBadLength);
    } else {
      FUZZ_CHECK(code >= 0 && code <= kCodeUnknown);
      char word[5] = {};
      memcpy(word, parts.word, static_cast<size_t>(parts.word_length));
      const KZ_FtpCommand& entry = CommandEntry(code);
      FUZZ_CHECK(entry.code == code);
      if (code != kCodeUnknown) FUZZ_CHECK(WordMatches(entry, word));
      if (no_cmdextend) FUZZ_CHECK(code != kCodeClst && code != kCodeCget && code != kCodeCput);
      if (entry.access.gated) {
        const char* refusal = AccessRefusal(entry.access, holder);
        if (refusal != nullptr) {
          const size_t n = strlen(refusal);
          FUZZ_CHECK(n > 6 && strncmp(refusal, "550 ", 4) == 0 &&
                     strcmp(refusal + n - 2, "\r\n") == 0);
        } else {
          // What may run: nothing that needs a login before it, nothing for
          // administrators or the backup login run by others.
          FUZZ_CHECK(entry.access.login <= 0 || holder.logged_in);
          FUZZ_CHECK(entry.access.login >= 0 || !holder.logged_in);
          if (holder.logged_in) {
            FUZZ_CHECK(!entry.access.admin_only || holder.admin);
            FUZZ_CHECK(entry.access.backup <= 0 || holder.backup_login);
            FUZZ_CHECK(entry.access.backup >= 0 || !holder.backup_login);
            FUZZ_CHECK(!entry.access.class7_denied || holder.account_class != 7);
          }
        }
      }
    }
  });
}

// ------------------------------------------------------------ the session

// Codes of the words whose handler reads the control connection itself.
constexpr int kCodeAuth = 8;
constexpr int kWaitsOnControl[] = {kCodeAuth, kCodeCput};
// Codes of the words that put framed binary blocks (or, for AUTH, the TLS
// handshake) on the control connection instead of reply lines.
constexpr int kFramedReplies[] = {kCodeAuth, kCodeClst, kCodeCget, kCodeCput};
// A session never needs more passes than the input has bytes; the bound
// only turns a session that stops consuming its input into a finding.
constexpr int kStepSlack = 16;
constexpr int kDescriptorSettleTries = 50;

// ZORVA_FUZZ_TRACE=1 copies what the sessions send to standard error, for
// looking at what a seed reaches.
bool Tracing() {
  static const bool on = getenv("ZORVA_FUZZ_TRACE") != nullptr;
  return on;
}

// Words the target does not run: the CPU benchmarks T256 and TECC hash or
// checksum hundreds of megabytes by design (seconds per line, minutes under
// the sanitizers; TECC cannot be cut short from the control connection). An
// input ends before such a line. Their argument parsing stays covered by the
// dispatch checks above.
bool NotRun(int code) {
  static const int kBenchmarks[] = {Dispatch("T256", false), Dispatch("TECC", false)};
  return code == kBenchmarks[0] || code == kBenchmarks[1];
}

bool IsIn(int code, const int* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (list[i] == code) return true;
  }
  return false;
}

// A loopback listener the target owns, standing in for the client's port.
// The session connects to it inside a transfer and may then wait for the
// client's end of an upload: one thread for the whole process accepts at
// once and shuts the sending side, as the passive client does. Made once,
// never destroyed (the thread keeps using it until the process ends).
class ClientListener {
 public:
  explicit ClientListener(bool ipv6) {
    fd_ = ipv6 ? OpenSocket6(true) : OpenSocket4(true);
    uint16_t port = 0;
    bool ok = fd_ >= 0 &&
              (ipv6 ? BindEphemeral6(fd_, "::1", &port) : BindEphemeral4(fd_, "127.0.0.1", &port)) &&
              listen(fd_, 8) == 0 && SetBlocking(fd_, false);
    port_ = ok ? port : 0;
    if (ok) std::thread([this] { AcceptLoop(); }).detach();
  }
  uint16_t port() const { return port_; }

  // Hands over every connection made so far, those still queued included.
  void TakeAll(std::vector<int>* out) {
    std::lock_guard<std::mutex> guard(lock_);
    AcceptQueued();
    out->insert(out->end(), accepted_.begin(), accepted_.end());
    accepted_.clear();
  }

 private:
  static constexpr int kPollMs = 100;

  void AcceptLoop() {
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      std::lock_guard<std::mutex> guard(lock_);
      AcceptQueued();
    }
  }

  // Under lock_.
  void AcceptQueued() {
    for (;;) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      shutdown(fd, SHUT_WR);
      accepted_.push_back(fd);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex lock_;
  std::vector<int> accepted_;
};

// Closes a data socket of the target without leaving a TIME-WAIT behind.
void CloseWithReset(int fd) {
  linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

// Checks the replies of one line as they arrive: CR LF line ends; every
// line outside a multi-line reply starts with three digits and a blank or
// '-'; a multi-line reply ends at a line of its code and a blank.
class ReplyChecker {
 public:
  void Add(const char* data, size_t n) { pending_.append(data, n); }

  // Checks the whole lines held and keeps the rest. At the end of a line's
  // replies (final) nothing may be left over.
  void Check(bool final) {
    size_t start = 0;
    for (;;) {
      const size_t lf = pending_.find('\n', start);
      if (lf == std::string::npos) break;
      FUZZ_CHECK(lf > start && pending_[lf - 1] == '\r');
      CheckLine(pending_.data() + start, lf - 1 - start);
      start = lf + 1;
    }
    pending_.erase(0, start);
    if (final) {
      FUZZ_CHECK(pending_.empty());
      open_code_.clear();
    }
  }

  // The replies of GBBS: the board's lines.
  void set_board(bool board) { board_ = board; }

  void Skip() {
    pending_.clear();
    open_code_.clear();
  }

  // The first line of the replies of one line, for the login checks.
  std::string first_line;

 private:
  // A CR inside a line is the client's own, echoed back with its argument
  // (a command line ends only at its LF); it is not counted against the
  // session. Texts other clients read (the board) never carry one.
  void CheckLine(const char* line, size_t n) {
    if (board_) FUZZ_CHECK(memchr(line, '\r', n) == nullptr);
    if (first_line.empty()) first_line.assign(line, n);
    const bool coded = n >= 4 && line[0] >= '1' && line[0] <= '9' && line[1] >= '0' &&
                       line[1] <= '9' && line[2] >= '0' && line[2] <= '9' &&
                       (line[3] == ' ' || line[3] == '-');
    if (!open_code_.empty()) {
      if (coded && line[3] == ' ' && open_code_.compare(0, 3, line, 3) == 0) open_code_.clear();
      return;
    }
    FUZZ_CHECK(coded);
    if (line[3] == '-') open_code_.assign(line, 3);
  }

  std::string pending_;
  std::string open_code_;
  bool board_ = false;
};

class SessionDriver {
 public:
  SessionDriver(FuzzFtpServer& fixture, bool ipv6, ClientListener& listener)
      : fixture_(fixture), server_(fixture.server()), ipv6_(ipv6), listener_(listener) {}

  ~SessionDriver() {
    for (int fd : data_) CloseWithReset(fd);
    if (peer_ >= 0) close(peer_);
  }

  bool Open() {
    slot_ = server_.FindFreeSession(ipv6_);
    KZ_FtpSession* session = server_.Session(slot_, ipv6_);
    FUZZ_CHECK(session != nullptr);
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    peer_ = pair[1];
    SetBlocking(peer_, false);
    s_ = session;
    KZ_FtpSession& s = *s_;
    s.ResetForAccept(1, !ipv6_, server_.Now());
    s.control_fd.store(pair[0]);
    if (ipv6_) {
      sockaddr_in6 a = {};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(40001);
      memcpy(&s.peer_sockaddr, &a, sizeof(a));
      memcpy(s.peer_address, &in6addr_loopback, 16);
    } else {
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(40001);
      memcpy(&s.peer_sockaddr, &a, sizeof(a));
      const uint32_t v4 = INADDR_LOOPBACK;
      memcpy(s.peer_address, &v4, sizeof(v4));
    }
    s.in_use.store(1);

    // What SessionTask does before its loop.
    if (server_.Config().log_level > 0) s.stage.Start();
    SetBlocking(s.control_fd.load(), false);
    s.tls_control = 0;
    const char* banner = server_.Banner();
    if (!server_.SendReply(slot_, ipv6_, banner, static_cast<int>(strlen(banner)),
                           KZ_SessionLoop::kReplyTimeout, true)) {
      return false;
    }
    s.input_length = 0;
    s.start_time = server_.Now();
    s.last_activity.store(s.start_time);
    s.loop_state.store(KZ_FtpSession::kStateGreeted);
    Drain(kNoCode, true);
    return !s.closing.load();
  }

  // Sends text and runs the session over it; false when the session ended.
  bool Run(const char* text, size_t n, int max_steps) {
    if (!SendAllToSession(text, n)) return false;
    for (int step = 0; step < max_steps; ++step) {
      BeforeStep();
      replies_.first_line.clear();
      const bool keep = server_.LoopFor(slot_, ipv6_, *s_).Step();
      Drain(s_->command_code.load(), keep);
      if (!keep) return false;
      AfterStep();
      if (FindLineEnd(s_->input_buffer, s_->input_length) < 0 && Unread() == 0) return true;
    }
    return true;
  }

  // Runs until the session ends by itself (the input used up, it quit or
  // failed). by_line: the client sends a line only when the session has
  // answered the one before (nothing waits on the control connection while a
  // handler runs); otherwise the whole input at once, pipelined.
  void RunToEnd(const char* text, size_t n, bool by_line) {
    size_t fed = 0;
    auto feed = [&]() {
      size_t end = n;
      if (by_line) {
        const void* lf = memchr(text + fed, '\n', n - fed);
        if (lf != nullptr) end = static_cast<size_t>(static_cast<const char*>(lf) - text) + 1;
      }
      if (!SendAllToSession(text + fed, end - fed)) return false;
      fed = end;
      if (hang_up_early_ && fed == n) HangUp();
      return true;
    };
    if (!by_line && !feed()) return;
    const int max_steps = static_cast<int>(n) + kStepSlack;
    for (int step = 0; step < max_steps; ++step) {
      // The loop waits for a whole line of at least kMinLineBytes: a client
      // that has one sends more, one that has none hangs up.
      while (!hung_up_ && !LineComing()) {
        if (fed == n) {
          HangUp();
        } else if (!feed()) {
          return;
        }
      }
      if (!BeforeStep()) return;  // the session ends there
      const bool keep = server_.LoopFor(slot_, ipv6_, *s_).Step();
      Drain(s_->command_code.load(), keep);
      if (!keep) {
        if (Tracing()) {
          fprintf(stderr, "-- session ended: code %d read_error %u io_error %u\n",
                  s_->command_code.load(), s_->read_error.get(), s_->io_error.get());
        }
        return;
      }
      AfterStep();
    }
    FUZZ_FAIL();  // the session stopped consuming its input
  }

  void End() {
    server_.LoopFor(slot_, ipv6_, *s_).End();
    FUZZ_CHECK(s_->in_use.load() == 0);
    FUZZ_CHECK(s_->control_fd.load() == -1 && s_->data_fd.load() == -1);
    FUZZ_CHECK(s_->transfer_buffer.get() == nullptr);
    Drain(kNoCode, false);
    AcceptActive();
  }

  void set_hang_up_early(bool early) { hang_up_early_ = early; }
  const std::string& first_reply() const { return replies_.first_line; }

 private:
  static constexpr int kNoCode = -1;

  bool SendAllToSession(const char* text, size_t n) {
    size_t sent = 0;
    while (sent < n) {
      ssize_t k = send(peer_, text + sent, n - sent, MSG_NOSIGNAL);
      if (k <= 0) return false;
      sent += static_cast<size_t>(k);
    }
    return true;
  }

  // True when the session holds a whole line or will after reading what
  // waits on its control connection.
  bool LineComing() const {
    const int held = s_->input_length;
    if (FindLineEnd(s_->input_buffer, held) >= 0) return true;
    char bytes[KZ_FtpSession::kInputMax + 1];
    memcpy(bytes, s_->input_buffer, static_cast<size_t>(held));
    int length = held;
    if (held < KZ_FtpSession::kInputMax) {
      ssize_t n = recv(s_->control_fd.load(), bytes + held,
                       static_cast<size_t>(KZ_FtpSession::kInputMax - held),
                       MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) length += static_cast<int>(n);
    }
    return FindLineEnd(bytes, length) >= 0;
  }

  int Unread() const {
    int n = 0;
    ioctl(s_->control_fd.load(), FIONREAD, &n);
    return n;
  }

  void HangUp() {
    if (!hung_up_) shutdown(peer_, SHUT_WR);
    hung_up_ = true;
  }

  // The code the loop will dispatch for the first line of these bytes.
  int LineCode(const char* bytes, int length) const {
    const int end = FindLineEnd(bytes, length);
    if (end <= 0 || end > kMaxCommandLine) return kNoCode;
    char copy[KZ_FtpSession::kInputMax + 1];
    memcpy(copy, bytes, static_cast<size_t>(end));
    copy[end] = '\0';
    char* line = TrimCommandLine(copy);
    if (line == nullptr) return kNoCode;
    KZ_CommandParts parts;
    SplitCommandLine(line, &parts);
    if (parts.word_length != 3 && parts.word_length != 4) return kNoCode;
    return Dispatch(parts.word, server_.Config().no_cmdextend);
  }

  // Hangs up before a line whose handler would wait on the control
  // connection. The loop reads first when it holds no whole line: the line
  // judged is then the one it will hold after that read.
  // Returns false when the line is one the target does not run.
  bool BeforeStep() {
    const int held = s_->input_length;
    char bytes[KZ_FtpSession::kInputMax + 1];
    memcpy(bytes, s_->input_buffer, static_cast<size_t>(held));
    int length = held;
    if (FindLineEnd(bytes, length) < 0 && held < KZ_FtpSession::kInputMax) {
      ssize_t n = recv(s_->control_fd.load(), bytes + held,
                       static_cast<size_t>(KZ_FtpSession::kInputMax - held),
                       MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) length += static_cast<int>(n);
    }
    const int code = LineCode(bytes, length);
    if (IsIn(code, kWaitsOnControl, sizeof(kWaitsOnControl) / sizeof(int))) HangUp();
    return !NotRun(code);
  }

  void AfterStep() {
    KZ_FtpSession& s = *s_;
    if (s.data_mode == KZ_FtpSession::kDataPassive && s.passive_port > 1024 &&
        ListeningWithoutClient(s.data_fd.load())) {
      ConnectPassive(s.passive_port);
    } else if (s.data_mode == KZ_FtpSession::kDataActive && s.active_port >= 1024) {
      s.active_port = listener_.port();
    } else if (s.data_mode == KZ_FtpSession::kDataFixed) {
      HangUp();
    }
    AcceptActive();
    CheckCurrentDir();
  }

  // A passive socket of the session that nobody has connected to yet.
  static bool ListeningWithoutClient(int fd) {
    if (fd < 0) return false;
    int listening = 0;
    socklen_t length = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
      return false;
    }
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

  void ConnectPassive(uint16_t port) {
    int fd = ipv6_ ? OpenSocket6(true) : OpenSocket4(true);
    if (fd < 0) return;
    // Blocking: the session's passive socket is already listening.
    const int rc = ipv6_ ? Connect6(fd, "::1", port) : Connect4(fd, "127.0.0.1", port);
    if (rc != 0) {
      close(fd);
      return;
    }
    shutdown(fd, SHUT_WR);
    SetBlocking(fd, false);
    data_.push_back(fd);
  }

  void AcceptActive() { listener_.TakeAll(&data_); }

  // Reads what the session sent for the line just run and checks it; reads
  // and drops what arrived on the data connections.
  void Drain(int code, bool going) {
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(peer_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) break;
      if (Tracing()) fwrite(buffer, 1, static_cast<size_t>(n), stderr);
      replies_.Add(buffer, static_cast<size_t>(n));
    }
    static const int kBoardCode = Dispatch("GBBS", false);
    replies_.set_board(code == kBoardCode);
    if (IsIn(code, kFramedReplies, sizeof(kFramedReplies) / sizeof(int))) {
      replies_.Skip();
    } else {
      replies_.Check(going && !s_->closing.load());
    }
    for (int fd : data_) {
      while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
      }
    }
  }

  static bool AtOrBelow(const std::string& path, const std::string& root) {
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
  }

  // The current directory stays inside a share the level reaches or the
  // backup root, and never names a way up.
  void CheckCurrentDir() {
    KZ_FtpSession& s = *s_;
    const std::string& dir = s.current_dir;
    FUZZ_CHECK(!dir.empty() && dir[0] == '/');
    if (!s.logged_in) {
      FUZZ_CHECK(dir == "/");
      return;
    }
    if (!s.backup_login && dir == "/") return;
    std::string real;
    FUZZ_CHECK(ResolveCurrentDir(server_.PathScope(s), dir.c_str(), &real));
    FUZZ_CHECK(real.find("/../") == std::string::npos &&
               (real.size() < 3 || real.compare(real.size() - 3, 3, "/..") != 0));
    if (s.backup_login) {
      FUZZ_CHECK(AtOrBelow(real, fixture_.backup()));
    } else {
      FUZZ_CHECK(AtOrBelow(real, fixture_.docs()) ||
                 (s.access_level >= 5 && AtOrBelow(real, fixture_.vault())));
    }
  }

  FuzzFtpServer& fixture_;
  KZ_ZFtpSvr& server_;
  const bool ipv6_;
  ClientListener& listener_;
  int slot_ = -1;
  KZ_FtpSession* s_ = nullptr;
  int peer_ = -1;
  bool hung_up_ = false;
  bool hang_up_early_ = false;
  std::vector<int> data_;
  ReplyChecker replies_;
};

struct LoginChoice {
  const char* lines;
  const char* expect;  // start of the last reply
};

constexpr LoginChoice kLogins[8] = {
    {"", ""},
    {"USER root\r\nPASS rootpw\r\n", "230 Login OK "},
    {"USER joe\r\nPASS joepw\r\n", "230 Login OK "},
    {"USER joe.back\r\nPASS joepw\r\n", "230 Login OK "},
    {"USER px\r\nPASS pxpw\r\n", "230 Login OK "},
    {"USER joe\r\n", "331 "},
    {"", ""},
    {"", ""},
};

void RunSession(const uint8_t* data, size_t size);

// The service opens some files (logs) at its first session and keeps them:
// one session before the first input sets the descriptor figure.
void WarmUp() {
  static bool warm = false;
  if (warm) return;
  warm = true;
  static const char kFirst[] = "\x01PWD\r\nNOOP\r\n";
  RunSession(reinterpret_cast<const uint8_t*>(kFirst), sizeof(kFirst) - 1);
}

void RunSession(const uint8_t* data, size_t size) {
  FuzzFtpServer* fixture = FuzzFtpServer::Get();
  FUZZ_CHECK(fixture != nullptr);
  WarmUp();
  KZ_ZFtpSvr& server = fixture->server();
  static ClientListener* listener4 = new ClientListener(false);
  static ClientListener* listener6 = new ClientListener(true);
  const uint8_t state = data[0];
  const bool ipv6 = (state & 0x40) != 0;
  ClientListener& listener = ipv6 ? *listener6 : *listener4;
  FUZZ_CHECK(listener.port() > 1024);

  const int descriptors = FuzzFtpServer::OpenDescriptors();
  const int pool_used = fixture->PoolBlocksUsed();
  {
    SessionDriver driver(*fixture, ipv6, listener);
    driver.set_hang_up_early((state & 0x80) != 0);
    if (driver.Open()) {
      const LoginChoice& login = kLogins[state & 7];
      bool going = true;
      if (login.lines[0] != '\0') {
        going = driver.Run(login.lines, strlen(login.lines), 2);
        FUZZ_CHECK(going);
        FUZZ_CHECK(driver.first_reply().compare(0, strlen(login.expect), login.expect) == 0);
      }
      if (going) {
        driver.RunToEnd(reinterpret_cast<const char*>(data + 1), size - 1, (state & 8) == 0);
      }
    }
    driver.End();
    FUZZ_CHECK(server.PowerRequest() == 0);
  }
  FUZZ_CHECK(fixture->PoolBlocksUsed() == pool_used);
  // The service's own threads may hold a log file open for a moment.
  int now = FuzzFtpServer::OpenDescriptors();
  for (int i = 0; i < kDescriptorSettleTries && now != descriptors; ++i) {
    SleepMs(1);
    now = FuzzFtpServer::OpenDescriptors();
  }
  FUZZ_CHECK(now == descriptors);
  FUZZ_CHECK(fixture->OutsideUntouched());
  // What one input left in the service must not steer the next one.
  fixture->ResetRoots();
  server.SetTempAccountsAllowed(true);
  server.Board().Clear();
}

}  // namespace

int FuzzCommandDispatch(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CheckDecisions(data, size);
  RunSession(data, size);
  return 0;
}
