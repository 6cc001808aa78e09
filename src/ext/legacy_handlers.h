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

// map_commands
bool CmdGlmp(KZ_CommandContext& c, char* argument);
// Serves both HTTP and ROOT. A numeric argument sets http_ext, to 1 only when positive and the
// session holds a web token. The reply is 211 with the HTTPS port when the session prefers HTTPS
// and its address family enables it, otherwise 200 with the plain port, followed by the fixed data
// port.
bool CmdHttp(KZ_CommandContext& c, char* argument);
// Long map open to anyone: it needs the account's share right or an administrator session, records
// the peer first and takes an empty argument. It leaves the session's last-map fields alone.
bool CmdLmpf(KZ_CommandContext& c, char* argument);
// Ordinary map without subtitles. With Ftp_autoremovelastmap on, the session's previous map is
// removed first, and a new map is stored in the last-map fields.
bool CmdMapf(KZ_CommandContext& c, char* argument);
// Like MAPF, but asks the table for a subtitle too. The reply is "200 link|subtitle" when a
// subtitle extension came back.
bool CmdMaps(KZ_CommandContext& c, char* argument);
// Removes a map by the URL argument. It replies 200 with whatever number the table returns, and
// 450 only for an empty argument.
bool CmdRmap(KZ_CommandContext& c, char* argument);
// Ignores its argument. It draws two numbers from the session's generator, arms the speed test for
// the peer's address and replies with a link built from them.
bool CmdSnmf(KZ_CommandContext& c, char* argument);
// An administrator's argument containing '*' drops every long map. Anyone else needs the share
// right, may not use '*', and removes at most the long map of the resolved path. The bracketed
// count in the reply is the number removed.
bool CmdUmap(KZ_CommandContext& c, char* argument);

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
