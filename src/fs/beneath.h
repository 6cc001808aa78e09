// Opening and changing files a client names, held beneath the root they
// belong to (a share's directory, a backup directory, a backup pair's side).
// The daemon runs as root, so a symbolic link that a local user leaves in a
// share must never carry a client's path out of it: every path is resolved
// once, by the kernel, relative to a descriptor of the root, refusing any
// step (a link in any component, "..", a /proc magic link) that would leave
// it. What happens afterwards goes through the descriptor that resolution
// gave, so a link swapped in between a check and the use cannot win.
//
// Links whose target stays beneath the root keep working where the kernel
// can resolve beneath a root; where it cannot (kernels without openat2),
// every link is refused. Removing, renaming and setting times of a link
// never touch its target.
//
// root is an absolute directory path, resolved by the caller when it was
// configured; path is root itself or lies below it, as text. Results are
// reported only by the return value; nothing is logged or locked, and any
// thread may call these.
#ifndef ZORVA_FS_BENEATH_H
#define ZORVA_FS_BENEATH_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "base/owned_fd.h"

// The part of path below root, without a leading '/' ("" for root itself).
// False when path is neither root nor below it (a sibling that merely shares
// root's first characters is not below it), or either is not absolute.
bool PathBelowRoot(const char* root, const char* path, std::string* rest);

// Opens path with open(2) flags (O_CLOEXEC is always added; O_NOFOLLOW
// refuses a link as the last component). Invalid when the path leaves root
// or does not open.
KZ_OwnedFd OpenBeneath(const char* root, const char* path, int flags, mode_t mode = 0);

// The directory that holds path, opened beneath root for the *at calls, and
// the last component of path. Invalid for root itself.
KZ_OwnedFd OpenParentBeneath(const char* root, const char* path, std::string* leaf);

// stat of what path names, links inside root followed.
bool StatBeneath(const char* root, const char* path, struct stat* st);
// True when path is a directory beneath root.
bool DirectoryBeneath(const char* root, const char* path);

// A regular file opened for reading; *st (may be null) gets its status.
// Anything else (a directory, a FIFO, a device) is refused without blocking.
KZ_OwnedFd OpenRegularForRead(const char* root, const char* path, struct stat* st);

// How OpenRegularForWrite treats the file's contents.
enum class KZ_WriteMode {
  kTruncate,  // created or emptied, written from the start (fopen "wb")
  kAppend,    // created or kept, written at the end (fopen "ab")
  kUpdate,    // must exist, read and written in place (fopen "r+b")
};
// A regular file opened for writing, created with mode 0666 (less the
// umask) where the mode allows. A name held by a directory, a FIFO or a
// device is refused before anything is changed.
KZ_OwnedFd OpenRegularForWrite(const char* root, const char* path, KZ_WriteMode mode);
// The fopen mode that fits a descriptor OpenRegularForWrite gave.
const char* StreamModeOf(KZ_WriteMode mode);

// One mkdir of the last component.
bool MakeDirectoryBeneath(const char* root, const char* path, mode_t mode);
// Removes a regular file, or a link itself (never its target). Directories
// and other kinds are left.
bool RemoveFileBeneath(const char* root, const char* path);
// Removes the directory and everything below it; links inside are removed,
// never followed, and a link as path itself is refused. root itself is never
// removed. stop (null: none) is polled between entries.
bool RemoveTreeBeneath(const char* root, const char* path, const std::atomic<bool>* stop);
// rename(2) of one name to another, both beneath root; a link is renamed
// itself.
bool RenameBeneath(const char* root, const char* from, const char* to);
// Sets the modification and access times (0 or below: now; both 0 or
// below: nothing is changed and the call succeeds). A link inside root is
// followed to its target where the kernel allows it, otherwise its own
// times are set.
bool SetTimesBeneath(const char* root, const char* path, int64_t modified, int64_t accessed);

// Test seam: resolve as on kernels without openat2 (every link refused).
void UseComponentWalkForTests(bool on);

#endif
