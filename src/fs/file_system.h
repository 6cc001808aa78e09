// Plain file-system helpers for the file service, the listings, the backup
// service and the configuration loader. They take real, absolute paths,
// report failure only by their result, log nothing and take no lock; any
// thread may call them.
#ifndef ZORVA_FS_FILE_SYSTEM_H
#define ZORVA_FS_FILE_SYSTEM_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

class KZ_MultiString;

// Longest path PathKind copies.
constexpr size_t kMaxPathCopy = 4095;

// Directory reads. Only directories and regular files, as the directory read
// reports them, are returned (links, devices and entries of unknown type are
// not); "." and ".." never are, and with hide_dot_names no name beginning
// with '.'. Files that cannot be stat'ed are left out. The outputs are
// emptied first and keep the system's order; each time list runs parallel to
// its name list. False only when the directory cannot be opened.
bool ReadDirectoryLists(const char* path, KZ_MultiString& dir_names,
                        KZ_MultiString& file_names,
                        std::vector<int64_t>& file_sizes,
                        std::vector<int64_t>& file_times,
                        std::vector<int64_t>& dir_times, bool hide_dot_names);
bool ReadDirectoryVectors(const char* path, std::vector<std::string>& dir_names,
                          std::vector<std::string>& file_names,
                          std::vector<int64_t>& file_sizes,
                          std::vector<int64_t>& file_times, bool hide_dot_names);
// The same reads of a directory already open as dir_fd (left open, read
// from its beginning). Entries are looked at without following links.
bool ReadDirectoryListsAt(int dir_fd, KZ_MultiString& dir_names, KZ_MultiString& file_names,
                          std::vector<int64_t>& file_sizes, std::vector<int64_t>& file_times,
                          std::vector<int64_t>& dir_times, bool hide_dot_names);
bool ReadDirectoryVectorsAt(int dir_fd, std::vector<std::string>& dir_names,
                            std::vector<std::string>& file_names,
                            std::vector<int64_t>& file_sizes, std::vector<int64_t>& file_times,
                            bool hide_dot_names);

// Removes the directory path and everything below it. Symbolic links inside
// are removed themselves, never followed; a path that is itself a link, "/"
// or not absolute is refused. stop (null: none) is polled between entries,
// typically a session's ending flag; once it is set the removal ends. True
// only when the directory itself was removed.
bool RemoveTree(const char* path, const std::atomic<bool>* stop);
// RemoveTree of the entry name (one component) of the directory open as
// parent_fd. A link as name is refused; every directory below is opened
// relative to its parent without following a link, so a link swapped in
// during the removal is removed itself, never entered.
bool RemoveTreeAt(int parent_fd, const char* name, const std::atomic<bool>* stop);

// Replaces a configured directory (a share, a backup directory) by its path
// with every link resolved. False, leaving path as it was, when it does not
// resolve or resolves to a path the path rules refuse (the host's root).
bool ResolveConfiguredRoot(std::string* path);

// True when path (followed by "/.") is an existing directory.
bool DirectoryExists(const char* path);
// After dropping trailing '/' (never the first): 0 directory, 1 regular file
// (*size set), -1 neither, missing or empty path, -2 path too long to copy.
int PathKind(const char* path, int64_t* size);
// True when the directory may be read by this process.
bool IsReadableDirectory(const char* path);
// kind: 1 directory, 0 regular file, -1 other. False when stat fails. Any
// output may be null.
bool StatEntry(const char* path, int64_t* size, int* kind, int64_t* modified);
// True only for an existing regular file. Any output may be null.
bool StatRegularFile(const char* path, int64_t* size, int64_t* changed,
                     int64_t* modified);
// Size of an open stream, its position kept; -1 when it cannot seek.
int64_t OpenFileSize(FILE* file);

// One mkdir; a path shorter than 2 characters counts as done.
bool MakeDirectory(const char* path, mode_t mode);
// Sets the times; a time of 0 or below means now. With both 0 or below the
// file is left as it is and the call succeeds.
bool SetFileTimes(const char* path, int64_t modified, int64_t accessed);
bool RemoveFile(const char* path);
bool RenamePath(const char* from, const char* to);
bool RemoveDirectory(const char* path);

// Folder of the running program, ending in '/'; "/" when it cannot be read.
std::string ExecutableDirectory();
// Local time as "Y-M-D h:m:s" (or "h:m:s Y-M-D" with time_first), numbers
// without leading zeros; "--" for times of 0 or below or that do not
// convert. Returns buffer.
const char* LocalTimeText(int64_t seconds, char* buffer, size_t size,
                          bool time_first);

#endif
