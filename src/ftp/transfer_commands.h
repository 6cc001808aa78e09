// The transfer commands: RETR, STOR (also APPE and STOU), the joint
// conversations RETM and STOM, and REST. Run on the session's worker.
#ifndef ZORVA_FTP_TRANSFER_COMMANDS_H
#define ZORVA_FTP_TRANSFER_COMMANDS_H

#include "ftp/command_context.h"

bool CmdRetr(KZ_CommandContext& c, char* argument);
bool CmdStor(KZ_CommandContext& c, char* argument);
bool CmdRetm(KZ_CommandContext& c, char* argument);
bool CmdStom(KZ_CommandContext& c, char* argument);
bool CmdRest(KZ_CommandContext& c, char* argument);

#endif
