// The command set of the service: one row per command code, naming the
// handler of whichever family serves it (FTP or the service's own).
#include "ext/command_set.h"

#include "ext/admin_commands.h"
#include "ext/backup_commands.h"
#include "ext/board_commands.h"
#include "ext/connect_commands.h"
#include "ext/digest_commands.h"
#include "ext/map_commands.h"
#include "ext/record_commands.h"
#include "ext/status_commands.h"
#include "ftp/basic_commands.h"
#include "ftp/data_mode_commands.h"
#include "ftp/file_commands.h"
#include "ftp/list_commands.h"
#include "ftp/login_commands.h"
#include "ftp/transfer_commands.h"

namespace {

// One row per code, in code order. Access: {gated, backup, class7_denied,
// admin_only, login}.
const KZ_FtpCommand kCommands[kCommandCount] = {
    {0, {"USER", nullptr}, CmdUser, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {1, {"USIG", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {2, {"PASS", nullptr}, CmdPass, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {3, {"PAS6", nullptr}, CmdPas6, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {4, {"PASA", nullptr}, CmdPasa, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {5, {"SALT", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {6, {"SHUT", nullptr}, CmdShut, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {7, {"SITE", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {8, {"AUTH", nullptr}, CmdAuth, nullptr, {false, 0, false, false, 0}, kLoopDiscardPipelined},
    {9, {"PBSZ", nullptr}, CmdPbsz, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {10, {"CDC", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {11, {"CCC", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {12, {"CWD", "XCWD"}, CmdCwd, nullptr, {true, 0, false, false, 1}, kLoopReleaseDataFirst},
    {13, {"PROT", nullptr}, CmdProt, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {14, {"PORT", nullptr}, CmdPort, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {15, {"CKUP", nullptr}, CmdCkup, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {16, {"MODE", nullptr}, CmdMode, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {17, {"MKD", nullptr}, CmdMkd, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {18, {"PASV", nullptr}, CmdPasv, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {19, {"EPRT", nullptr}, CmdEprt, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {20, {"EPSV", nullptr}, CmdEpsv, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {21, {"RETR", nullptr}, CmdRetr, CmdRetm, {true, 0, true, false, 1}, kLoopReleaseDataAfter | kLoopStarRoutes},
    {22, {"ABOR", nullptr}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},
    {23, {"NOOP", nullptr}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},
    {24, {"QUIT", "EXIT"}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},
    {25, {"LIST", nullptr}, CmdList, nullptr, {true, 0, true, false, 1}, kLoopReleaseDataAfter | kLoopListingFlags},
    {26, {"NLST", nullptr}, CmdList, nullptr, {true, 0, true, false, 1}, kLoopReleaseDataAfter | kLoopListingFlags},
    {27, {"MLSD", nullptr}, CmdList, nullptr, {true, 0, true, false, 1}, kLoopReleaseDataAfter | kLoopListingFlags},
    {28, {"MLST", nullptr}, CmdMlst, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {29, {"MDTM", nullptr}, CmdMdtm, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {30, {"CDUP", "XCUP"}, CmdCdup, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {31, {"TYPE", nullptr}, CmdType, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {32, {"REST", nullptr}, CmdRest, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {33, {"PWD", nullptr}, CmdPwd, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {34, {"MKEY", "MKY1"}, CmdMkey, nullptr, {false, 0, false, false, 0}, kLoopReleaseDataAfter},
    {35, {"APPE", nullptr}, CmdStor, nullptr, {true, 1, true, false, 1}, kLoopReleaseDataAfter},
    {36, {"STOR", nullptr}, CmdStor, CmdStom, {true, 1, true, false, 1}, kLoopReleaseDataAfter | kLoopStarRoutes},
    {37, {"STOU", nullptr}, CmdStor, nullptr, {true, 1, true, false, 1}, kLoopReleaseDataAfter | kLoopUniqueName},
    {38, {"SYST", nullptr}, CmdSyst, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {39, {"ACCS", nullptr}, CmdAccs, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {40, {"RNAM", nullptr}, CmdRnam, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {41, {"DELE", nullptr}, CmdDele, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {42, {"RMD", "XRMD"}, CmdRmd, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {43, {"SLST", nullptr}, CmdSlst, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {44, {"STIM", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {45, {"OPTS", nullptr}, CmdOpts, nullptr, {true, 0, true, false, 0}, kLoopNone},
    {46, {"SIZE", nullptr}, CmdSize, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {47, {"SIZT", nullptr}, CmdSizt, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {48, {"SHAK", nullptr}, CmdShak, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {49, {"VERS", nullptr}, CmdVers, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {50, {"Q256", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {51, {"F256", nullptr}, CmdF256, nullptr, {true, 0, true, false, 1}, kLoopCloseDataAlways},
    {52, {"GBBS", nullptr}, CmdGbbs, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {53, {"ABBS", nullptr}, CmdAbbs, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {54, {"DBBS", nullptr}, CmdDbbs, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {55, {"LMPF", nullptr}, CmdLmpf, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {56, {"GLMP", nullptr}, CmdGlmp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {57, {"GIP6", nullptr}, CmdGip6, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {58, {"UMAP", nullptr}, CmdUmap, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {59, {"RMAP", nullptr}, CmdRmap, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {60, {"NMAL", nullptr}, CmdNmal, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {61, {"CONN", nullptr}, CmdConn, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {62, {"CONS", nullptr}, CmdCons, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {63, {"RESP", nullptr}, CmdResp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {64, {"CCHK", nullptr}, CmdCchk, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {65, {"MODC", nullptr}, CmdModc, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {66, {"DLOG", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {67, {"FSLS", nullptr}, CmdUseDump, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {68, {"HSLS", nullptr}, CmdUseDump, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {69, {"SNAP", nullptr}, CmdSnap, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {70, {"MAPF", nullptr}, CmdMapf, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {71, {"HTTP", nullptr}, CmdHttp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {72, {"SETT", nullptr}, CmdSett, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {73, {"FEAT", nullptr}, CmdFeat, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {74, {"INFO", nullptr}, CmdInfo, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {75, {"INFM", nullptr}, CmdInfo, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {76, {"HINF", nullptr}, CmdUseDump, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {77, {"KILL", nullptr}, CmdKill, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {78, {"ROOT", nullptr}, CmdHttp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {79, {"CIPW", nullptr}, CmdCipw, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {80, {"SNMF", nullptr}, CmdSnmf, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {81, {"XLST", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {82, {"XGET", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {83, {"XSET", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {84, {"VFLS", nullptr}, CmdVfls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {85, {"VHLS", nullptr}, CmdVhls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {86, {"VFCL", nullptr}, CmdVfcl, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {87, {"VFUL", nullptr}, CmdVful, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {88, {"VBLS", nullptr}, CmdVbls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {89, {"MAPS", nullptr}, CmdMaps, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {90, {"WNLS", nullptr}, CmdWlls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {91, {"WLLS", nullptr}, CmdWlls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {92, {"FDLS", nullptr}, CmdFdls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {93, {"FULS", nullptr}, CmdFuls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {94, {"URND", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {95, {"RSPC", nullptr}, CmdRspc, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {96, {"T256", nullptr}, CmdT256, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {97, {"TECC", nullptr}, CmdTecc, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {98, {"POWR", nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {99, {"JKEY", nullptr}, CmdJkey, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {100, {"STOM", nullptr}, CmdStom, nullptr, {true, 1, true, false, 1}, kLoopReleaseDataAfter},
    {101, {"RETM", nullptr}, CmdRetm, nullptr, {true, 0, true, false, 1}, kLoopReleaseDataAfter},
    {102, {"TEST", nullptr}, CmdTest, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {103, {nullptr, nullptr}, CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {104, {"BKUP", nullptr}, CmdBkup, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {105, {"RCPY", nullptr}, CmdRcpy, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {106, {"ADIR", nullptr}, CmdAdir, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {107, {"EDIR", nullptr}, CmdEdir, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {108, {"LDIR", nullptr}, CmdLdir, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {109, {"LFIL", nullptr}, CmdLfil, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {110, {"SAVS", nullptr}, CmdSavs, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {111, {"XSEC", nullptr}, CmdXsec, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {112, {"GHOT", nullptr}, CmdGhot, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {113, {"AHOT", nullptr}, CmdAhot, nullptr, {true, -1, true, true, 1}, kLoopNone},
    {114, {"GTOP", nullptr}, CmdGtop, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {115, {"ATOP", nullptr}, CmdAtop, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {116, {"CINT", nullptr}, CmdCint, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {117, {"NEXP", nullptr}, CmdNexp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {118, {"DUMP", nullptr}, CmdDump, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {119, {"CLST", nullptr}, CmdClst, nullptr, {true, 0, true, false, 1}, kLoopWarn426},
    {120, {"CGET", nullptr}, CmdCget, nullptr, {false, 0, false, false, 0}, kLoopReleaseDataFirst | kLoopWarn550},
    {121, {"CPUT", nullptr}, CmdCput, nullptr, {false, 0, false, false, 0}, kLoopReleaseDataFirst | kLoopWarn550 | kLoopListingFlags | kLoopDiscardPipelined},
    {122, {"MFMT", nullptr}, CmdMfmt, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {123, {"RNFR", nullptr}, CmdRnfr, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {124, {"RNTO", nullptr}, CmdRnfr, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {125, {"ABOU", nullptr}, CmdAbou, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {126, {"TEMP", nullptr}, CmdTemp, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {127, {nullptr, nullptr}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},
    {128, {nullptr, nullptr}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},};

}  // namespace

// Returns the one command set shared by every caller. It is built from kCommands, where row i
// carries code i, so a code can index its row directly. A row holds up to two command words (CWD
// with XCWD, QUIT with EXIT), a main handler, an optional second handler (RETR with CmdRetm, STOR
// with CmdStom, both flagged kLoopStarRoutes), the access record and the loop flags. ABOR, NOOP,
// QUIT and codes 127 and 128 have no handler and are flagged kLoopByLoop. Codes 103, 127 and 128
// carry no command word.
const KZ_CommandSet& FtpCommandSet() {
  // A function-local static is built once, on the first call. The language makes that first
  // construction thread-safe, so session workers that arrive together all get the same fully built
  // set. kCommands holds only constants, function pointers and string literals, so it is ready
  // before any call and does not depend on the order in which other files initialise. The returned
  // reference stays valid for the life of the process.
  static const KZ_CommandSet set(kCommands);
  return set;
}

// Looks up a row by code through the shared set and hands back a reference into it; nothing is
// copied. For example, CommandEntry(54) gives the DBBS row: CmdDbbs with access {true, 0, true,
// true, 1}, so admin_only is set, and kLoopNone. CommandEntry(17) gives MKD, whose backup field is
// 1. The LDIR, LFIL, SAVS, GHOT, AHOT, GTOP and ATOP rows carry -1 there. Some handlers serve
// several codes: CmdList serves LIST, NLST and MLSD, and CmdRnfr serves RNFR and RNTO. Such a
// handler can only tell them apart by the code or the loop flags of its row.
const KZ_FtpCommand& CommandEntry(int code) { return FtpCommandSet().Entry(code); }

// Maps a command word to its code. Both words of a row resolve to the same code, so XRMD and RMD
// reach code 42 and the same CmdRmd entry. Matching, unknown words and the effect of no_cmdextend
// are settled by KZ_CommandSet::Dispatch, which receives both arguments unchanged.
int Dispatch(const char* word, bool no_cmdextend) {
  // The set is fetched again on every call rather than held in a global pointer. This keeps the
  // once-only, thread-safe construction of FtpCommandSet in force even if Dispatch runs before
  // anything else has asked for the set.
  return FtpCommandSet().Dispatch(word, no_cmdextend);
}
