#include "ext/legacy_handlers.h"

#include "service/z_ftp_svr.h"

namespace {

KZ_ZFtpSvr& Server(KZ_CommandContext& c) { return static_cast<KZ_ZFtpSvr&>(c.ftp); }

}  // namespace

bool KZ_ZFtpSvr::ProtectRequired(const KZ_FtpSession& s) const {
  return ::ProtectRequired(config_, s);
}

bool KZ_ZFtpSvr::ProtectCheck(KZ_FtpSession& s, const char* argument, int kind) {
  return ::ProtectCheck(s, argument, kind);
}

bool KZ_ZFtpSvr::ProtectGate(int slot, bool ipv6, const char* argument, int kind) {
  KZ_CommandContext c{*this, this, config_, *Session(slot, ipv6), slot, ipv6};
  return ::ProtectGate(c, argument, kind);
}

#define ZORVA_LEGACY(name) \
  bool name(KZ_CommandContext& c, char* argument) { return Server(c).name(c.slot, c.ipv6, argument); }

// admin_commands
ZORVA_LEGACY(CmdAhot)
ZORVA_LEGACY(CmdAtop)
ZORVA_LEGACY(CmdGhot)
ZORVA_LEGACY(CmdGtop)
ZORVA_LEGACY(CmdSett)
ZORVA_LEGACY(CmdShut)
ZORVA_LEGACY(CmdTemp)

// backup_commands
ZORVA_LEGACY(CmdAdir)
ZORVA_LEGACY(CmdBkup)
ZORVA_LEGACY(CmdCkup)
ZORVA_LEGACY(CmdEdir)
ZORVA_LEGACY(CmdLdir)
ZORVA_LEGACY(CmdLfil)
ZORVA_LEGACY(CmdRcpy)
ZORVA_LEGACY(CmdSavs)

// connect_commands
ZORVA_LEGACY(CmdCget)
ZORVA_LEGACY(CmdClst)
ZORVA_LEGACY(CmdConn)
ZORVA_LEGACY(CmdCons)
ZORVA_LEGACY(CmdCput)
ZORVA_LEGACY(CmdModc)
ZORVA_LEGACY(CmdResp)

// map_commands
ZORVA_LEGACY(CmdGlmp)
ZORVA_LEGACY(CmdHttp)
ZORVA_LEGACY(CmdLmpf)
ZORVA_LEGACY(CmdMapf)
ZORVA_LEGACY(CmdMaps)
ZORVA_LEGACY(CmdRmap)
ZORVA_LEGACY(CmdSnmf)
ZORVA_LEGACY(CmdUmap)

// record_commands
ZORVA_LEGACY(CmdCipw)
ZORVA_LEGACY(CmdFdls)
ZORVA_LEGACY(CmdFuls)
ZORVA_LEGACY(CmdGip6)
ZORVA_LEGACY(CmdKill)
ZORVA_LEGACY(CmdNmal)
ZORVA_LEGACY(CmdRspc)
ZORVA_LEGACY(CmdUseDump)
ZORVA_LEGACY(CmdVbls)
ZORVA_LEGACY(CmdVfcl)
ZORVA_LEGACY(CmdVfls)
ZORVA_LEGACY(CmdVful)
ZORVA_LEGACY(CmdVhls)
ZORVA_LEGACY(CmdWlls)

// status_commands
ZORVA_LEGACY(CmdDump)
ZORVA_LEGACY(CmdInfo)
ZORVA_LEGACY(CmdSnap)

