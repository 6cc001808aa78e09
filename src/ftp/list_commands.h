// The directory listings: LIST, NLST and MLSD over the data connection, MLST
// on the control connection, and the listing sent as reply lines on the
// control connection that the relay commands of other families use.
//
// Threads: each function runs on the worker that owns its session.
#ifndef ZORVA_FTP_LIST_COMMANDS_H
#define ZORVA_FTP_LIST_COMMANDS_H

#include "ftp/command_context.h"

bool CmdList(KZ_CommandContext& c, char* argument);  // LIST, NLST and MLSD
bool CmdMlst(KZ_CommandContext& c, char* argument);

// Sends a listing as 200 reply lines on the control connection: the real
// directory real_dir, or the shares the session sees when real_dir is null
// or empty; at most list_line_limit entries when that is 32 or more. False
// when the session must end.
bool ControlListing(const KZ_CommandContext& c, const char* real_dir);

#endif
