/*
 * Serves one accepted connection from start to close: Take records the socket and peer, Run walks
 * it through admission, an optional TLS handshake, reading and parsing the head, opening the
 * mapped file or speed test, checking the range, sending the response head and streaming the body,
 * and Close ends it through ReleaseSession. The socket and client address are guarded by lock_
 * because other threads call ServesClient, RequestStop and Describe while the worker runs. state_,
 * code_ and send_code_ record how far a session got and why it ended, for Prefix and Describe.
 * in_use_ is stored last with release ordering, so readers that load it with acquire see the
 * fields set before it.
 */
#include "http/http_session.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "base/block_pool.h"
#include "base/log_levels.h"
#include "base/net_address.h"
#include "base/socket_io.h"
#include "base/time_text.h"
#include "guard/firewall.h"
#include "http/web_server.h"

namespace {

// A fixed answer with an empty body; k404Length drops the string terminator that sizeof counts.
constexpr char k404[] = "HTTP/1.1 404 Not found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr int k404Length = sizeof(k404) - 1;
constexpr char kOctetStream[] = "application/octet-stream";
// Announces an enormous Content-Length, so the client keeps reading until the session stops
// sending by time, stop or send failure. The %s takes the MIME type.
constexpr char kSpeedTestHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: 5888888888888888\r\n"
    "Connection: close\r\n\r\n";

// Time limits, in seconds.
constexpr int kHandshakeLimit = 64;
constexpr int64_t kHeadSendLimit = 65;
constexpr int64_t k404SendLimit = 5;
constexpr int64_t kSpeedTestSendLimit = 64;
constexpr int64_t kSpeedTestDuration = 132;

// Waits of the loops, in milliseconds.
constexpr int kReadWaitMs = 2000;
constexpr int kHeadSendWaitMs = 2000;
constexpr int kFileSendWaitMs = 30000;
// Senders look at the clock on every third attempt that sent nothing.
constexpr int kEmptySendsPerTimeCheck = 3;
// A TLS read that neither delivers nor wants anything is retried this often.
constexpr int kTlsNoErrorRetries = 20;
// The server's stop flag is looked at every third file block.
constexpr int kBlocksPerStopCheck = 3;
// Speed-test sends come in groups; each send also counts this much extra.
constexpr int kSpeedTestGroup = 3;
// Added to transferred_ after each speed-test chunk, on top of the bytes Send already counts.
constexpr int64_t kSpeedTestSendBonus = 2400;
// The head is copied into the log only up to this size.
constexpr int kHeadLogMax = 2799;

// Reads back the number kept in the first four bytes of an address key; memcpy avoids an unaligned
// load.
uint32_t IPv4Of(const uint8_t* address) {
  uint32_t v = 0;
  memcpy(&v, address, sizeof(v));
  return v;
}

// The address key of a peer: IPv4 as the host-order number in the first
// four bytes, IPv6 as its 16 bytes.
void AddressOf(const sockaddr_storage& peer, uint8_t* address, uint16_t* port) {
  // Cleared first, so a family other than AF_INET or AF_INET6 leaves the key zeroed and the port
  // 0.
  memset(address, 0, kMapAddressBytes);
  *port = 0;
  if (peer.ss_family == AF_INET) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&peer);
    // The address is converted to host order before the key is made, matching the IPv4 layout
    // described above.
    KZ_IPFireWall::MakeIPv4Key(ntohl(a->sin_addr.s_addr), address);
    *port = ntohs(a->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    memcpy(address, &a->sin6_addr, kMapAddressBytes);
    *port = ntohs(a->sin6_port);
  }
}

}  // namespace

KZ_HttpSession::KZ_HttpSession() = default;

// Frees the block to the pool it came from, then the TLS state, then closes the socket under the
// lock.
KZ_HttpSession::~KZ_HttpSession() {
  if (block_ != nullptr) PoolFree(block_pool_, block_);
  block_ = nullptr;
  tls_.Free();
  KZ_LockGuard guard(lock_);
  if (socket_ >= 0) CloseSocket(socket_);
  socket_ = -1;
}

