// The digest and key commands: file digests (F256), the two benchmarks
// (T256, TECC), the joint-checksum key exchange (JKEY), the pre-login
// exchanges (SHAK, MKEY), random numbers (XSEC), command protection (CINT,
// NEXP) and the retired CCHK. Run on the session's worker.
#ifndef ZORVA_EXT_DIGEST_COMMANDS_H
#define ZORVA_EXT_DIGEST_COMMANDS_H

#include "ftp/command_context.h"

bool CmdF256(KZ_CommandContext& c, char* argument);
bool CmdT256(KZ_CommandContext& c, char* argument);
bool CmdTecc(KZ_CommandContext& c, char* argument);
bool CmdJkey(KZ_CommandContext& c, char* argument);
bool CmdShak(KZ_CommandContext& c, char* argument);
bool CmdMkey(KZ_CommandContext& c, char* argument);
bool CmdXsec(KZ_CommandContext& c, char* argument);
bool CmdCint(KZ_CommandContext& c, char* argument);
bool CmdNexp(KZ_CommandContext& c, char* argument);
bool CmdCchk(KZ_CommandContext& c, char* argument);

#endif
