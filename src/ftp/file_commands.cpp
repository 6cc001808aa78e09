// File management without a data connection: creating, removing and
// renaming directories and files (backup mode only, the table's gate sees to
// that) and the size and time queries (either mode). Every name is checked
// before the disk is touched; with Extend_security on, a path outside what
// the session may reach is refused and counted.
//
// Runs on the session's worker thread only.
#include "ftp/file_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/owned_fd.h"
#include "base/time_text.h"
#include "fs/beneath.h"
#include "fs/path_rules.h"
#include "ftp/command_protection.h"
#include "ftp/virtual_path.h"

namespace {

// Command-protection kind of the commands that change the disk.
constexpr int kProtectKindChange = 3;
constexpr mode_t kNewDirectoryMode = 0700;

// Security refusal codes (read_error), per command and name form.
struct FormCodes {
  uint16_t dot_slash;  // "./name"
  uint16_t plain;      // "name"
  uint16_t rooted;     // "/path" below the backup directory
};
constexpr FormCodes kMkdCodes = {4920, 4921, 4922};
constexpr FormCodes kRmdCodes = {4910, 4911, 4912};
constexpr uint16_t kDeleCode = 4901;
constexpr uint16_t kMfmtCode = 4972;

const char* SkipBlanks(const char* p) {
  while (*p == ' ') ++p;
  return p;
}
char* SkipBlanks(char* p) {
  while (*p == ' ') ++p;
  return p;
}

std::string TrimBlanks(const char* begin, const char* end) {
  while (begin < end && *begin == ' ') ++begin;
  while (end > begin && end[-1] == ' ') --end;
  return std::string(begin, end);
}

// With Extend_security on: true when the path lies outside the session's
// reach; the refusal is then recorded in the session and counted.
bool OutsideReach(KZ_CommandContext& c, const std::string& path, uint16_t code) {
  KZ_FtpSession& s = c.session;
  if (!c.settings.extend_security) return false;
  if (Covers(c.ftp.PathScope(s), s.logged_in != 0, path.c_str())) return false;
  s.read_error = code;
  c.ftp.Stats().security_errors.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The real path of a MKD or RMD name: "./name" and "name" in the current
// directory, "/path" below the backup directory. False for a name that
// breaks its form's rule.
bool DirectoryNamePath(const char* name, const std::string& current_dir,
                       const std::string& backup_dir, const FormCodes& codes, std::string* path,
                       uint16_t* code) {
  if (name[0] == '.' && name[1] == '/') {
    const char* plain = SkipBlanks(name + 2);
    if (!IsValidFileName(plain, false)) return false;
    *path = current_dir + "/" + plain;
    *code = codes.dot_slash;
    return true;
  }
  if (name[0] == '/') {
    if (!IsSafeRelativePath(name)) return false;
    std::string rooted(name);
    while (rooted.size() > 1 && rooted.back() == '/') rooted.pop_back();
    if (rooted == "/" || rooted == "/.") return false;
    // "/./" and the like name the backup directory itself, which RMD would
    // otherwise empty; a path that ends in "/." never reaches the disk.
    *path = backup_dir + rooted;
    if (!IsSafeAbsolutePathEnd(path->c_str())) return false;
    *code = codes.rooted;
    return true;
  }
  if (!IsValidFileName(name, false)) return false;
  *path = current_dir + "/" + name;
  *code = codes.plain;
  return true;
}

// The size and times of the regular file a SIZE, MDTM or SIZT argument
// names. False after a refusal was replied (not_regular when the path names
// no regular file).
bool QueryRegularFile(KZ_CommandContext& c, const char* argument, const char* not_regular,
                      int64_t* size, int64_t* changed, int64_t* modified) {
  KZ_FtpSession& s = c.session;
  std::string real;
  if (!ResolveFileArgument(c.ftp.PathScope(s), s.current_dir.c_str(), argument, &real) ||
      real.empty() || !IsSafeAbsolutePathEnd(real.c_str())) {
    c.Reply("450 bad parameters\r\n");
    return false;
  }
  struct stat st;
  if (!StatBeneath(ContainingRoot(c.ftp.PathScope(s), real.c_str()).c_str(), real.c_str(), &st) ||
      !S_ISREG(st.st_mode)) {
    c.Reply(not_regular);
    return false;
  }
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  if (changed != nullptr) *changed = static_cast<int64_t>(st.st_ctime);
  if (modified != nullptr) *modified = static_cast<int64_t>(st.st_mtime);
  return true;
}

}  // namespace

bool CmdMkd(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!ProtectGate(c, argument, kProtectKindChange)) return !s.closing.load();
  if (argument[0] == '\0') return c.Reply("550 bad parameter\r\n");
  std::string dir;
  if (!ResolveCurrentDir(c.ftp.PathScope(s), s.current_dir.c_str(), &dir)) {
    return c.Reply("550 failed to get current work dir\r\n");
  }
  int64_t modified = 0;
  const char* name = argument;
  if (char* bar = strchr(argument, '|')) {
    if (bar[1] == '\0') return c.Reply("550 bad parameter for mkd\r\n");
    *bar = '\0';
    unsigned long long value = 0;
    if (sscanf(argument, "%llx", &value) == 1) modified = static_cast<int64_t>(value);
    name = bar + 1;
  }
  std::string path;
  uint16_t code = 0;
  if (!DirectoryNamePath(name, dir, s.share_root, kMkdCodes, &path, &code)) {
    return c.Reply("550 bad parameter\r\n");
  }
  if (OutsideReach(c, path, code)) return c.Reply("500 security error\r\n");
  const std::string root = ContainingRoot(c.ftp.PathScope(s), path.c_str());
  if (!MakeDirectoryBeneath(root.c_str(), path.c_str(), kNewDirectoryMode)) {
    return c.Reply("500 command failed\r\n");
  }
  if (modified > 0) SetTimesBeneath(root.c_str(), path.c_str(), modified, 0);
  return c.Reply("200 command ok\r\n");
}