// A session id of 0 is replaced by 1; ResetSession keeps the same rule when the id wraps.
void KZ_HttpSession::Setup(int index, uint32_t session_id, KZ_DaemonLog* web_log) {
  index_ = static_cast<uint16_t>(index);
  session_id_ = session_id != 0 ? session_id : 1;
  log_.SetTarget(web_log);
}

// The socket and address are cleared under the lock because other threads read them. The id then
// advances by kSessionIdStep, skipping 0, so a reused slot shows a new id in logs and Describe.
void KZ_HttpSession::ResetSession() {
  {
    KZ_LockGuard guard(lock_);
    if (socket_ >= 0) CloseSocket(socket_);
    socket_ = -1;
    memset(client_address_, 0, sizeof(client_address_));
    memset(&client_sockaddr_, 0, sizeof(client_sockaddr_));
    client_port_ = 0;
  }
  uint32_t next = session_id_ + kSessionIdStep;
  if (next == 0) next = 1;
  session_id_ = next;
  stop_.store(false, std::memory_order_relaxed);
  is_tls_ = false;
  speed_test_ = false;
  ranged_ = false;
  code_ = 0;
  send_code_ = 0;
  state_ = 0;
  head_length_ = 0;
  map_slot_ = -1;
  map_serial_ = 0;
  accepted_ = 0;
  data_time_ = 0;
  file_size_ = 0;
  range_start_ = 0;
  range_length_ = 0;
  transferred_ = 0;
  worker_stop_ = nullptr;
  mime_[0] = '\0';
  path_[0] = '\0';
  head_[0] = '\0';
  tls_.Free();
  file_.reset();
}

// Only the socket and peer fields need the lock; in_use_ is published last, after is_tls_ and
// accepted_ are stored.
void KZ_HttpSession::Take(int socket, bool from_tls_port, bool ipv4, const sockaddr_storage& peer,
                          int64_t now) {
  {
    KZ_LockGuard guard(lock_);
    socket_ = socket;
    client_sockaddr_ = peer;
    AddressOf(peer, client_address_, &client_port_);
  }
  is_tls_ = from_tls_port;
  is_ipv4_ = ipv4;
  accepted_ = now;
  in_use_.store(true, std::memory_order_release);
}

// The block returns to the pool it was taken from, falling back to the given pool when none was
// recorded. TLS is closed before the socket, and in_use_ is cleared last.
void KZ_HttpSession::ReleaseSession(KZ_MMemXPool* pool) {
  if (block_ != nullptr) PoolFree(block_pool_ != nullptr ? block_pool_ : pool, block_);
  block_ = nullptr;
  block_pool_ = nullptr;
  if (tls_.Active()) TlsClose(tls_);
  {
    KZ_LockGuard guard(lock_);
    if (socket_ >= 0) CloseSocket(socket_);
    socket_ = -1;
  }
  // The file goes with the connection: an idle slot holds no descriptor.
  file_.reset();
  log_.FlushIfReady();
  worker_stop_ = nullptr;
  in_use_.store(false, std::memory_order_release);
}

// The flag alone is seen by the worker's loops at their next check; the socket is shut down under
// the lock because the worker may be closing it at the same time.
void KZ_HttpSession::RequestStop(bool shutdown_socket) {
  stop_.store(true, std::memory_order_relaxed);
  if (!shutdown_socket) return;
  KZ_LockGuard guard(lock_);
  if (socket_ >= 0) ShutdownSocket(socket_, 0);
}

void KZ_HttpSession::FreeLog() { log_.Stop(); }

// Builds the same address key a session stores, for comparing against ServesClient.
void KZ_HttpSession::ClientKey(const sockaddr_storage& peer, uint8_t* address) {
  uint16_t port = 0;
  AddressOf(peer, address, &port);
}

// The lock-free checks come first; the lock is taken only for the address comparison.
bool KZ_HttpSession::ServesClient(const uint8_t* address, bool is_ipv4) const {
  if (!in_use_.load(std::memory_order_acquire) || is_ipv4_.get() != is_ipv4) return false;
  KZ_LockGuard guard(lock_);
  return SameClient(client_address_, address, is_ipv4);
}

