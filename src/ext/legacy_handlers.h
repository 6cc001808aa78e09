// Handlers still written as members of the server, reached through a
// trampoline each until their family takes a context of its own. Declared
// here so that the command set can name them; defined by the service.
#ifndef ZORVA_EXT_LEGACY_HANDLERS_H
#define ZORVA_EXT_LEGACY_HANDLERS_H

#include "ftp/command_context.h"

// digest_commands
bool CmdCchk(KZ_CommandContext& c, char* argument);
bool CmdCint(KZ_CommandContext& c, char* argument);
bool CmdF256(KZ_CommandContext& c, char* argument);
bool CmdJkey(KZ_CommandContext& c, char* argument);
bool CmdMkey(KZ_CommandContext& c, char* argument);
bool CmdNexp(KZ_CommandContext& c, char* argument);
bool CmdShak(KZ_CommandContext& c, char* argument);
bool CmdT256(KZ_CommandContext& c, char* argument);
bool CmdTecc(KZ_CommandContext& c, char* argument);
bool CmdXsec(KZ_CommandContext& c, char* argument);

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

// basic_commands
bool CmdAbou(KZ_CommandContext& c, char* argument);
bool CmdAccs(KZ_CommandContext& c, char* argument);
bool CmdAuth(KZ_CommandContext& c, char* argument);
bool CmdCdup(KZ_CommandContext& c, char* argument);
bool CmdCwd(KZ_CommandContext& c, char* argument);
bool CmdFeat(KZ_CommandContext& c, char* argument);
bool CmdMode(KZ_CommandContext& c, char* argument);
bool CmdOpts(KZ_CommandContext& c, char* argument);
bool CmdPbsz(KZ_CommandContext& c, char* argument);
bool CmdProt(KZ_CommandContext& c, char* argument);
bool CmdPwd(KZ_CommandContext& c, char* argument);
bool CmdRefuse(KZ_CommandContext& c, char* argument);
bool CmdSlst(KZ_CommandContext& c, char* argument);
bool CmdSyst(KZ_CommandContext& c, char* argument);
bool CmdTest(KZ_CommandContext& c, char* argument);
bool CmdType(KZ_CommandContext& c, char* argument);
bool CmdVers(KZ_CommandContext& c, char* argument);

// data_connection
bool CmdEprt(KZ_CommandContext& c, char* argument);
bool CmdEpsv(KZ_CommandContext& c, char* argument);
bool CmdPasv(KZ_CommandContext& c, char* argument);
bool CmdPort(KZ_CommandContext& c, char* argument);

// file_commands
bool CmdDele(KZ_CommandContext& c, char* argument);
bool CmdMdtm(KZ_CommandContext& c, char* argument);
bool CmdMfmt(KZ_CommandContext& c, char* argument);
bool CmdMkd(KZ_CommandContext& c, char* argument);
bool CmdRmd(KZ_CommandContext& c, char* argument);
bool CmdRnam(KZ_CommandContext& c, char* argument);
bool CmdRnfr(KZ_CommandContext& c, char* argument);
bool CmdSize(KZ_CommandContext& c, char* argument);
bool CmdSizt(KZ_CommandContext& c, char* argument);

// list_commands
bool CmdList(KZ_CommandContext& c, char* argument);
bool CmdMlst(KZ_CommandContext& c, char* argument);

// login_commands
bool CmdPas6(KZ_CommandContext& c, char* argument);
bool CmdPasa(KZ_CommandContext& c, char* argument);
bool CmdPass(KZ_CommandContext& c, char* argument);
bool CmdUser(KZ_CommandContext& c, char* argument);

// transfer_commands
bool CmdRest(KZ_CommandContext& c, char* argument);
bool CmdRetm(KZ_CommandContext& c, char* argument);
bool CmdRetr(KZ_CommandContext& c, char* argument);
bool CmdStom(KZ_CommandContext& c, char* argument);
bool CmdStor(KZ_CommandContext& c, char* argument);

#endif
