// The record commands: the connection, login, transfer and visitor records
// (VFCL, VFLS, VHLS, VBLS, WLLS/WNLS, FDLS, FULS), the account list (VFUL),
// KILL, GIP6, CIPW, NMAL, RSPC and the old listing commands that point to
// DUMP (FSLS, HSLS, HINF).
#ifndef ZORVA_EXT_RECORD_COMMANDS_H
#define ZORVA_EXT_RECORD_COMMANDS_H

#include "ftp/command_context.h"

bool CmdVfcl(KZ_CommandContext& c, char* argument);
bool CmdVfls(KZ_CommandContext& c, char* argument);
bool CmdVhls(KZ_CommandContext& c, char* argument);
bool CmdVbls(KZ_CommandContext& c, char* argument);
bool CmdWlls(KZ_CommandContext& c, char* argument);
bool CmdFdls(KZ_CommandContext& c, char* argument);
bool CmdFuls(KZ_CommandContext& c, char* argument);
bool CmdKill(KZ_CommandContext& c, char* argument);
bool CmdGip6(KZ_CommandContext& c, char* argument);
bool CmdUseDump(KZ_CommandContext& c, char* argument);
bool CmdCipw(KZ_CommandContext& c, char* argument);
bool CmdNmal(KZ_CommandContext& c, char* argument);
bool CmdVful(KZ_CommandContext& c, char* argument);
bool CmdRspc(KZ_CommandContext& c, char* argument);

#endif
