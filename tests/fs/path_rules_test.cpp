/*
 * Table-driven checks of the path-rule predicates: file names with and without percent-escape
 * handling, relative and absolute path safety, and whether a path lies at or below a root. Each
 * row pairs an input with its expected verdict, and each failure message prints the input.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "fs/path_rules.h"

namespace {

// One input and whether the predicate under test should accept it.
struct Case {
  const char* text;
  bool ok;
};

TEST(PathRules, IsValidFileName) {
  // In plain mode, "." and "..", the empty name, the slash and the listed reserved characters are
  // rejected. Other dot runs such as "..." and "a.." pass, and percent sequences are taken
  // literally, so "a%5cb" passes.
  const Case plain[] = {
      {"a", true},          {"...", true},        {"..a", true},
      {"a..", true},        {".profile", true},   {"name with blanks", true},
      {"\x01\x7f\xc3\xa9", true},                 {"%5", true},
      {"a%5cb", true},      {"", false},          {".", false},
      {"..", false},        {"a/b", false},       {"/", false},
      {"a\"b", false},      {"a*b", false},       {"a:b", false},
      {"a<b", false},       {"a>b", false},       {"a?b", false},
      {"a\\b", false},      {"a|b", false},
  };
  for (const Case& c : plain) EXPECT_EQ(IsValidFileName(c.text, false), c.ok) << c.text;

  // In escaped mode, %5c and %2f are rejected in either hex case, while %25 and a truncated %5
  // pass.
  const Case escaped[] = {
      {"a%5cb", false}, {"a%5Cb", false}, {"%2f", false}, {"x%2F", false},
      {"%25", true},    {"%5", true},     {"a", true},    {"..", false},
  };
  for (const Case& c : escaped) EXPECT_EQ(IsValidFileName(c.text, true), c.ok) << c.text;
  EXPECT_FALSE(IsValidFileName(nullptr, false));
}

TEST(PathRules, IsSafeRelativePath) {
  // ".." inside a name ("/docs/a..b") passes, but a component that starts with ".." ("..x", "...")
  // fails. Empty components from doubled slashes also fail, while "." components pass.
  const Case cases[] = {
      {"", true},            {"a", true},           {"/docs/a..b", true},
      {"dir/file", true},    {"/docs/file", true},  {"a/.", true},
      {"./a", true},         {"..", false},         {"../x", false},
      {"...", false},        {"..x", false},        {"/docs/../etc", false},
      {"a/..", false},       {"a/../b", false},     {"/docs//a", false},
      {"//", false},         {"a:b", false},        {"a\\b", false},
      {"a?", false},         {"x|y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeRelativePath(c.text), c.ok) << c.text;
  // A null path counts as safe, the same as the empty one.
  EXPECT_TRUE(IsSafeRelativePath(nullptr));
}

// IsSafeAbsolutePath needs a leading slash, no empty or ".."-leading component and none of the
// reserved characters. The End form also rejects a trailing slash or a final "." component. "/"
// fails both.
TEST(PathRules, IsSafeAbsolutePathAndEnd) {
  const struct {
    const char* text;
    bool absolute;
    bool end;
  } cases[] = {
      {"/srv/data", true, true},   {"/a", true, true},
      {"/srv/a..b", true, true},   {"/srv/...x", false, false},
      {"/srv/data/", true, false}, {"/srv/.", true, false},
      {"/srv/.x", true, true},     {"/srv/x.", true, true},
      {"/", false, false},         {"", false, false},
      {"srv/data", false, false},  {"D:/data", false, false},
      {"/srv//data", false, false}, {"/srv/../etc", false, false},
      {"/srv/..", false, false},   {"/srv/a\\", false, false},
      {"/srv/a*", false, false},   {"/\xe4\xb8\xad", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeAbsolutePath(c.text), c.absolute) << c.text;
    EXPECT_EQ(IsSafeAbsolutePathEnd(c.text), c.end) << c.text;
  }
  EXPECT_FALSE(IsSafeAbsolutePath(nullptr));
  EXPECT_FALSE(IsSafeAbsolutePathEnd(nullptr));
}

// The root length is passed separately. A path is covered only if it equals the root or continues
// past it with a slash, so "/srv/database" is outside "/srv/data". An empty root covers nothing.
TEST(PathRules, IsAtOrBelowCoversTheRootAndWhatLiesBelowIt) {
  const struct {
    const char* path;
    const char* root;
    bool covered;
  } cases[] = {
      {"/srv/data", "/srv/data", true},        {"/srv/data/a/b", "/srv/data", true},
      {"/srv/database", "/srv/data", false},   {"/srv/dat", "/srv/data", false},
      {"/srv", "/srv/data", false},            {"/srv/data-old/x", "/srv/data", false},
      {"/srv/data", "", false},                {"/", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAtOrBelow(c.path, c.root, strlen(c.root)), c.covered) << c.path << " in " << c.root;
  }
}

}  // namespace
