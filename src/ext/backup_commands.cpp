// The backup-area commands: the backup request (BKUP), the session's modes
// (CKUP), directory tests and preparation (EDIR, ADIR), the bookmarked
// directory and file name (SAVS, LDIR, LFIL) and the copy jobs that RCPY
// queues for the io thread. Handlers run on their session's worker; the
// backup runner, the io jobs and the bookmarks are reached through the
// service's tables.
#include "ext/backup_commands.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ext/ext_services.h"
#include "fs/beneath.h"
#include "fs/path_rules.h"
#include "ftp/command_protection.h"
#include "ftp/virtual_path.h"

namespace {

// Longest names the commands accept.
constexpr size_t kEdirNameMax = 255;
constexpr size_t kBookmarkNameMax = 999;
constexpr size_t kBookmarkDirMax = 1000;
constexpr size_t kAdirNameMax = 255;
constexpr size_t kCopyNameMax = 255;

// Protection kinds of the commands that change the backup area.
constexpr int kProtectFileManagement = 3;
constexpr int kProtectRemoteCopy = 5;

// read_error of an ADIR refused by the extended security.
constexpr uint16_t kAdirSecurityError = 4930;

constexpr mode_t kBackupDirMode = 0700;
const char* const kMediaDirs[] = {"__doc__", "__pict__", "__media__", "__other__"};

// RCPY task numbers.
constexpr long kTaskClearJobs = -1;
constexpr long kTaskLastFile = 1;  // tasks 0 and 1 name one file
constexpr long kTaskLastCopy = 3;
constexpr long kTaskLast = 5;

// One path component that may be created, stored or echoed: a valid file
// name of at most max bytes without control characters (a CR or a NUL
// inside would end up in a reply line or cut the name short).
bool IsPlainName(const char* name, size_t max) {
  size_t length = strlen(name);
  if (length == 0 || length > max || !IsValidFileName(name, false)) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A whole decimal number, optionally signed, and nothing else.
bool ReadTask(const std::string& text, long* task) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
  *task = value;
  return true;
}

}  // namespace

bool CmdBkup(KZ_CommandContext& c, char*) {
  c.ext->RequestBackup();
  return c.Reply("200 done\r\n");
}

bool CmdCkup(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 access level:%d %d 0 0 %d\r\n",
           s.access_level.get(), s.backup_login ? 1 : 0, s.admin ? 1 : 0);
  return c.Reply(s.reply_buffer);
}

bool CmdEdir(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  s.data_mode = KZ_FtpSession::kDataNone;
  const bool named = argument[0] != '\0';
  if (named && !IsPlainName(argument, kEdirNameMax)) {
    return c.Reply("500 unsafe parameter\r\n");
  }
  std::string real;
  if (!ResolveCurrentDir(c.ftp.PathScope(s), s.current_dir.c_str(), &real)) {
    return c.Reply("500 not exist\r\n");
  }
  if (named) {
    real = CollapseSlashes(real + "/" + argument);
  } else if (real.size() < 2) {
    return c.Reply("500 not exist\r\n");
  }
  const bool exists =
      DirectoryBeneath(ContainingRoot(c.ftp.PathScope(s), real.c_str()).c_str(), real.c_str());
  return c.Reply(exists ? "200 vdir exist\r\n" : "500 not exist\r\n");
}

bool CmdSavs(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (s.current_dir.empty() || s.current_dir == "/") {
    c.ext->SetBookmarks(s.account_class, "", "");
  } else if (s.current_dir.size() <= kBookmarkDirMax) {
    // The file name belongs to the directory saved with it: a directory
    // saved without a (valid) name drops the previous one.
    const bool named = argument[0] != '\0' && IsPlainName(argument, kBookmarkNameMax);
    c.ext->SetBookmarks(s.account_class, s.current_dir.c_str(), named ? argument : "");
  }
  return c.Reply("200 command ok\r\n");
}

bool CmdLdir(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  std::string dir, name;
  c.ftp.Accounts().Bookmarks(s.account_class, &dir, &name);
  if (dir.empty()) return c.Reply("450 no dir found\r\n");
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "%d %s\r\n", name.empty() ? 200 : 201,
           dir.c_str());
  return c.Reply(s.reply_buffer);
}

