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

#include <string>

#include "ext/bbs_board.h"
#include "ext/status_source.h"
#include "guard/ip_fire_wall.h"
#include "guard/net_record.h"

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

  // ---- connect mode ----

  // ---- backup and io jobs ----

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

 protected:
  ~KZ_ExtServices() = default;
};

#endif
