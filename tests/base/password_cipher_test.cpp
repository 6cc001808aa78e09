/*
 * Checks the block cipher and the password sealing built on it against answers from a separate
 * reference script. It then checks the edges: every block length from 8 to 300, the NUL written
 * just past the block, refusals that must leave memory alone, and the length steps of sealed
 * values. Small helpers convert between bytes and hex, build the same test block the script
 * builds, and wrap the seven-argument CipherBlock so an empty salt goes in as a null pointer. The
 * later tests follow a stored value from SealPassword or SealPasswordToHex through the two
 * readers, which differ in the longest block they take.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/hex_text.h"
#include "base/password_cipher.h"

namespace {

// Lets string literals go where the cipher takes unsigned bytes.
const unsigned char* U(const char* s) {
  return reinterpret_cast<const unsigned char*>(s);
}

// Two hex digits make one byte, so an odd trailing digit is dropped because the size is halved. An
// empty string gives an empty vector, which Cipher turns into a null salt.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// The vector starts zeroed, so the byte after the 2*len digits is a NUL and the returned string
// stops there. The check also fails the test if the converter reports any other count.
std::string ToHex(const unsigned char* data, int len) {
  std::vector<char> text(2 * len + 1);
  EXPECT_EQ(BinaryToHexText(data, len, text.data(), static_cast<int>(text.size())),
            2 * len);
  return text.data();
}

// The block a known answer starts from; the reference script makes the same.
std::vector<unsigned char> Pattern(int len, int seed) {
  // One byte more than the block: that last byte stays zero and is where CipherBlock writes its
  // NUL, so no call writes outside the vector. Example: len 8, seed 1 gives first bytes
  // (0+101+11)%256=112, then (37+112)%256=149.
  std::vector<unsigned char> b(len + 1);
  for (int i = 0; i < len; ++i) {
    b[i] = static_cast<unsigned char>((i * 37 + seed * 101 + 11) % 256);
  }
  return b;
}

// Uses the call form without the length output; len is one less than the vector from Pattern,
// leaving the NUL slot.
bool Cipher(std::vector<unsigned char>* b, int len, const std::vector<unsigned char>& key,
            const std::vector<unsigned char>& salt, bool encipher) {
  return CipherBlock(b->data(), len, key.data(), static_cast<int>(key.size()),
                     salt.empty() ? nullptr : salt.data(),
                     static_cast<int>(salt.size()), encipher);
}

// The key and salt the readers use for stored values; table entries marked "*" and the later tests
// use these.
const std::vector<unsigned char> kKey(kStoredKeyPhrase,
                                      kStoredKeyPhrase + kStoredKeyPhraseLen);
const std::vector<unsigned char> kSalt(kStoredSalt, kStoredSalt + kStoredSaltLen);

}  // namespace

// Answers computed by tests/base/cipher_reference.py, written from the
// description of the format without the C++ code. "*" is the stored key
// phrase or salt; otherwise key and salt are hexadecimal.
TEST(PasswordCipher, KnownAnswersFromTheReference) {
  struct Case {
    int len;
    int seed;
    const char* key;
    const char* salt;
    const char* enciphered;
  } cases[] = {
      {8, 1, "*", "*",
       "eed5370c1f027bb4"},
      {9, 2, "*", "*",
       "e8e6d234d2f27d8e53"},
      {11, 3, "*", "*",
       "58c290f93b3bf4534b686b"},
      {12, 4, "*", "*",
       "da17e5565715392221c56937"},
      {31, 5, "*", "*",
       "edb4e79940467986086252bd583c2dedc4b151152ebc3dd02598bd82cdfd17"},
      {32, 6, "*", "*",
       "a7cf31aa099d027a3a020cb3d0f2ab21a1dbd7df82eabb56f7e0649d910825a2"},
      {33, 7, "*", "*",
       "64a5c8af73324a10b9c457dea7e8f9b90bd16e52f971efe180d2ba38d48e604b"
       "2b"},
      {67, 8, "*", "*",
       "5822b88389c45c7672b1bbfd42d7109f415b5a6b97e325ba5acb930983193da8"
       "09ef53ea456452e6488b7203e9b9ed9ac1f955fb81d14aa71d74abcda97387f3"
       "17aa6a"},
      {68, 9, "*", "*",
       "361b8669b7219a81b908d74f22f123ae018f6fc02fe328ca0ad8faabb246b185"
       "c1c766d319ddc60c1aac0e996fe94d230d62999c342e72fa1dd6e77f5f7dd7f3"
       "58d333c8"},
      {144, 10, "*", "*",
       "0ec57f493bfa2eac828dc7c810c0c407eb62dcd0a4ff1305c667e76f8e0d4ef0"
       "1f09db8ab7772b8a317d8745c9b64b138c5bec2bf71da7d0e986b6439c6e4e1e"
       "5c5c9e53b4cf63da41aaa2ed7c4830a04447036b9b806bedccd80023343757a6"
       "a7b07bfd116d9735d99a0f3536a0f77f41fa1ee0568226ea5e92b2fd6c03fc19"
       "d67ee7bcbe3394ef8b15c157975f019a"},
      {264, 11, "*", "*",
       "94c37284a41aaf9ccf4858cea6b6f7e83d736df545ea92111436de8c9c6dd8cd"
       "637de57535a25d402644571dbf878f7c2ba72a029a5305580b470ab42b29255f"
       "9a6cdb971e4e250720b5ccfc22f9547d76c9f382b4b446bfecffb80caad28d90"
       "ca5debd9a69f8cdf1c6cfe6c86e7f82d03745819fa827d2006a43b399f22d537"
       "706505dc4e09280f565583b244e4526fdc8f888c1adc76b7a8fdb32db585fcef"
       "a83caebc8e9dc8dd170dd5658ab2ad701a180b49af97510c3bb73a32c5270011"
       "455ccb874ae2516f30a5dcccd2c968131045fcec32e90877e9f9e392a4c47613"
       "19ec9c0255387f2a3a43a218d4665fcc9f982cbeac46a7b8ed9359c595bac2bd"
       "604664fb79df8dda"},
      {16, 12, "6162", "",
       "1422e26f2c71717189ca440412146cfa"},
      {40, 13, "6b33792d6f6e6c79", "",
       "075dd5577ffa8f89fdb7d2c5e1134dad35628a11397b85e5b5b147e7a33d4f0d"
       "edc702159f678b2b"},
      {24, 14, "7879", "73",
       "031616bbc699a07c7e53f84493c4b18827ceee60ecac639c"},
      {20, 15, "c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "ff0080",
       "49392d9f499930323f02ff1e500d6f2a3a695fda"},
  };
  // Each case is enciphered, compared byte for byte with the script's answer, then deciphered and
  // compared with a fresh Pattern, so both directions are checked. The lengths include ones that
  // are not multiples of 8 (9, 11, 31, 33, 67), and the last cases use other keys, an empty salt
  // and a three-byte salt.
  for (const Case& c : cases) {
    std::vector<unsigned char> key =
        strcmp(c.key, "*") == 0 ? kKey : FromHex(c.key);
    std::vector<unsigned char> salt =
        strcmp(c.salt, "*") == 0 ? kSalt : FromHex(c.salt);
    std::vector<unsigned char> b = Pattern(c.len, c.seed);
    ASSERT_TRUE(Cipher(&b, c.len, key, salt, true));
    std::vector<unsigned char> expected = FromHex(c.enciphered);
    // Guards the table itself, since a hex answer of the wrong length would otherwise be compared
    // past its end.
    ASSERT_EQ(static_cast<int>(expected.size()), c.len);
    EXPECT_EQ(memcmp(b.data(), expected.data(), c.len), 0) << "length " << c.len;
    ASSERT_TRUE(Cipher(&b, c.len, key, salt, false));
    EXPECT_EQ(b, Pattern(c.len, c.seed)) << "length " << c.len;
  }
}

TEST(PasswordCipher, RoundTripsEveryLengthAndWritesTheNul) {
  const std::vector<unsigned char> short_key = {'a', 'b'};
  const std::vector<unsigned char> no_salt;
  for (int len = 8; len <= 300; ++len) {
    for (int variant = 0; variant < 3; ++variant) {
      // Variant 0 uses the stored key and salt, 1 drops the salt, and 2 uses a two-byte key with
      // the stored salt.
      const auto& key = variant == 2 ? short_key : kKey;
      const auto& salt = variant == 1 ? no_salt : kSalt;
      std::vector<unsigned char> b = Pattern(len, variant);
      // Pattern leaves len+1 bytes, so the canary lands at len+1, just past the NUL slot.
      b.push_back(0x77);  // canary after the NUL position
      const std::vector<unsigned char> plain = b;
      // -1 is not a valid length, so a call that never writes len_out fails the next check.
      int len_out = -1;
      ASSERT_TRUE(CipherBlock(b.data(), len, key.data(),
                              static_cast<int>(key.size()),
                              salt.empty() ? nullptr : salt.data(),
                              static_cast<int>(salt.size()), true, &len_out));
      EXPECT_EQ(len_out, len);
      EXPECT_EQ(b[len], 0);
      EXPECT_EQ(b[len + 1], 0x77);
      ASSERT_TRUE(Cipher(&b, len, key, salt, false));
      // The NUL slot is put back from the plain copy so the comparison does not depend on whether
      // deciphering writes it too.
      b[len] = plain[len];
      ASSERT_EQ(b, plain) << "length " << len << " variant " << variant;
    }
  }
}

TEST(PasswordCipher, RefusalsLeaveTheBlockUntouched) {
  struct Case {
    const char* what;
    bool null_block;
    int len;
    bool null_key;
    int key_len;
    bool null_salt;
    int salt_len;
  } cases[] = {
      {"block of 7", false, 7, false, kStoredKeyPhraseLen, false, kStoredSaltLen},
      {"negative length", false, -8, false, kStoredKeyPhraseLen, false, 3},
      {"key of 1 byte", false, 16, false, 1, false, kStoredSaltLen},
      {"negative salt length", false, 16, false, kStoredKeyPhraseLen, false, -1},
      {"missing key", false, 16, true, kStoredKeyPhraseLen, false, 3},
      {"missing salt", false, 16, false, kStoredKeyPhraseLen, true, 3},
      {"missing block", true, 16, false, kStoredKeyPhraseLen, false, 3},
  };
  // Both directions must refuse each case, len_out must stay -1 and the 20-byte block must keep
  // every byte. The table covers blocks under 8 bytes, a one-byte key, negative lengths and null
  // pointers given with a nonzero length.
  for (const Case& c : cases) {
    for (bool encipher : {true, false}) {
      std::vector<unsigned char> b = Pattern(20, 3);
      const std::vector<unsigned char> before = b;
      int len_out = -1;
      EXPECT_FALSE(CipherBlock(c.null_block ? nullptr : b.data(), c.len,
                               c.null_key ? nullptr : U(kStoredKeyPhrase),
                               c.key_len, c.null_salt ? nullptr : U(kStoredSalt),
                               c.salt_len, encipher, &len_out))
          << c.what;
      EXPECT_EQ(b, before) << c.what;
      EXPECT_EQ(len_out, -1) << c.what;
    }
  }
}

TEST(PasswordCipher, EmptySaltIgnoresTheSaltPointer) {
  std::vector<unsigned char> a = Pattern(40, 1);
  std::vector<unsigned char> b = a;
  std::vector<unsigned char> c = a;
  ASSERT_TRUE(CipherBlock(a.data(), 40, U("key!"), 4, nullptr, 0, true));
  ASSERT_TRUE(CipherBlock(b.data(), 40, U("key!"), 4, U("ignored"), 0, true));
  ASSERT_TRUE(CipherBlock(c.data(), 40, U("key!"), 4, U("i"), 1, true));
  // A zero salt length means the salt pointer is not used: null and a pointer to text give the
  // same result, while one byte of salt changes it.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(PasswordCipher, SealedLengthSteps) {
  struct Case {
    int n;
    int len;
  } cases[] = {{1, 16}, {6, 16}, {7, 24}, {14, 24}, {15, 32}, {118, 128},
               {119, 136}, {128, 144}, {238, 248}, {239, 264}, {300, 320}};
  // Each size must leave room for the NUL and nine filler bytes, be a whole number of 8-byte
  // blocks, and fit with one more byte in n + kSealRoom. For example, 6 characters need 6+1+9=16,
  // exactly two blocks, while 7 need 17 and round up to 24; from 239 the step is larger than
  // rounding, 239 giving 264.
  for (const Case& c : cases) {
    EXPECT_EQ(SealedLength(c.n), c.len) << c.n;
    EXPECT_GE(c.len - c.n, 10) << "NUL and at least 9 filler bytes";
    EXPECT_LE(c.len + 1, c.n + kSealRoom);
    EXPECT_EQ(c.len % 8, 0);
  }
}

TEST(PasswordCipher, SealPutsTextNulAndNonzeroFiller) {
  for (int n : {1, 6, 7, 50, 238, 239}) {
    const int len = SealedLength(n);
    // The buffer holds the room SealPassword may use plus one byte, filled with 0xEE so any write
    // past the NUL at buf[len] shows.
    std::vector<unsigned char> buf(n + kSealRoom + 1, 0xEE);
    for (int i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>('a' + i % 26);
    ASSERT_EQ(SealPassword(buf.data(), n, U(kStoredKeyPhrase), kStoredKeyPhraseLen,
                           U(kStoredSalt), kStoredSaltLen),
              len);
    EXPECT_EQ(buf[len], 0);
    for (size_t i = len + 1; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
    // Deciphering in place shows the layout inside the block: the text, its NUL at n, then filler
    // that is never zero up to len.
    ASSERT_TRUE(CipherBlock(buf.data(), len, U(kStoredKeyPhrase), kStoredKeyPhraseLen,
                            U(kStoredSalt), kStoredSaltLen, false));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(buf[i], static_cast<unsigned char>('a' + i % 26));
    }
    EXPECT_EQ(buf[n], 0);
    for (int i = n + 1; i < len; ++i) EXPECT_NE(buf[i], 0) << "filler at " << i;
  }
  // Sealing returns 0 both for an empty password and for a one-byte key.
  unsigned char untouched[8] = {'p', 'w', 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(SealPassword(untouched, 0, U(kStoredKeyPhrase), kStoredKeyPhraseLen,
                         U(kStoredSalt), kStoredSaltLen),
            0);
  EXPECT_EQ(SealPassword(untouched, 2, U(kStoredKeyPhrase), 1, U(kStoredSalt),
                         kStoredSaltLen),
            0);
  EXPECT_EQ(untouched[2], 0);
}

TEST(PasswordCipher, SealingTwiceGivesTwoTextsForOnePassword) {
  std::string first, second;
  ASSERT_TRUE(SealPasswordToHex("hunter2", &first));
  // The pause lets the clock reading move, so the second seal differs from the first.
  SleepMs(3);
  ASSERT_TRUE(SealPasswordToHex("hunter2", &second));
  EXPECT_NE(first, second);
  for (const std::string& hex : {first, second}) {
    // Seven characters seal into SealedLength(7) = 24 bytes, so each value is 48 hex digits.
    EXPECT_EQ(hex.size(), 2u * SealedLength(7));
    std::string mail, account;
    ASSERT_TRUE(ReadStoredMailPassword(hex.c_str(), &mail));
    ASSERT_TRUE(ReadStoredAccountPassword(hex.c_str(), &account));
    EXPECT_EQ(mail, "hunter2");
    EXPECT_EQ(account, "hunter2");
  }
}

// Stored values sealed by the reference script with fixed clock readings.
TEST(PasswordCipher, ReadersTakeReferenceSealedValues) {
  struct Case {
    std::string password;
    const char* stored;
  } cases[] = {
      {"secret",
       "7fa3368b0b3a5c9a854443395d26d5df"},
      {"x",
       "e120a52bcc82336674f77b963ad45250"},
      {std::string(118, 'A'),
       "93adac135a5aafac988c2ca0aa0099808bb32bed0813aa8c92942b6b4d17ab9f"
       "4d5aadbe936a6bf06a5aaf99988cf5af8b0800800892a0c0ddf469ef1d992bbe"
       "0017ab00ba977ef17e089f1b088c8b97f1ad00138bb32b69081dafc0ddabedef"
       "2b1bbaf0f49f92946bf04d5aaf94936a2c2e175adbc1988ca0690ad2d01d2c30"},
      {std::string(128, 'B'),
       "077afdb112d70ee81e6285e56d855ceb5c8520e49de44d8d23ec017bb0b129ed"
       "bae8077a70e80162fdb06ffe2fe820347185718db0b06f622ffd20349ed79e8d"
       "27ed12710ee44d8d85e5bafe5ceb1e71713d6d8529e85ee427eb1e8520626d85"
       "29e85e62fdb06fc09d7aba3423ec5e7bb0b170c00efd20fd85e520d7078d2f71"
       "cf827a9bf4559f34d4bc21e4a1089345"},
      {std::string(119, 'C'),
       "0740eeb4aa5de51453a3f9e6f0fdee48a307f3f6fd2a4838a352f60ee46ae4fb"
       "a3baf75bb638b688ee79f739e5ab07690667f344fdb6b6a3abf7f3e4ab0dabee"
       "f6f3fde5abab061114336607aafb5d1ce62a63385348f915f063eeaa070eab66"
       "f360fdf65215ab356a33b6f6b4115b35630d40ab151c1160603bf6f966053560"
       "0d6cabbc1cb83368"},
  };
  for (const Case& c : cases) {
    const std::string& expected = c.password;
    // Two hex digits per byte: "secret" is stored in 16 bytes, the 118 A's in 128, the 119 C's in
    // 136 and the 128 B's in 144, so under the 128-byte mail limit the last two are left to the
    // account reader.
    const int block = static_cast<int>(strlen(c.stored)) / 2;
    // Each output starts as a marker, so a refused read that wrote anything would show.
    std::string mail = "unchanged";
    std::string account = "unchanged";
    ASSERT_TRUE(ReadStoredAccountPassword(c.stored, &account)) << block;
    EXPECT_EQ(account, expected);
    // The mail reader ignores blocks over 128 bytes, even when they decipher.
    EXPECT_EQ(ReadStoredMailPassword(c.stored, &mail), block <= kMaxMailBlock)
        << block;
    EXPECT_EQ(mail, block <= kMaxMailBlock ? expected : "unchanged");
  }
}

TEST(PasswordCipher, ReadersFallBackOnUnusableValues) {
  // A block that deciphers to an empty text, and ones whose text is longer
  // than 128 characters (no NUL inside the block at all, or a late one).
  std::vector<unsigned char> empty(17, 0);
  // The vectors are one byte longer than the enciphered length to take the NUL that CipherBlock
  // writes. The empty block deciphers to a zero first byte, so its text is empty.
  ASSERT_TRUE(Cipher(&empty, 16, kKey, kSalt, true));
  std::vector<unsigned char> no_nul(137, 'N');
  ASSERT_TRUE(Cipher(&no_nul, 136, kKey, kSalt, true));
  std::vector<unsigned char> late_nul(161, 'L');
  // A NUL at 129 makes a 129-character text, one too many. max_text's NUL at 128 gives exactly
  // 128, which the account reader takes but the mail reader does not, since its block is 160
  // bytes.
  late_nul[129] = 0;
  ASSERT_TRUE(Cipher(&late_nul, 160, kKey, kSalt, true));
  std::vector<unsigned char> max_text(161, 'M');
  max_text[128] = 0;
  ASSERT_TRUE(Cipher(&max_text, 160, kKey, kSalt, true));

  const std::string empty_hex = ToHex(empty.data(), 16);
  const std::string no_nul_hex = ToHex(no_nul.data(), 136);
  const std::string late_nul_hex = ToHex(late_nul.data(), 160);
  const std::string max_hex = ToHex(max_text.data(), 160);
  std::string sealed;
  ASSERT_TRUE(SealPasswordToHex("pw", &sealed));

  struct Case {
    std::string stored;
    bool mail;
    bool account;
  } cases[] = {
      {"", false, false},
      {"0403020", false, false},
      // 8 to 15 digits give fewer than 8 bytes, which do not decipher.
      {sealed.substr(0, 8), false, false},
      {sealed.substr(0, 14), false, false},
      {sealed.substr(0, 15), false, false},
      {sealed.substr(0, 17), false, false},  // odd length
      {"zz" + sealed.substr(2), false, false},
      {empty_hex, false, false},
      {no_nul_hex, false, false},
      {late_nul_hex, false, false},
      {max_hex, false, true},
      {sealed, true, true},
  };
  // Each reader must refuse what it cannot use without touching its output. The refusals include
  // empty text, odd-length values, non-hex digits and blocks too short to decipher; the sealed
  // "pw" is the value both must accept.
  for (const Case& c : cases) {
    std::string mail = "unchanged";
    std::string account = "unchanged";
    EXPECT_EQ(ReadStoredMailPassword(c.stored.c_str(), &mail), c.mail) << c.stored;
    EXPECT_EQ(ReadStoredAccountPassword(c.stored.c_str(), &account), c.account)
        << c.stored;
    if (!c.mail) {
      EXPECT_EQ(mail, "unchanged");
    }
    if (!c.account) {
      EXPECT_EQ(account, "unchanged");
    }
  }
  std::string out;
  // A null text is refused by both readers.
  EXPECT_FALSE(ReadStoredMailPassword(nullptr, &out));
  EXPECT_FALSE(ReadStoredAccountPassword(nullptr, &out));
  std::string max_password;
  // The longest value taken must give back all 128 characters, not a shortened text.
  ASSERT_TRUE(ReadStoredAccountPassword(max_hex.c_str(), &max_password));
  EXPECT_EQ(max_password, std::string(128, 'M'));
}
