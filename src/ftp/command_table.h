// The shape of the FTP command table: every command word with its code, its
// handler, the arguments of the common access gate and what the session loop
// does around the handler; and KZ_CommandSet, the table the session loop is
// handed (the rows themselves name handlers of every family and are bound
// above the FTP layer).
#ifndef ZORVA_FTP_COMMAND_TABLE_H
#define ZORVA_FTP_COMMAND_TABLE_H

#include <stdint.h>

#include "ftp/command_context.h"

// Arguments of CheckAccess; `gated` false means the handler makes its own
// checks (or none) and the loop calls it directly.
struct KZ_CommandAccess {
  bool gated;
  int8_t backup;       // 1 backup login only, -1 no backup login, 0 either
  bool class7_denied;  // refused to accounts of class 7
  bool admin_only;
  int8_t login;        // 1 logged in only, 0 either, -1 before login only
};

// What the loop adds around a handler.
enum KZ_LoopExtra : uint32_t {
  kLoopNone = 0,
  kLoopDiscardPipelined = 1u << 0,   // AUTH: drop bytes sent in clear behind it
  kLoopReleaseDataFirst = 1u << 1,   // close the data connection before
  kLoopReleaseDataAfter = 1u << 2,   // close it after a successful handler
  kLoopListingFlags = 1u << 3,       // LIST/NLST/MLSD flags and pending bytes
  kLoopCloseDataAlways = 1u << 4,    // close it after the handler, whatever
  kLoopWarn426 = 1u << 5,            // pipelined bytes: "426 aborted by multi command"
  kLoopWarn550 = 1u << 6,            // pipelined bytes: "550 not zero "
  kLoopStarRoutes = 1u << 7,         // "*" in the argument selects the alt handler
  kLoopUniqueName = 1u << 8,         // STOU: the loop makes the file name
  kLoopByLoop = 1u << 9,             // answered by the loop itself
};

struct KZ_FtpCommand {
  int code;
  const char* words[2];
  KZ_CommandHandler handler;      // nullptr: not offered yet
  KZ_CommandHandler star_handler; // kLoopStarRoutes only
  KZ_CommandAccess access;
  uint32_t extras;
};

constexpr int kCommandCount = 129;
constexpr int kCodeUnknown = 127;
constexpr int kCodeBadLength = 128;
// Codes the session loop treats itself or around their handler.
constexpr int kCodeAbor = 22;
constexpr int kCodeNoop = 23;
constexpr int kCodeQuit = 24;
constexpr int kCodeNlst = 26;
constexpr int kCodeMlsd = 27;
constexpr int kCodeClst = 119;
constexpr int kCodeCget = 120;
constexpr int kCodeCput = 121;

// A command table of kCommandCount rows in code order, with the index of
// its words. Read-only once built; any thread.
class KZ_CommandSet {
 public:
  // rows: kCommandCount entries, row i of code i; they must outlive the set.
  explicit KZ_CommandSet(const KZ_FtpCommand* rows);

  // The entry of a code (0..128); other codes give the unknown entry.
  const KZ_FtpCommand& Entry(int code) const;
  // Code of an upper-cased command word: 128 for words not of 3 or 4
  // characters, 127 for words not in the table, and 127 for CLST, CGET and
  // CPUT when the extended relay commands are refused.
  int Dispatch(const char* word, bool no_cmdextend) const;

 private:
  const KZ_FtpCommand* rows_;
  uint32_t packed_[kCommandCount][2];
};

// Who the session is, as far as the access gate cares.
struct KZ_AccessHolder {
  bool logged_in = false;
  bool admin = false;
  bool backup_login = false;
  uint32_t account_class = 0;
};

// The refusal the access gate replies for a gated command, or nullptr when
// the command may run.
const char* AccessRefusal(const KZ_CommandAccess& access, const KZ_AccessHolder& holder);

#endif
