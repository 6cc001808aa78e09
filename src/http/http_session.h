// KZ_HttpSession: one HTTP connection slot, from the accepted socket to the
// close. The web server allocates a fixed array of them at start; a
// connection only adds a TLS session, an open file and one pool block.
//
// Threads: the web server's main thread fills a slot only while `in_use` is
// clear and then hands it to one pool worker, which runs Run() and owns the
// slot until ReleaseSession clears `in_use` (its last touch). Other threads
// only read the status fields (relaxed atomics), ask ServesMap, or call
// RequestStop; the socket and the client address are changed and read
// under the slot's lock, so a stop never shuts down a descriptor the worker
// has already closed and a status line never reads a half-written address.
#ifndef ZORVA_HTTP_HTTP_SESSION_H
#define ZORVA_HTTP_HTTP_SESSION_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

#include "base/lock.h"
#include "base/relaxed.h"
#include "base/staging_log.h"
#include "base/tls_conn.h"
#include "http/http_request.h"
#include "http/map_table.h"

class KZ_DaemonLog;
class KZ_MMemXPool;
class KZ_WebSvr;

class KZ_HttpSession {
 public:
  // Buffer sizes of a slot.
  static constexpr size_t kResponseSize = 2400;
  static constexpr size_t kLogLineSize = 1480;
  static constexpr size_t kPrefixSize = 160;
  // File data goes out in blocks of this size, one pool block per session.
  static constexpr size_t kBlockSize = 524288;
  // The filler of the speed test.
  static constexpr size_t kSpeedTestChunk = 131072;
  static constexpr uint8_t kSpeedTestByte = 0x01;
  // Each new connection of a slot takes the slot's previous id plus this.
  static constexpr uint32_t kSessionIdStep = 17;

  // Progress, for the status lines and the log prefix.
  static constexpr uint16_t kStateStarted = 1;
  static constexpr uint16_t kStateAdmitted = 2;
  static constexpr uint16_t kStateHandshake = 4;
  static constexpr uint16_t kStateReadingHead = 5;
  static constexpr uint16_t kStateParsing = 7;
  static constexpr uint16_t kStateOpening = 8;
  static constexpr uint16_t kStateSending = 10;

  // Codes left in `code` by the map and stream steps (parse codes are those
  // of http_request.h).
  static constexpr uint16_t kCodeNoMap = 2001;
  static constexpr uint16_t kCodeSpeedTest = 2002;
  static constexpr uint16_t kCodeBadRange = 2003;
  static constexpr uint16_t kCodeNoFile = 4000;
  static constexpr uint16_t kCodeNoBlock = 4001;
  static constexpr uint16_t kCodeStreaming = 5000;
  static constexpr uint16_t kCodeServerStopping = 5004;
  static constexpr uint16_t kCodeShortRead = 5005;
  static constexpr uint16_t kCodeSendFailed = 5008;
  static constexpr uint16_t kCodeSessionStopping = 5010;

  // Sender results left in `send_code`: the head sender's codes are these
  // plus 100 (200 sent, 201 send error, ...), the file sender's as they are.
  static constexpr uint16_t kSendDone = 100;
  static constexpr uint16_t kSendError = 101;
  static constexpr uint16_t kSendTimeLimit = 104;
  static constexpr uint16_t kSendWaitFailed = 105;
  static constexpr uint16_t kSendNegativeLength = 151;
  static constexpr uint16_t kSendZeroLength = 152;
  static constexpr uint16_t kHeadSenderBase = 100;

  // OpenMap's answer for the armed speed test.
  static constexpr int kOpenSpeedTest = 0;

  KZ_HttpSession();
  virtual ~KZ_HttpSession();
  KZ_HttpSession(const KZ_HttpSession&) = delete;
  KZ_HttpSession& operator=(const KZ_HttpSession&) = delete;

  // At server start: the slot's index, its first session id and the web
  // log its staging buffer feeds (null: no log).
  void Setup(int index, uint32_t session_id, KZ_DaemonLog* web_log);
  // Before a new connection: the next session id (+17, never 0), every
  // field cleared, no socket. Closes a socket still held.
  void ResetSession();
  // The main thread hands over an accepted socket; marks the slot in use.
  void Take(int socket, bool from_tls_port, bool ipv4, const sockaddr_storage& peer,
            int64_t now);
  // Gives the data block back, ends TLS, closes the socket if still open,
  // closes the file, flushes the log and, last, clears in_use.
  void ReleaseSession(KZ_MMemXPool* pool);
  // Server stop: the slot ends at its next check; the socket is shut down
  // so that waits wake at once.
  void RequestStop(bool shutdown_socket);
  // Server stop, after the slot was released: frees the staging log.
  void FreeLog();

