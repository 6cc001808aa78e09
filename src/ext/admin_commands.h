// The administrative commands: the host's power (SHUT), the temporary-
// accounts switch (TEMP), file times in the backup area (SETT) and the hot
// and top resources (AHOT, ATOP, GHOT, GTOP). Run on the session's worker.
#ifndef ZORVA_EXT_ADMIN_COMMANDS_H
#define ZORVA_EXT_ADMIN_COMMANDS_H

#include "ftp/command_context.h"

bool CmdShut(KZ_CommandContext& c, char* argument);
bool CmdTemp(KZ_CommandContext& c, char* argument);
bool CmdSett(KZ_CommandContext& c, char* argument);
bool CmdAhot(KZ_CommandContext& c, char* argument);
bool CmdAtop(KZ_CommandContext& c, char* argument);
bool CmdGhot(KZ_CommandContext& c, char* argument);
bool CmdGtop(KZ_CommandContext& c, char* argument);

#endif