bool KZ_HttpSession::ServesMap(int slot, uint32_t serial, bool is_ipv4) const {
  return in_use_.load(std::memory_order_acquire) && map_slot_.get() == slot &&
         map_serial_.get() == serial && is_ipv4_.get() == is_ipv4;
}

// Any of three flags ends the session: its own, the worker's, or the server's.
bool KZ_HttpSession::ShouldStop(const KZ_WebSvr& server) const {
  return stop_.load(std::memory_order_relaxed) ||
         (worker_stop_ != nullptr && worker_stop_->load(std::memory_order_relaxed)) ||
         server.StopRequested();
}

// Rebuilt on every call into prefix_; the returned pointer stays valid only until the next call.
const char* KZ_HttpSession::Prefix() {
  snprintf(prefix_, sizeof(prefix_), "Http <%d:%x %s %s> %u code:%u %u -> ", index_,
           session_id_.get(), is_ipv4_ ? "ipv4" : "ipv6", is_tls_ ? "https" : "http",
           state_.get(), code_.get(), send_code_.get());
  return prefix_;
}

void KZ_HttpSession::LogLine(const char* format, ...) {
  if (!log_.Ready()) return;
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length it wanted, so a long line is clamped to the buffer minus its
  // terminator before writing.
  int n = vsnprintf(log_line_, sizeof(log_line_), format, args);
  va_end(args);
  if (n <= 0) return;
  if (n >= static_cast<int>(sizeof(log_line_))) n = static_cast<int>(sizeof(log_line_)) - 1;
  log_.Write(log_line_, n, true, false);
}

void KZ_HttpSession::LogRaw(const char* text, size_t length, bool line_end) {
  if (!log_.Ready() || length == 0) return;
  log_.Write(text, static_cast<int>(length), false, line_end);
}