  // The task body on a pool worker (see web_server.h for the server's side).
  // 1 when the file (or the range) was sent completely, else 0.
  int Run(KZ_WebSvr& server, const std::atomic<bool>* worker_stop);

  // True when the slot is in use and serves this map to a client of this
  // family. Lock-free: the map table calls it under its own lock.
  bool ServesMap(int slot, uint32_t serial, bool is_ipv4) const;

  // The status line (see KZ_WebSvr::DescribeSession); length or 0.
  int Describe(char* buffer, size_t size, bool multi_line);

  bool InUse() const { return in_use_.load(std::memory_order_acquire); }
  // The address key of a peer (kMapAddressBytes; IPv4 as the host-order
  // number in the first four bytes).
  static void ClientKey(const sockaddr_storage& peer, uint8_t* address);
  // In use by the client of address (an address key, see SameClient).
  bool ServesClient(const uint8_t* address, bool is_ipv4) const;
  bool IsIPv4() const { return is_ipv4_; }
  bool IsTls() const { return is_tls_; }
  bool Stopping() const { return stop_.load(std::memory_order_relaxed); }
  uint32_t SessionId() const { return session_id_; }
  uint16_t State() const { return state_; }
  uint16_t Code() const { return code_; }
  uint16_t SendCode() const { return send_code_; }
  int64_t Transferred() const { return transferred_; }

 private:
  // Which sender: heads and short answers, or file blocks.
  enum class Sender { kHead, kFile };

  bool Admit(KZ_WebSvr& server);
  int ReadHead(KZ_WebSvr& server);
  int OpenMap(KZ_WebSvr& server, const KZ_HttpRequest& request);
  bool CheckRange(const KZ_HttpRequest& request);
  int StreamFile(KZ_WebSvr& server);
  void StreamSpeedTest(KZ_WebSvr& server);
  // Sends length bytes; true when all went out. limit_seconds: from the
  // start (head sender) or from the last progress (file sender).
  bool Send(KZ_WebSvr& server, Sender sender, const char* data, int64_t length,
            int64_t limit_seconds);
  bool Send404(KZ_WebSvr& server);
  void Close(KZ_WebSvr& server, bool complete);

  // Stop of this slot, of its worker, or of the server.
  bool ShouldStop(const KZ_WebSvr& server) const;
  // The log prefix "Http <...> -> " for the present state.
  const char* Prefix();
  void LogLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogRaw(const char* text, size_t length, bool line_end);

  std::atomic<bool> in_use_{false};
  std::atomic<bool> stop_{false};
  KZ_Relaxed<bool> is_ipv4_{true};
  KZ_Relaxed<bool> is_tls_{false};
  KZ_Relaxed<bool> speed_test_{false};
  KZ_Relaxed<bool> ranged_{false};
  uint16_t index_ = 0;
  KZ_Relaxed<uint16_t> code_{0};
  KZ_Relaxed<uint16_t> send_code_{0};
  KZ_Relaxed<uint16_t> state_{0};
  int32_t head_length_ = 0;
  KZ_Relaxed<uint32_t> session_id_{0};
  KZ_Relaxed<int32_t> map_slot_{-1};
  KZ_Relaxed<uint32_t> map_serial_{0};
  KZ_Relaxed<int64_t> accepted_{0};
  KZ_Relaxed<int64_t> data_time_{0};
  KZ_Relaxed<int64_t> file_size_{0};
  KZ_Relaxed<int64_t> range_start_{0};
  KZ_Relaxed<int64_t> range_length_{0};
  KZ_Relaxed<int64_t> transferred_{0};
  const std::atomic<bool>* worker_stop_ = nullptr;

  // Guarded by lock_ (written by the main thread and the worker, read by
  // RequestStop and Describe).
  int socket_ = -1;
  uint8_t client_address_[kMapAddressBytes] = {};
  sockaddr_storage client_sockaddr_ = {};
  uint16_t client_port_ = 0;

  // The worker's own.
  char mime_[kMapMimeMax + 1] = {};
  char path_[kMapPathMax + 1] = {};
  char response_[kResponseSize] = {};
  char head_[kHttpHeadBufferSize + 1] = {};
  char log_line_[kLogLineSize] = {};
  char prefix_[kPrefixSize] = {};
  char* block_ = nullptr;
  KZ_MMemXPool* block_pool_ = nullptr;
  KZ_TlsConn tls_;
  struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
  };
  std::unique_ptr<FILE, FileCloser> file_;
  KZ_MinMemLog log_;
  int log_level_ = 0;

  mutable KZ_Lock lock_;
};

#endif
