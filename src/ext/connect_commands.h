// The connect-mode commands: registration with the fixed-port service (CONN,
// CONS), its switches (MODC, RESP) and the listing and file transfers over
// the control connection itself (CLST, CGET, CPUT). Run on the session's
// worker.
#ifndef ZORVA_EXT_CONNECT_COMMANDS_H
#define ZORVA_EXT_CONNECT_COMMANDS_H

#include "ftp/command_context.h"

bool CmdConn(KZ_CommandContext& c, char* argument);
bool CmdCons(KZ_CommandContext& c, char* argument);
bool CmdModc(KZ_CommandContext& c, char* argument);
bool CmdResp(KZ_CommandContext& c, char* argument);
bool CmdClst(KZ_CommandContext& c, char* argument);
bool CmdCget(KZ_CommandContext& c, char* argument);
bool CmdCput(KZ_CommandContext& c, char* argument);

#endif
