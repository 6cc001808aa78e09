#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ini_file.h"
#include "support/unprivileged_child.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> Lines(const KZ_IniRW& ini) {
  std::vector<std::string> v;
  for (size_t i = 0; i < ini.LineCount(); ++i) v.push_back(ini.LineText(i));
  return v;
}

uint64_t Fp(const std::string& s) { return IniFingerprint(s.data(), s.size()); }

// A private directory per test, removed with everything in it.
class IniFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base ? base : "/tmp") +
                        "/ini_rw_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  // Opens a file holding text in ini.
  std::string Load(KZ_IniRW& ini, const std::string& text,
                   const std::string& name = "t.ini") {
    std::string path = PathOf(name);
    WriteAll(path, text);
    EXPECT_TRUE(ini.Open(path.c_str()));
    return path;
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// Lowers one resource limit for the life of the object.
class LimitGuard {
 public:
  LimitGuard(int resource, rlim_t soft) : resource_(resource) {
    getrlimit(resource_, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = setrlimit(resource_, &lowered) == 0;
  }
  ~LimitGuard() { setrlimit(resource_, &saved_); }
  bool ok() const { return ok_; }

 private:
  int resource_;
  struct rlimit saved_;
  bool ok_ = false;
};

// The lowest descriptor number not in use.
int LowestFreeFd() {
  int fd = dup(0);
  if (fd >= 0) close(fd);
  return fd;
}

}  // namespace

TEST(IniFingerprint, FoldsCaseAndLengthIntoEightBytes) {
  // byte 0 = 'a', byte 1 ^= 'b', byte 7 = length.
  EXPECT_EQ(Fp("ab"), 0x0200000000006261ull);
  // The eighth character folds back into byte 0: 'a' ^ 'h' = 0x09.
  EXPECT_EQ(Fp("abcdefgh"), 0x0867666564636209ull);
  EXPECT_EQ(Fp("[Main]"), Fp("[mAIN]"));
  EXPECT_NE(Fp("[Main]"), Fp("[Mains]"));
  // Length is taken modulo 255.
  EXPECT_EQ(Fp(std::string(255, 'a')) >> 56, 0u);
  EXPECT_EQ(Fp(std::string(256, 'a')) >> 56, 1u);
  EXPECT_EQ(Fp(""), 0u);
  EXPECT_NE(Fp(std::string(kIniMaxFingerprintText, 'a')), 0u);
  EXPECT_EQ(Fp(std::string(kIniMaxFingerprintText + 1, 'a')), 0u);
  EXPECT_EQ(IniFingerprint(nullptr, 3), 0u);
}

TEST(IniLine, TrimAndClassifyTable) {
  struct Case {
    std::string read;
    std::string text;
    IniLineKind kind;
    std::string fingerprinted;  // text whose fingerprint is stored, "" for 0
  };
  const IniLineKind kO = IniLineKind::kOther;
  const IniLineKind kS = IniLineKind::kSection;
  const IniLineKind kK = IniLineKind::kKey;
  const std::vector<Case> cases = {
      {"  [Main]  \r\n", "[Main]", kS, "[Main]"},
      {"[x]\n", "[x]", kS, "[x]"},
      {"[a b]", "[a b]", kS, "[a b]"},
      {"[]", "[]", kO, ""},
      {"[", "[", kO, ""},
      {"[x=1", "[x=1", kK, "[x"},
      {"[A]=5", "[A]=5", kK, "[A]"},
      {"[x]y", "[x]y", kO, ""},
      {"#a=1", "#a=1", kO, ""},
      {";a=1", ";a=1", kO, ""},
      {"/a=1", "/a=1", kO, ""},
      {"=abc", "=abc", kO, ""},
      {"a=", "a=", kK, "a"},
      {"Port =21", "Port =21", kK, "Port "},
      {"\v\f key = v \t\n", "key = v", kK, "key "},
      {"a=b=c", "a=b=c", kK, "a"},
      {"a=1\r\n", "a=1", kK, "a"},
      {"a=1\rjunk\n", "a=1", kK, "a"},
      {"", "", kO, ""},
      {" \t \n", "", kO, ""},
      {"x", "x", kO, ""},
      {"  y  ", "y", kO, ""},
      {"plain text", "plain text", kO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("read: '" + c.read + "'");
    std::string text = TrimIniRead(c.read.data(), c.read.size());
    EXPECT_EQ(text, c.text);
    uint64_t fp = 12345;
    EXPECT_EQ(ClassifyIniLine(text.data(), text.size(), &fp), c.kind);
    EXPECT_EQ(fp, c.fingerprinted.empty() ? 0u : Fp(c.fingerprinted));
  }
}

TEST_F(IniFiles, LookUpTable) {
  struct Case {
    std::string file;
    std::string section;
    std::string key;
    bool found;
    std::string value;  // as GetString into a string gives it
  };
  const std::vector<Case> cases = {
      // Both names ignore case.
      {"[MAIN]\nPORT=21\n", "main", "port", true, "21"},
      {"  [Main]  \n  k = v  \n", "Main", "k ", true, "v"},
      // The key is matched by its exact length.
      {"[Main]\nPort =21\n", "Main", "Port", false, ""},
      {"[Main]\nPort =21\n", "Main", "Port ", true, "21"},
      {"[Main]\nPort= 21\n", "Main", "Port", true, "21"},
      {"[S]\nkx=1\n", "S", "k", false, ""},
      {"[S]\nk=1\n", "S", "kx", false, ""},
      {"[Se]\nk=1\n", "S", "k", false, ""},
      {"[S]\nk=1\n", "S ", "k", false, ""},
      // Only the first section occurrence and the first key count.
      {"[A]\na=1\n[A]\nb=2\n", "A", "a", true, "1"},
      {"[A]\na=1\n[A]\nb=2\n", "A", "b", false, ""},
      {"[A]\nk=1\nK=2\n", "a", "k", true, "1"},
      // A key belongs to the section above it and to no other.
      {"[S]\nk=1\n[T]\nk=2\n", "T", "k", true, "2"},
      {"[S]\nk=1\n[T]\nj=2\n", "T", "k", false, ""},
      {"a=1\n[S]\nb=2\n", "S", "a", false, ""},
      // Comments and other lines are no keys; the split is at the first '='.
      {"[S]\n#a=1\n", "S", "#a", false, ""},
      {"[S]\n;a=1\n", "S", ";a", false, ""},
      {"[S]\n=abc\n", "S", "=abc", false, ""},
      {"[S]\n[x=1\n", "S", "[x", true, "1"},
      {"[S]\nkey=a=b\n", "S", "key", true, "a=b"},
      {"[S]\na=\n", "S", "a", true, ""},
      {"[S]\r\nk=v w\r\n", "s", "K", true, "v w"},
      // '[]' is no header, so the key stays in [S].
      {"[S]\n[]\nk=1\n", "S", "k", true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("file: '" + c.file + "' look-up " + c.section + "/" + c.key);
    KZ_IniRW ini;
    Load(ini, c.file);
    EXPECT_EQ(ini.KeyExists(c.section.c_str(), c.key.c_str()), c.found);
    std::string value = "stale";
    EXPECT_EQ(ini.GetString(c.section.c_str(), c.key.c_str(), value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(IniFiles, LookUpRefusesBadArguments) {
  KZ_IniRW ini;
  std::string long_section(kIniMaxSectionName + 1, 's');
  std::string long_key(kIniMaxKeyName + 1, 'k');
  Load(ini, "[S]\nk=1\n");
  EXPECT_FALSE(ini.KeyExists(nullptr, "k"));
  EXPECT_FALSE(ini.KeyExists("S", nullptr));
  EXPECT_FALSE(ini.KeyExists("", "k"));
  EXPECT_FALSE(ini.KeyExists("S", ""));
  EXPECT_FALSE(ini.KeyExists(long_section.c_str(), "k"));
  EXPECT_FALSE(ini.KeyExists("S", long_key.c_str()));
  EXPECT_TRUE(ini.KeyExists("S", "k"));
  KZ_IniRW never_opened;
  EXPECT_FALSE(never_opened.KeyExists("S", "k"));
  EXPECT_EQ(never_opened.GetInt("S", "k", 5), 5);
}

TEST_F(IniFiles, NumericGettersTable) {
  struct Case {
    std::string value;
    int i32;
    unsigned int u32;
    int64_t i64;
    uint64_t u64;
    float f;
  };
  // 77 is the default passed to every getter: what does not parse gives it.
  const std::vector<Case> cases = {
      {"12abc", 12, 12, 12, 12, 12.0f},
      {"   -7", -7, 4294967289u, -7, 18446744073709551609ull, -7.0f},
      {"+5", 5, 5, 5, 5, 5.0f},
      {"1.5", 1, 1, 1, 1, 1.5f},
      {"0x10", 0, 0, 0, 0, 16.0f},
      {"abc", 77, 77, 77, 77, 77.0f},
      {"", 77, 77, 77, 77, 77.0f},
      {"- 3", 77, 77, 77, 77, 77.0f},
      {"99999999999", INT_MAX, UINT_MAX, 99999999999ll, 99999999999ull,
       99999999999.0f},
      {"-99999999999", INT_MIN, UINT_MAX, -99999999999ll,
       18446744073709551615ull - 99999999999ull + 1, -99999999999.0f},
      {"4294967296", INT_MAX, UINT_MAX, 4294967296ll, 4294967296ull,
       4294967296.0f},
      {"99999999999999999999", INT_MAX, UINT_MAX, INT64_MAX, UINT64_MAX,
       1e20f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: '" + c.value + "'");
    KZ_IniRW ini;
    Load(ini, "[N]\nv=" + c.value + "\n");
    EXPECT_EQ(ini.GetInt("N", "v", 77), c.i32);
    EXPECT_EQ(ini.GetUInt("N", "v", 77u), c.u32);
    EXPECT_EQ(ini.GetInt64("N", "v", 77), c.i64);
    EXPECT_EQ(ini.GetUInt64("N", "v", 77u), c.u64);
    EXPECT_FLOAT_EQ(ini.GetFloat("N", "v", 77.0f), c.f);
    // Without a default the fall-back is 0.
    bool parses = c.i32 != 77;
    EXPECT_EQ(ini.GetInt("N", "v"), parses ? c.i32 : 0);
    EXPECT_EQ(ini.GetUInt64("N", "v"), parses ? c.u64 : 0u);
    EXPECT_FLOAT_EQ(ini.GetFloat("N", "v"), parses ? c.f : 0.0f);
  }
  KZ_IniRW ini;
  Load(ini, "[N]\nv=1\n");
  EXPECT_EQ(ini.GetInt("N", "missing"), 0);
  EXPECT_EQ(ini.GetUInt("N", "missing"), 0u);
  EXPECT_EQ(ini.GetInt64("N", "missing"), 0);
  EXPECT_EQ(ini.GetUInt64("N", "missing"), 0u);
  EXPECT_EQ(ini.GetFloat("N", "missing"), 0.0f);
  EXPECT_EQ(ini.GetInt64("N", "missing", -9), -9);
}

TEST_F(IniFiles, StringIntoBufferTable) {
  struct Case {
    const char* key;  // in the file below
    int size;
    int result;
    std::string buffer;
  };
  // 'pad' holds trailing blanks, which only an edit can leave in a value.
  const std::string file =
      "[S]\nabcd=abcd\nabc=abc\nlead=   abc\nempty=\nblank=  \n"
      "ctl=\b\tv w\b\n";
  const std::vector<Case> cases = {
      {"abcd", 4, 0, ""},
      {"abcd", 5, 1, "abcd"},
      {"abc", 4, 1, "abc"},
      {"lead", 4, 1, "abc"},
      {"empty", 4, 1, ""},
      {"blank", 1, 1, ""},
      {"missing", 4, 0, ""},
      {"pad", 5, 1, "ab"},
      {"pad", 4, 0, ""},
      {"ctl", 16, 1, "\b\tv w\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key + " size " + std::to_string(c.size));
    KZ_IniRW ini;
    Load(ini, file);
    ASSERT_TRUE(ini.SetValue("S", "pad", "ab  "));
    char buf[32];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(ini.GetString("S", c.key, buf, c.size), c.result);
    EXPECT_EQ(std::string(buf), c.buffer);
    ini.SetAutoSave(false);
  }

  KZ_IniRW ini;
  Load(ini, file);
  char buf[8] = "ZZZZZZZ";
  EXPECT_EQ(ini.GetString("S", "abc", buf, 0), 0);
  EXPECT_EQ(ini.GetString("S", "abc", buf, -1), 0);
  EXPECT_EQ(std::string(buf), "ZZZZZZZ");  // untouched
  EXPECT_EQ(ini.GetString("S", "abc", nullptr, 8), 0);
  // The string form also trims backspaces.
  std::string s;
  EXPECT_TRUE(ini.GetString("S", "ctl", s));
  EXPECT_EQ(s, "v w");
  EXPECT_TRUE(ini.GetString("S", "blank", s));
  EXPECT_EQ(s, "");
}

TEST_F(IniFiles, StringWithDefaultTable) {
  struct Case {
    const char* key;
    int size;
    const char* def;
    int result;
    std::string buffer;
  };
  const std::string file = "[S]\nabcd=abcd\nabc= abc \nempty=\n";
  const std::vector<Case> cases = {
      {"missing", 8, "dflt", 1, "dflt"},
      {"empty", 8, "dflt", 1, "dflt"},
      {"abcd", 4, "dfl", 0, "dfl"},
      {"abc", 4, "dflt", 1, "abc"},
      {"missing", 3, "dflt", 1, "df"},
      {"missing", 1, "dflt", 1, ""},
      {"missing", 8, nullptr, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key + " size " + std::to_string(c.size));
    KZ_IniRW ini;
    Load(ini, file);
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(ini.GetStringDef("S", c.key, buf, c.size, c.def), c.result);
    EXPECT_EQ(std::string(buf), c.buffer);
  }
}

TEST_F(IniFiles, SetValueInsertionTable) {
  struct Case {
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      // Before the blank line that separates it from the next section.
      {"[A]\na=1\n\n[B]\n", "A", "x", "9", {"[A]", "a=1", "x=9", "", "[B]"}},
      // Or before a comment that leads the next section.
      {"[A]\na=1\n# B\n[B]\n", "A", "x", "9", {"[A]", "a=1", "x=9", "# B", "[B]"}},
      // A header directly followed by the next one gets the key between them.
      {"[A]\n[B]\n", "A", "x", "9", {"[A]", "x=9", "[B]"}},
      {"[A]\na=1\n[B]\n", "A", "x", "9", {"[A]", "x=9", "a=1", "[B]"}},
      // The last section gets new keys directly after its header.
      {"[A]\na=1\n", "A", "x", "9", {"[A]", "x=9", "a=1"}},
      // An existing key is rewritten in place, spelled as the caller spells it.
      {"[A]\nA=1\nb=2\n", "a", "a", "7", {"[A]", "a=7", "b=2"}},
      {"[A]\nk=1\n", "A", "k", nullptr, {"[A]", "k="}},
      // A missing section is appended, without a blank line before it.
      {"[A]\na=1\n", "B", "b", "2", {"[A]", "a=1", "[B]", "b=2"}},
      {"", "S", "k", "1", {"[S]", "k=1"}},
      {"\n\n  \n", "S", "k", "1", {"[S]", "k=1"}},
      // Only the first of two equal sections is edited.
      {"[A]\na=1\n\n[A]\nb=2\n", "A", "b", "3",
       {"[A]", "a=1", "b=3", "", "[A]", "b=2"}},
      // 'Port ' is another key than 'Port'.
      {"[A]\nPort =21\n", "A", "Port", "22", {"[A]", "Port=22", "Port =21"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("before: '" + c.before + "' set " + c.section + "/" + c.key);
    KZ_IniRW ini;
    std::string path = Load(ini, c.before);
    ASSERT_TRUE(ini.SetValue(c.section, c.key, c.value));
    EXPECT_TRUE(ini.Dirty());
    EXPECT_EQ(Lines(ini), c.after);
    // The edited line is found again, before and after a save and reload.
    std::string expected = c.value != nullptr ? c.value : "";
    std::string got;
    EXPECT_TRUE(ini.GetString(c.section, c.key, got));
    EXPECT_EQ(got, expected);
    ASSERT_EQ(ini.Save(), 1);
    EXPECT_FALSE(ini.Dirty());
    KZ_IniRW again;
    again.Open(path.c_str());
    EXPECT_EQ(Lines(again), c.after);
    for (size_t i = 0; i < again.LineCount(); ++i) {
      EXPECT_EQ(again.LineKind(i), ini.LineKind(i)) << "line " << i;
      EXPECT_EQ(again.LineFingerprint(i), ini.LineFingerprint(i)) << "line " << i;
    }
  }
}

TEST_F(IniFiles, SetValueRefusals) {
  std::string long_section(kIniMaxSectionName + 1, 's');
  std::string long_key(kIniMaxKeyName + 1, 'k');
  std::string max_section(kIniMaxSectionName, 's');
  std::string max_key(kIniMaxKeyName, 'k');
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  const std::vector<Case> refused = {
      {nullptr, "k", "1"},
      {"", "k", "1"},
      {"S", nullptr, "1"},
      {"S", "", "1"},
      {long_section.c_str(), "k", "1"},
      {"S", long_key.c_str(), "1"},
      // Line breaks would plant lines of their own; '=' would move the key.
      {"S", "k", "1\n[Admin]\nx=1"},
      {"S", "k", "1\rx=2"},
      {"S\n[T]", "k", "1"},
      {"S", "k\nx", "1"},
      {"S", "a=b", "1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string("key ") + (c.key ? c.key : "(null)"));
    KZ_IniRW ini;
    Load(ini, "[S]\nk=0\n");
    EXPECT_FALSE(ini.SetValue(c.section, c.key, c.value));
    EXPECT_EQ(Lines(ini), (std::vector<std::string>{"[S]", "k=0"}));
  }
  KZ_IniRW ini;
  std::string path = Load(ini, "[S]\nk=0\n");
  EXPECT_TRUE(ini.SetValue(max_section.c_str(), "k", "1"));
  EXPECT_TRUE(ini.SetValue("S", max_key.c_str(), "1"));
  EXPECT_EQ(ini.GetInt(max_section.c_str(), "k"), 1);
  EXPECT_EQ(ini.GetInt("S", max_key.c_str()), 1);
  // The value's own '=' is fine: the split is at the first one.
  EXPECT_TRUE(ini.SetValue("S", "k", "a=b"));
  std::string got;
  EXPECT_TRUE(ini.GetString("S", "k", got));
  EXPECT_EQ(got, "a=b");
}

TEST_F(IniFiles, NumericSettersFormat) {
  KZ_IniRW ini;
  Load(ini, "");
  ASSERT_TRUE(ini.SetInt("N", "i", -12));
  ASSERT_TRUE(ini.SetUInt("N", "u", 4294967295u));
  ASSERT_TRUE(ini.SetInt64("N", "i64", INT64_MIN));
  ASSERT_TRUE(ini.SetUInt64("N", "u64", UINT64_MAX));
  ASSERT_TRUE(ini.SetFloat("N", "f", 1.25f));
  ASSERT_TRUE(ini.SetFloat("N", "big", 3.0e38f));
  std::string s;
  ini.GetString("N", "i", s);
  EXPECT_EQ(s, "-12");
  ini.GetString("N", "u", s);
  EXPECT_EQ(s, "4294967295");
  ini.GetString("N", "i64", s);
  EXPECT_EQ(s, "-9223372036854775808");
  ini.GetString("N", "u64", s);
  EXPECT_EQ(s, "18446744073709551615");
  ini.GetString("N", "f", s);
  EXPECT_EQ(s, "1.250000");
  EXPECT_EQ(ini.GetInt64("N", "i64"), INT64_MIN);
  EXPECT_EQ(ini.GetUInt64("N", "u64"), UINT64_MAX);
  EXPECT_FLOAT_EQ(ini.GetFloat("N", "big"), 3.0e38f);
}

TEST_F(IniFiles, DeleteSectionAndKey) {
  const std::string file = "[A]\na=1\na=2\n\n[B]\nb=1\n\n[A]\nc=1\n";
  struct Case {
    bool whole_section;
    const char* section;
    const char* key;
    bool result;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      // The section goes with every line up to the next header.
      {true, "a", nullptr, true, {"[B]", "b=1", "", "[A]", "c=1"}},
      {true, "B", nullptr, true, {"[A]", "a=1", "a=2", "", "[A]", "c=1"}},
      {true, "C", nullptr, false,
       {"[A]", "a=1", "a=2", "", "[B]", "b=1", "", "[A]", "c=1"}},
      // Only the first matching key of the first section occurrence.
      {false, "A", "A", true,
       {"[A]", "a=2", "", "[B]", "b=1", "", "[A]", "c=1"}},
      {false, "A", "c", true,
       {"[A]", "a=1", "a=2", "", "[B]", "b=1", "", "[A]", "c=1"}},
      {false, "C", "a", false,
       {"[A]", "a=1", "a=2", "", "[B]", "b=1", "", "[A]", "c=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.whole_section ? "section " : "key ") + c.section);
    KZ_IniRW ini;
    Load(ini, file);
    bool result = c.whole_section ? ini.DeleteSection(c.section)
                                  : ini.DeleteKey(c.section, c.key);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Lines(ini), c.after);
    ini.SetAutoSave(false);
  }
  KZ_IniRW ini;
  Load(ini, file);
  EXPECT_FALSE(ini.DeleteSection(nullptr));
  EXPECT_FALSE(ini.DeleteSection(""));
  EXPECT_FALSE(ini.DeleteKey("A", nullptr));
  EXPECT_FALSE(ini.DeleteKey("A", ""));
  // After deleting the first [A], the second one answers.
  EXPECT_TRUE(ini.DeleteSection("A"));
  EXPECT_EQ(ini.GetInt("A", "c"), 1);
}

TEST_F(IniFiles, SaveChangesOnlyEditedLinesAndWhiteSpace) {
  const std::string original =
      "# service settings\r\n"
      "\r\n"
      "  [Zorva_ftp]  \r\n"
      "Service_portv4 = 21\r\n"
      "\tMax_users=50   \r\n"
      "some text the reader does not know\r\n"
      "; Max_users=999\r\n"
      "\r\n"
      "[Zorva_http]\r\n"
      "Http_port=80\r\n"
      "   \r\n"
      "\r\n";
  KZ_IniRW ini;
  std::string path = Load(ini, original);
  EXPECT_EQ(ini.GetInt("zorva_ftp", "max_users"), 50);
  EXPECT_EQ(ini.GetInt("zorva_ftp", "Service_portv4 "), 21);
  ASSERT_TRUE(ini.SetInt("Zorva_ftp", "Max_users", 60));
  ASSERT_TRUE(ini.SetInt("Zorva_ftp", "Log_level", 3));
  ASSERT_EQ(ini.Save(), 1);
  EXPECT_EQ(ReadAll(path),
            "# service settings\n"
            "\n"
            "[Zorva_ftp]\n"
            "Service_portv4 = 21\n"
            "Max_users=60\n"
            "some text the reader does not know\n"
            "; Max_users=999\n"
            "Log_level=3\n"
            "\n"
            "[Zorva_http]\n"
            "Http_port=80\n");
  // No temporary file is left beside it.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"t.ini"});
}

TEST_F(IniFiles, BlankOnlyFileLoadsEmptyAndSavesEmpty) {
  KZ_IniRW ini;
  std::string path = Load(ini, "\n   \r\n\t\n\n");
  EXPECT_EQ(ini.LineCount(), 0u);
  EXPECT_EQ(ini.Save(), 1);
  EXPECT_EQ(ReadAll(path), "");
}

TEST_F(IniFiles, CarriageReturnOnlyLineEndsKeepEveryLine) {
  KZ_IniRW ini;
  std::string path = Load(ini, "[S]\rk=1\rj=2\r\r");
  EXPECT_EQ(Lines(ini), (std::vector<std::string>{"[S]", "k=1", "j=2"}));
  EXPECT_EQ(ini.GetInt("S", "j"), 2);
  EXPECT_EQ(ini.Save(), 1);
  EXPECT_EQ(ReadAll(path), "[S]\nk=1\nj=2\n");
}

TEST_F(IniFiles, LeadingNewlineOption) {
  KZ_IniRW ini;
  std::string path = Load(ini, "[S]\nk=1\n");
  ini.SetLeadingNewline(true);
  EXPECT_EQ(ini.Save(), 1);
  EXPECT_EQ(ReadAll(path), "\n[S]\nk=1\n");
}

TEST_F(IniFiles, MissingFileIsCreatedByAutoSave) {
  std::string path = PathOf("new.ini");
  {
    KZ_IniRW ini;
    EXPECT_FALSE(ini.Open(path.c_str()));
    EXPECT_TRUE(ini.Loaded());
    EXPECT_EQ(ini.LineCount(), 0u);
    EXPECT_TRUE(ini.SetInt("Mail_dns", "result", -100));
  }
  EXPECT_EQ(ReadAll(path), "[Mail_dns]\nresult=-100\n");
  // A new file gets the mode the umask leaves of 0666.
  mode_t mask = umask(022);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

  std::string quiet = PathOf("quiet.ini");
  {
    KZ_IniRW ini;
    ini.SetAutoSave(false);
    EXPECT_FALSE(ini.Open(quiet.c_str()));
    EXPECT_TRUE(ini.SetInt("S", "k", 1));
  }
  EXPECT_FALSE(fs::exists(quiet));
}

TEST_F(IniFiles, OpeningAnotherFileSavesPendingEdits) {
  std::string first = PathOf("a.ini");
  std::string second = PathOf("b.ini");
  WriteAll(first, "[S]\nk=1\n");
  WriteAll(second, "[T]\nj=2\n");
  KZ_IniRW ini;
  ASSERT_TRUE(ini.Open(first.c_str()));
  ASSERT_TRUE(ini.SetInt("S", "k", 5));
  ASSERT_TRUE(ini.Open(second.c_str()));
  EXPECT_EQ(ReadAll(first), "[S]\nk=5\n");
  EXPECT_FALSE(ini.KeyExists("S", "k"));
  EXPECT_EQ(ini.GetInt("T", "j"), 2);
}

TEST_F(IniFiles, ClosedObjectRefusesEverythingAndLeavesFileAlone) {
  KZ_IniRW ini;
  std::string path = Load(ini, "[S]\nk=1\n");
  ini.Close();
  EXPECT_FALSE(ini.Loaded());
  EXPECT_FALSE(ini.KeyExists("S", "k"));
  EXPECT_EQ(ini.GetInt("S", "k", 9), 9);
  EXPECT_FALSE(ini.SetInt("S", "k", 2));
  EXPECT_FALSE(ini.DeleteSection("S"));
  // Saving what is no longer held would empty the file.
  EXPECT_EQ(ini.Save(), 0);
  EXPECT_EQ(ReadAll(path), "[S]\nk=1\n");
  KZ_IniRW no_path;
  EXPECT_EQ(no_path.Load(), 0);
  EXPECT_TRUE(no_path.Loaded());
  EXPECT_TRUE(no_path.SetInt("S", "k", 1));
  EXPECT_EQ(no_path.Save(), 0);
}

TEST_F(IniFiles, LongPhysicalLinesAreSplitIntoReads) {
  const size_t piece = kIniReadBuffer - 1;  // characters one read takes
  // 'k=' plus 5000 characters: the first read holds the key and 3597 of them,
  // the second read the remaining 1403 as a line of its own.
  std::string value(5000, 'v');
  // A line of exactly one read's length leaves its line feed to a read of its
  // own, which stores a blank line.
  std::string exact(piece, 'x');
  // One character less, and the line feed fits the same read.
  std::string fits(piece - 1, 'y');
  KZ_IniRW ini;
  Load(ini, "[S]\nk=" + value + "\n" + exact + "\n" + fits + "\nz=1\n");
  std::vector<std::string> expected = {
      "[S]", "k=" + value.substr(0, piece - 2), value.substr(piece - 2), exact, "",
      fits, "z=1"};
  EXPECT_EQ(Lines(ini), expected);
  std::string got;
  EXPECT_TRUE(ini.GetString("S", "k", got));
  EXPECT_EQ(got.size(), piece - 2);
  EXPECT_EQ(ini.GetInt("S", "z"), 1);
}

TEST_F(IniFiles, ReadLimitKeepsTheHeadAndNeverCutsTheFile) {
  // One header and 18004 keys: the reads stop after the header and 17999 keys.
  std::string text = "[S]\n";
  for (int i = 1; i <= kIniMaxReads + 4; ++i) {
    text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  }
  KZ_IniRW ini;
  std::string path = Load(ini, text);
  EXPECT_EQ(ini.LineCount(), static_cast<size_t>(kIniMaxReads));
  EXPECT_EQ(ini.GetInt("S", "k17999"), 17999);
  EXPECT_FALSE(ini.KeyExists("S", "k18000"));
  // Writing back only the head would drop the rest of the file.
  EXPECT_TRUE(ini.SetInt("S", "k1", 100));
  EXPECT_EQ(ini.Save(), 0);
  ini.Close();
  EXPECT_EQ(ReadAll(path), text);

  // A file of exactly as many lines as reads is held whole.
  std::string whole = "[S]\n";
  for (int i = 1; i < kIniMaxReads; ++i) whole += "k" + std::to_string(i) + "=1\n";
  path = Load(ini, whole, "whole.ini");
  EXPECT_EQ(ini.LineCount(), static_cast<size_t>(kIniMaxReads));
  EXPECT_EQ(ini.Save(), 1);
  EXPECT_EQ(ReadAll(path), whole);
}

TEST_F(IniFiles, OwnerOnlyFilesAreSaved0600WhateverWasThere) {
  const mode_t old_mask = umask(0);
  struct Case {
    int existing_mode;  // -1: a new file
  } cases[] = {{-1}, {0644}, {0666}, {0600}, {0400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing_mode);
    std::string path = PathOf("private.ini");
    unlink(path.c_str());
    if (c.existing_mode >= 0) {
      std::ofstream(path) << "[S]\nk=1\n";
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    {
      KZ_IniRW ini;
      ini.SetAutoSave(false);
      ini.SetOwnerOnly(true);
      ini.Open(path.c_str());
      ASSERT_TRUE(ini.SetInt("S", "k", 2));
      ASSERT_EQ(ini.Save(), 1);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(path), "[S]\nk=2\n");
  }
  umask(old_mask);
}

TEST_F(IniFiles, SaveKeepsModeAndFollowsSymbolicLink) {
  for (mode_t mode : {0600u, 0640u, 0604u}) {
    SCOPED_TRACE(mode);
    KZ_IniRW ini;
    std::string path = Load(ini, "[S]\nk=1\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(ini.SetInt("S", "k", 2));
    ASSERT_EQ(ini.Save(), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadAll(path), "[S]\nk=2\n");
  }

  std::string target = PathOf("real.ini");
  std::string link = PathOf("link.ini");
  WriteAll(target, "[S]\nk=1\n");
  ASSERT_EQ(symlink("real.ini", link.c_str()), 0);
  KZ_IniRW ini;
  ASSERT_TRUE(ini.Open(link.c_str()));
  ASSERT_TRUE(ini.SetInt("S", "k", 3));
  ASSERT_EQ(ini.Save(), 1);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadAll(target), "[S]\nk=3\n");
}

// A failed write must never leave the file cut short: the original stays
// as it was and the edits stay pending.
TEST_F(IniFiles, WriteErrorLeavesOriginalIntact) {
  std::string original = "[S]\nk=1\n";
  for (int i = 0; i < 200; ++i) original += "key" + std::to_string(i) + "=value\n";
  KZ_IniRW ini;
  std::string path = Load(ini, original);
  ASSERT_TRUE(ini.SetInt("S", "k", 2));
  {
    // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
    struct sigaction ignore = {};
    struct sigaction saved = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    LimitGuard limit(RLIMIT_FSIZE, 100);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(ini.Save(), 0);
    sigaction(SIGXFSZ, &saved, nullptr);
  }
  EXPECT_EQ(ReadAll(path), original);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"t.ini"});
  EXPECT_TRUE(ini.Dirty());
  EXPECT_EQ(ini.Save(), 1);
  EXPECT_EQ(ReadAll(path).substr(0, 8), "[S]\nk=2\n");
}

TEST_F(IniFiles, TemporaryFileNotCreatableLeavesOriginalIntact) {
  KZ_IniRW ini;
  std::string path = Load(ini, "[S]\nk=1\n");
  ASSERT_TRUE(ini.SetInt("S", "k", 2));
  {
    // No descriptor left for the temporary file.
    LimitGuard limit(RLIMIT_NOFILE, static_cast<rlim_t>(LowestFreeFd()));
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(ini.Save(), 0);
  }
  EXPECT_EQ(ReadAll(path), "[S]\nk=1\n");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"t.ini"});
}

TEST_F(IniFiles, ReadOnlyDirectoryLeavesOriginalIntact) {
  KZ_IniRW ini;
  std::string path = Load(ini, "[S]\nk=1\n");
  ASSERT_TRUE(ini.SetInt("S", "k", 2));
  // A read-only directory does not stop the superuser: then the saves run
  // in a child that has given up those rights, and the directory and the
  // file belong to the user it became.
  const bool superuser = geteuid() == 0;
  if (superuser) {
    ASSERT_EQ(chown(dir_.c_str(), kUnprivilegedUid, kUnprivilegedGid), 0);
    ASSERT_EQ(chown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid), 0);
  }
  auto save = [&] { return superuser ? RunUnprivileged([&] { return ini.Save(); }) : ini.Save(); };

  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  const int refused = save();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  if (refused == kCannotDropRights) {
    GTEST_SKIP() << "this process cannot give up the superuser's rights";
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(ReadAll(path), "[S]\nk=1\n");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"t.ini"});
  // The same user saves once the directory may be written: the directory
  // was what stopped it.
  EXPECT_EQ(save(), 1);
  EXPECT_EQ(ReadAll(path), "[S]\nk=2\n");
}

// A file that is there but could not be read must not be replaced by the
// edits alone.
TEST_F(IniFiles, UnreadableFileIsNeverOverwritten) {
  std::string path = PathOf("t.ini");
  WriteAll(path, "[S]\nk=1\nother=2\n");
  {
    KZ_IniRW ini;
    {
      LimitGuard limit(RLIMIT_NOFILE, static_cast<rlim_t>(LowestFreeFd()));
      ASSERT_TRUE(limit.ok());
      EXPECT_FALSE(ini.Open(path.c_str()));
    }
    EXPECT_TRUE(ini.Loaded());
    EXPECT_TRUE(ini.SetInt("S", "k", 2));
    EXPECT_EQ(ini.Save(), 0);
  }
  EXPECT_EQ(ReadAll(path), "[S]\nk=1\nother=2\n");

  // A directory opens but gives a read error.
  std::string sub = PathOf("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  KZ_IniRW ini;
  EXPECT_FALSE(ini.Open(sub.c_str()));
  EXPECT_TRUE(ini.SetInt("S", "k", 2));
  EXPECT_EQ(ini.Save(), 0);
  EXPECT_TRUE(fs::is_directory(sub));
}

TEST_F(IniFiles, ConcurrentSavesInOneDirectory) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::string path = PathOf("f" + std::to_string(t) + ".ini");
      for (int r = 0; r < kRounds; ++r) {
        KZ_IniRW ini;
        ini.Open(path.c_str());
        ini.SetInt("S", "round", r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(DirEntries(),
            (std::vector<std::string>{"f0.ini", "f1.ini", "f2.ini", "f3.ini"}));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ReadAll(PathOf("f" + std::to_string(t) + ".ini")),
              "[S]\nround=" + std::to_string(kRounds - 1) + "\n");
  }
}
