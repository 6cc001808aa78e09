// Checks that every client-given name and every real path passes before the
// disk is touched. Names travel as raw bytes; only the characters below and
// the dot-dot forms are refused. Pure functions, safe from any thread.
#ifndef ZORVA_FS_PATH_RULES_H
#define ZORVA_FS_PATH_RULES_H

#include <stddef.h>

// True when c may never appear in a name or path: " * : < > ? \ |
bool IsForbiddenPathChar(char c);

// One path component: not empty, not "." or "..", no '/' and no forbidden
// character; with check_escapes also no "%5c" or "%2f" in either case.
bool IsValidFileName(const char* text, bool check_escapes);
// A client-given path; absent or empty passes.
bool IsSafeRelativePath(const char* text);
// A real path: at least "/x", no dot-dot step, no "//".
bool IsSafeAbsolutePath(const char* text);
// IsSafeAbsolutePath that also does not end in '/', '\' or "/.".
bool IsSafeAbsolutePathEnd(const char* text);

// Containment by name: true when path is root or lies below it. A root
// covers itself and what lies below it, never a sibling that merely shares
// its first characters (/srv/data does not cover /srv/database). An empty
// root covers nothing. (What is on disk is checked when a path is opened
// beneath its root; see beneath.h.)
bool IsAtOrBelow(const char* path, const char* root, size_t root_length);

#endif