bool CmdRmd(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!ProtectGate(c, argument, kProtectKindChange)) return !s.closing.load();
  if (argument[0] == '\0') return c.Reply("550 bad parameter\r\n");
  std::string dir;
  if (!ResolveCurrentDir(c.ftp.PathScope(s), s.current_dir.c_str(), &dir)) {
    return c.Reply("550 failed to get current work dir\r\n");
  }
  std::string path;
  uint16_t code = 0;
  if (!DirectoryNamePath(argument, dir, s.share_root, kRmdCodes, &path, &code)) {
    return c.Reply("550 bad parameter\r\n");
  }
  if (OutsideReach(c, path, code)) return c.Reply("500 security error\r\n");
  if (!RemoveTreeBeneath(ContainingRoot(c.ftp.PathScope(s), path.c_str()).c_str(), path.c_str(),
                         &s.closing)) {
    return c.Reply("500 command failed\r\n");
  }
  return c.Reply("250 command ok\r\n");
}

bool CmdDele(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!ProtectGate(c, argument, kProtectKindChange)) return !s.closing.load();
  std::string real;
  if (!ResolveFileArgument(c.ftp.PathScope(s), s.current_dir.c_str(), SkipBlanks(argument),
                           &real)) {
    return c.Reply("450 bad parameters\r\n");
  }
  if (OutsideReach(c, real, kDeleCode)) return c.Reply("450 bad parameters\r\n");
  if (real.empty() || !IsSafeAbsolutePathEnd(real.c_str())) {
    return c.Reply("450 bad parameters\r\n");
  }
  // The name itself is judged, not what a link there points to: a link is
  // removed as a name of the area, its target never.
  const std::string root = ContainingRoot(c.ftp.PathScope(s), real.c_str());
  std::string leaf;
  KZ_OwnedFd parent = OpenParentBeneath(root.c_str(), real.c_str(), &leaf);
  struct stat st;
  if (!parent.Valid() || fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    return c.Reply("550 file not exist\r\n");
  }
  if (unlinkat(parent.Get(), leaf.c_str(), 0) != 0) {
    return c.Reply("550 delete failed\r\n");
  }
  return c.Reply("250 success delete file\r\n");
}

