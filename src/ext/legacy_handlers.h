// Handlers still written as members of the server, reached through a
// trampoline each until their family takes a context of its own. Declared
// here so that the command set can name them; defined by the service.
#ifndef ZORVA_EXT_LEGACY_HANDLERS_H
#define ZORVA_EXT_LEGACY_HANDLERS_H

#include "ftp/command_context.h"

// admin_commands
bool CmdAhot(KZ_CommandContext& c, char* argument);
bool CmdAtop(KZ_CommandContext& c, char* argument);
bool CmdGhot(KZ_CommandContext& c, char* argument);
bool CmdGtop(KZ_CommandContext& c, char* argument);
bool CmdSett(KZ_CommandContext& c, char* argument);
bool CmdShut(KZ_CommandContext& c, char* argument);
bool CmdTemp(KZ_CommandContext& c, char* argument);

// backup_commands
bool CmdAdir(KZ_CommandContext& c, char* argument);
bool CmdBkup(KZ_CommandContext& c, char* argument);
bool CmdCkup(KZ_CommandContext& c, char* argument);
bool CmdEdir(KZ_CommandContext& c, char* argument);
bool CmdLdir(KZ_CommandContext& c, char* argument);
bool CmdLfil(KZ_CommandContext& c, char* argument);
bool CmdRcpy(KZ_CommandContext& c, char* argument);
bool CmdSavs(KZ_CommandContext& c, char* argument);

// connect_commands
bool CmdCget(KZ_CommandContext& c, char* argument);
bool CmdClst(KZ_CommandContext& c, char* argument);
bool CmdConn(KZ_CommandContext& c, char* argument);
bool CmdCons(KZ_CommandContext& c, char* argument);
bool CmdCput(KZ_CommandContext& c, char* argument);
bool CmdModc(KZ_CommandContext& c, char* argument);
bool CmdResp(KZ_CommandContext& c, char* argument);

// map_commands
bool CmdGlmp(KZ_CommandContext& c, char* argument);
bool CmdHttp(KZ_CommandContext& c, char* argument);
bool CmdLmpf(KZ_CommandContext& c, char* argument);
bool CmdMapf(KZ_CommandContext& c, char* argument);
bool CmdMaps(KZ_CommandContext& c, char* argument);
bool CmdRmap(KZ_CommandContext& c, char* argument);
bool CmdSnmf(KZ_CommandContext& c, char* argument);
bool CmdUmap(KZ_CommandContext& c, char* argument);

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
