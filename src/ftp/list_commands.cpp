// Directory listings: LIST, NLST and MLSD over the data connection, MLST on
// the control connection, and the listing sent as reply lines over the
// control connection for the relay clients. A directory is read into memory
// once; its lines are then formatted one at a time into the session's reply
// area and sent whenever the next line would not fit, so a listing of any
// size holds at most one reply area of output.
//
// Runs on the session's worker thread only.
#include "ftp/list_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/owned_fd.h"
#include "base/text_list.h"
#include "fs/beneath.h"
#include "fs/file_system.h"
#include "fs/path_rules.h"
#include "ftp/command_line.h"
#include "ftp/list_format.h"
#include "ftp/virtual_path.h"

namespace {

constexpr int kListSendSeconds = 65;
constexpr int kListTlsSeconds = 65;
// A listing on the control connection goes out within the usual reply limit.
constexpr int kControlListSeconds = 65;
// CLST limits below this mean no limit.
constexpr int32_t kMinLineLimit = 32;
// MLST echoes its argument, at most a command line, in the reply area.
static_assert(kMaxCommandLine + 128 < KZ_FtpSession::kReplyMax, "MLST reply may not fit");

// Gathers lines in the session's reply area and hands each full area to
// send; a line never straddles two sends.
class LineBatch {
 public:
  using Sender = std::function<bool(const char* data, int length)>;

  LineBatch(char* area, int capacity, Sender send)
      : area_(area), capacity_(capacity), send_(std::move(send)) {}
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  bool Add(const char* line, int length) {
    if (length <= 0) return true;
    if (used_ + length > capacity_ && !Flush()) return false;
    if (length > capacity_) return false;
    memcpy(area_ + used_, line, static_cast<size_t>(length));
    used_ += length;
    return true;
  }
  bool Flush() {
    if (used_ == 0) return true;
    int length = used_;
    used_ = 0;
    return send_(area_, length);
  }
  KZ_ListSink Sink() {
    return [this](const char* line, int length) { return Add(line, length); };
  }

 private:
  char* area_;
  int capacity_;
  int used_ = 0;
  Sender send_;
};

// Where a data-connection listing reads from: a real directory, or the
// share-mode root, or a refusal to send before anything else.
struct ListTarget {
  bool share_root = false;
  std::string root;
  std::string real_dir;
  const char* refusal = nullptr;
};

ListTarget FindListTarget(const KZ_PathScope& scope, const std::string& current_dir,
                          const std::string& argument) {
  ListTarget target;
  const std::string& wanted = argument.empty() ? current_dir : argument;
  std::string first;
  std::string rest;
  const int code = JoinWithCurrentDir(wanted.c_str(), current_dir.c_str(), &first, &rest);
  if (code < 0) {
    target.refusal = "426 dir not exist\r\n";
    return target;
  }
  std::string real;
  if (scope.backup_mode) {
    // Without a backup directory the joins below would name paths from the
    // host's own root.
    if (scope.backup_dir == nullptr || scope.backup_dir[0] == '\0') {
      target.refusal = "426 dir not exist\r\n";
      return target;
    }
    real = scope.backup_dir;
    if (code == kPathShare || code == kPathShareAndRest) real += "/" + first;
    if (code == kPathShareAndRest) real += "/" + rest;
  } else {
    if (code == kPathRoot) {
      target.share_root = true;
      return target;
    }
    if (scope.shares == nullptr || !scope.shares->Lookup(first.c_str(), scope.level, &real)) {
      target.refusal = "426 dir not exist\r\n";
      return target;
    }
    if (code == kPathShareAndRest && !rest.empty()) real += "/" + rest;
  }
  real = CollapseSlashes(real);
  target.root = ContainingRoot(scope, real.c_str());
  if (!IsSafeAbsolutePath(real.c_str())) {
    target.refusal = "500 bad pathfile found\r\n";
  } else if (!DirectoryBeneath(target.root.c_str(), real.c_str())) {
    target.refusal = "426 dir not exist\r\n";
  }
  target.real_dir = std::move(real);
  return target;
}

std::vector<std::string> VisibleShareNames(const KZ_FtpResource& shares, int32_t level) {
  std::vector<std::string> names;
  for (size_t i : shares.VisibleShares(level)) names.push_back(shares.Name(i));
  return names;
}

// The two lists of a directory read, in the reader's order.
struct DirectoryContents {
  KZ_MultiString dir_names;
  KZ_MultiString file_names;
  std::vector<int64_t> file_sizes;
  std::vector<int64_t> file_times;
  std::vector<int64_t> dir_times;

  // The directory is opened beneath root and read through that descriptor.
  bool Read(const std::string& root, const char* path, bool hide_dot_names) {
    KZ_OwnedFd dir = OpenBeneath(root.c_str(), path, O_RDONLY | O_DIRECTORY);
    return dir.Valid() && ReadDirectoryListsAt(dir.Get(), dir_names, file_names, file_sizes,
                                                file_times, dir_times, hide_dot_names);
  }
};

}  // namespace