// Returns 1 only when the whole file or range was streamed. The do/while(false) lets every failing
// step break to the single Close at the end.
int KZ_HttpSession::Run(KZ_WebSvr& server, const std::atomic<bool>* worker_stop) {
  worker_stop_ = worker_stop;
  log_level_ = server.LogLevel();
  if (log_level_ >= kLogBasic) log_.Start();
  state_ = kStateStarted;
  accepted_ = server.Now();

  // Only this worker closes the socket, so reading it once is enough.
  int fd;
  {
    KZ_LockGuard guard(lock_);
    fd = socket_;
  }
  // The socket is non-blocking; every loop below waits with WaitReadable or WaitWritable instead
  // of blocking in a read or write.
  SetBlocking(fd, false);
  {
    // The peer is read again from the socket; if that fails, the address stored by Take is kept.
    uint8_t address[kMapAddressBytes] = {};
    uint16_t port = 0;
    bool ok;
    if (is_ipv4_) {
      uint32_t v4 = 0;
      ok = PeerAddress4(fd, &v4, &port);
      KZ_IPFireWall::MakeIPv4Key(v4, address);
    } else {
      ok = PeerAddress6(fd, address, &port);
    }
    if (ok) {
      KZ_LockGuard guard(lock_);
      memcpy(client_address_, address, sizeof(address));
      client_port_ = port;
    }
  }

  bool complete = false;
  do {
    if (!Admit(server)) {
      if (log_level_ >= kLogDetail) LogLine("%s bad remote ip\r\n", Prefix());
      break;
    }
    state_ = kStateAdmitted;
    // In protect mode a connection is refused when the map table has no entries and no speed test
    // is armed.
    if (server.ProtectMode()) {
      KZ_MapFiles* table = server.MapTable();
      const bool maps = table != nullptr && table->OrdinaryCount() + table->LongCount() > 0;
      if (!maps && !server.SpeedTestArmed()) {
        if (log_level_ >= kLogDetail) LogLine("%s no active map items\r\n", Prefix());
        break;
      }
    }

    state_ = kStateHandshake;
    if (is_tls_) {
      SSL_CTX* ctx = server.TlsContext(is_ipv4_);
      if (ctx == nullptr ||
          !TlsServerHandshake(tls_, ctx, fd, &stop_, server.StopFlag(), kHandshakeLimit)) {
        if (log_level_ >= kLogDetail) LogLine("%s ssl shake failed\r\n", Prefix());
        break;
      }
    }

    state_ = kStateReadingHead;
    const int head = ReadHead(server);
    uint8_t address[kMapAddressBytes];
    {
      KZ_LockGuard guard(lock_);
      memcpy(address, client_address_, sizeof(address));
    }
    // A head that failed or was too long counts as a firewall failure for the client.
    if (head <= 0) {
      if (log_level_ >= kLogDetail) LogLine("%s read http head failed\r\n", Prefix());
      // A stop of ours is no fault of the client.
      if (!ShouldStop(server)) server.FireWall().AddFail(address, is_ipv4_);
      break;
    }
    head_length_ = head;
    if (log_level_ >= kLogExtra) {
      LogLine("%s success read head:\r\n", Prefix());
      if (head <= kHeadLogMax) LogRaw(head_, static_cast<size_t>(head), true);
    }

    state_ = kStateParsing;
    KZ_HttpRequest request;
    // parsed starts as a failure, so when the session is stopping, parsing is skipped and the
    // failure branch below breaks without a 404 or a firewall failure.
    int parsed = kHttpShortHead;
    const bool stopping = ShouldStop(server);
    if (!stopping) {
      parsed = ParseHttpHead(head_, head, &request);
      code_ = request.code;
    }
    if (parsed != kHttpParseOk) {
      if (log_level_ >= kLogDetail) LogLine("%s bad http head %d\r\n", Prefix(), parsed);
      if (stopping) break;
      if (server.BadHead404()) Send404(server);
      server.FireWall().AddFail(address, is_ipv4_);
      break;
    }

    state_ = kStateOpening;
    ranged_ = request.ranged;
    if (log_level_ >= kLogAll) {
      LogLine("%s , success spilit head: %llx %llx %llx hkey=%s ext=%s\r\n", Prefix(),
              static_cast<unsigned long long>(request.unicode),
              static_cast<unsigned long long>(request.dir64),
              static_cast<unsigned long long>(request.hash),
              request.key[0] != '\0' ? request.key : " ",
              request.extension[0] != '\0' ? request.extension : " ");
    }
    // OpenMap returns a negative failure, kOpenSpeedTest, or the map slot plus one.
    const int opened = OpenMap(server, request);
    if (opened < 0) {
      code_ = kCodeNoMap;
      if (log_level_ >= kLogDetail) LogLine("%s failed to find map file %d\r\n", Prefix(), opened);
      if (server.Send404()) Send404(server);
      break;
    }
    if (opened == kOpenSpeedTest) {
      code_ = kCodeSpeedTest;
      speed_test_ = true;
      StreamSpeedTest(server);
      break;
    }
    // Only opened map files are recorded, after the speed-test branch has already left.
    if (is_ipv4_) {
      server.RecordsAll().AddIPv4(IPv4Of(address), 0);
    } else {
      server.RecordsAll().AddIPv6(address, 0);
    }
    if (!CheckRange(request)) {
      code_ = kCodeBadRange;
      if (log_level_ >= kLogDetail) LogLine("%s check file seek failed\r\n", Prefix());
      break;
    }
    if (log_level_ >= kLogAll) {
      LogLine("%s stream para: file=%s filesize=%lld file seek=%lld file block=%lld range=%s\r\n",
              Prefix(), path_, static_cast<long long>(file_size_.get()),
              static_cast<long long>(range_start_.get()),
              static_cast<long long>(range_length_.get()), ranged_ ? "Yes" : "No");
    }

    // A ranged answer's Content-Range ends at start + length - 1: start 100, length 50 in a
    // 1000-byte file gives "bytes 100-149/1000" with Content-Length 50.
    const char* mime = mime_[0] != '\0' ? mime_ : kOctetStream;
    int n;
    if (!ranged_) {
      n = snprintf(response_, sizeof(response_),
                   "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                   "Connection: close\r\n\r\n",
                   mime, static_cast<long long>(file_size_.get()));
    } else {
      n = snprintf(response_, sizeof(response_),
                   "HTTP/1.1 206 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                   "Content-Range: bytes %lld-%lld/%lld\r\nConnection: close\r\n\r\n",
                   mime, static_cast<long long>(range_length_.get()),
                   static_cast<long long>(range_start_.get()),
                   static_cast<long long>(range_start_.get() + range_length_.get() - 1),
                   static_cast<long long>(file_size_.get()));
    }
    // A response head that does not fit response_ ends the session without sending anything.
    if (n <= 0 || n >= static_cast<int>(sizeof(response_))) break;
    if (log_level_ >= kLogExtra) {
      LogLine("%s http response:\r\n", Prefix());
      LogRaw(response_, static_cast<size_t>(n), false);
    }
    if (!Send(server, Sender::kHead, response_, n, kHeadSendLimit)) {
      if (log_level_ >= kLogDetail) LogLine("%s send http response failed.\r\n", Prefix());
      break;
    }

    state_ = kStateSending;
    const int streamed = StreamFile(server);
    if (log_level_ >= kLogAll) {
      LogLine("%s end of file task=%d ( transfer:%lld fileblock:%lld %lld)\r\n", Prefix(),
              streamed, static_cast<long long>(transferred_.get()),
              static_cast<long long>(range_length_.get()),
              static_cast<long long>(file_size_.get()));
    }
    // complete drives Close: only a fully streamed body gets the orderly close.
    complete = streamed == 1;
  } while (false);

  Close(server, complete);
  return complete ? 1 : 0;
}

