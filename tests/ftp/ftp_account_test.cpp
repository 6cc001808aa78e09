/*
 * Checks the FTP account table against small hand-written account files: the name hash, the fixed
 * class slots and their labels, the rules a [User_*] section must meet to become active, numeric
 * defaults, login look-up order, enciphered passwords, reloads, the account and report lines, and
 * the per-account bookmarks. Each AccountTest case writes myaccount.ini into a fresh temporary
 * directory that also holds an existing "bk" subdirectory, then calls Load before reading records
 * back by class index. Results are read through Record, Secret and FindLogin, and Record still
 * answers for an index past the last class.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include "base/net_address.h"
#include "base/password_cipher.h"
#include "base/time_text.h"
#include "ftp/ftp_account.h"
#include "support/temp_dir.h"

namespace {

// The expected values show how the hash is built: bytes are packed little-endian into a 32-bit
// accumulator, each full group of four is XORed in and the accumulator is then inverted, and the
// name length is added at the end; for "ab" that gives 2 + 0x6261.
TEST(AccountNameHash, KnownValues) {
  const struct {
    const char* name;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 1 + 0x61},
      {"ab", 2 + 0x6261},
      // After the fourth character the accumulator is inverted.
      {"abcd", 4 + ~0x64636261u},
      {"abcde", 5 + (~0x64636261u ^ 0x65)},
      {"abcdefgh", 8 + ~(~0x64636261u ^ 0x68676665u)},
      {"\xff", 1 + 0xff},
  };
  for (const auto& c : cases) {
    // The 0xff row expects 1 + 0xff, so bytes enter the accumulator unsigned rather than
    // sign-extended.
    EXPECT_EQ(AccountNameHash(c.name, strlen(c.name)), c.hash) << c.name;
  }
  // Different names can share a hash; look-ups must compare the bytes.
  EXPECT_EQ(AccountNameHash("abcde", 5), AccountNameHash("ebcda", 5));
}

// Class indices 0, 2 and 7 carry the admin, temp and proxy roles; the loop checks that the
// neighbouring indices 1, 3, 8 and 15 and the out-of-range 16 carry none.
TEST(AccountClasses, RolesAndLabels) {
  EXPECT_TRUE(IsAdminClass(0));
  EXPECT_TRUE(IsTempClass(2));
  EXPECT_TRUE(IsProxyClass(7));
  for (uint32_t c : {1u, 3u, 8u, 15u, 16u}) {
    EXPECT_FALSE(IsAdminClass(c) || IsTempClass(c) || IsProxyClass(c)) << c;
  }
  // A default-constructed table is usable before any Load, and every listed slot starts inactive
  // with share 1, level 0 and out_level -1.
  KZ_FtpAccount accounts;
  EXPECT_TRUE(accounts.Ready());
  // Indices 16 and 99 both give the "Unknown" slot with class_index 16, so Record clamps any index
  // past the last class instead of failing; user classes 8 to 15 are labelled User_1 to User_8.
  const struct {
    uint32_t index;
    const char* label;
    uint32_t class_index;
  } labels[] = {
      {0, "Admin", 0},    {1, "Guest", 1},   {2, "Temp", 2},     {6, "Monitor", 6},
      {7, "Proxy", 7},    {8, "User_1", 8},  {15, "User_8", 15}, {16, "Unknown", 16},
      {99, "Unknown", 16},
  };
  for (const auto& l : labels) {
    const KZ_AccountRecord& r = accounts.Record(l.index);
    EXPECT_STREQ(r.label, l.label) << l.index;
    EXPECT_EQ(r.class_index, l.class_index) << l.index;
    EXPECT_FALSE(r.active);
    EXPECT_EQ(r.share, 1);
    EXPECT_EQ(r.level, 0);
    EXPECT_EQ(r.out_level, -1);
  }
}

// dir_ is a fresh temporary directory per test, and accounts_ lives through every Load call of one
// test, which lets the loops check that each Load replaces what the previous one read.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The "bk" subdirectory exists so that Backup_dir values pointing at it pass the existence
    // check.
    ASSERT_EQ(mkdir(dir_.Sub("bk").c_str(), 0755), 0);
  }
  std::string File() const { return dir_.Sub("myaccount.ini"); }
  // Truncating in binary mode keeps an earlier, longer file or line-ending translation out of the
  // next load; the ASSERT only returns from this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Load(const std::string& text, bool digest_mode) {
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << text;
    ASSERT_TRUE(accounts_.Load(File().c_str(), digest_mode));
  }

  TempDir dir_;
  KZ_FtpAccount accounts_;
};

// One section of the account file per row, loaded alone into the guest
// class (1).
TEST_F(AccountTest, SectionRules) {
  // 64 characters is the only digest length accepted below; 63 and 65 both leave the account
  // inactive.
  const std::string digest64(64, 'a');
  const std::string bk = dir_.Sub("bk");
  // A copy with backslashes checks that Backup_dir separators become "/" and that one trailing
  // backslash is trimmed like one trailing slash.
  std::string bk_backslashes = bk;
  for (char& c : bk_backslashes) {
    if (c == '/') c = '\\';
  }
  // Rows show that Active_Mode 1 and -1 activate while 0, "yes" and a missing key do not, and that
  // a missing User_Name or password keeps the section inactive whatever else it sets.
  const struct {
    std::string body;
    bool digest_mode;
    bool active;
    std::string user;
    const char* secret;
    std::string backup;
  } cases[] = {
      {"Active_Mode=1\nUser_Name=guest\nPass_Word=x\n", false, true, "guest", "x", ""},
      {"Active_Mode=1\nUser_Name=guest\n", false, false, "", "", ""},
      {"User_Name=guest\nPass_Word=x\n", false, false, "", "", ""},
      {"Active_Mode=0\nUser_Name=guest\nPass_Word=x\n", false, false, "", "", ""},
      {"Active_Mode=yes\nUser_Name=guest\nPass_Word=x\n", false, false, "", "", ""},
      {"Active_Mode=-1\nUser_Name=guest\nPass_Word=x\n", false, true, "guest", "x", ""},
      {"Active_Mode=1\nPass_Word=x\n", false, false, "", "", ""},
      // The backup suffix is cut off the stored name.
      {"Active_Mode=1\nUser_Name=joe.BACK\nPass_Word=x\n", false, true, "joe", "x", ""},
      {"Active_Mode=1\nUser_Name=joe.back\nPass_Word=x\n", false, true, "joe", "x", ""},
      {"Active_Mode=1\nUser_Name=a.backb.BACKc\nPass_Word=x\n", false, true, "a", "x", ""},
      {"Active_Mode=1\nUser_Name=joe.Back\nPass_Word=x\n", false, true, "joe.Back", "x", ""},
      {"Active_Mode=1\nUser_Name=.BACK\nPass_Word=x\n", false, false, "", "", ""},
      // Over-long texts are not read.
      {"Active_Mode=1\nUser_Name=" + std::string(128, 'u') + "\nPass_Word=x\n", false, true,
       std::string(128, 'u'), "x", ""},
      {"Active_Mode=1\nUser_Name=" + std::string(129, 'u') + "\nPass_Word=x\n", false, false,
       "", "", ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word=" + std::string(129, 'p') + "\n", false, false,
       "", "", ""},
      // Digest mode needs exactly 64 characters and reads no plain password.
      {"Active_Mode=1\nUser_Name=g\nPass_Word256=" + digest64 + "\n", true, true, "g",
       digest64.c_str(), ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word256=" + digest64.substr(1) + "\n", true, false,
       "", "", ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word256=" + digest64 + "b\n", true, false, "", "", ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\n", true, false, "", "", ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word256=" + digest64 + "\n", false, false, "", "", ""},
      // Backup directories: existing, absolute and of the safe form only.
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\nBackup_dir=" + bk + "\n", false, true, "g",
       "x", bk},
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\nBackup_dir=" + bk + "/\n", false, true, "g",
       "x", bk},
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\nBackup_dir=" + bk_backslashes + "\\\n", false,
       true, "g", "x", bk},
      // A root left with a trailing "/" or "/." could not be covered itself.
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\nBackup_dir=" + bk + "//\n", false, true, "g",
       "x", ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\nBackup_dir=" + bk + "/.\n", false, true, "g",
       "x", ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\nBackup_dir=" + dir_.Sub("nosuch") + "\n",
       false, true, "g", "x", ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\nBackup_dir=" + bk + "/../bk\n", false, true,
       "g", "x", ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\nBackup_dir=" + bk.substr(1) + "\n", false,
       true, "g", "x", ""},
      {"Active_Mode=1\nUser_Name=g\nPass_Word=x\nBackup_dir=/\n", false, true, "g", "x", ""},
      {"Active_Mode=1\nUser_Name=g\nBackup_dir=" + bk + "\n", false, false, "", "", ""},
  };
  // Every row reloads the same accounts_ object, so the checks on the other classes also show that
  // Load clears what the previous row left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The body always sits under [User_guest], so its result is read from class 1.
    ASSERT_NO_FATAL_FAILURE(Load("[User_guest]\n" + c.body, c.digest_mode));
    EXPECT_EQ(accounts_.DigestMode(), c.digest_mode);
    const KZ_AccountRecord& r = accounts_.Record(1);
    EXPECT_EQ(r.active != 0, c.active);
    if (!c.active) {
      // An inactive account keeps nothing a look-up could use.
      EXPECT_STREQ(r.user_name, "");
      EXPECT_STREQ(r.password, "");
      EXPECT_STREQ(r.password_digest, "");
      continue;
    }
    // Stored names follow the backup-suffix rule: ".BACK" and ".back" are cut at their first place
    // (a.backb.BACKc becomes "a"), ".Back" is kept, and a name that is only ".BACK" becomes empty
    // and leaves the account inactive; 128 characters is the longest name kept.
    EXPECT_EQ(r.user_name, c.user);
    // name_hash comes from the stored name after the suffix cut, so "joe.BACK" hashes as "joe".
    EXPECT_EQ(r.name_hash, AccountNameHash(r.user_name, strlen(r.user_name)));
    // Secret gives the plain password or, in digest mode, the 64-character Pass_Word256 value.
    EXPECT_STREQ(accounts_.Secret(1), c.secret);
    // A rejected Backup_dir leaves backup_dir empty without deactivating the account: trailing
    // "//" or "/.", a missing directory, a ".." segment, a relative path and "/" all give "".
    EXPECT_EQ(r.backup_dir, c.backup);
    // Only the loaded section may become active, so every other class index below kAccountClasses
    // is checked.
    for (uint32_t other = 0; other < kAccountClasses; ++other) {
      if (other != 1) {
        EXPECT_FALSE(accounts_.Record(other).active) << other;
      }
    }
  }
}

// Guest sets no numeric keys and shows the defaults, friend sets every numeric and text key, and
// child sets out-of-range or unparsable values.
TEST_F(AccountTest, NumbersAndDefaults) {
  ASSERT_NO_FATAL_FAILURE(Load(
      "[User_guest]\nActive_Mode=1\nUser_Name=g\nPass_Word=x\n"
      "[User_friend]\nActive_Mode=1\nUser_Name=f\nPass_Word=x\nAccess_Level=3\n"
      "Access_OutLevel=1\nAccess_share=0\nAccess_upload=2\nAccess_speedlimit=104857599\n"
      "Access_nettype=4\nAccess_NoWeb=1\nUser_Respcode=resp\n"
      "[User_child]\nActive_Mode=1\nUser_Name=c\nPass_Word=x\nAccess_speedlimit=104857600\n"
      "Access_share=7\nAccess_Level=oops\n",
      false));
  const KZ_AccountRecord& guest = accounts_.Record(1);
  EXPECT_EQ(guest.level, 0);
  EXPECT_EQ(guest.out_level, -1);
  EXPECT_EQ(guest.share, 1);
  // Unset keys leave level 0, out_level -1, share 1, speed_limit 0 and an empty response code.
  EXPECT_EQ(guest.speed_limit, 0);
  EXPECT_STREQ(guest.response_code, "");
  const KZ_AccountRecord& friend_ = accounts_.Record(3);
  EXPECT_EQ(friend_.level, 3);
  EXPECT_EQ(friend_.out_level, 1);
  EXPECT_EQ(friend_.share, 0);
  EXPECT_EQ(friend_.upload, 2);
  EXPECT_EQ(friend_.speed_limit, 104857599);
  EXPECT_EQ(friend_.net_type, 4);
  EXPECT_EQ(friend_.no_web, 1);
  EXPECT_STREQ(friend_.response_code, "resp");
  const KZ_AccountRecord& child = accounts_.Record(4);
  // 104857599 is kept for friend but 104857600 falls back to 0, so that is the first rejected
  // speed limit.
  EXPECT_EQ(child.speed_limit, 0);
  // Share 7 falls back to the default 1 while friend keeps 0, and "oops" for Access_Level reads as
  // 0.
  EXPECT_EQ(child.share, 1);
  EXPECT_EQ(child.level, 0);
}

// Sections are written in reverse class order, so the section name, not its place in the file,
// picks the class it fills.
TEST_F(AccountTest, EveryClassReadsItsOwnSection) {
  const char* const sections[] = {
      "User_admin",  "User_guest", "User_temp",  "User_friend", "User_child", "User_parent",
      "User_monitor", "User_proxy", "User_user1", "User_user2", "User_user3", "User_user4",
      "User_user5",  "User_user6", "User_user7", "User_user8"};
  std::string text;
  // Class i gets user n<i> and level i*10, so a mix-up between classes shows as a wrong name or
  // level.
  for (int i = 15; i >= 0; --i) {
    text += std::string("[") + sections[i] + "]\nActive_Mode=1\nUser_Name=n" +
            std::to_string(i) + "\nPass_Word=x\nAccess_Level=" + std::to_string(i * 10) + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(Load(text, false));
  for (uint32_t i = 0; i < kAccountClasses; ++i) {
    const KZ_AccountRecord& r = accounts_.Record(i);
    EXPECT_TRUE(r.active) << i;
    EXPECT_EQ(std::string(r.user_name), "n" + std::to_string(i));
    EXPECT_EQ(r.level, static_cast<int32_t>(i * 10));
    // With distinct names, FindLogin from 0 with temp logins allowed returns the class that holds
    // the name.
    EXPECT_EQ(accounts_.FindLogin(r.user_name, true, 0), static_cast<int>(i));
  }
  // Index 16 is the Unknown slot and stays inactive even when every section is present.
  EXPECT_FALSE(accounts_.Record(16).active);
}

// "pat" is active in classes 9, 3 and 2 and inactive in class 5; the guest and child names share a
// hash but differ in bytes.
TEST_F(AccountTest, SameNameIsTriedInClassOrder) {
  ASSERT_NO_FATAL_FAILURE(Load(
      "[User_user2]\nActive_Mode=1\nUser_Name=pat\nPass_Word=p10\n"
      "[User_friend]\nActive_Mode=1\nUser_Name=pat\nPass_Word=p3\n"
      "[User_temp]\nActive_Mode=1\nUser_Name=pat\nPass_Word=p2\n"
      "[User_guest]\nActive_Mode=1\nUser_Name=ebcda\nPass_Word=e\n"
      "[User_child]\nActive_Mode=1\nUser_Name=abcde\nPass_Word=a\n"
      "[User_parent]\nActive_Mode=0\nUser_Name=pat\nPass_Word=p5\n",
      false));
  // A login walks the candidates until a password check passes.
  auto walk = [&](const char* name, bool temp_allowed) {
    std::string order;
    // FindLogin returns the first matching class at or after its start index, or -1; restarting
    // from i + 1 lists the candidates in rising class order whatever the file order.
    for (int i = accounts_.FindLogin(name, temp_allowed, 0); i >= 0;
         i = accounts_.FindLogin(name, temp_allowed, static_cast<uint32_t>(i) + 1)) {
      order += std::to_string(i) + ",";
    }
    return order;
  };
  // The order is 2,3,9 although the file lists classes 9, 3, 2; class 5 is skipped because it is
  // inactive.
  EXPECT_EQ(walk("pat", true), "2,3,9,");
  // With temp logins not allowed, the temp class 2 is left out.
  EXPECT_EQ(walk("pat", false), "3,9,");
  // Matching is exact and case-sensitive: another case, a prefix, a longer name and the empty name
  // find nothing.
  EXPECT_EQ(walk("Pat", true), "");
  EXPECT_EQ(walk("pa", true), "");
  EXPECT_EQ(walk("patx", true), "");
  EXPECT_EQ(walk("", true), "");
  // Same hash and length, different bytes.
  EXPECT_EQ(walk("abcde", true), "4,");
  // "abcde" and "ebcda" share a hash, so each finding only its own class shows the bytes are
  // compared after the hash.
  EXPECT_EQ(walk("ebcda", true), "1,");
  // Start index 16 is past the last class; a null name also finds nothing.
  EXPECT_EQ(accounts_.FindLogin("pat", true, 16), -1);
  EXPECT_EQ(accounts_.FindLogin(nullptr, true, 0), -1);
  // Class 3 is friend with password "p3"; the Unknown slot gives an empty string.
  EXPECT_STREQ(accounts_.Secret(3), "p3");
  EXPECT_STREQ(accounts_.Secret(16), "");
}

// SPass_Word holds a hex text from SealPasswordToHex; when it opens to a password it wins over
// Pass_Word, otherwise Pass_Word is used.
TEST_F(AccountTest, EncipheredPasswordAndItsFallBack) {
  std::string sealed;
  ASSERT_TRUE(SealPasswordToHex("s3cret pass", &sealed));
  std::string sealed_long;
  ASSERT_TRUE(SealPasswordToHex(std::string(129, 'L'), &sealed_long));
  // Dropping one hex digit gives an odd-length text that cannot be read back.
  std::string odd = sealed.substr(0, sealed.size() - 1);
  // Non-hex text, odd length, the short "abcd", a sealed password of 129 characters and 300 zeros
  // all fall back to Pass_Word; with no Pass_Word the admin stays inactive.
  const struct {
    std::string body;
    bool digest_mode;
    const char* secret;  // "" = inactive
  } cases[] = {
      {"SPass_Word=" + sealed + "\nPass_Word=plain\n", false, "s3cret pass"},
      {"SPass_Word=" + sealed + "\n", false, "s3cret pass"},
      {"SPass_Word=zzzzzzzzzzzz\nPass_Word=plain\n", false, "plain"},
      {"SPass_Word=" + odd + "\nPass_Word=plain\n", false, "plain"},
      {"SPass_Word=abcd\nPass_Word=plain\n", false, "plain"},
      {"SPass_Word=" + sealed_long + "\nPass_Word=plain\n", false, "plain"},
      {"SPass_Word=" + std::string(300, '0') + "\nPass_Word=plain\n", false, "plain"},
      {"SPass_Word=zzzzzzzzzzzz\n", false, ""},
      // Digest mode reads neither plain form.
      {"SPass_Word=" + sealed + "\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_NO_FATAL_FAILURE(
        Load("[User_admin]\nActive_Mode=1\nUser_Name=root\n" + c.body, c.digest_mode));
    // An empty expected secret also means the account is expected to be inactive.
    EXPECT_EQ(accounts_.Record(0).active != 0, c.secret[0] != '\0');
    EXPECT_STREQ(accounts_.Secret(0), c.secret);
  }
}

// Load returns true for a missing file, a null name and a directory, and each time drops every
// account read before.
TEST_F(AccountTest, MissingFileAndReloadLeaveNoStaleAccount) {
  ASSERT_NO_FATAL_FAILURE(Load("[User_guest]\nActive_Mode=1\nUser_Name=g\nPass_Word=x\n", false));
  ASSERT_TRUE(accounts_.Record(1).active);
  // The digest flag is taken even though the file is missing.
  EXPECT_TRUE(accounts_.Load(dir_.Sub("nosuch.ini").c_str(), true));
  EXPECT_TRUE(accounts_.DigestMode());
  // The <= bound includes the Unknown slot at index 16.
  for (uint32_t i = 0; i <= kAccountClasses; ++i) {
    EXPECT_FALSE(accounts_.Record(i).active) << i;
  }
  EXPECT_EQ(accounts_.FindLogin("g", true, 0), -1);
  EXPECT_TRUE(accounts_.Load(nullptr, false));
  // A directory cannot be read as an account file, yet Load still reports success with an empty
  // table.
  EXPECT_TRUE(accounts_.Load(dir_.path().c_str(), false));  // a directory
  EXPECT_EQ(accounts_.FindLogin("g", true, 0), -1);
}

// Friend has a backup directory and user8 has none, so the lines show both backup modes.
TEST_F(AccountTest, AccountAndReportLines) {
  ASSERT_NO_FATAL_FAILURE(Load("[User_friend]\nActive_Mode=1\nUser_Name=fred\nPass_Word=x\n"
                               "Access_Level=4\nAccess_nettype=2\nBackup_dir=" +
                                   dir_.Sub("bk") +
                                   "\n[User_user8]\nActive_Mode=1\nUser_Name=u8\n"
                                   "Pass_Word=x\nAccess_OutLevel=2\n",
                               false));
  char line[512];
  // An account that never logged in prints the time text for 0 and the address 0.0.0.0.
  const std::string never = TimeText(0, 0);
  // The line is "200-Account type=<label> username=<name> login ip:<address> at <time> ,backup
  // mode=<yes|no> level=<level> [<out_level>]" with CRLF; user8's out_level 2 shows in the
  // brackets.
  ASSERT_GT(accounts_.AccountLine(15, line, sizeof(line)), 0);
  EXPECT_EQ(std::string(line), "200-Account type=User_8 username=u8 login ip:0.0.0.0 at " + never +
                                   " ,backup mode=no level=0 [2]\r\n");

  uint32_t v4 = 0;
  ASSERT_TRUE(ParseIPv4("192.168.1.20", &v4));
  // The IPv4 value goes into the first four bytes of a 16-byte buffer, the form SetLastLogin reads
  // when its family flag is false.
  uint8_t address[16] = {};
  memcpy(address, &v4, sizeof(v4));
  const int64_t when = 1700000000;
  accounts_.SetLastLogin(3, when, false, address);
  const std::string stamp = TimeText(when, 0);
  const std::string v4_line = "200-Account type=Friend username=fred login ip:192.168.1.20 at " +
                              stamp + " ,backup mode=yes level=4 [-1]\r\n";
  // The return value is the length written, without the terminating zero.
  EXPECT_EQ(accounts_.AccountLine(3, line, sizeof(line)), static_cast<int>(v4_line.size()));
  EXPECT_EQ(std::string(line), v4_line);

  uint8_t v6[16];
  ASSERT_TRUE(ParseIPv6("2001:db8::7", v6));
  accounts_.SetLastLogin(3, when + 1, true, v6);
  EXPECT_EQ(accounts_.Record(3).last_family, 1);
  EXPECT_EQ(accounts_.Record(3).last_login, when + 1);
  accounts_.AccountLine(3, line, sizeof(line));
  // IPv6 addresses print every group, zero groups as 0, with no "::" shortening.
  EXPECT_NE(std::string(line).find("login ip:2001:db8:0:0:0:0:0:7 at "), std::string::npos) << line;

  // Inactive, unknown and too small: an empty line and 0.
  for (uint32_t index : {0u, 16u, 1000u}) {
    strcpy(line, "junk");
    EXPECT_EQ(accounts_.AccountLine(index, line, sizeof(line)), 0) << index;
    EXPECT_STREQ(line, "") << index;
  }
  strcpy(line, "junk");
  // A 20-byte buffer cannot hold the line, so nothing partial is written: the buffer comes back
  // empty and the result is 0.
  EXPECT_EQ(accounts_.AccountLine(3, line, 20), 0);
  EXPECT_STREQ(line, "");
  accounts_.SetLastLogin(99, when, false, address);  // ignored

  // ReportLine gives "Account : <label> level=<level> net type=<net_type> backup mode:<0|1>" with
  // CRLF, and 0 for the inactive admin class.
  ASSERT_GT(accounts_.ReportLine(3, line, sizeof(line)), 0);
  EXPECT_STREQ(line, "Account : Friend level=4 net type=2 backup mode:1\r\n");
  ASSERT_GT(accounts_.ReportLine(15, line, sizeof(line)), 0);
  EXPECT_STREQ(line, "Account : User_8 level=0 net type=0 backup mode:0\r\n");
  EXPECT_EQ(accounts_.ReportLine(0, line, sizeof(line)), 0);
}

// Bookmarks need no loaded file; kAccountSavedTextMax characters fit, one more is refused, as are
// index 16 and a null text.
TEST_F(AccountTest, Bookmarks) {
  const std::string longest(kAccountSavedTextMax, 'd');
  EXPECT_TRUE(accounts_.SetSavedDir(5, "/docs/sub"));
  EXPECT_TRUE(accounts_.SetSavedText(5, "file.txt"));
  EXPECT_TRUE(accounts_.SetSavedDir(6, longest.c_str()));
  EXPECT_FALSE(accounts_.SetSavedDir(6, (longest + "d").c_str()));
  EXPECT_FALSE(accounts_.SetSavedText(6, (longest + "d").c_str()));
  EXPECT_FALSE(accounts_.SetSavedDir(16, "/x"));
  EXPECT_FALSE(accounts_.SetSavedText(5, nullptr));
  std::string dir, text;
  accounts_.Bookmarks(5, &dir, &text);
  EXPECT_EQ(dir, "/docs/sub");
  EXPECT_EQ(text, "file.txt");
  // Class 6 never got a text because the longer one was refused, so it reads empty.
  accounts_.Bookmarks(6, &dir, &text);
  EXPECT_EQ(dir, longest);
  EXPECT_EQ(text, "");
  // An empty dir clears the bookmark, and Bookmarks takes a null text pointer to read the dir
  // alone.
  EXPECT_TRUE(accounts_.SetSavedDir(5, ""));
  accounts_.Bookmarks(5, &dir, nullptr);
  EXPECT_EQ(dir, "");
}

// Sessions of one account write and read bookmarks at the same time; a
// reader sees one whole text or the other, never a mix.
TEST_F(AccountTest, BookmarksFromManyThreads) {
  // The texts differ in length, so a torn read shows as a size that is neither 900, 300 nor 0.
  const std::string a(900, 'a');
  const std::string b(300, 'b');
  std::thread writer_a([&] {
    for (int i = 0; i < 2000; ++i) accounts_.SetSavedDir(4, a.c_str());
  });
  std::thread writer_b([&] {
    for (int i = 0; i < 2000; ++i) accounts_.SetSavedDir(4, b.c_str());
  });
  // The main thread reads while both writers run; an empty result covers reads made before any
  // write lands.
  for (int i = 0; i < 2000; ++i) {
    std::string dir;
    accounts_.Bookmarks(4, &dir, nullptr);
    ASSERT_TRUE(dir.empty() || dir == a || dir == b) << dir.size();
  }
  writer_a.join();
  writer_b.join();
}

}  // namespace