bool CmdLfil(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  std::string dir, name;
  c.ftp.Accounts().Bookmarks(s.account_class, &dir, &name);
  if (name.empty()) return c.Reply("450 no dir found\r\n");
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", name.c_str());
  return c.Reply(s.reply_buffer);
}

bool CmdAdir(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!ProtectGate(c, argument, kProtectFileManagement)) return !s.closing.load();
  if (argument[0] == '\0') return c.Reply("450 bad parameter\r\n");
  if (!IsPlainName(argument, kAdirNameMax)) return c.Reply("450 unsafe parameter\r\n");

  std::string path = s.share_root + s.current_dir;
  if (s.current_dir != "/") path += "/";
  path = CollapseSlashes(path + argument);
  if (!IsSafeAbsolutePathEnd(path.c_str())) return c.Reply("450 unsafe pathfile\r\n");
  if (c.settings.extend_security &&
      !Covers(c.ftp.PathScope(s), s.logged_in != 0, path.c_str())) {
    c.ftp.Stats().security_errors.fetch_add(1, std::memory_order_relaxed);
    s.read_error = kAdirSecurityError;
    return c.Reply("450 security error\r\n");
  }

  const std::string root = ContainingRoot(c.ftp.PathScope(s), path.c_str());
  if (!DirectoryBeneath(root.c_str(), path.c_str()) &&
      !MakeDirectoryBeneath(root.c_str(), path.c_str(), kBackupDirMode)) {
    return c.Reply("450 failed to make directory\r\n");
  }
  for (const char* sub : kMediaDirs) {
    std::string sub_path = path + "/" + sub;
    if (!DirectoryBeneath(root.c_str(), sub_path.c_str()) &&
        !MakeDirectoryBeneath(root.c_str(), sub_path.c_str(), kBackupDirMode)) {
      return c.Reply("450 failed to make sub directory\r\n");
    }
  }
  return c.Reply("200 done\r\n");
}

bool CmdRcpy(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (!ProtectGate(c, argument, kProtectRemoteCopy)) return !s.closing.load();

  const char* star = strchr(argument, '*');
  long task = 0;
  std::string path = star == nullptr ? std::string() : Trimmed(star + 1);
  if (star == nullptr ||
      !ReadTask(Trimmed(std::string(argument, static_cast<size_t>(star - argument))), &task) ||
      path.empty() || path[0] != '/' || !IsSafeRelativePath(path.c_str())) {
    return c.Reply("500 bad parameters\r\n");
  }
  if (task < kTaskClearJobs || task > kTaskLast) {
    return c.Reply("500 unkown task type\r\n");
  }
  if (task == kTaskClearJobs) {
    if (!s.admin) return c.Reply("500 need admin account\r\n");
    c.ext->ClearIoJobs();
    return c.Reply("200 command done\r\n");
  }
  if (task > kTaskLastCopy) return c.Reply("450 unsupport command\r\n");

  // Both ends of a copy lie in the account's backup directory; the io thread
  // opens them beneath it.
  if (s.share_root.empty()) return c.Reply("550 bad local dir\r\n");
  KZ_IoJob job;
  job.type = static_cast<int>(task);
  job.root = s.share_root;
  job.source = CollapseSlashes(s.share_root + path);
  std::string local;
  if (task <= kTaskLastFile) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!IsPlainName(name.c_str(), kCopyNameMax) || !IsSafeAbsolutePathEnd(job.source.c_str())) {
      return c.Reply("500 unsafe pathfile\r\n");
    }
    if (!ResolveCurrentDir(c.ftp.PathScope(s), s.current_dir.c_str(), &local)) {
      return c.Reply("550 bad local dir\r\n");
    }
    job.dest = CollapseSlashes(local + "/" + name);
  } else {
    if (!ResolveCurrentDir(c.ftp.PathScope(s), s.current_dir.c_str(), &local)) {
      return c.Reply("550 bad local dir\r\n");
    }
    job.dest = local;
  }
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "%d command done\r\n",
           c.ext->EnqueueCopy(job) ? 200 : 500);
  return c.Reply(s.reply_buffer);
}