bool CmdList(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  // A client that already sent its next command would read that command's
  // reply in place of this listing's.
  if (s.pending_bytes > 0) return c.Reply("426 transfer abort\r\n");
  s.data_quiet_close = 0;

  const bool standard = s.ftp_mode != 0;
  const char* text = argument;
  if (standard && c.settings.list_compatible) text = SkipListOptions(text);
  while (*text == ' ') ++text;
  const std::string wanted = CleanArgument(text, true);
  if (!wanted.empty() && !IsSafeRelativePath(wanted.c_str())) {
    return c.Reply("426 unsafe parameter\r\n");
  }

  ListTarget target = FindListTarget(c.ftp.PathScope(s), s.current_dir, wanted);
  if (target.refusal != nullptr) return c.Reply(target.refusal);
  if (!c.ftp.IsDataReady(s)) return c.Reply("426 bad connect type found\r\n");

  const int mode = s.data_mode;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "150 start connect and transfer [%d]\r\n",
           mode);
  if (!c.Reply(s.reply_buffer)) return false;
  if (!c.ftp.OpenDataConnection(c.slot, c.ipv6)) {
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "426 connect failed[%d]\r\n", mode);
    return c.Reply(s.reply_buffer);
  }
  if (s.tls_data && !c.ftp.StartDataTls(s, c.ipv6, kListTlsSeconds)) {
    snprintf(s.reply_buffer, sizeof(s.reply_buffer), "426 ssl connect failed[%d]\r\n", mode);
    return c.Reply(s.reply_buffer);
  }

  const KZ_ListStyle style = ListStyleOf(standard, s.name_list != 0, s.mlsd != 0);
  LineBatch batch(s.reply_buffer, static_cast<int>(sizeof(s.reply_buffer)),
                  [&c, &s](const char* data, int length) {
                    return c.ftp.SendAll(s, data, length, kListSendSeconds);
                  });
  bool listed;
  if (target.share_root) {
    listed = EmitShareRootLines(style, VisibleShareNames(c.ftp.Shares(), s.access_level),
                                c.ftp.StartTime(), s.current_dir.c_str(), 0, batch.Sink());
  } else {
    DirectoryContents contents;
    listed = contents.Read(target.root, target.real_dir.c_str(), c.settings.no_syshiddenfile) &&
             EmitDirectoryLines(style, contents.dir_names, contents.dir_times,
                                contents.file_names, contents.file_sizes, contents.file_times,
                                NowSeconds(), 0, batch.Sink());
  }
  listed = listed && batch.Flush();
  if (s.closing.load()) return false;
  if (!listed) return c.Reply("426 List failed\r\n");
  s.data_quiet_close = 1;
  return c.Reply(style == KZ_ListStyle::kMlsd ? "226 MLSD completed\r\n" : "226 List done\r\n");
}

bool CmdMlst(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  std::string real;
  if (!ResolveFileArgument(c.ftp.PathScope(s), s.current_dir.c_str(), argument, &real) ||
      real.empty() || !IsSafeAbsolutePathEnd(real.c_str())) {
    return c.Reply("450 bad item\r\n");
  }
  struct stat st;
  if (!StatBeneath(ContainingRoot(c.ftp.PathScope(s), real.c_str()).c_str(), real.c_str(), &st) ||
      !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    return c.Reply("550 item not exist\r\n");
  }
  const int kind = S_ISDIR(st.st_mode) ? 1 : 0;
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t modified = static_cast<int64_t>(st.st_mtime);
  // A command line is far shorter than the reply area, so the name always
  // fits whole.
  if (kind == 1) {
    snprintf(s.reply_buffer, sizeof(s.reply_buffer),
             "250- Listing\r\n Type=dir;Modify=%lld; %s\r\n250 End\r\n",
             static_cast<long long>(modified), argument);
  } else {
    snprintf(s.reply_buffer, sizeof(s.reply_buffer),
             "250- Listing\r\n Type=file;Size=%lld;Modify=%lld; %s\r\n250 End\r\n",
             static_cast<long long>(size), static_cast<long long>(modified), argument);
  }
  return c.Reply(s.reply_buffer);
}

bool ControlListing(const KZ_CommandContext& c, const char* real_dir) {
  KZ_FtpSession& s = c.session;
  const size_t limit =
      s.list_line_limit >= kMinLineLimit ? static_cast<size_t>(s.list_line_limit) : 0;
  LineBatch batch(s.reply_buffer, static_cast<int>(sizeof(s.reply_buffer)),
                  [&c, &s](const char* data, int length) {
                    if (c.ftp.SendReply(c.slot, c.ipv6, data, length, kControlListSeconds, false)) {
                      return true;
                    }
                    s.closing.store(true);
                    return false;
                  });
  bool listed;
  if (real_dir == nullptr || real_dir[0] == '\0') {
    listed = EmitShareRootLines(KZ_ListStyle::kControl,
                                VisibleShareNames(c.ftp.Shares(), s.access_level),
                                c.ftp.StartTime(), s.current_dir.c_str(), limit, batch.Sink());
  } else {
    if (!IsSafeAbsolutePath(real_dir)) return c.Reply("450 bad dir found\r\n");
    DirectoryContents contents;
    if (!contents.Read(ContainingRoot(c.ftp.PathScope(s), real_dir), real_dir,
                       c.settings.no_syshiddenfile)) {
      return c.Reply("450 dir not exist or unknown error\r\n");
    }
    listed = EmitDirectoryLines(KZ_ListStyle::kControl, contents.dir_names, contents.dir_times,
                                contents.file_names, contents.file_sizes, contents.file_times,
                                NowSeconds(), limit, batch.Sink());
  }
  return listed && batch.Flush();
}
