// The service's command set: every FTP command code bound to its handler,
// from the FTP families and the service's own. The server hands it to the
// session loop.
#ifndef ZORVA_EXT_COMMAND_SET_H
#define ZORVA_EXT_COMMAND_SET_H

#include "ftp/command_table.h"

const KZ_CommandSet& FtpCommandSet();

// Shorthands over FtpCommandSet(): the entry of a code, and the code of a
// command word (see KZ_CommandSet::Dispatch).
const KZ_FtpCommand& CommandEntry(int code);
int Dispatch(const char* word, bool no_cmdextend);

#endif
