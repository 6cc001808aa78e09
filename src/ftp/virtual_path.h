// Virtual paths: the paths clients name, turned into real paths of the host
// inside the area the session may use, and refused whenever they could lead
// out of it.
//
// Share mode: "/" is a synthetic root whose entries are the shares the
// account's level reaches; /NAME/REST lies in the share's directory, and no
// file can be named at the root itself. Backup mode: the whole virtual tree
// is the account's backup directory.
//
// Pure functions over their arguments (the share table is only read); any
// thread. Texts are raw bytes and are never converted between character sets.
#ifndef ZORVA_FTP_VIRTUAL_PATH_H
#define ZORVA_FTP_VIRTUAL_PATH_H

#include <stdint.h>

#include <string>

class KZ_FtpResource;

// The area a session reaches, fixed at login.
struct KZ_PathScope {
  bool backup_mode = false;
  // The account's backup directory; used in backup mode only, where an
  // empty one reaches nothing.
  const char* backup_dir = "";
  // The session's access level; a share is reached when its level is not
  // above it.
  int32_t level = 0;
  // Null reaches no share.
  const KZ_FtpResource* shares = nullptr;
};

// Results of SplitSharePath and JoinWithCurrentDir.
constexpr int kPathEmpty = -1;
constexpr int kPathRefused = -2;
constexpr int kPathRoot = 0;
constexpr int kPathShare = 1;
constexpr int kPathShareAndRest = 2;

// Leading blanks, then one leading "./", then leading blanks again are
// skipped; with drop_trailing_slash one trailing '/' of a text longer than
// one character goes too. Null gives an empty text.
std::string CleanArgument(const char* text, bool drop_trailing_slash);

// Every run of '/' becomes one '/'.
std::string CollapseSlashes(const std::string& text);

// Takes an absolute virtual path apart into the share name and the rest
// below it (without leading or trailing '/'). Refused when the path does not
// begin with '/', or, with its "//" collapsed, is not a safe relative path,
// or the share is not a valid name, or the rest is not a safe relative path.
// The outputs are emptied first and may be null.
int SplitSharePath(const char* path, std::string* share, std::string* rest);

// As SplitSharePath, but a path not beginning with '/' is taken relative to
// current_dir, and the parts are not checked (the caller checks the real
// directory it builds from them).
int JoinWithCurrentDir(const char* path, const char* current_dir,
                       std::string* first, std::string* rest);

// The real directory of the session's current directory. Fails in share
// mode at the root, which has no real directory.
bool ResolveCurrentDir(const KZ_PathScope& scope, const char* current_dir,
                       std::string* real_dir);

// The real path of a file argument (the text after the command word): an
// absolute virtual path, or a plain name (optionally "./name") in the
// current directory. A relative path with a '/' inside is refused.
bool ResolveFileArgument(const KZ_PathScope& scope, const char* current_dir,
                         const char* argument, std::string* real_path);

// The confinement test of the extended security mode: true when real_path
// is the backup directory or lies below it (backup mode), or is the
// directory of a share the level reaches or lies below it (share mode).
// Never true for a session that is not logged in.
bool Covers(const KZ_PathScope& scope, bool logged_in, const char* real_path);

// The directory real_path has to stay beneath on disk: the backup
// directory (backup mode), or the deepest share the level reaches that holds
// the path (share mode). Empty when none holds it; every operation beneath
// an empty root fails.
std::string ContainingRoot(const KZ_PathScope& scope, const char* real_path);

#endif
