// The control-connection commands that move no data (TLS negotiation,
// capability queries, transfer parameters, the session's modes, the current
// directory, the health check, the refusal of commands not offered) and the
// directory arithmetic they share with other families.
//
// Threads: each handler runs on the worker that owns its session.
#ifndef ZORVA_FTP_BASIC_COMMANDS_H
#define ZORVA_FTP_BASIC_COMMANDS_H

#include <string>

#include "ftp/command_context.h"

bool CmdRefuse(KZ_CommandContext& c, char* argument);
bool CmdAuth(KZ_CommandContext& c, char* argument);
bool CmdPbsz(KZ_CommandContext& c, char* argument);
bool CmdProt(KZ_CommandContext& c, char* argument);
bool CmdFeat(KZ_CommandContext& c, char* argument);
bool CmdSyst(KZ_CommandContext& c, char* argument);
bool CmdAbou(KZ_CommandContext& c, char* argument);
bool CmdType(KZ_CommandContext& c, char* argument);
bool CmdMode(KZ_CommandContext& c, char* argument);
bool CmdOpts(KZ_CommandContext& c, char* argument);
bool CmdPwd(KZ_CommandContext& c, char* argument);
bool CmdCdup(KZ_CommandContext& c, char* argument);
bool CmdSlst(KZ_CommandContext& c, char* argument);
bool CmdAccs(KZ_CommandContext& c, char* argument);
bool CmdVers(KZ_CommandContext& c, char* argument);
bool CmdTest(KZ_CommandContext& c, char* argument);
bool CmdCwd(KZ_CommandContext& c, char* argument);

// The virtual directory above dir ("/" at the top).
std::string ParentDirectory(const std::string& dir);

#endif