// The net-type filter comes before the firewall. With net type 1 a class above 0 is refused, with
// net type 2 a class of 0 or below is refused, and any other net type lets every class through.
bool KZ_HttpSession::Admit(KZ_WebSvr& server) {
  uint8_t address[kMapAddressBytes];
  {
    KZ_LockGuard guard(lock_);
    memcpy(address, client_address_, sizeof(address));
  }
  const bool v4 = is_ipv4_;
  const int address_class = v4 ? ClassifyIPv4(IPv4Of(address)) : ClassifyIPv6(address);
  const int net_type = server.NetType(v4);
  // 1: local clients only; 2: internet clients only.
  if (net_type == 1 && address_class > 0) return false;
  if (net_type == 2 && address_class <= 0) return false;
  return server.FireWall().Check(address, v4);
}

// Appends reads to head_ until HttpHeadEnd gives a result, returning that head length or
// kHttpHeadTooLong, or -1 on stop, timeout or read error.
int KZ_HttpSession::ReadHead(KZ_WebSvr& server) {
  int fd;
  {
    KZ_LockGuard guard(lock_);
    fd = socket_;
  }
  const bool via_tls = is_tls_ && tls_.Active();
  const int64_t start = server.Now();
  const int64_t limit = server.GetTimeout();
  int got = 0;
  int no_error_rounds = 0;
  head_[0] = '\0';
  for (;;) {
    if (ShouldStop(server)) return -1;
    const int64_t now = server.Now();
    // GetTimeout bounds the whole head read in seconds; a clock that went back counts as a timeout
    // here.
    if (now < start || now - start > limit) return -1;
    const int room = kHttpHeadBufferSize - got;
    const int n = via_tls ? TlsRead(tls_, head_ + got, room) : RecvSome(fd, head_ + got, room, 0);
    if (n < 0) return -1;
    if (n > 0) {
      got += n;
      head_[got] = '\0';
      head_length_ = got;
      const int end = HttpHeadEnd(head_, got);
      // A positive length and kHttpHeadTooLong are both returned as they are; Run treats any
      // result of 0 or below as a failure.
      if (end != 0) return end;
      no_error_rounds = 0;
      continue;
    }
    // A TLS read that returned nothing and wants nothing is retried with a yield, up to
    // kTlsNoErrorRetries times in a row; any received data resets the count.
    if (via_tls && tls_.Want() == kTlsWantNone) {
      if (++no_error_rounds > kTlsNoErrorRetries) return -1;
      SleepMs(0);
      continue;
    }
    // Keep-alive and long downloads keep a session for hours; its staged
    // lines go out from its waits.
    log_.Poll();
    bool ready = false;
    // During a read, TLS may need to write first, so the wait is for writability in that case.
    const bool ok = via_tls && tls_.Want() == kTlsWantWrite
                        ? WaitWritable(fd, ready, kReadWaitMs)
                        : WaitReadable(fd, ready, kReadWaitMs);
    if (!ok) return -1;
  }
}

