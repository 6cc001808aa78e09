#include "ftp/command_table.h"

#include <string.h>

#include "service/z_ftp_svr.h"

namespace {

// One row per code, in code order. Access: {gated, backup, class7_denied,
// admin_only, login}.
const KZ_FtpCommand kCommands[kCommandCount] = {
    {0, {"USER", nullptr}, &KZ_ZFtpSvr::CmdUser, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {1, {"USIG", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {2, {"PASS", nullptr}, &KZ_ZFtpSvr::CmdPass, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {3, {"PAS6", nullptr}, &KZ_ZFtpSvr::CmdPas6, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {4, {"PASA", nullptr}, &KZ_ZFtpSvr::CmdPasa, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {5, {"SALT", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {6, {"SHUT", nullptr}, &KZ_ZFtpSvr::CmdShut, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {7, {"SITE", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {8, {"AUTH", nullptr}, &KZ_ZFtpSvr::CmdAuth, nullptr, {false, 0, false, false, 0}, kLoopDiscardPipelined},
    {9, {"PBSZ", nullptr}, &KZ_ZFtpSvr::CmdPbsz, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {10, {"CDC", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {11, {"CCC", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {12, {"CWD", "XCWD"}, &KZ_ZFtpSvr::CmdCwd, nullptr, {true, 0, false, false, 1}, kLoopReleaseDataFirst},
    {13, {"PROT", nullptr}, &KZ_ZFtpSvr::CmdProt, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {14, {"PORT", nullptr}, &KZ_ZFtpSvr::CmdPort, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {15, {"CKUP", nullptr}, &KZ_ZFtpSvr::CmdCkup, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {16, {"MODE", nullptr}, &KZ_ZFtpSvr::CmdMode, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {17, {"MKD", nullptr}, &KZ_ZFtpSvr::CmdMkd, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {18, {"PASV", nullptr}, &KZ_ZFtpSvr::CmdPasv, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {19, {"EPRT", nullptr}, &KZ_ZFtpSvr::CmdEprt, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {20, {"EPSV", nullptr}, &KZ_ZFtpSvr::CmdEpsv, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {21, {"RETR", nullptr}, &KZ_ZFtpSvr::CmdRetr, &KZ_ZFtpSvr::CmdRetm, {true, 0, true, false, 1}, kLoopReleaseDataAfter | kLoopStarRoutes},
    {22, {"ABOR", nullptr}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},
    {23, {"NOOP", nullptr}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},
    {24, {"QUIT", "EXIT"}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},
    {25, {"LIST", nullptr}, &KZ_ZFtpSvr::CmdList, nullptr, {true, 0, true, false, 1}, kLoopReleaseDataAfter | kLoopListingFlags},
    {26, {"NLST", nullptr}, &KZ_ZFtpSvr::CmdList, nullptr, {true, 0, true, false, 1}, kLoopReleaseDataAfter | kLoopListingFlags},
    {27, {"MLSD", nullptr}, &KZ_ZFtpSvr::CmdList, nullptr, {true, 0, true, false, 1}, kLoopReleaseDataAfter | kLoopListingFlags},
    {28, {"MLST", nullptr}, &KZ_ZFtpSvr::CmdMlst, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {29, {"MDTM", nullptr}, &KZ_ZFtpSvr::CmdMdtm, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {30, {"CDUP", "XCUP"}, &KZ_ZFtpSvr::CmdCdup, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {31, {"TYPE", nullptr}, &KZ_ZFtpSvr::CmdType, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {32, {"REST", nullptr}, &KZ_ZFtpSvr::CmdRest, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {33, {"PWD", nullptr}, &KZ_ZFtpSvr::CmdPwd, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {34, {"MKEY", "MKY1"}, &KZ_ZFtpSvr::CmdMkey, nullptr, {false, 0, false, false, 0}, kLoopReleaseDataAfter},
    {35, {"APPE", nullptr}, &KZ_ZFtpSvr::CmdStor, nullptr, {true, 1, true, false, 1}, kLoopReleaseDataAfter},
    {36, {"STOR", nullptr}, &KZ_ZFtpSvr::CmdStor, &KZ_ZFtpSvr::CmdStom, {true, 1, true, false, 1}, kLoopReleaseDataAfter | kLoopStarRoutes},
    {37, {"STOU", nullptr}, &KZ_ZFtpSvr::CmdStor, nullptr, {true, 1, true, false, 1}, kLoopReleaseDataAfter | kLoopUniqueName},
    {38, {"SYST", nullptr}, &KZ_ZFtpSvr::CmdSyst, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {39, {"ACCS", nullptr}, &KZ_ZFtpSvr::CmdAccs, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {40, {"RNAM", nullptr}, &KZ_ZFtpSvr::CmdRnam, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {41, {"DELE", nullptr}, &KZ_ZFtpSvr::CmdDele, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {42, {"RMD", "XRMD"}, &KZ_ZFtpSvr::CmdRmd, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {43, {"SLST", nullptr}, &KZ_ZFtpSvr::CmdSlst, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {44, {"STIM", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {45, {"OPTS", nullptr}, &KZ_ZFtpSvr::CmdOpts, nullptr, {true, 0, true, false, 0}, kLoopNone},
    {46, {"SIZE", nullptr}, &KZ_ZFtpSvr::CmdSize, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {47, {"SIZT", nullptr}, &KZ_ZFtpSvr::CmdSizt, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {48, {"SHAK", nullptr}, &KZ_ZFtpSvr::CmdShak, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {49, {"VERS", nullptr}, &KZ_ZFtpSvr::CmdVers, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {50, {"Q256", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {51, {"F256", nullptr}, &KZ_ZFtpSvr::CmdF256, nullptr, {true, 0, true, false, 1}, kLoopCloseDataAlways},
    {52, {"GBBS", nullptr}, &KZ_ZFtpSvr::CmdGbbs, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {53, {"ABBS", nullptr}, &KZ_ZFtpSvr::CmdAbbs, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {54, {"DBBS", nullptr}, &KZ_ZFtpSvr::CmdDbbs, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {55, {"LMPF", nullptr}, &KZ_ZFtpSvr::CmdLmpf, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {56, {"GLMP", nullptr}, &KZ_ZFtpSvr::CmdGlmp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {57, {"GIP6", nullptr}, &KZ_ZFtpSvr::CmdGip6, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {58, {"UMAP", nullptr}, &KZ_ZFtpSvr::CmdUmap, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {59, {"RMAP", nullptr}, &KZ_ZFtpSvr::CmdRmap, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {60, {"NMAL", nullptr}, &KZ_ZFtpSvr::CmdNmal, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {61, {"CONN", nullptr}, &KZ_ZFtpSvr::CmdConn, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {62, {"CONS", nullptr}, &KZ_ZFtpSvr::CmdCons, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {63, {"RESP", nullptr}, &KZ_ZFtpSvr::CmdResp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {64, {"CCHK", nullptr}, &KZ_ZFtpSvr::CmdCchk, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {65, {"MODC", nullptr}, &KZ_ZFtpSvr::CmdModc, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {66, {"DLOG", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {67, {"FSLS", nullptr}, &KZ_ZFtpSvr::CmdUseDump, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {68, {"HSLS", nullptr}, &KZ_ZFtpSvr::CmdUseDump, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {69, {"SNAP", nullptr}, &KZ_ZFtpSvr::CmdSnap, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {70, {"MAPF", nullptr}, &KZ_ZFtpSvr::CmdMapf, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {71, {"HTTP", nullptr}, &KZ_ZFtpSvr::CmdHttp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {72, {"SETT", nullptr}, &KZ_ZFtpSvr::CmdSett, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {73, {"FEAT", nullptr}, &KZ_ZFtpSvr::CmdFeat, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {74, {"INFO", nullptr}, &KZ_ZFtpSvr::CmdInfo, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {75, {"INFM", nullptr}, &KZ_ZFtpSvr::CmdInfo, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {76, {"HINF", nullptr}, &KZ_ZFtpSvr::CmdUseDump, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {77, {"KILL", nullptr}, &KZ_ZFtpSvr::CmdKill, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {78, {"ROOT", nullptr}, &KZ_ZFtpSvr::CmdHttp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {79, {"CIPW", nullptr}, &KZ_ZFtpSvr::CmdCipw, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {80, {"SNMF", nullptr}, &KZ_ZFtpSvr::CmdSnmf, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {81, {"XLST", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {82, {"XGET", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {83, {"XSET", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {84, {"VFLS", nullptr}, &KZ_ZFtpSvr::CmdVfls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {85, {"VHLS", nullptr}, &KZ_ZFtpSvr::CmdVhls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {86, {"VFCL", nullptr}, &KZ_ZFtpSvr::CmdVfcl, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {87, {"VFUL", nullptr}, &KZ_ZFtpSvr::CmdVful, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {88, {"VBLS", nullptr}, &KZ_ZFtpSvr::CmdVbls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {89, {"MAPS", nullptr}, &KZ_ZFtpSvr::CmdMaps, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {90, {"WNLS", nullptr}, &KZ_ZFtpSvr::CmdWlls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {91, {"WLLS", nullptr}, &KZ_ZFtpSvr::CmdWlls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {92, {"FDLS", nullptr}, &KZ_ZFtpSvr::CmdFdls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {93, {"FULS", nullptr}, &KZ_ZFtpSvr::CmdFuls, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {94, {"URND", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {95, {"RSPC", nullptr}, &KZ_ZFtpSvr::CmdRspc, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {96, {"T256", nullptr}, &KZ_ZFtpSvr::CmdT256, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {97, {"TECC", nullptr}, &KZ_ZFtpSvr::CmdTecc, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {98, {"POWR", nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {99, {"JKEY", nullptr}, &KZ_ZFtpSvr::CmdJkey, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {100, {"STOM", nullptr}, &KZ_ZFtpSvr::CmdStom, nullptr, {true, 1, true, false, 1}, kLoopReleaseDataAfter},
    {101, {"RETM", nullptr}, &KZ_ZFtpSvr::CmdRetm, nullptr, {true, 0, true, false, 1}, kLoopReleaseDataAfter},
    {102, {"TEST", nullptr}, &KZ_ZFtpSvr::CmdTest, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {103, {nullptr, nullptr}, &KZ_ZFtpSvr::CmdRefuse, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {104, {"BKUP", nullptr}, &KZ_ZFtpSvr::CmdBkup, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {105, {"RCPY", nullptr}, &KZ_ZFtpSvr::CmdRcpy, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {106, {"ADIR", nullptr}, &KZ_ZFtpSvr::CmdAdir, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {107, {"EDIR", nullptr}, &KZ_ZFtpSvr::CmdEdir, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {108, {"LDIR", nullptr}, &KZ_ZFtpSvr::CmdLdir, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {109, {"LFIL", nullptr}, &KZ_ZFtpSvr::CmdLfil, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {110, {"SAVS", nullptr}, &KZ_ZFtpSvr::CmdSavs, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {111, {"XSEC", nullptr}, &KZ_ZFtpSvr::CmdXsec, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {112, {"GHOT", nullptr}, &KZ_ZFtpSvr::CmdGhot, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {113, {"AHOT", nullptr}, &KZ_ZFtpSvr::CmdAhot, nullptr, {true, -1, true, true, 1}, kLoopNone},
    {114, {"GTOP", nullptr}, &KZ_ZFtpSvr::CmdGtop, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {115, {"ATOP", nullptr}, &KZ_ZFtpSvr::CmdAtop, nullptr, {true, -1, true, false, 1}, kLoopNone},
    {116, {"CINT", nullptr}, &KZ_ZFtpSvr::CmdCint, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {117, {"NEXP", nullptr}, &KZ_ZFtpSvr::CmdNexp, nullptr, {true, 0, true, false, 1}, kLoopNone},
    {118, {"DUMP", nullptr}, &KZ_ZFtpSvr::CmdDump, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {119, {"CLST", nullptr}, &KZ_ZFtpSvr::CmdClst, nullptr, {true, 0, true, false, 1}, kLoopWarn426},
    {120, {"CGET", nullptr}, &KZ_ZFtpSvr::CmdCget, nullptr, {false, 0, false, false, 0}, kLoopReleaseDataFirst | kLoopWarn550},
    {121, {"CPUT", nullptr}, &KZ_ZFtpSvr::CmdCput, nullptr, {false, 0, false, false, 0}, kLoopReleaseDataFirst | kLoopWarn550 | kLoopListingFlags | kLoopDiscardPipelined},
    {122, {"MFMT", nullptr}, &KZ_ZFtpSvr::CmdMfmt, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {123, {"RNFR", nullptr}, &KZ_ZFtpSvr::CmdRnfr, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {124, {"RNTO", nullptr}, &KZ_ZFtpSvr::CmdRnfr, nullptr, {true, 1, true, false, 1}, kLoopNone},
    {125, {"ABOU", nullptr}, &KZ_ZFtpSvr::CmdAbou, nullptr, {false, 0, false, false, 0}, kLoopNone},
    {126, {"TEMP", nullptr}, &KZ_ZFtpSvr::CmdTemp, nullptr, {true, 0, true, true, 1}, kLoopNone},
    {127, {nullptr, nullptr}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},
    {128, {nullptr, nullptr}, nullptr, nullptr, {false, 0, false, false, 0}, kLoopByLoop},};

// A word packed into 32 bits (up to four characters) for quick comparison.
uint32_t PackWord(const char* word, int length) {
  uint32_t packed = 0;
  for (int i = 0; i < length; ++i) {
    packed |= static_cast<uint32_t>(static_cast<unsigned char>(word[i])) << (8 * i);
  }
  return packed;
}

struct WordIndex {
  uint32_t packed[kCommandCount][2];
  WordIndex() {
    for (int code = 0; code < kCommandCount; ++code) {
      for (int k = 0; k < 2; ++k) {
        const char* w = kCommands[code].words[k];
        packed[code][k] = w == nullptr ? 0 : PackWord(w, static_cast<int>(strlen(w)));
      }
    }
  }
};

const WordIndex& Index() {
  static const WordIndex index;
  return index;
}

}  // namespace

const KZ_FtpCommand& CommandEntry(int code) {
  if (code < 0 || code >= kCommandCount) code = kCodeUnknown;
  return kCommands[code];
}

int Dispatch(const char* word, bool no_cmdextend) {
  if (word == nullptr) return kCodeBadLength;
  size_t length = strnlen(word, 5);
  if (length != 3 && length != 4) return kCodeBadLength;
  uint32_t packed = PackWord(word, static_cast<int>(length));
  const WordIndex& index = Index();
  for (int code = 0; code < kCommandCount; ++code) {
    if (index.packed[code][0] == packed || index.packed[code][1] == packed) {
      if (no_cmdextend && (code == kCodeClst || code == kCodeCget || code == kCodeCput)) {
        return kCodeUnknown;
      }
      return code;
    }
  }
  return kCodeUnknown;
}

const char* AccessRefusal(const KZ_CommandAccess& access, const KZ_AccessHolder& holder) {
  if (access.login < 0) {
    if (holder.logged_in) return "550 unkonwn command\r\n";
  } else if (access.login > 0 && !holder.logged_in) {
    return "550 login first\r\n";
  }
  if (access.login <= 0 && !holder.logged_in) return nullptr;
  if (access.admin_only && !holder.admin) return "550 unknown command\r\n";
  if (access.backup > 0 && !holder.backup_login) return "550 must be in backup mode\r\n";
  if (access.backup < 0 && holder.backup_login) return "550 must not be backup mode\r\n";
  if (access.class7_denied && holder.account_class == 7) return "550 unknown command\r\n";
  return nullptr;
}
