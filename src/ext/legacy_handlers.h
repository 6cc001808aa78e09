// Handlers still written as members of the server, reached through a
// trampoline each until their family takes a context of its own. Declared
// here so that the command set can name them; defined by the service.
#ifndef ZORVA_EXT_LEGACY_HANDLERS_H
#define ZORVA_EXT_LEGACY_HANDLERS_H

#include "ftp/command_context.h"


// record_commands
bool CmdCipw(KZ_CommandContext& c, char* argument);
bool CmdFdls(KZ_CommandContext& c, char* argument);
bool CmdFuls(KZ_CommandContext& c, char* argument);
bool CmdGip6(KZ_CommandContext& c, char* argument);
bool CmdKill(KZ_CommandContext& c, char* argument);
bool CmdNmal(KZ_CommandContext& c, char* argument);
bool CmdRspc(KZ_CommandContext& c, char* argument);
bool CmdUseDump(KZ_CommandContext& c, char* argument);
bool CmdVbls(KZ_CommandContext& c, char* argument);
bool CmdVfcl(KZ_CommandContext& c, char* argument);
bool CmdVfls(KZ_CommandContext& c, char* argument);
bool CmdVful(KZ_CommandContext& c, char* argument);
bool CmdVhls(KZ_CommandContext& c, char* argument);
bool CmdWlls(KZ_CommandContext& c, char* argument);

// status_commands
bool CmdDump(KZ_CommandContext& c, char* argument);
bool CmdInfo(KZ_CommandContext& c, char* argument);
bool CmdSnap(KZ_CommandContext& c, char* argument);


#endif