int KZ_HttpSession::OpenMap(KZ_WebSvr& server, const KZ_HttpRequest& request) {
  uint8_t address[kMapAddressBytes];
  {
    KZ_LockGuard guard(lock_);
    memcpy(address, client_address_, sizeof(address));
  }
  const char* extension = request.extension[0] != '\0' ? request.extension : nullptr;
  // The speed test is tried only for its unicode with an extension present, and only if the server
  // lets this request claim it.
  if (request.unicode == KZ_WebSvr::kSpeedTestUnicode && extension != nullptr &&
      server.ClaimSpeedTest(request.unicode, request.dir64, request.hash, is_ipv4_, address,
                            extension)) {
    return kOpenSpeedTest;
  }
  KZ_MapFiles* table = server.MapTable();
  if (table == nullptr) return KZ_MapFiles::kOpenSlotOutOfRange;
  KZ_MapOpenResult result;
  const int slot =
      table->OpenForHttp(request.unicode, request.dir64, request.hash, request.key, extension,
                         index_, is_ipv4_, address, &result);
  if (slot < 0) return slot;
  map_slot_ = slot;
  map_serial_ = result.serial;
  // The path and MIME type are copied as whole fixed-size arrays from the open result.
  memcpy(path_, result.path, sizeof(path_));
  memcpy(mime_, result.mime, sizeof(mime_));
  file_size_ = result.size;
  file_.reset();
  FILE* f = nullptr;
  const int opened = OpenMappedFile(result.root, result.path, result.size, &f);
  if (opened < 0) return opened;
  file_.reset(f);
  // Adding 1 keeps a success on slot 0 positive.
  return slot + 1;
}

// A ranged request must start inside the file and fit in it. For a 1000-byte file, start 900 with
// length 0 becomes length 100, and start 900 with length 200 is refused.
bool KZ_HttpSession::CheckRange(const KZ_HttpRequest& request) {
  const int64_t size = file_size_;
  if (!request.ranged) {
    range_start_ = 0;
    range_length_ = size;
    return true;
  }
  if (path_[0] == '\0' || !file_) return false;
  const int64_t start = request.range_start;
  // A start at the size leaves nothing to send; answering it would need a
  // Content-Range that ends before it begins.
  if (start < 0 || start >= size) return false;
  int64_t length = request.range_length;
  if (length <= 0) {
    length = size - start;
  } else if (length > size - start) {
    return false;
  }
  // Only a nonzero start seeks; a start of 0 reads from the file's current position.
  if (start > 0 && fseeko(file_.get(), static_cast<off_t>(start), SEEK_SET) != 0) return false;
  range_start_ = start;
  range_length_ = length;
  return true;
}

