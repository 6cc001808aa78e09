/*
 * Tests the command-line password tool in two ways and reads each printed value back with the
 * matching stored-password reader. One way drives its in-process entry point, with temporary files
 * in place of the standard streams; the other runs the built program behind a shell pipe.
 * MakeStoredPassword's length limits per kind are tested directly. The last test covers the secret
 * comparison helpers, exact and ignoring case.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/password_cipher.h"
#include "base/password_tool.h"
#include "base/secret_compare.h"

namespace {

// Picks the reader that matches the kind, since each kind's value must be read back with its own
// reader.
bool ReadBack(StoredPasswordKind kind, const std::string& hex, std::string* pw) {
  return kind == StoredPasswordKind::kMail
             ? ReadStoredMailPassword(hex.c_str(), pw)
             : ReadStoredAccountPassword(hex.c_str(), pw);
}

// Runs the tool's core on the given input; returns the exit status.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Rewinds first, as the file position is at the end of what was written.
std::string Slurp(FILE* f) {
  std::string s;
  rewind(f);
  int c;
  while ((c = fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
  return s;
}

// The input is written and rewound before the call so the tool reads it from the start. The
// program name is put in front as argv[0], so callers pass only the arguments, and every temporary
// file is closed before returning.
ToolRun RunTool(std::vector<const char*> args, const std::string& input) {
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  fwrite(input.data(), 1, input.size(), in);
  rewind(in);
  args.insert(args.begin(), "ZorvaPass");
  ToolRun r;
  r.status = RunPasswordTool(static_cast<int>(args.size()), args.data(), in, out, err);
  r.out = Slurp(out);
  r.err = Slurp(err);
  fclose(in);
  fclose(out);
  fclose(err);
  return r;
}

// Strips the one trailing newline printed after the value.
std::string Line(const std::string& s) {
  return !s.empty() && s.back() == '\n' ? s.substr(0, s.size() - 1) : s;
}

}  // namespace

TEST(PasswordTool, AcceptsWhatTheReadersTakeAndRefusesTheRest) {
  const StoredPasswordKind kAccount = StoredPasswordKind::kAccount;
  const StoredPasswordKind kMail = StoredPasswordKind::kMail;
  struct Case {
    std::string password;
    StoredPasswordKind kind;
    bool accepted;
  } cases[] = {
      {"", kAccount, false},
      {"", kMail, false},
      {"x", kAccount, true},
      {"x", kMail, true},
      {"pass word with blanks ", kAccount, true},
      {"p\xc3\xa4ss", kMail, true},
      {std::string("a\0b", 3), kAccount, false},
      {std::string(128, 'k'), kAccount, true},
      {std::string(129, 'k'), kAccount, false},
      {std::string(118, 'm'), kMail, true},
      {std::string(119, 'm'), kMail, false},
      {std::string(128, 'm'), kMail, false},
  };
  // On success the error must be empty and the value must read back exactly; on refusal an error
  // message is required. The limits are 128 characters for an account and 118 for mail, whose
  // 128-byte sealed block is the most the mail reader takes; empty passwords and ones with a NUL
  // inside are refused.
  for (const Case& c : cases) {
    std::string hex = "unchanged";
    std::string error;
    const bool ok = MakeStoredPassword(c.password, c.kind, &hex, &error);
    ASSERT_EQ(ok, c.accepted) << c.password.size() << " chars: " << error;
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_TRUE(error.empty());
    std::string back;
    ASSERT_TRUE(ReadBack(c.kind, hex, &back)) << hex;
    EXPECT_EQ(back, c.password);
    // An account value also fits the 299 characters the account file takes.
    EXPECT_LE(hex.size(), 299u);
  }
}

TEST(PasswordTool, CommandLineAndInputHandling) {
  struct Case {
    std::vector<const char*> args;
    std::string input;
    int status;
    const char* password;    // expected read-back on success
    const char* err_part;    // expected in stderr on failure
  } cases[] = {
      {{}, "secret\n", 0, "secret", nullptr},
      {{"--mail"}, "secret\r\n", 0, "secret", nullptr},
      {{"--account"}, "no newline at end", 0, "no newline at end", nullptr},
      {{}, "first line\nsecond line\n", 0, "first line", nullptr},
      {{"--password", "from arg"}, "ignored\n", 0, "from arg", nullptr},
      {{"--password=eq form"}, "", 0, "eq form", nullptr},
      {{}, "", 1, nullptr, "empty"},
      {{}, "\n", 1, nullptr, "empty"},
      {{"--password", ""}, "x\n", 1, nullptr, "empty"},
      {{"--mail"}, std::string(119, 'm') + "\n", 1, nullptr, "at most 118"},
      {{}, std::string(129, 'a') + "\n", 1, nullptr, "at most 128"},
      {{}, std::string(5000, 'a') + "\n", 1, nullptr, "longer than"},
      {{"--password"}, "", 2, nullptr, "needs a value"},
      {{"--bogus"}, "x\n", 2, nullptr, "unknown argument"},
  };
  // Success prints nothing to stderr, and every failure prints nothing to stdout and puts the
  // program name and ": " in its message. Status 1 marks an unusable password and 2 a bad command
  // line. Only the first input line counts, a trailing CR is dropped, and --password wins over the
  // input.
  for (const Case& c : cases) {
    ToolRun r = RunTool(c.args, c.input);
    ASSERT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(r.err.empty()) << r.err;
      // Only a first argument of --mail selects the mail kind; no argument and --account both give
      // an account value.
      const bool mail = !c.args.empty() && std::string(c.args[0]) == "--mail";
      std::string back;
      ASSERT_TRUE(ReadBack(mail ? StoredPasswordKind::kMail
                                : StoredPasswordKind::kAccount,
                           Line(r.out), &back))
          << r.out;
      EXPECT_EQ(back, c.password);
    } else {
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_NE(r.err.find("ZorvaPass: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
  }
  // --help exits 0 and prints the usage line and both stored-value names to stdout.
  ToolRun help = RunTool({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: ZorvaPass"), std::string::npos);
  EXPECT_NE(help.out.find("Mail_spassword"), std::string::npos);
  EXPECT_NE(help.out.find("SPass_Word"), std::string::npos);
}

TEST(PasswordTool, BuiltProgramThroughAPipe) {
  // The path of the built program comes from the build as a macro, and the shell quotes keep a
  // path with spaces as one word.
  const std::string bin = ZORVA_PASS_BIN;
  FILE* p = popen(("printf 'mail pw\\n' | '" + bin + "' --mail").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // WIFEXITED rules out a death by signal before the exit code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string back;
  ASSERT_TRUE(ReadStoredMailPassword(Line(out).c_str(), &back)) << out;
  EXPECT_EQ(back, "mail pw");

  p = popen(("printf '\\n' | '" + bin + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  // The output is drained and discarded before pclose, and stderr goes to /dev/null, since only
  // exit status 1 for an empty line is checked.
  while (fread(buf, 1, sizeof(buf), p) > 0) {
  }
  status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(SecretCompare, EqualOnlyForTheSameBytesAndLength) {
  struct Case {
    const char* a;
    const char* b;
    bool exact;
    bool ignoring_case;
  } cases[] = {
      {"", "", true, true},
      {"secret", "secret", true, true},
      {"secret", "secreT", false, true},
      {"0a1B9f", "0A1b9F", false, true},
      {"secret", "secret ", false, false},
      {"secret", "secre", false, false},
      {"secret", "", false, false},
      {"a[", "A{", false, false},  // only letters fold: '[' and '{' differ by 32 too
      {"@", "`", false, false},
  };
  // Both helpers need equal lengths, and case folding only makes the mixed-case pairs match.
  for (const Case& c : cases) {
    EXPECT_EQ(SecretEquals(c.a, c.b), c.exact) << c.a << " / " << c.b;
    EXPECT_EQ(SecretEqualsIgnoreCase(c.a, c.b), c.ignoring_case) << c.a << " / " << c.b;
  }
  // Bytes after an embedded NUL still count, so these values with the same prefix differ.
  EXPECT_FALSE(SecretEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_TRUE(SecretEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
}
