/*
 * Gives the command table free-function handlers that forward to members of KZ_ZFtpSvr. Each
 * ZORVA_LEGACY(name) defines bool name(KZ_CommandContext&, char*), which treats the context's ftp
 * reference as the server and calls the member of the same name with the context's slot and
 * family. The three protection members go the other way, passing server calls on to the free
 * functions of the same names.
 */
#include "ext/legacy_handlers.h"

#include "service/z_ftp_svr.h"

namespace {

// A plain static_cast, so the context's ftp must really be a KZ_ZFtpSvr.
KZ_ZFtpSvr& Server(KZ_CommandContext& c) { return static_cast<KZ_ZFtpSvr&>(c.ftp); }

}  // namespace

bool KZ_ZFtpSvr::ProtectRequired(const KZ_FtpSession& s) const {
  return ::ProtectRequired(config_, s);
}

bool KZ_ZFtpSvr::ProtectCheck(KZ_FtpSession& s, const char* argument, int kind) {
  return ::ProtectCheck(s, argument, kind);
}

bool KZ_ZFtpSvr::ProtectGate(int slot, bool ipv6, const char* argument, int kind) {
  // Builds a context for the slot and dereferences the result of Session, so slot and family must
  // name an allocated session.
  KZ_CommandContext c{*this, this, config_, *Session(slot, ipv6), slot, ipv6};
  return ::ProtectGate(c, argument, kind);
}

// The argument text passes through unchanged, and the member's result becomes the handler's
// result.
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

// digest_commands
ZORVA_LEGACY(CmdCchk)
ZORVA_LEGACY(CmdCint)
ZORVA_LEGACY(CmdF256)
ZORVA_LEGACY(CmdJkey)
ZORVA_LEGACY(CmdMkey)
ZORVA_LEGACY(CmdNexp)
ZORVA_LEGACY(CmdShak)
ZORVA_LEGACY(CmdT256)
ZORVA_LEGACY(CmdTecc)
ZORVA_LEGACY(CmdXsec)

// map_commands
ZORVA_LEGACY(CmdGlmp)
ZORVA_LEGACY(CmdHttp)
ZORVA_LEGACY(CmdLmpf)
ZORVA_LEGACY(CmdMapf)
ZORVA_LEGACY(CmdMaps)
ZORVA_LEGACY(CmdRmap)
ZORVA_LEGACY(CmdSnmf)
ZORVA_LEGACY(CmdUmap)

// basic_commands
ZORVA_LEGACY(CmdAbou)
ZORVA_LEGACY(CmdAccs)
ZORVA_LEGACY(CmdAuth)
ZORVA_LEGACY(CmdCdup)
ZORVA_LEGACY(CmdCwd)
ZORVA_LEGACY(CmdFeat)
ZORVA_LEGACY(CmdMode)
ZORVA_LEGACY(CmdOpts)
ZORVA_LEGACY(CmdPbsz)
ZORVA_LEGACY(CmdProt)
ZORVA_LEGACY(CmdPwd)
ZORVA_LEGACY(CmdRefuse)
ZORVA_LEGACY(CmdSlst)
ZORVA_LEGACY(CmdSyst)
ZORVA_LEGACY(CmdTest)
ZORVA_LEGACY(CmdType)
ZORVA_LEGACY(CmdVers)

// data_connection
ZORVA_LEGACY(CmdEprt)
ZORVA_LEGACY(CmdEpsv)
ZORVA_LEGACY(CmdPasv)
ZORVA_LEGACY(CmdPort)

// file_commands
ZORVA_LEGACY(CmdDele)
ZORVA_LEGACY(CmdMdtm)
ZORVA_LEGACY(CmdMfmt)
ZORVA_LEGACY(CmdMkd)
ZORVA_LEGACY(CmdRmd)
ZORVA_LEGACY(CmdRnam)
ZORVA_LEGACY(CmdRnfr)
ZORVA_LEGACY(CmdSize)
ZORVA_LEGACY(CmdSizt)

// list_commands
ZORVA_LEGACY(CmdList)
ZORVA_LEGACY(CmdMlst)

// login_commands
ZORVA_LEGACY(CmdPas6)
ZORVA_LEGACY(CmdPasa)
ZORVA_LEGACY(CmdPass)
ZORVA_LEGACY(CmdUser)

// transfer_commands
ZORVA_LEGACY(CmdRest)
ZORVA_LEGACY(CmdRetm)
ZORVA_LEGACY(CmdRetr)
ZORVA_LEGACY(CmdStom)
ZORVA_LEGACY(CmdStor)
