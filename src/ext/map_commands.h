// The map commands: HTTP download links of files in the user's shares
// (MAPF, MAPS, LMPF), their withdrawal (UMAP, RMAP), the first long map
// (GLMP), the speed-test link (SNMF) and the web and fixed data ports (HTTP,
// ROOT). Run on the session's worker.
#ifndef ZORVA_EXT_MAP_COMMANDS_H
#define ZORVA_EXT_MAP_COMMANDS_H

#include "ftp/command_context.h"

bool CmdMapf(KZ_CommandContext& c, char* argument);
bool CmdMaps(KZ_CommandContext& c, char* argument);
bool CmdLmpf(KZ_CommandContext& c, char* argument);
bool CmdUmap(KZ_CommandContext& c, char* argument);
bool CmdRmap(KZ_CommandContext& c, char* argument);
bool CmdGlmp(KZ_CommandContext& c, char* argument);
bool CmdSnmf(KZ_CommandContext& c, char* argument);
bool CmdHttp(KZ_CommandContext& c, char* argument);  // HTTP and ROOT

#endif
