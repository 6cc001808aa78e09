// The status commands of administrators: INFO (and INFM), DUMP and SNAP.
#ifndef ZORVA_EXT_STATUS_COMMANDS_H
#define ZORVA_EXT_STATUS_COMMANDS_H

#include "ftp/command_context.h"

bool CmdInfo(KZ_CommandContext& c, char* argument);  // INFO and INFM
bool CmdDump(KZ_CommandContext& c, char* argument);
bool CmdSnap(KZ_CommandContext& c, char* argument);

#endif