// The block is taken from the server pool once and kept until release. Each round reads exactly
// the bytes it will send, so a short read is a disk error, not an end of file.
int KZ_HttpSession::StreamFile(KZ_WebSvr& server) {
  if (block_ == nullptr) {
    block_pool_ = server.MemoryPool();
    block_ = static_cast<char*>(PoolAlloc(block_pool_, kBlockSize));
  }
  if (block_ == nullptr) {
    code_ = kCodeNoBlock;
    return 0;
  }
  if (!file_) {
    code_ = kCodeNoFile;
    return 0;
  }
  code_ = kCodeStreaming;
  int64_t remaining = range_length_;
  int blocks = 0;
  // A range of two and a half blocks is sent as two full blocks and one half block.
  while (remaining > 0) {
    const size_t want =
        remaining < static_cast<int64_t>(kBlockSize) ? static_cast<size_t>(remaining) : kBlockSize;
    if (fread(block_, 1, want, file_.get()) != want) {
      server.CountDiskError();
      code_ = kCodeShortRead;
      return 0;
    }
    // The session and worker flags are checked after every read; the server flag only every
    // kBlocksPerStopCheck blocks.
    if (stop_.load(std::memory_order_relaxed) ||
        (worker_stop_ != nullptr && worker_stop_->load(std::memory_order_relaxed))) {
      code_ = kCodeSessionStopping;
      return 0;
    }
    // data_time_ marks the last block handed to Send, shown by Describe.
    data_time_ = server.Now();
    if (!Send(server, Sender::kFile, block_, static_cast<int64_t>(want), server.SendTimeout())) {
      code_ = kCodeSendFailed;
      return 0;
    }
    remaining -= static_cast<int64_t>(want);
    if (++blocks % kBlocksPerStopCheck == 0 && server.StopRequested()) {
      code_ = kCodeServerStopping;
      return 0;
    }
  }
  return 1;
}

// Sends the speed-test head, then a block filled with kSpeedTestByte in groups of kSpeedTestGroup
// sends. It ends on a send failure, on a stop, after kSpeedTestDuration seconds, or when the clock
// goes back. The chunks use the head sender, so they get the head wait and head send codes.
void KZ_HttpSession::StreamSpeedTest(KZ_WebSvr& server) {
  const int n = snprintf(response_, sizeof(response_), kSpeedTestHead, kOctetStream);
  if (log_level_ >= kLogExtra) {
    LogLine("%s http response:\r\n", Prefix());
    LogRaw(response_, static_cast<size_t>(n), false);
  }
  if (!Send(server, Sender::kHead, response_, n, kHeadSendLimit)) return;
  if (block_ == nullptr) {
    block_pool_ = server.MemoryPool();
    block_ = static_cast<char*>(PoolAlloc(block_pool_, kBlockSize));
  }
  if (block_ == nullptr) {
    code_ = kCodeNoBlock;
    return;
  }
  memset(block_, kSpeedTestByte, kSpeedTestChunk);
  const int64_t start = server.Now();
  for (;;) {
    for (int i = 0; i < kSpeedTestGroup; ++i) {
      if (!Send(server, Sender::kHead, block_, static_cast<int64_t>(kSpeedTestChunk),
                kSpeedTestSendLimit)) {
        return;
      }
      transferred_ += kSpeedTestSendBonus;
    }
    const int64_t now = server.Now();
    if (now < start || now - start >= kSpeedTestDuration || ShouldStop(server)) return;
  }
}

// send_code_ records the outcome, offset by kHeadSenderBase for the head sender so the two senders
// can be told apart. Empty, negative or failing sends return false.
bool KZ_HttpSession::Send(KZ_WebSvr& server, Sender sender, const char* data, int64_t length,
                          int64_t limit_seconds) {
  const uint16_t base = sender == Sender::kHead ? kHeadSenderBase : 0;
  if (length < 0) {
    send_code_ = static_cast<uint16_t>(base + kSendNegativeLength);
    return false;
  }
  if (length == 0) {
    send_code_ = static_cast<uint16_t>(base + kSendZeroLength);
    return false;
  }
  int fd;
  {
    KZ_LockGuard guard(lock_);
    fd = socket_;
  }
  const bool via_tls = is_tls_ && tls_.Active();
  const int wait_ms = sender == Sender::kHead ? kHeadSendWaitMs : kFileSendWaitMs;
  int64_t since = server.Now();
  int64_t sent = 0;
  int empty = 0;
  while (sent < length) {
    if (ShouldStop(server)) return false;
    const int64_t left = length - sent;
    // Each write is clamped to INT32_MAX because the low-level senders take an int length.
    const int chunk = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    const int n = via_tls ? TlsWrite(tls_, data + sent, chunk) : SendSome(fd, data + sent, chunk, 0);
    if (n < 0) {
      send_code_ = static_cast<uint16_t>(base + kSendError);
      return false;
    }
    if (n > 0) {
      sent += n;
      transferred_ += n;
      // For the file sender the time limit measures a stall since the last progress; for the head
      // sender it runs from the start of the call.
      if (sender == Sender::kFile) since = server.Now();
      empty = 0;
      continue;
    }
    // The clock is read only every kEmptySendsPerTimeCheck attempts that sent nothing.
    if (++empty % kEmptySendsPerTimeCheck == 0) {
      const int64_t now = server.Now();
      // A clock that went back restarts the measure rather than ending it.
      if (now < since) since = now;
      if (now - since > limit_seconds) {
        send_code_ = static_cast<uint16_t>(base + kSendTimeLimit);
        return false;
      }
    }
    log_.Poll();
    bool ready = false;
    // During a write, TLS may need to read first, so in that case the wait is for readability.
    const bool ok = via_tls && tls_.Want() == kTlsWantRead ? WaitReadable(fd, ready, kReadWaitMs)
                                                           : WaitWritable(fd, ready, wait_ms);
    if (!ok) {
      send_code_ = static_cast<uint16_t>(base + kSendWaitFailed);
      return false;
    }
  }
  send_code_ = static_cast<uint16_t>(base + kSendDone);
  return true;
}

