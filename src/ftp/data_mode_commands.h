// The data-mode commands that prepare the next data connection: PORT and
// EPRT (active), PASV and EPSV (passive, or the fixed-port service).
//
// Threads: each handler runs on the worker that owns its session.
#ifndef ZORVA_FTP_DATA_MODE_COMMANDS_H
#define ZORVA_FTP_DATA_MODE_COMMANDS_H

#include "ftp/command_context.h"

bool CmdPort(KZ_CommandContext& c, char* argument);
bool CmdEprt(KZ_CommandContext& c, char* argument);
bool CmdPasv(KZ_CommandContext& c, char* argument);
bool CmdEpsv(KZ_CommandContext& c, char* argument);

#endif
