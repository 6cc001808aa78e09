// The login commands: USER, PASS (plain or digest), PAS6 (digest) and PASA
// (long digest with options). Run on the session's worker.
#ifndef ZORVA_FTP_LOGIN_COMMANDS_H
#define ZORVA_FTP_LOGIN_COMMANDS_H

#include "ftp/command_context.h"

bool CmdUser(KZ_CommandContext& c, char* argument);
bool CmdPass(KZ_CommandContext& c, char* argument);
bool CmdPas6(KZ_CommandContext& c, char* argument);
bool CmdPasa(KZ_CommandContext& c, char* argument);

#endif
