// The message-board commands (ABBS, GBBS, DBBS).
#ifndef ZORVA_EXT_BOARD_COMMANDS_H
#define ZORVA_EXT_BOARD_COMMANDS_H

#include "ftp/command_context.h"

bool CmdAbbs(KZ_CommandContext& c, char* argument);
bool CmdGbbs(KZ_CommandContext& c, char* argument);
bool CmdDbbs(KZ_CommandContext& c, char* argument);

#endif
