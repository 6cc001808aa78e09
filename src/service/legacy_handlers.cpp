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