bool KZ_HttpSession::Send404(KZ_WebSvr& server) {
  if (log_level_ >= kLogExtra) {
    LogLine("%s http response:\r\n", Prefix());
    LogRaw(k404, k404Length, false);
  }
  return Send(server, Sender::kHead, k404, k404Length, k404SendLimit);
}

// Sends a TLS close, closes the socket under the lock, adds the bytes sent to the server totals,
// writes the exit line and releases the slot.
void KZ_HttpSession::Close(KZ_WebSvr& server, bool complete) {
  if (tls_.Active()) TlsClose(tls_);
  {
    KZ_LockGuard guard(lock_);
    if (socket_ >= 0) {
      // A finished answer ends with an orderly close; anything else is cut
      // in both directions first.
      if (!complete) ShutdownSocket(socket_, 0);
      CloseSocket(socket_);
    }
    socket_ = -1;
  }
  server.AddTransferred(transferred_);
  if (log_level_ >= kLogBasic) {
    LogLine("%s exit now\r\n", Prefix());
    log_.FlushIfReady();
  }
  ReleaseSession(server.MemoryPool());
}

// Returns the length written, or 0 with an empty buffer. A single-line report uses "200 "; a
// multi-line one uses the "200-" continuation form, and for an idle session writes nothing. Output
// that would be cut short is cleared.
int KZ_HttpSession::Describe(char* buffer, size_t size, bool multi_line) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (!InUse()) {
    if (multi_line) return 0;
    const int n = snprintf(buffer, size, "450 session not active\r\n");
    return n > 0 && static_cast<size_t>(n) < size ? n : 0;
  }
  uint8_t address[kMapAddressBytes];
  {
    KZ_LockGuard guard(lock_);
    memcpy(address, client_address_, sizeof(address));
  }
  char from[kIPv6TextSize];
  if (is_ipv4_) {
    FormatIPv4(IPv4Of(address), from, sizeof(from));
  } else {
    FormatIPv6(address, from, sizeof(from));
  }
  const std::string when = TimeText(accepted_, 0);
  const std::string data_when = TimeText(data_time_, 0);
  const int n = snprintf(
      buffer, size,
      "%s%d[%x] %s%s debug code:%u %u %u map:%d(%x) transfer:%lld file block:%lld file "
      "seek:%lld file size:%lld time:%s data time:%s from:%s\r\n",
      multi_line ? "200-" : "200 ", index_, session_id_.get(), multi_line ? "" : " ",
      is_ipv4_ ? "Ipv4" : "Ipv6", state_.get(), code_.get(), send_code_.get(), map_slot_.get(),
      map_serial_.get(), static_cast<long long>(transferred_.get()),
      static_cast<long long>(range_length_.get()), static_cast<long long>(range_start_.get()),
      static_cast<long long>(file_size_.get()), when.c_str(), data_when.c_str(), from);
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return n;
}
