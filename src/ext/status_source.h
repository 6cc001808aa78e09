// KZ_StatusSource: what the status commands (INFO, DUMP, SNAP) read of the
// running service beyond the FTP services and their settings: the server's
// own threads and queues, the worker pool, the memory pool, the logs, the
// start time and the guard check, and the figures and listings of the web
// server, the fixed-port service, the mapped-file table, the address mail
// and the backup, with the few settings of those parts the reports show.
// Every call only reads. The server implements it; a handler reaches it
// through KZ_ExtServices::Status().
//
// Threads: an administrator's session worker calls it while every other
// service thread runs; each call reads its part under that part's own lock
// or from its atomics, never two parts under one lock.
#ifndef ZORVA_EXT_STATUS_SOURCE_H
#define ZORVA_EXT_STATUS_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ext/backup_runner.h"
#include "http/map_table.h"
#include "mail/address_mail.h"

// The web server's figures for INFO and SNAP.
struct KZ_WebFigures {
  uint16_t port_v4 = 0;
  uint16_t port_v6 = 0;
  uint16_t tls_port_v4 = 0;
  uint16_t tls_port_v6 = 0;
  int max_sessions = 0;
  int in_use_v4 = 0;
  int in_use_v6 = 0;
  int64_t transferred = 0;
  int64_t accepted = 0;
  int64_t refused_full = 0;
  int64_t refused_pool = 0;
  int64_t bad_tasks = 0;
  int64_t disk_errors = 0;
};

// The fixed-port service's figures (both families together).
struct KZ_FixedPortFigures {
  bool started = false;
  uint16_t port_v4 = 0;
  uint16_t port_v6 = 0;
  uint64_t accepted = 0;
  uint64_t refused = 0;
  uint64_t signals = 0;
  int last_error = 0;
};

// Where the three log files stand (bytes).
struct KZ_LogFigures {
  uint64_t service_position = 0;
  uint64_t service_size = 0;
  uint64_t login_position = 0;
  uint64_t web_position = 0;
  uint64_t web_size = 0;
};

class KZ_StatusSource {
 public:
  // ---- the service ----
  // The guard bytes around the server's fixed buffers are whole.
  virtual bool ServiceGuardsIntact() const = 0;
  // Where a file of the service's log folder goes: Log_path when set, else
  // the program's config folder.
  virtual std::string LogFolderFile(const char* name) const = 0;
  // The byte sums of ended sessions, read together.
  virtual void EndedTraffic(int64_t* down, int64_t* up) = 0;
  virtual KZ_LogFigures LogFigures() = 0;
  // Automatic backup (Enable_backup) and the address probing of the mail
  // (enumerating the interfaces rather than connecting).
  virtual bool BackupEnabled() const = 0;
  virtual bool MailProbesByEnum() const = 0;

  // ---- the server's threads and queues ----
  virtual bool IoThreadRunning() const = 0;
  virtual size_t IoQueueLength() = 0;
  virtual uint64_t IoJobsRun() const = 0;

  // ---- the worker pool ----
  // The pool's one-line summary ("thread pool: ..."), with CR LF when asked;
  // its length, 0 or less when there is none.
  virtual int WorkerPoolLine(char* buffer, size_t size, bool with_crlf) = 0;
  // Worker slots a listing walks: 0 while the pool is not running.
  virtual int WorkerSlots() = 0;
  // The listing line of worker slot index ("" and 0 for a free one).
  virtual int WorkerLine(int index, char* buffer, size_t size) = 0;

  // ---- the memory pool ----
  // The pool's figures as text; false when there are none.
  virtual bool MemoryPoolText(char* buffer, size_t size) = 0;

  // ---- FTP sessions ----
  // A session as a listing line ("200-...", 0 for a free slot) when
  // multi_line, else as a single reply ("200 ..." or its "450 ..."
  // refusal).
  virtual int DescribeFtpSession(int slot, bool ipv6, char* buffer, size_t size,
                                 bool multi_line) = 0;

  // ---- the other parts of the service ----
  virtual KZ_WebFigures WebFigures() = 0;
  // A web session as KZ_WebSvr::DescribeSession gives it.
  virtual int DescribeHttpSession(int index, char* buffer, size_t size, bool multi_line) = 0;
  virtual KZ_FixedPortFigures FixedPortFigures() = 0;
  // The listing line of a registration of the fixed-port service or, when
  // pending, of a connection still in its handshake (0 for a free slot).
  virtual int FixedPortLine(bool pending, int index, bool ipv6, char* buffer, size_t size) = 0;
  virtual KZ_AddressMailStatus AddressMailStatus() = 0;
  virtual const KZ_BackupRunner& BackupFigures() const = 0;

 protected:
  ~KZ_StatusSource() = default;
};

#endif
