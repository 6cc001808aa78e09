// The backup-area commands: the backup request (BKUP), the session's modes
// (CKUP), directory tests and preparation (EDIR, ADIR), the bookmarks (SAVS,
// LDIR, LFIL) and the copy jobs for the io thread (RCPY). Run on the
// session's worker.
#ifndef ZORVA_EXT_BACKUP_COMMANDS_H
#define ZORVA_EXT_BACKUP_COMMANDS_H

#include "ftp/command_context.h"

bool CmdBkup(KZ_CommandContext& c, char* argument);
bool CmdCkup(KZ_CommandContext& c, char* argument);
bool CmdEdir(KZ_CommandContext& c, char* argument);
bool CmdLdir(KZ_CommandContext& c, char* argument);
bool CmdLfil(KZ_CommandContext& c, char* argument);
bool CmdSavs(KZ_CommandContext& c, char* argument);
bool CmdAdir(KZ_CommandContext& c, char* argument);
bool CmdRcpy(KZ_CommandContext& c, char* argument);

#endif
