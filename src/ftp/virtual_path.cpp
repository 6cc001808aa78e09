/*
 * Turns the paths clients send into real host paths. Arguments are trimmed (CleanArgument), runs
 * of '/' are collapsed (CollapseSlashes), and absolute virtual paths are split into a first
 * component and a rest (SplitCollapsed, shared by SplitSharePath and JoinWithCurrentDir).
 * ResolveCurrentDir and ResolveFileArgument map the first component to a share directory through
 * the share table's Lookup at the scope's level, or prefix the backup directory in backup mode.
 * Joined results pass through FinishRealPath before they are returned. Covers and ContainingRoot
 * compare a finished real path with the same roots: the first as a yes/no test, the second to pick
 * the directory that operations must stay beneath.
 */
#include "ftp/virtual_path.h"

#include <string.h>

#include "fs/path_rules.h"
#include "ftp/ftp_resource.h"

namespace {

// Only spaces count as blanks; tabs are kept.
const char* SkipBlanks(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

void DropTrailingSlash(std::string* text) {
  // Removes at most one '/'.
  if (!text->empty() && text->back() == '/') text->pop_back();
}

// Splits a collapsed path that begins with '/' into its first component and
// the rest; the code is the root, a share alone or a share and a rest.
int SplitCollapsed(const std::string& collapsed, std::string* first,
                   std::string* rest) {
  // Index 0 holds the leading '/', so components start at 1, and a text of just "/" is the root.
  const size_t start = 1;
  if (collapsed.size() <= start) return kPathRoot;
  const size_t slash = collapsed.find('/', start);
  if (slash == std::string::npos) {
    first->assign(collapsed, start, std::string::npos);
    return kPathShare;
  }
  first->assign(collapsed, start, slash - start);
  // For example, "/pub/a/b/" gives first "pub" and rest "a/b/", trimmed to "a/b", with
  // kPathShareAndRest; "/pub/" leaves an empty rest and so counts as kPathShare.
  size_t after = slash;
  while (after < collapsed.size() && collapsed[after] == '/') ++after;
  rest->assign(collapsed, after, std::string::npos);
  DropTrailingSlash(rest);
  return rest->empty() ? kPathShare : kPathShareAndRest;
}

// The path a server-made join gives must still be a real path of the safe
// form; "//" left by the join is repaired first.
bool FinishRealPath(const std::string& joined, bool drop_trailing,
                    std::string* real) {
  std::string path = CollapseSlashes(joined);
  if (drop_trailing) DropTrailingSlash(&path);
  // The check runs on the finished text, and *real is only written when it passes.
  if (!IsSafeAbsolutePathEnd(path.c_str())) return false;
  *real = std::move(path);
  return true;
}

bool HasBackupRoot(const KZ_PathScope& scope) {
  return scope.backup_dir != nullptr && scope.backup_dir[0] != '\0';
}

}  // namespace

std::string CleanArgument(const char* text, bool drop_trailing_slash) {
  if (text == nullptr) return std::string();
  const char* p = SkipBlanks(text);
  // For example, "  ./ x/" with drop_trailing_slash becomes "x"; a lone "/" is kept because only
  // texts longer than one character lose their slash.
  if (p[0] == '.' && p[1] == '/') p = SkipBlanks(p + 2);
  std::string clean(p);
  if (drop_trailing_slash && clean.size() > 1) DropTrailingSlash(&clean);
  return clean;
}

std::string CollapseSlashes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A '/' is dropped only when the output already ends in one, so "a///b" becomes "a/b".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

int SplitSharePath(const char* path, std::string* share, std::string* rest) {
  std::string share_part;
  std::string rest_part;
  // Outputs are cleared up front and filled only on success, so a refusal or the root leaves them
  // empty.
  if (share != nullptr) share->clear();
  if (rest != nullptr) rest->clear();
  if (path == nullptr || path[0] == '\0') return kPathEmpty;
  if (path[0] != '/') return kPathRefused;
  const std::string collapsed = CollapseSlashes(path);
  // The whole path is checked after collapsing, then the share and the rest are checked again
  // separately after the split.
  if (!IsSafeRelativePath(collapsed.c_str())) return kPathRefused;
  const int code = SplitCollapsed(collapsed, &share_part, &rest_part);
  if (code == kPathRoot) return code;
  if (!IsValidFileName(share_part.c_str(), false)) return kPathRefused;
  if (!IsSafeRelativePath(rest_part.c_str())) return kPathRefused;
  if (share != nullptr) *share = std::move(share_part);
  if (rest != nullptr) *rest = std::move(rest_part);
  return code;
}

int JoinWithCurrentDir(const char* path, const char* current_dir,
                       std::string* first, std::string* rest) {
  std::string first_part;
  std::string rest_part;
  if (first != nullptr) first->clear();
  if (rest != nullptr) rest->clear();
  if (path == nullptr || path[0] == '\0') return kPathEmpty;
  std::string joined;
  if (path[0] == '/') {
    joined = path;
  } else {
    // A null current directory counts as empty, so "x" joins to "/x".
    joined = current_dir != nullptr ? current_dir : "";
    joined += '/';
    joined += path;
  }
  const std::string collapsed = CollapseSlashes(joined);
  // A relative current directory makes the join lack its leading '/', which is refused.
  if (collapsed[0] != '/') return kPathRefused;
  const int code = SplitCollapsed(collapsed, &first_part, &rest_part);
  if (first != nullptr) *first = std::move(first_part);
  if (rest != nullptr) *rest = std::move(rest_part);
  return code;
}

bool ResolveCurrentDir(const KZ_PathScope& scope, const char* current_dir,
                       std::string* real_dir) {
  real_dir->clear();
  if (current_dir == nullptr) return false;
  if (scope.backup_mode) {
    // A current directory that is not absolute would extend the name of the
    // backup directory itself and reach a sibling of it.
    if (!HasBackupRoot(scope)) return false;
    if (current_dir[0] != '\0' && current_dir[0] != '/') return false;
    return FinishRealPath(std::string(scope.backup_dir) + current_dir, true,
                          real_dir);
  }
  // In share mode, the virtual root and an empty directory have no real directory.
  if (current_dir[0] == '\0' || strcmp(current_dir, "/") == 0) return false;
  std::string share;
  std::string rest;
  const int code = SplitSharePath(current_dir, &share, &rest);
  // Only a share, or a share with a rest, has a real directory. For example, "/pub/a" looks up
  // "pub" at scope.level and yields the share's directory plus "/a".
  if (code != kPathShare && code != kPathShareAndRest) return false;
  std::string base;
  if (scope.shares == nullptr ||
      !scope.shares->Lookup(share.c_str(), scope.level, &base)) {
    return false;
  }
  if (code == kPathShareAndRest) {
    base += '/';
    base += rest;
  }
  return FinishRealPath(base, true, real_dir);
}

bool ResolveFileArgument(const KZ_PathScope& scope, const char* current_dir,
                         const char* argument, std::string* real_path) {
  real_path->clear();
  if (argument == nullptr || argument[0] == '\0') return false;
  const std::string clean = CleanArgument(argument, false);
  if (clean.empty() || !IsSafeRelativePath(clean.c_str())) return false;

  // An argument containing '/' must be an absolute virtual path; in share mode it also needs both
  // a share and a non-empty rest, so "/pub" alone names no file.
  if (clean.find('/') != std::string::npos) {
    if (clean[0] != '/') return false;
    if (scope.backup_mode) {
      if (!HasBackupRoot(scope)) return false;
      // Backup mode puts the backup directory in front of the cleaned text: "/srv/b" plus "/x"
      // gives "/srv/b/x".
      return FinishRealPath(std::string(scope.backup_dir) + clean, false,
                            real_path);
    }
    std::string share;
    std::string rest;
    if (SplitSharePath(clean.c_str(), &share, &rest) != kPathShareAndRest ||
        share.empty() || rest.empty()) {
      return false;
    }
    std::string base;
    if (scope.shares == nullptr ||
        !scope.shares->Lookup(share.c_str(), scope.level, &base)) {
      return false;
    }
    return FinishRealPath(base + "/" + rest, false, real_path);
  }

  // A plain name is appended to the real current directory, and the check runs on the whole joined
  // path.
  std::string dir;
  if (!ResolveCurrentDir(scope, current_dir, &dir) || dir.empty()) return false;
  std::string path = dir + "/" + argument;
  if (!IsSafeAbsolutePathEnd(path.c_str())) return false;
  *real_path = std::move(path);
  return true;
}

bool Covers(const KZ_PathScope& scope, bool logged_in, const char* real_path) {
  if (!logged_in || real_path == nullptr) return false;
  if (scope.backup_mode) {
    return HasBackupRoot(scope) &&
           IsAtOrBelow(real_path, scope.backup_dir, strlen(scope.backup_dir));
  }
  if (scope.shares == nullptr) return false;
  const KZ_FtpResource& shares = *scope.shares;
  // Share order does not matter here: any visible share holding the path is enough.
  for (size_t i = 0; i < shares.Count(); ++i) {
    if (!shares.VisibleAt(i, scope.level)) continue;
    const std::string& root = shares.Path(i);
    if (IsAtOrBelow(real_path, root.c_str(), root.size())) return true;
  }
  return false;
}

std::string ContainingRoot(const KZ_PathScope& scope, const char* real_path) {
  if (real_path == nullptr) return std::string();
  if (scope.backup_mode) {
    if (!HasBackupRoot(scope) ||
        !IsAtOrBelow(real_path, scope.backup_dir, strlen(scope.backup_dir))) {
      return std::string();
    }
    return scope.backup_dir;
  }
  if (scope.shares == nullptr) return std::string();
  // With one share inside another the inner one is the stricter bound; a
  // path built from either share is held by both.
  const KZ_FtpResource& shares = *scope.shares;
  const std::string* best = nullptr;
  for (size_t i = 0; i < shares.Count(); ++i) {
    if (!shares.VisibleAt(i, scope.level)) continue;
    const std::string& root = shares.Path(i);
    if (!IsAtOrBelow(real_path, root.c_str(), root.size())) continue;
    // For example, visible roots "/d" and "/d/in" both hold "/d/in/f", so the longer one, "/d/in",
    // is kept; on equal lengths the earlier share stays.
    if (best == nullptr || root.size() > best->size()) best = &root;
  }
  return best != nullptr ? *best : std::string();
}
