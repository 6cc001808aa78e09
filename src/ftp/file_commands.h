// The file-management commands that need no data connection: directories
// made and removed, files deleted and renamed, and the size and time
// queries.
//
// Threads: each handler runs on the worker that owns its session.
#ifndef ZORVA_FTP_FILE_COMMANDS_H
#define ZORVA_FTP_FILE_COMMANDS_H

#include "ftp/command_context.h"

bool CmdMkd(KZ_CommandContext& c, char* argument);
bool CmdRmd(KZ_CommandContext& c, char* argument);
bool CmdDele(KZ_CommandContext& c, char* argument);
bool CmdRnam(KZ_CommandContext& c, char* argument);
bool CmdRnfr(KZ_CommandContext& c, char* argument);  // RNFR and RNTO
bool CmdSize(KZ_CommandContext& c, char* argument);
bool CmdSizt(KZ_CommandContext& c, char* argument);
bool CmdMdtm(KZ_CommandContext& c, char* argument);
bool CmdMfmt(KZ_CommandContext& c, char* argument);

#endif