bool CmdRnam(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!ProtectGate(c, argument, kProtectKindChange)) return !s.closing.load();
  const char* bar = strchr(argument, '|');
  if (bar == nullptr) return c.Reply("550 oldfile|newfile\r\n");
  const std::string from = TrimBlanks(argument, bar);
  const std::string to = TrimBlanks(bar + 1, bar + strlen(bar));
  if (!IsValidFileName(from.c_str(), false) || !IsValidFileName(to.c_str(), false)) {
    return c.Reply("550 oldfile|newfile\r\n");
  }
  std::string dir;
  if (!ResolveCurrentDir(c.ftp.PathScope(s), s.current_dir.c_str(), &dir)) {
    return c.Reply("550 failed to get current work dir\r\n");
  }
  if (!RenameBeneath(ContainingRoot(c.ftp.PathScope(s), dir.c_str()).c_str(),
                     (dir + "/" + from).c_str(), (dir + "/" + to).c_str())) {
    return c.Reply("550 command failed\r\n");
  }
  return c.Reply("200 command ok\r\n");
}

bool CmdRnfr(KZ_CommandContext& c, char*) {
  return c.Reply("550 please use RNAM oldname|newname\r\n");
}

bool CmdSize(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  int64_t size = 0;
  if (!QueryRegularFile(c, argument, "450 file not exist\r\n", &size, nullptr, nullptr)) {
    return !s.closing.load();
  }
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "213 %lld\r\n", static_cast<long long>(size));
  return c.Reply(s.reply_buffer);
}

bool CmdMdtm(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  int64_t modified = 0;
  if (!QueryRegularFile(c, argument, "550 file not exist\r\n", nullptr, nullptr, &modified)) {
    return !s.closing.load();
  }
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "213 %lld\r\n",
           static_cast<long long>(modified));
  return c.Reply(s.reply_buffer);
}

bool CmdSizt(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  int64_t size = 0;
  int64_t changed = 0;
  int64_t modified = 0;
  if (!QueryRegularFile(c, argument, "500 file not exist\r\n", &size, &changed, &modified)) {
    return !s.closing.load();
  }
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "201 %lld %lld %lld\r\n",
           static_cast<long long>(size), static_cast<long long>(changed),
           static_cast<long long>(modified));
  return c.Reply(s.reply_buffer);
}

bool CmdMfmt(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  char* time_text = SkipBlanks(argument);
  char* blank = strchr(time_text, ' ');
  if (blank == nullptr || blank == time_text) return c.Reply("450 bad parameters\r\n");
  *blank = '\0';
  const char* name = SkipBlanks(blank + 1);
  if (name[0] == '\0') return c.Reply("450 bad parameters\r\n");
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (sscanf(time_text, "%04d%02d%02d%02d%02d%02d", &year, &month, &day, &hour, &minute,
             &second) < 6) {
    return c.Reply("450 bad parameters of time\r\n");
  }
  const int64_t modified = UtcFromParts(year, month, day, hour, minute, second);
  std::string real;
  if (!ResolveFileArgument(c.ftp.PathScope(s), s.current_dir.c_str(), name, &real)) {
    return c.Reply("450 bad parameters\r\n");
  }
  if (OutsideReach(c, real, kMfmtCode)) return c.Reply("450 bad parameters\r\n");
  if (real.empty() || !IsSafeAbsolutePathEnd(real.c_str())) {
    return c.Reply("450 bad parameters\r\n");
  }
  if (!SetTimesBeneath(ContainingRoot(c.ftp.PathScope(s), real.c_str()).c_str(), real.c_str(),
                       modified, 0)) {
    return c.Reply("550 failed to reset modify time\r\n");
  }
  return c.Reply("213 success reset modify time\r\n");
}
