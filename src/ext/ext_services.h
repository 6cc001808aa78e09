// KZ_ExtServices: the tables and switches of the service's own command
// families, beyond what every FTP handler gets (KZ_FtpServices): the message
// board, the mapped-file table and the web server, the fixed-port service,
// the io jobs and the backup, the address mail and the administration of
// the service. The server implements it; a handler reaches it through its
// context (`*c.ext`), never the server itself.
//
// Threads: handlers call it from their session's worker; each table behind
// it guards itself.
#ifndef ZORVA_EXT_EXT_SERVICES_H
#define ZORVA_EXT_EXT_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/semaphore.h"
#include "ext/admin_control.h"
#include "ext/message_board.h"
#include "ext/status_source.h"
#include "guard/connection_records.h"
#include "guard/firewall.h"
#include "http/http_settings.h"
#include "http/map_table.h"

// A copy job for the io thread.
struct KZ_IoJob {
  int type = 0;
  // The directory both ends must stay beneath (the backup directory).
  std::string root;
  std::string source;
  std::string dest;
};

// A virtual path a user announces for other clients to fetch (the hot and
// the top resource).
struct KZ_SharedResource {
  static constexpr size_t kPathMax = 1000;
  bool set = false;
  std::string path;
};

class KZ_ExtServices {
 public:
  // ---- board ----
  // The message board (ABBS, GBBS, DBBS); started when Bbs_enable is on.
  virtual KZ_BBSBoard& Board() = 0;

  // ---- maps and web ----
  // The mapped-file table (it guards itself).
  virtual KZ_MapFiles& MapFiles() = 0;
  // The web server's settings, read-only: which ports and which of HTTP and
  // HTTPS a client is told to use.
  virtual const KZ_HttpSettings& HttpSettings() const = 0;
  // Arms the web server's one-shot speed test for the owner's address (see
  // KZ_WebSvr::ArmSpeedTest).
  virtual void ArmSpeedTest(bool owner_ipv4, const uint8_t* owner_address, uint64_t dir64,
                            uint64_t hash) = 0;

  // ---- connect mode ----
  // Registers the session with the fixed-port service of its family (see
  // KZ_EFtpCon::Register); false when the service refused it.
  virtual bool RegisterFixedPort(bool ipv6, const uint8_t* peer, const char* key, int slot,
                                 bool tls, bool answer, uint16_t tag, KZ_Semaphore* signal) = 0;

  // ---- backup and io jobs ----
  // BKUP: the backup runner's next check starts a backup unless one runs.
  virtual void RequestBackup() = 0;
  // Queues a copy job for the io thread; false when the io thread does not
  // run or the list is full.
  virtual bool EnqueueCopy(const KZ_IoJob& job) = 0;
  // Drops every queued io job.
  virtual void ClearIoJobs() = 0;
  // Replaces the bookmarked directory and file name of the account (the
  // last writer wins; see KZ_FtpAccount::SetSavedDir).
  virtual void SetBookmarks(uint32_t account, const char* dir, const char* name) = 0;

  // ---- digests and keys ----

  // ---- records ----
  // The web server's connection records.
  enum HttpRecordIndex {
    kHttpRecordV4 = 0,
    kHttpRecordV6 = 1,
    // The visitors that found a mapped file.
    kHttpRecordVisitors = 2,
  };
  virtual KZ_NetRecord& HttpRecord(HttpRecordIndex index) = 0;
  // The web server's own (lenient) firewall.
  virtual KZ_IPFireWall& HttpFireWall() = 0;
  // Ends web session index: KZ_WebSvr's Kill answers (1 ended, 0 idle,
  // -1 out of range).
  virtual int KillHttpSession(int index) = 0;
  // The timer thread's next minute tick sends the address mail.
  virtual void RequestAddressMail() = 0;

  // ---- status ----
  // What INFO, DUMP and SNAP read of the rest of the service.
  virtual KZ_StatusSource& Status() = 0;

  // ---- administration ----
  // Power, the temporary-accounts switch, the hot and top resources.
  virtual KZ_AdminControl& Admin() = 0;

 protected:
  ~KZ_ExtServices() = default;
};

#endif
