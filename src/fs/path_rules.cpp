/*
 * Implements the name and path checks declared in the header as plain scans of the string. The
 * forbidden-character test feeds every check. The absolute-path checks build on one another, so
 * IsSafeAbsolutePathEnd first requires everything IsSafeAbsolutePath does.
 */
#include "fs/path_rules.h"

#include <string.h>

namespace {

bool HasForbiddenChar(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (IsForbiddenPathChar(*p)) return true;
  }
  return false;
}

// A plain substring test: "a/../b", a trailing "/.." and "x//y" all match, and so does a component
// that only starts with two dots, such as "/a/..b".
bool HasParentStepOrDoubleSlash(const char* text) {
  return strstr(text, "../") != nullptr || strstr(text, "/..") != nullptr ||
         strstr(text, "//") != nullptr;
}

}  // namespace

bool IsForbiddenPathChar(char c) {
  switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

bool IsValidFileName(const char* text, bool check_escapes) {
  if (text == nullptr || text[0] == '\0') return false;
  if (check_escapes) {
    // Escaped '\' and '/' that a later decoding step could turn into a
    // separator.
    static const char* const kEscapes[] = {"%5c", "%5C", "%2f", "%2F"};
    for (const char* escape : kEscapes) {
      if (strstr(text, escape) != nullptr) return false;
    }
  }
  if (strchr(text, '/') != nullptr || HasForbiddenChar(text)) return false;
  if (strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return false;
  return true;
}

bool IsSafeRelativePath(const char* text) {
  // An absent or empty path passes. The leading ".." test refuses both "../x" and a name such as
  // "..x".
  if (text == nullptr || text[0] == '\0') return true;
  if (strncmp(text, "..", 2) == 0) return false;
  if (HasParentStepOrDoubleSlash(text)) return false;
  return !HasForbiddenChar(text);
}

bool IsSafeAbsolutePath(const char* text) {
  if (text == nullptr || text[0] != '/' || text[1] == '\0') return false;
  if (HasParentStepOrDoubleSlash(text)) return false;
  return !HasForbiddenChar(text);
}

bool IsSafeAbsolutePathEnd(const char* text) {
  if (!IsSafeAbsolutePath(text)) return false;
  size_t length = strlen(text);
  // Indexing length - 1 is in range because IsSafeAbsolutePath already required at least "/" plus
  // one character.
  char last = text[length - 1];
  if (last == '/' || last == '\\') return false;
  if (length >= 2 && text[length - 2] == '/' && last == '.') return false;
  return true;
}

bool IsAtOrBelow(const char* path, const char* root, size_t root_length) {
  if (root_length == 0 || strncmp(path, root, root_length) != 0) return false;
  // The byte right after the root decides. With root "/home" (5), "/home" ends there and "/home/a"
  // has '/' there, so both pass; "/homes" has 's' there and fails.
  return path[root_length] == '\0' || path[root_length] == '/';
}
