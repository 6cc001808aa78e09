/*
 * Exercises the file map table KZ_MapFiles and the helpers beside it. A map ties a file path to a
 * link of the form unicode/fx_dir64_hash.extension. Add stores the file in a slot and returns
 * those numbers, and OpenForHttp checks a requested link against the slot, its owner address and
 * the extension before handing back path, size and content type. RemoveByUrl and RemoveByIds mark
 * or free a map, and Maintain runs the timed passes that expire idle, marked and long maps, driven
 * here by the fake clock g_now and a FakeServer hook. A table must be configured and started
 * before it accepts maps, and Stop empties it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/daemon_log.h"
#include "http/map_table.h"
#include "support/temp_dir.h"
#include "support/utc_zone.h"

namespace {

constexpr int64_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC
// Atomic because the maintenance thread in the concurrency test advances the clock while worker
// threads read it through FakeNow.
std::atomic<int64_t> g_now{kT0};
int64_t FakeNow() { return g_now.load(std::memory_order_relaxed); }

struct Addr {
  // Zeroed, so an IPv4 address uses only its first four bytes and the remaining bytes agree
  // between owner and client.
  uint8_t b[kMapAddressBytes] = {};
};

Addr V4(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  // The address is put in host byte order and its four bytes copied in memory order, the same
  // layout for owners and clients throughout these tests.
  const uint32_t host = ntohl(a.s_addr);
  Addr out;
  memcpy(out.b, &host, sizeof(host));
  return out;
}

Addr V6(const char* text) {
  Addr out;
  // inet_pton writes the 16 network-order bytes straight into b.
  EXPECT_EQ(inet_pton(AF_INET6, text, out.b), 1) << text;
  return out;
}

const Addr kOwner4 = V4("192.168.1.20");
const Addr kOwner6 = V6("2001:db8::20");

// Stands in for the HTTP server: which session serves which slot.
struct FakeServer {
  // Written by the test thread while Maintain reads them through Hook, hence atomic.
  std::atomic<int> serving_slot{-1};
  std::atomic<int> serving_session{-1};
  std::atomic<int> calls{0};
  // Asked by the table about a slot. It returns serving_session when that slot is the one being
  // served and -5 otherwise, which the tests use for a slot nobody is downloading. calls counts
  // every question, so a test can check that Maintain asked none.
  static int Hook(void* context, int /*hint*/, int slot, uint32_t /*serial*/,
                  bool /*is_ipv4*/) {
    FakeServer* self = static_cast<FakeServer*>(context);
    self->calls.fetch_add(1);
    return slot == self->serving_slot.load() ? self->serving_session.load() : -5;
  }
};


class MapFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_now is shared by all tests, so each one starts from the same moment.
    g_now = kT0;
    ASSERT_FALSE(dir_.path().empty());
  }

  // A file of size bytes (sparse beyond the first bytes).
  std::string File(const std::string& name, int64_t size) {
    const std::string path = dir_.Sub(name);
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    // The failure is already reported; returning the path lets the test reach its own assertions.
    if (f == nullptr) return path;
    // At most 4096 bytes are written; truncate then grows the file to size as a hole, so a file
    // just over kLargeFileSize costs little disk.
    const int64_t head = size < 4096 ? size : 4096;
    for (int64_t i = 0; i < head; ++i) fputc('a' + static_cast<int>(i % 26), f);
    fclose(f);
    if (size > head) {
      EXPECT_EQ(truncate(path.c_str(), size), 0);
    }
    return path;
  }

  // items is narrowed to uint16_t. The table clamps the slot count between kMinSlots and kMaxSlots
  // and also clamps the mime level and the long timeout, as the tests below show.
  static void Start(KZ_MapFiles& table, int items = 64, int mime = 10,
                    int64_t long_timeout = 129600) {
    KZ_FileMapSettings s;
    s.max_items = static_cast<uint16_t>(items);
    s.http_mimetype = mime;
    s.timeout_longmap = long_timeout;
    table.Configure(s, 0);
    ASSERT_TRUE(table.Start());
  }

  // Every file of the fixture lies in its folder, the root of its maps.
  int AddNormal(KZ_MapFiles& table, const std::string& path, KZ_MapAddResult* r = nullptr,
                const Addr& owner = kOwner4, bool ipv4 = true, bool subtitle = false) {
    // The flags after the path are, in order: IPv4, the flag shown as ssl in status lines, and
    // long map. The subtitle flag asks for a subtitle beside a video.
    return table.Add(Root(), path.c_str(), ipv4, false, false, owner.b, subtitle, r);
  }
  int AddLong(KZ_MapFiles& table, const std::string& path, KZ_MapAddResult* r = nullptr) {
    return table.Add(Root(), path.c_str(), true, false, true, kOwner4.b, false, r);
  }
  const char* Root() const { return dir_.path().c_str(); }
  // session is the number the table keeps as last used for the slot.
  static int Open(KZ_MapFiles& table, const KZ_MapAddResult& r, const char* ext,
                  const Addr& client = kOwner4, bool ipv4 = true,
                  KZ_MapOpenResult* out = nullptr, int session = 3) {
    KZ_MapOpenResult local;
    return table.OpenForHttp(r.unicode, r.dir64, r.hash, nullptr, ext, session,
                             ipv4, client.b, out != nullptr ? out : &local);
  }
  static std::string Link(const KZ_MapAddResult& r) {
    char text[kMapLinkSize];
    EXPECT_GT(FormatMapLink(r.unicode, r.dir64, r.hash, r.extension, text, sizeof(text)), 0);
    return text;
  }
  // multi asks for the continuation form of the line, beginning 200- instead of 200 and a space.
  static std::string Describe(KZ_MapFiles& table, int slot, bool multi = false) {
    char line[2048];
    const int n = table.DescribeSlot(slot, line, sizeof(line), multi);
    return std::string(line, static_cast<size_t>(n));
  }
  // 9999 stands for a missing field so that a mismatch shows plainly in the failure.
  static unsigned Field(KZ_MapFiles& table, int slot, const char* name) {
    const std::string line = Describe(table, slot);
    const size_t at = line.find(name);
    EXPECT_NE(at, std::string::npos) << name << " in " << line;
    return at == std::string::npos
               ? 9999u
               : static_cast<unsigned>(strtoul(line.c_str() + at + strlen(name), nullptr, 10));
  }
  // Timer passes 30 s apart until (and including) time end.
  static void RunPasses(KZ_MapFiles& table, int64_t end) {
    // With g_now at kT0 and end at kT0 + 100, the passes fall at +30, +60 and +90; the next one
    // would pass end.
    while (g_now + 30 <= end) {
      g_now += 30;
      table.Maintain();
    }
  }

  TempDir dir_;
};

// ---- pure helpers ----------------------------------------------------------

TEST(MapLinkTest, ParsesValidLinksAndRejectsBadOnesWithTheirCodes) {
  struct Case {
    const char* text;
    int code;
    uint64_t unicode, dir64, hash;
    const char* extension;  // null: none
  } cases[] = {
      {"1a2b/fx_3c_4d.mp4", 0, 0x1a2b, 0x3c, 0x4d, "mp4"},
      {"FFFFFFFFFFFFFFFF/fx_0_1", 0, ~0ull, 0, 1, nullptr},
      {"7d0/fx_AbC_dEf.", 0, 0x7d0, 0xabc, 0xdef, ""},
      {"1/fx_2_3.tar.gz", 0, 1, 2, 3, "tar.gz"},
      {nullptr, -1, 0, 0, 0, nullptr},
      {"", -1, 0, 0, 0, nullptr},
      {"1a2b", -3, 0, 0, 0, nullptr},
      {"1a2b/fy_3_4", -4, 0, 0, 0, nullptr},
      {"1a2b//fx_3_4", -4, 0, 0, 0, nullptr},
      {"1a2b/fx_", -5, 0, 0, 0, nullptr},
      {"zz/fx_3_4", -7, 0, 0, 0, nullptr},
      {"/fx_3_4", -7, 0, 0, 0, nullptr},
      {"0x12/fx_3_4", -7, 0, 0, 0, nullptr},
      {"11111111111111111/fx_3_4", -7, 0, 0, 0, nullptr},
      {" 12/fx_3_4", -7, 0, 0, 0, nullptr},
      {"12/fx_3", -8, 0, 0, 0, nullptr},
      {"12/fx_3_", -8, 0, 0, 0, nullptr},
      {"12/fx__4", -8, 0, 0, 0, nullptr},
      {"12/fx_3_4x", -8, 0, 0, 0, nullptr},
      {"12/fx_3_4/5", -8, 0, 0, 0, nullptr},
      {"12/fx_3_11111111111111111", -8, 0, 0, 0, nullptr},
  };
  // The codes follow the order of the checks. -1 means no text, -3 no slash, and -4 no fx_ right
  // after the slash. -5 means nothing after fx_, and -7 a first number that is empty, not plain
  // hex or longer than 16 digits. -8 means a bad or missing second or third number, or anything
  // but a dot after the third.
  for (const Case& c : cases) {
    KZ_MapLink link;
    const int code = ParseMapLink(c.text, &link);
    EXPECT_EQ(code, c.code) << (c.text ? c.text : "(null)");
    if (code != 0) continue;
    EXPECT_EQ(link.unicode, c.unicode) << c.text;
    EXPECT_EQ(link.dir64, c.dir64) << c.text;
    EXPECT_EQ(link.hash, c.hash) << c.text;
    if (c.extension == nullptr) {
      EXPECT_EQ(link.extension, nullptr) << c.text;
    } else {
      ASSERT_NE(link.extension, nullptr) << c.text;
      // The extension is compared through extension_length. It may contain further dots, and a
      // trailing dot gives an empty extension rather than null.
      EXPECT_EQ(std::string(link.extension, link.extension_length), c.extension);
    }
  }
}

TEST(MapLinkTest, FormattedLinksReadBack) {
  char text[kMapLinkSize];
  // The return is the link length; the numbers are written in lower-case hex without leading
  // zeros.
  EXPECT_EQ(FormatMapLink(0x10007d5, 0xabc, 0xfedcba9876543210ull, "mkv", text, sizeof(text)),
            static_cast<int>(strlen("10007d5/fx_abc_fedcba9876543210.mkv")));
  EXPECT_STREQ(text, "10007d5/fx_abc_fedcba9876543210.mkv");
  // An empty or null extension leaves the dot out.
  EXPECT_GT(FormatMapLink(1, 2, 3, "", text, sizeof(text)), 0);
  EXPECT_STREQ(text, "1/fx_2_3");
  EXPECT_GT(FormatMapLink(1, 2, 3, nullptr, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "1/fx_2_3");
  // Eight bytes cannot hold 1/fx_2_3.mkv and its terminator, so the call fails and leaves an empty
  // string.
  EXPECT_EQ(FormatMapLink(1, 2, 3, "mkv", text, 8), -1);
  EXPECT_STREQ(text, "");

  // The longest link fits its buffer and parses back.
  EXPECT_GT(FormatMapLink(~0ull, ~0ull, ~0ull, "abcdef", text, sizeof(text)), 0);
  KZ_MapLink link;
  ASSERT_EQ(ParseMapLink(text, &link), 0);
  EXPECT_EQ(link.unicode, ~0ull);
  EXPECT_EQ(link.hash, ~0ull);
}

TEST(MapLinkTest, PathExtensionRules) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {
      {"/srv/file.tar.gz", "gz"},   {"/srv/dir.old/file", ""},
      {"/srv/file.abcdefg", ""},    {"/srv/file.abcdef", "abcdef"},
      {"/srv/a.PNG", "PNG"},        {"/srv/a.", ""},
      {"/srv/a.b-c", ""},           {"/srv/a.h_1", "h_1"},
      {"/srv/.bashrc", "bashrc"},   {"plain.txt", "txt"},
      {"/srv/a.m p4", ""},          {"/srv/d.x/", ""},
  };
  // Only the part after the last dot of the last path component counts. More than six characters,
  // or any character other than letters, digits and underscore, gives no extension; the return is
  // the length written.
  for (const Case& c : cases) {
    char ext[kMapExtensionMax + 1];
    EXPECT_EQ(PathExtension(c.path, ext, sizeof(ext)), strlen(c.extension)) << c.path;
    EXPECT_STREQ(ext, c.extension) << c.path;
  }
  char small[4];
  // A buffer of four bytes gets 0 and no extension.
  EXPECT_EQ(PathExtension("/a.txt", small, sizeof(small)), 0u);
}

TEST(MapLinkTest, ContentTypeFollowsTheMimeLevel) {
  struct Case {
    const char* extension;
    int level;
    const char* type;  // null: none
  } cases[] = {
      {"PNG", 2, "image/png"},  {"pdf", 2, nullptr},
      {"pdf", 3, "application/pdf"},
      {"txt", 0, nullptr},      {"txt", 1, "text/plain"},
      {"Md", 1, "text/plain"},  {"jpeg", 1, nullptr},
      {"jpeg", 2, "image/jpeg"}, {"webp", 10, "image/webp"},
      {"xlm", 4, "text/xml"},   {"xml", 10, nullptr},
      {"HTML", 4, "text/html"}, {"html", 3, nullptr},
      {"wps", 4, "application/kswps"}, {"mp4", 4, nullptr},
      {"mp4", 5, "video/mp4"},  {"flac", 10, "audio/flac"},
      {"weba", 5, "audio/webm"}, {"webm", 5, "video/webm"},
      {"3gp", 5, "video/3gpp"}, {"mkv", 10, nullptr},
      {"", 10, nullptr},        {"txt", -1, nullptr},
  };
  // A type is given only once the level reaches the extension's threshold: txt at 1, png and jpeg
  // at 2, pdf at 3, html and wps at 4, and mp4, weba, webm and 3gp at 5. Matching ignores case; a
  // negative level or an unlisted extension gives none.
  for (const Case& c : cases) {
    const char* type = MapContentType(c.extension, c.level);
    if (c.type == nullptr) {
      EXPECT_EQ(type, nullptr) << c.extension << " level " << c.level;
    } else {
      ASSERT_NE(type, nullptr) << c.extension << " level " << c.level;
      EXPECT_STREQ(type, c.type);
    }
  }
}

TEST(MapLinkTest, VideoExtensions) {
  // Matching ignores case but the list is exact, so mpeg4 counts while mpeg5 and the prefix mk do
  // not.
  for (const char* ext : {"mkv", "MP4", "rmvb", "mpeg4", "264", "x265", "Ts", "iso"}) {
    EXPECT_TRUE(IsVideoExtension(ext)) << ext;
  }
  for (const char* ext : {"mp3", "srt", "mpeg5", "", "mk", "txt"}) {
    EXPECT_FALSE(IsVideoExtension(ext)) << ext;
  }
  EXPECT_FALSE(IsVideoExtension(nullptr));
}

TEST(MapLinkTest, MapHashMixesPathOwnerKindAndState) {
  uint64_t s1 = 77;
  uint64_t s2 = 77;
  // With equal starting state, both the result and the advanced state come out equal.
  const uint64_t a = MapHash("/srv/a.mp4", true, false, 123456, 42, &s1);
  const uint64_t b = MapHash("/srv/a.mp4", true, false, 123456, 42, &s2);
  EXPECT_EQ(a, b) << "the same inputs give the same number";
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s1, 77u) << "the rolling state advances";
  std::set<uint64_t> seen;
  uint64_t state = 0;
  const char* paths[] = {"/srv/a.mp4", "/srv/b.mp4", "/srv/a.mp5", "/x"};
  for (const char* p : paths) {
    for (bool v4 : {true, false}) {
      for (bool is_long : {true, false}) {
        // fixed restarts at 5 for each call, so only path, family and kind differ among the 16
        // results; state rolls on across calls for the half checks.
        uint64_t fixed = 5;
        seen.insert(MapHash(p, v4, is_long, 99, 7, &fixed));
        const uint64_t h = MapHash(p, v4, is_long, 99, 7, &state);
        EXPECT_NE(h & 0xFFFFFFFFull, 0u);
        EXPECT_NE(h >> 32, 0u);
      }
    }
  }
  EXPECT_EQ(seen.size(), 16u) << "path, family and kind each change the number";
  // Halves that come out zero are refilled.
  for (uint32_t serial = 0; serial < 2000; ++serial) {
    // Two thousand serials with an empty path and a zero state give many inputs, and neither half
    // is ever zero.
    uint64_t st = 0;
    const uint64_t h = MapHash("", serial % 2 == 0, false, 0, serial, &st);
    EXPECT_NE(h & 0xFFFFFFFFull, 0u);
    EXPECT_NE(h >> 32, 0u);
  }
}

// ---- table -------------------------------------------------------------------

TEST_F(MapFilesTest, AddGivesALinkThatOpensTheFile) {
  KZ_MapFiles table(FakeNow);
  Start(table);
  const std::string path = File("movie.MP4", 5000);
  KZ_MapAddResult r;
  const int slot = AddNormal(table, path, &r);
  // The first map of an empty table takes slot 0, and Add returns the slot.
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(r.slot, 0);
  EXPECT_STREQ(r.extension, "MP4");
  EXPECT_STREQ(r.subtitle_extension, "");
  // The low 16 bits of unicode, taken modulo 2000, give the slot, so the link tests below reach
  // slot 9 with 2000 + 9. The top 16 bits are never zero.
  EXPECT_EQ(r.unicode % 65536 % 2000, 0u);
  EXPECT_NE(r.unicode >> 48, 0u);
  EXPECT_EQ(table.OrdinaryCount(), 1);
  EXPECT_EQ(table.LongCount(), 0);
  EXPECT_TRUE(table.SlotInUse(0));

  KZ_MapLink link;
  ASSERT_EQ(ParseMapLink(Link(r).c_str(), &link), 0);
  EXPECT_EQ(link.unicode, r.unicode);

  KZ_MapOpenResult out;
  // Session 7 shows up as last used, and the open counts as one play.
  EXPECT_EQ(Open(table, r, "MP4", kOwner4, true, &out, 7), 0);
  EXPECT_EQ(out.slot, 0);
  EXPECT_EQ(out.size, 5000);
  EXPECT_EQ(std::string(out.path), path);
  // The requested MP4 matches the stored extension exactly, and the level of 10 set by Start
  // allows video/mp4.
  EXPECT_STREQ(out.mime, "video/mp4");
  EXPECT_EQ(Field(table, 0, "play-times:"), 1u);
  EXPECT_EQ(Field(table, 0, "last used="), 7u);

  // A second map goes to the next slot with other numbers.
  KZ_MapAddResult r2;
  ASSERT_EQ(AddNormal(table, File("notes", 10), &r2), 1);
  EXPECT_STREQ(r2.extension, "");
  EXPECT_EQ(Link(r2).find('.'), std::string::npos);
  EXPECT_NE(r2.dir64, r.dir64);
  EXPECT_NE(r2.hash, r.hash);
  // A map without extension opens for a request with any extension or with none.
  EXPECT_EQ(Open(table, r2, nullptr), 1);
  EXPECT_EQ(Open(table, r2, "anything"), 1);
}

TEST_F(MapFilesTest, AddRefusesWhatCannotBeServed) {
  KZ_MapFiles stopped(FakeNow);
  const std::string good = File("ok.txt", 3);
  // A table never started refuses every add.
  EXPECT_EQ(AddNormal(stopped, good), KZ_MapFiles::kAddNotStarted);

  KZ_MapFiles table(FakeNow);
  Start(table);
  mkdir(dir_.Sub("folder").c_str(), 0700);
  const std::string empty = File("empty.txt", 0);
  struct Case {
    const char* path;
    int code;
  } cases[] = {
      {nullptr, KZ_MapFiles::kAddNotStarted},
      {"", KZ_MapFiles::kAddBadPathLength},
      {"/no/such/file.txt", KZ_MapFiles::kAddNoStatus},
  };
  for (const Case& c : cases) {
    // A null path gets kAddNotStarted even on a started table; an empty one gets
    // kAddBadPathLength.
    EXPECT_EQ(table.Add(Root(), c.path, true, false, false, kOwner4.b, false, nullptr), c.code)
        << (c.path ? c.path : "(null)");
  }
  // One slash and kMapPathMax letters is one character past the limit.
  const std::string too_long = "/" + std::string(kMapPathMax, 'a');
  EXPECT_EQ(AddNormal(table, too_long), KZ_MapFiles::kAddBadPathLength);
  EXPECT_EQ(AddNormal(table, dir_.Sub("folder")), KZ_MapFiles::kAddNoStatus)
      << "a directory is not a file to send";
  EXPECT_EQ(AddNormal(table, empty), KZ_MapFiles::kAddEmptyFile);
  // Refused adds take no slot.
  EXPECT_EQ(table.OrdinaryCount(), 0);
  EXPECT_EQ(AddNormal(table, good), 0);
}

TEST_F(MapFilesTest, OldLinkOfAReusedSlotIsRefused) {
  KZ_MapFiles table(FakeNow);
  Start(table);
  const std::string path = File("a.bin", 100);
  KZ_MapAddResult old_map;
  ASSERT_EQ(AddNormal(table, path, &old_map), 0);
  // The third flag set to true frees the slot at once; false only marks it.
  ASSERT_EQ(table.RemoveByUrl(Link(old_map).c_str(), true, true, nullptr), 0);
  EXPECT_EQ(Open(table, old_map, "bin"), KZ_MapFiles::kOpenSlotFree);
  EXPECT_EQ(table.RemoveByUrl(Link(old_map).c_str(), true, false, nullptr),
            KZ_MapFiles::kUrlSlotFree);

  KZ_MapAddResult new_map;
  ASSERT_EQ(AddNormal(table, path, &new_map), 0);
  // Slot 0 is filled again with new numbers, so the old link is refused by its numbers rather than
  // as a free slot.
  EXPECT_EQ(Open(table, old_map, "bin"), KZ_MapFiles::kOpenNumbersDiffer);
  EXPECT_EQ(table.RemoveByUrl(Link(old_map).c_str(), true, false, nullptr),
            KZ_MapFiles::kUrlHashDiffers);
  EXPECT_EQ(Open(table, new_map, "bin"), 0);
}

TEST_F(MapFilesTest, OrdinaryMapsOpenOnlyForTheirOwner) {
  KZ_MapFiles table(FakeNow);
  Start(table);
  const std::string path = File("doc.pdf", 64);
  KZ_MapAddResult by4, by6, shared;
  ASSERT_GE(AddNormal(table, path, &by4, kOwner4, true), 0);
  ASSERT_GE(AddNormal(table, path, &by6, kOwner6, false), 0);
  // shared is a long map, and long maps open for any client of either family.
  ASSERT_GE(table.Add(Root(), path.c_str(), true, true, true, kOwner4.b, false, &shared), 0);

  struct Case {
    const KZ_MapAddResult* map;
    Addr client;
    bool ipv4;
    int code;  // 0: opens
  } cases[] = {
      {&by4, kOwner4, true, 0},
      {&by4, kOwner6, false, KZ_MapFiles::kOpenFamilyDiffers},
      {&by4, V4("192.168.1.21"), true, KZ_MapFiles::kOpenIPv4Differs},
      {&by6, kOwner6, false, 0},
      {&by6, kOwner4, true, KZ_MapFiles::kOpenFamilyDiffers},
      {&by6, V6("2001:db8::21"), false, KZ_MapFiles::kOpenIPv6Differs},
      {&shared, kOwner6, false, 0},
      {&shared, V4("8.8.8.8"), true, 0},
  };
  for (const Case& c : cases) {
    // A successful open returns the slot. The by4 map asked from an IPv6 client fails on family,
    // so family is checked before the address.
    const int code = Open(table, *c.map, "pdf", c.client, c.ipv4);
    if (c.code == 0) {
      EXPECT_EQ(code, c.map->slot);
    } else {
      EXPECT_EQ(code, c.code) << "slot " << c.map->slot;
    }
  }
  // A null client address never matches an owner.
  KZ_MapOpenResult out;
  EXPECT_EQ(table.OpenForHttp(by4.unicode, by4.dir64, by4.hash, nullptr, "pdf", 1, true,
                              nullptr, &out),
            KZ_MapFiles::kOpenIPv4Differs);
}

TEST_F(MapFilesTest, RequestExtensionChoosesFileAndContentType) {
  KZ_MapFiles table(FakeNow);
  Start(table);
  KZ_MapAddResult r;
  ASSERT_EQ(AddNormal(table, File("pic.png", 77), &r), 0);
  struct Case {
    const char* ext;
    int code;
    const char* mime;
  } cases[] = {
      {"png", 0, "image/png"},
      {"PNG", 0, ""},  // served, but the type only for the exact extension
      {"zip", 0, ""},
      {nullptr, KZ_MapFiles::kOpenNoExtension, ""},
      {"", KZ_MapFiles::kOpenEmptyExtension, ""},
  };
  // The requested extension picks the content type only when it matches the stored one exactly.
  // Any other extension still opens the file with an empty type, and a missing or empty one is
  // refused.
  for (const Case& c : cases) {
    KZ_MapOpenResult out;
    const int code = Open(table, r, c.ext, kOwner4, true, &out);
    EXPECT_EQ(code, c.code) << (c.ext ? c.ext : "(null)");
    EXPECT_STREQ(out.mime, c.mime) << (c.ext ? c.ext : "(null)");
    if (c.code == 0) {
      EXPECT_EQ(out.size, 77);
    }
  }
  // Numbers that do not belong to the map.
  KZ_MapOpenResult out;
  // dir64 one off fails the number check. unicode + 100 names slot 100, past the 64 slots, and
  // unicode + 1 names slot 1, which is free.
  EXPECT_EQ(table.OpenForHttp(r.unicode, r.dir64 + 1, r.hash, nullptr, "png", 1, true,
                              kOwner4.b, &out),
            KZ_MapFiles::kOpenNumbersDiffer);
  EXPECT_EQ(table.OpenForHttp(r.unicode + 100, r.dir64, r.hash, nullptr, "png", 1, true,
                              kOwner4.b, &out),
            KZ_MapFiles::kOpenSlotOutOfRange);
  EXPECT_EQ(table.OpenForHttp(r.unicode + 1, r.dir64, r.hash, nullptr, "png", 1, true,
                              kOwner4.b, &out),
            KZ_MapFiles::kOpenSlotFree);
}

TEST_F(MapFilesTest, MimeLevelIsAppliedWhenMapping) {
  KZ_MapFiles table(FakeNow);
  // Level 2 gives png its type but not pdf, which needs level 3.
  Start(table, 64, 2);
  KZ_MapAddResult png, pdf;
  ASSERT_GE(AddNormal(table, File("a.PNG", 5), &png), 0);
  ASSERT_GE(AddNormal(table, File("a.pdf", 5), &pdf), 0);
  KZ_MapOpenResult out;
  ASSERT_GE(Open(table, png, "PNG", kOwner4, true, &out), 0);
  EXPECT_STREQ(out.mime, "image/png");
  ASSERT_GE(Open(table, pdf, "pdf", kOwner4, true, &out), 0);
  EXPECT_STREQ(out.mime, "");

  // A level above 10 counts as 10, a negative one too.
  KZ_MapFiles wide(FakeNow);
  Start(wide, 64, -1);
  EXPECT_EQ(wide.Settings().http_mimetype, 10);
  ASSERT_GE(AddNormal(wide, File("b.pdf", 5), &pdf), 0);
  ASSERT_GE(Open(wide, pdf, "pdf", kOwner4, true, &out), 0);
  EXPECT_STREQ(out.mime, "application/pdf");
}

TEST_F(MapFilesTest, VideoMapsCarryTheirSubtitle) {
  KZ_MapFiles table(FakeNow);
  Start(table);
  const std::string video = File("film.mkv", 9000);
  File("film.srt", 120);
  File("film.ass", 130);
  KZ_MapAddResult r;
  ASSERT_GE(AddNormal(table, video, &r, kOwner4, true, true), 0);
  EXPECT_STREQ(r.subtitle_extension, "srt");
  EXPECT_EQ(Field(table, r.slot, "sub="), 1u);

  KZ_MapOpenResult out;
  // The subtitle found at add time is served, without content type, when its extension is
  // requested; srt was chosen over ass when both existed.
  ASSERT_EQ(Open(table, r, "srt", kOwner4, true, &out), r.slot);
  EXPECT_EQ(std::string(out.path), dir_.Sub("film.srt"));
  EXPECT_EQ(out.size, 120);
  EXPECT_STREQ(out.mime, "");
  ASSERT_EQ(Open(table, r, "mkv", kOwner4, true, &out), r.slot);
  EXPECT_EQ(std::string(out.path), video);
  EXPECT_EQ(out.size, 9000);
  ASSERT_EQ(Open(table, r, "ass", kOwner4, true, &out), r.slot);
  // ass was not recorded, so the request falls back to the video itself.
  EXPECT_EQ(std::string(out.path), video) << "only the subtitle that was found";

  struct Case {
    const char* video;
    const char* present;  // subtitle file made beside it, null: none
    int64_t present_size;
    bool want;
    bool is_long;
    const char* expected;
  } cases[] = {
      {"b.mp4", "b.ass", 10, true, false, "ass"},
      {"c.mp4", "c.ssa", 10, true, false, "ssa"},
      {"d.mp4", "d.srt", 10, false, false, ""},
      {"e.mp4", "e.srt", 10, true, true, ""},        // long maps have none
      {"f.txt", "f.srt", 10, true, false, ""},       // not a video
      {"g.mp4", "g.srt", 0, true, false, ""},        // empty subtitle
      {"h.mp4", "h.srt", 67108865, true, false, ""}, // above 64 MiB
      {"i.mp4", "i.srt", 67108864, true, false, "srt"},
      {"j.mp4", nullptr, 0, true, false, ""},
  };
  // Each row adds a 50-byte video, with or without a subtitle beside it. ass and ssa are found
  // when no srt exists. A subtitle is taken only for a video, only for an ordinary map, only when
  // asked, and only when its size is from 1 byte up to 64 MiB inclusive.
  for (const Case& c : cases) {
    const std::string v = File(c.video, 50);
    if (c.present != nullptr) File(c.present, c.present_size);
    KZ_MapAddResult m;
    ASSERT_GE(table.Add(Root(), v.c_str(), true, false, c.is_long, kOwner4.b, c.want, &m), 0) << c.video;
    EXPECT_STREQ(m.subtitle_extension, c.expected) << c.video;
  }
}

TEST_F(MapFilesTest, RemoveByUrlChecksEveryPartOfTheLink) {
  KZ_MapFiles stopped(FakeNow);
  EXPECT_EQ(stopped.RemoveByUrl("1/fx_2_3", true, false, nullptr), KZ_MapFiles::kUrlNotStarted);

  KZ_MapFiles table(FakeNow);
  Start(table);
  KZ_MapAddResult m, plain, shared;
  ASSERT_EQ(AddNormal(table, File("m.mp3", 10), &m), 0);
  ASSERT_EQ(AddNormal(table, File("plain", 10), &plain), 1);
  ASSERT_EQ(AddLong(table, File("s.mp3", 10), &shared), 2);
  // base holds m's link without extension, the stem of the extension rows.
  char base[kMapLinkSize];
  FormatMapLink(m.unicode, m.dir64, m.hash, nullptr, base, sizeof(base));
  const std::string b = base;
  char text[128];
  // A link whose slot part is 100, past the table; the next one uses 9, a free slot, by the same
  // modulo 2000 rule.
  snprintf(text, sizeof(text), "%llx/fx_1_2", static_cast<unsigned long long>(2000 + 100));
  const std::string beyond = text;
  snprintf(text, sizeof(text), "%llx/fx_1_2", static_cast<unsigned long long>(2000 + 9));
  const std::string free_slot = text;
  // m's link with dir64 one off, and below it with unicode moved by 2000: still slot 0, but
  // numbers that do not match.
  snprintf(text, sizeof(text), "%llx/fx_%llx_%llx", static_cast<unsigned long long>(m.unicode),
           static_cast<unsigned long long>(m.dir64 + 1), static_cast<unsigned long long>(m.hash));
  const std::string wrong_dir = text;
  snprintf(text, sizeof(text), "%llx/fx_%llx_%llx.mp3",
           static_cast<unsigned long long>(m.unicode + 2000),
           static_cast<unsigned long long>(m.dir64), static_cast<unsigned long long>(m.hash));
  const std::string wrong_unicode = text;
  const Addr stranger = V4("192.168.1.99");

  struct Case {
    std::string url;
    const uint8_t* owner;
    int code;
  } cases[] = {
      {"", nullptr, -1},
      {"12fx_3_4", nullptr, -3},
      {"12/x_3_4", nullptr, -4},
      {"12/fx_", nullptr, -5},
      {"q/fx_3_4", nullptr, -7},
      {"12/fx_34", nullptr, -8},
      {beyond, nullptr, KZ_MapFiles::kUrlSlotOutOfRange},
      {free_slot, nullptr, KZ_MapFiles::kUrlSlotFree},
      {wrong_dir, nullptr, KZ_MapFiles::kUrlDirDiffers},
      {wrong_unicode, nullptr, KZ_MapFiles::kUrlNoMatch},
      {Link(shared), nullptr, KZ_MapFiles::kUrlNoMatch},  // long maps are not touched
      {b + ".mp3extra", nullptr, KZ_MapFiles::kUrlLongExtension},
      {b + ".mp", nullptr, KZ_MapFiles::kUrlExtensionLength},
      {b + ".MP3", nullptr, KZ_MapFiles::kUrlExtensionDiffers},
      {b, nullptr, KZ_MapFiles::kUrlExtensionMissing},
      {b + ".mp3", kOwner6.b, KZ_MapFiles::kUrlOwnerDiffers},
      {b + ".mp3", stranger.b, KZ_MapFiles::kUrlOwnerDiffers},
  };
  // Negative codes come straight from ParseMapLink. After that the slot, its numbers, the map
  // kind, the extension and, given a non-null owner, the owner are checked. The free flag is set,
  // so any row that slipped through would show in the counts below.
  for (const Case& c : cases) {
    EXPECT_EQ(table.RemoveByUrl(c.url.c_str(), true, true, c.owner), c.code) << c.url;
  }
  EXPECT_EQ(table.RemoveByUrl(nullptr, true, true, nullptr), -1);
  EXPECT_EQ(table.OrdinaryCount(), 2) << "no refusal removed anything";
  EXPECT_EQ(table.LongCount(), 1);

  // A map without extension accepts its link with or without one.
  EXPECT_EQ(table.RemoveByUrl((Link(plain) + ".x").c_str(), true, false, nullptr), 1);
  // The call above returned the slot it acted on, 1. The plain map accepted .x because it has no
  // extension to compare, and was only marked.
  EXPECT_EQ(Field(table, 1, "mark:"), 1u);

  // Marking keeps the map usable until expiry; removing now frees it.
  EXPECT_EQ(table.RemoveByUrl(Link(m).c_str(), true, false, kOwner4.b), 0);
  EXPECT_TRUE(table.SlotInUse(0));
  EXPECT_EQ(Field(table, 0, "mark:"), 1u);
  EXPECT_EQ(Open(table, m, "mp3"), 0);
  EXPECT_EQ(table.RemoveByUrl(Link(m).c_str(), true, true, kOwner4.b), 0);
  EXPECT_FALSE(table.SlotInUse(0));
  EXPECT_EQ(table.OrdinaryCount(), 1);
}

TEST_F(MapFilesTest, RemoveByIdsMarksOrFreesOnlyTheMatchingOrdinaryMap) {
  KZ_MapFiles table(FakeNow);
  Start(table);
  KZ_MapAddResult m, shared;
  ASSERT_EQ(AddNormal(table, File("a.txt", 10), &m), 0);
  ASSERT_EQ(AddLong(table, File("b.txt", 10), &shared), 1);
  // Refused: a wrong hash, a long map, slot 64 past the table, and a negative slot.
  EXPECT_FALSE(table.RemoveByIds(0, m.unicode, m.dir64, m.hash + 1, true));
  EXPECT_FALSE(table.RemoveByIds(1, shared.unicode, shared.dir64, shared.hash, true));
  EXPECT_FALSE(table.RemoveByIds(64, m.unicode, m.dir64, m.hash, true));
  EXPECT_FALSE(table.RemoveByIds(-1, m.unicode, m.dir64, m.hash, true));
  // false marks and true frees; once freed, the slot refuses the same ids.
  EXPECT_TRUE(table.RemoveByIds(0, m.unicode, m.dir64, m.hash, false));
  EXPECT_EQ(Field(table, 0, "mark:"), 1u);
  EXPECT_TRUE(table.RemoveByIds(0, m.unicode, m.dir64, m.hash, true));
  EXPECT_FALSE(table.SlotInUse(0));
  EXPECT_FALSE(table.RemoveByIds(0, m.unicode, m.dir64, m.hash, true));
  EXPECT_TRUE(table.SlotInUse(1));
}

TEST_F(MapFilesTest, LongMapLimitsAndRemovals) {
  KZ_MapFiles table(FakeNow);
  // 280 slots lies within the table's bounds and is kept as given.
  Start(table, 280);
  ASSERT_EQ(table.SlotCount(), 280);
  const std::string first = File("long0.bin", 10);
  KZ_MapAddResult r;
  ASSERT_EQ(AddLong(table, first, &r), 0);
  // A long map counts as a duplicate only when both path and size match.
  EXPECT_EQ(AddLong(table, first), KZ_MapFiles::kAddLongDuplicate);
  // The same path with another size is another long map.
  const std::string grown = File("long0.bin", 11);
  EXPECT_EQ(AddLong(table, grown), 1);
  // Long maps fill slots 2 to 70. At 280 slots the table takes 71 of them and refuses the 72nd,
  // while ordinary maps still get slots.
  for (int i = 2; i < 71; ++i) {
    ASSERT_EQ(AddLong(table, File("long" + std::to_string(i) + ".bin", 10)), i);
  }
  EXPECT_EQ(table.LongCount(), 71);
  EXPECT_EQ(AddLong(table, File("long71.bin", 10)), KZ_MapFiles::kAddTooManyLong);
  EXPECT_EQ(AddNormal(table, File("normal.bin", 10)), 71) << "ordinary maps still fit";

  char url[kMapLinkSize];
  // FirstLongUrl writes the link of the first long map and returns its length; it returns 0 once
  // none is left.
  EXPECT_EQ(table.FirstLongUrl(url, sizeof(url)), static_cast<int>(Link(r).size()));
  EXPECT_EQ(std::string(url), Link(r));

  // Each call removes one long map of that path, so the two entries with sizes 10 and 11 need two
  // calls.
  EXPECT_TRUE(table.RemoveLongByPath(first.c_str()));
  EXPECT_EQ(table.LongCount(), 70);
  EXPECT_TRUE(table.RemoveLongByPath(first.c_str())) << "the second entry of that path";
  EXPECT_FALSE(table.RemoveLongByPath(first.c_str()));
  EXPECT_FALSE(table.RemoveLongByPath(dir_.Sub("normal.bin").c_str()))
      << "an ordinary map is not a long map";
  // RemoveAllLong returns how many it removed: the 71 long maps minus the two already gone.
  EXPECT_EQ(table.RemoveAllLong(), 69);
  EXPECT_EQ(table.LongCount(), 0);
  EXPECT_EQ(table.OrdinaryCount(), 1);
  EXPECT_EQ(table.FirstLongUrl(url, sizeof(url)), 0);
}

TEST_F(MapFilesTest, FullTableGivesUpItsLongMaps) {
  KZ_MapFiles table(FakeNow);
  Start(table, 10);  // clamped to the smallest table
  ASSERT_EQ(table.SlotCount(), KZ_MapFiles::kMinSlots);
  // Slots 0 to 59 take ordinary maps and slots 60 to 63 take long ones.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(AddNormal(table, File("n" + std::to_string(i), 5)), i);
  for (int i = 60; i < 64; ++i) ASSERT_EQ(AddLong(table, File("l" + std::to_string(i), 5)), i);
  const std::string next = File("next.txt", 5);
  // The full table gives up all its long maps but still refuses this add; a second try takes slot
  // 60, the lowest free one.
  EXPECT_EQ(AddNormal(table, next), KZ_MapFiles::kAddTableFull);
  EXPECT_EQ(table.LongCount(), 0);
  EXPECT_EQ(table.OrdinaryCount(), 60);
  EXPECT_EQ(AddNormal(table, next), 60);

  // Without long maps to give up it stays full.
  for (int i = 61; i < 64; ++i) ASSERT_EQ(AddNormal(table, next), i);
  EXPECT_EQ(AddNormal(table, next), KZ_MapFiles::kAddTableFull);
  EXPECT_EQ(table.OrdinaryCount(), 64);

  KZ_MapFiles big(FakeNow);
  Start(big, 5000);
  // 5000 is clamped to kMaxSlots.
  EXPECT_EQ(big.SlotCount(), KZ_MapFiles::kMaxSlots);
}

TEST_F(MapFilesTest, ReplacedFileIsRefusedWhenOpened) {
  KZ_MapFiles table(FakeNow);
  Start(table);
  const std::string path = File("data.bin", 1000);
  KZ_MapAddResult r;
  ASSERT_EQ(AddNormal(table, path, &r), 0);
  KZ_MapOpenResult out;
  ASSERT_EQ(Open(table, r, "bin", kOwner4, true, &out), 0);

  FILE* f = nullptr;
  // OpenMappedFile opens the path with the size recorded at add time and returns 0 along with the
  // open file.
  ASSERT_EQ(OpenMappedFile(out.root, out.path, out.size, &f), 0);
  ASSERT_NE(f, nullptr);
  fclose(f);

  File("data.bin", 1001);  // replaced by a file of another size
  ASSERT_EQ(Open(table, r, "bin", kOwner4, true, &out), 0);
  // A size that differs gives -3, and a missing file or a directory in its place gives -2; f stays
  // null on each failure.
  EXPECT_EQ(OpenMappedFile(out.root, out.path, out.size, &f), -3);
  EXPECT_EQ(f, nullptr);

  unlink(path.c_str());
  EXPECT_EQ(OpenMappedFile(out.root, out.path, out.size, &f), -2);
  mkdir(path.c_str(), 0700);
  EXPECT_EQ(OpenMappedFile(out.root, out.path, out.size, &f), -2) << "a directory in its place";
  EXPECT_EQ(f, nullptr);
}

TEST_F(MapFilesTest, StatusLines) {
  UtcZone zone;
  KZ_MapFiles table(FakeNow);
  // A table that has not started answers with a not-ready line; the multi form answers nothing for
  // it and for an inactive slot.
  EXPECT_EQ(Describe(table, 0), "200 map file not ready.\r\n");
  EXPECT_EQ(Describe(table, 0, true), "");
  Start(table);
  EXPECT_EQ(Describe(table, 64), "200 out of range [max:64]\r\n");
  EXPECT_EQ(Describe(table, -1), "200 out of range [max:64]\r\n");
  EXPECT_EQ(Describe(table, 5), "200 5 [max:64] item not active\r\n");
  EXPECT_EQ(Describe(table, 5, true), "");

  KZ_MapAddResult r, bare;
  // The map is added with IPv4 false and the ssl flag set, so the line shows ip=6 ssl=1. The open
  // 65 seconds later makes session 9 the last user and moves time to that open.
  ASSERT_EQ(table.Add(Root(), File("v.mkv", 4321).c_str(), false, true, false, kOwner6.b, false, &r), 0);
  g_now += 65;
  KZ_MapOpenResult out;
  ASSERT_EQ(table.OpenForHttp(r.unicode, r.dir64, r.hash, "", "mkv", 9, false, kOwner6.b, &out),
            0);
  char expected[1024];
  snprintf(expected, sizeof(expected),
           "200 0 [max:64] serial=%x ssl=1 ip=6 long map=0 start=2023-11-14 22:13:20 type=0 "
           "sub=0 out-times:0  play-times:1 mark:0 last used=9 time=2023-11-14 22:14:25 "
           "filesize=4321 url=%s \r\n",
           out.serial, Link(r).c_str());
  EXPECT_EQ(Describe(table, 0), expected);
  // The multi form differs only in its 200- prefix.
  EXPECT_EQ(Describe(table, 0, true), "200-" + std::string(expected).substr(4));

  ASSERT_EQ(AddLong(table, File("bare", 10), &bare), 1);
  const std::string line = Describe(table, 1);
  EXPECT_NE(line.find(" ip=4 long map=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" last used=-1 "), std::string::npos) << line;
  // A long map without extension still shows a dot after its link, and last used is -1 before any
  // open.
  EXPECT_NE(line.find("url=" + Link(bare) + ".  \r\n"), std::string::npos) << line;

  char small[20];
  // Twenty bytes cannot hold the line, so DescribeSlot returns 0.
  EXPECT_EQ(table.DescribeSlot(0, small, sizeof(small), false), 0);
}

TEST_F(MapFilesTest, CountsAndProbe) {
  KZ_MapFiles table(FakeNow);
  Start(table);
  EXPECT_TRUE(table.LockProbe());
  KZ_MapAddResult a, b;
  ASSERT_EQ(AddNormal(table, File("a", 1), &a), 0);
  ASSERT_EQ(AddLong(table, File("b", 1), &b), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Open(table, a, nullptr), 0);
  ASSERT_EQ(Open(table, b, nullptr, kOwner6, false), 1);
  // PlayedAtLeast counts maps in use with at least that many plays. a has 3 and b has 1, so 0 and
  // 1 give 2, 2 gives 1, and 4 gives 0.
  EXPECT_EQ(table.PlayedAtLeast(0), 2);
  EXPECT_EQ(table.PlayedAtLeast(1), 2);
  EXPECT_EQ(table.PlayedAtLeast(2), 1);
  EXPECT_EQ(table.PlayedAtLeast(4), 0);
  EXPECT_TRUE(table.LockProbe());
}

// ---- expiry --------------------------------------------------------------

TEST_F(MapFilesTest, IdleMapsExpireByKindAndSize) {
  // large is just over kLargeFileSize, the size that gives a map a longer idle time in the rows
  // below.
  const int64_t large = KZ_MapFiles::kLargeFileSize + 1;
  struct Case {
    const char* name;
    int64_t size;
    bool long_map;
    bool marked;
    int64_t still_there;  // seconds after the add, at the last pass it survives
    int64_t gone;         // seconds after the add, at the pass that frees it
  } cases[] = {
      // Never downloaded: counted idle from the first pass after 90 s.
      {"normal.txt", 100, false, false, 420, 450},
      {"media.mkv", 100, false, false, 420, 450},
      {"large.bin", large, false, false, 690, 720},
      // Marked maps count from the first pass.
      {"marked.txt", 100, false, true, 240, 270},
      {"marked_large.bin", large, false, true, 300, 330},
      // Long maps ignore idleness.
      {"long.txt", 100, true, false, 100000, 100000},
  };
  // A map that is never downloaded goes after twelve counted idle passes. For normal.txt the first
  // counted pass is +120, the first after 90 s, so the twelfth falls at +450, and +420 is the last
  // pass it survives.
  for (const Case& c : cases) {
    g_now = kT0;
    KZ_MapFiles table(FakeNow);
    FakeServer server;
    // serving_slot stays -1, so the hook reports every slot as unserved and no map counts as
    // downloading.
    table.SetServingHook(&FakeServer::Hook, &server);
    Start(table);
    KZ_MapAddResult r;
    const std::string path = File(c.name, c.size);
    ASSERT_EQ(table.Add(Root(), path.c_str(), true, false, c.long_map, kOwner4.b, false, &r), 0);
    if (c.marked) {
      // false marks the map without freeing it, which starts the idle count at the first pass.
      ASSERT_TRUE(table.RemoveByIds(0, r.unicode, r.dir64, r.hash, false));
    }
    RunPasses(table, kT0 + c.still_there);
    EXPECT_TRUE(table.SlotInUse(0)) << c.name << " at " << g_now - kT0;
    // still_there equal to gone marks a row that must not go within the span tested.
    if (c.gone == c.still_there) continue;
    RunPasses(table, kT0 + c.gone);
    EXPECT_FALSE(table.SlotInUse(0)) << c.name << " at " << g_now - kT0;
    EXPECT_EQ(table.OrdinaryCount(), 0);
  }
}

TEST_F(MapFilesTest, DownloadedMapLivesUntilIdleAfterItsLastDownload) {
  KZ_MapFiles table(FakeNow);
  FakeServer server;
  table.SetServingHook(&FakeServer::Hook, &server);
  Start(table);
  KZ_MapAddResult r;
  ASSERT_EQ(AddNormal(table, File("song.mp3", 500), &r), 0);
  // The first open comes 10 s after the add.
  g_now += 10;
  ASSERT_EQ(Open(table, r, "mp3", kOwner4, true, nullptr, 4), 0);
  // From here the hook reports session 4 as serving slot 0.
  server.serving_slot = 0;
  server.serving_session = 4;
  // An hour of downloading: never idle.
  RunPasses(table, kT0 + 3600);
  EXPECT_TRUE(table.SlotInUse(0));
  // While the map is served, the idle count stays 0 and last used follows the session the hook
  // reports.
  EXPECT_EQ(Field(table, 0, "out-times:"), 0u);
  EXPECT_EQ(Field(table, 0, "last used="), 4u);
  // Another session of the server takes over the download.
  server.serving_session = 6;
  RunPasses(table, g_now + 30);
  EXPECT_EQ(Field(table, 0, "last used="), 6u);
  // The download ends: twelve idle passes later the map goes.
  server.serving_slot = -1;
  // -1 matches no slot, so every pass from here counts as idle.
  const int64_t ended = g_now;
  // After 11 idle passes out-times is 11; a 12th would free the slot.
  RunPasses(table, ended + 11 * 30);
  EXPECT_TRUE(table.SlotInUse(0));
  EXPECT_EQ(Field(table, 0, "out-times:"), 11u);
  // Fetched once more just in time: the count starts over.
  ASSERT_EQ(Open(table, r, "mp3", kOwner4, true, nullptr, 2), 0);
  // The open above reset the idle count to 0.
  EXPECT_EQ(Field(table, 0, "out-times:"), 0u);
  const int64_t again = g_now;
  RunPasses(table, again + 11 * 30);
  EXPECT_TRUE(table.SlotInUse(0));
  RunPasses(table, again + 12 * 30);
  EXPECT_FALSE(table.SlotInUse(0));
}

TEST_F(MapFilesTest, PassesCloserThanFifteenSecondsAreSkipped) {
  KZ_MapFiles table(FakeNow);
  FakeServer server;
  table.SetServingHook(&FakeServer::Hook, &server);
  Start(table);
  KZ_MapAddResult r;
  ASSERT_EQ(AddNormal(table, File("a.txt", 5), &r), 0);
  ASSERT_TRUE(table.RemoveByIds(0, r.unicode, r.dir64, r.hash, false));
  struct Step {
    int64_t at;
    unsigned idle;
  } steps[] = {
      {0, 0}, {14, 0}, {15, 1}, {29, 1}, {30, 2}, {31, 2}, {45, 3},
      // The clock went back: the pass runs.
      {10, 4},
      {24, 4}, {25, 5},
  };
  // A pass within 15 s of the last pass that ran is skipped. At 14 nothing counts, at 15 the
  // marked map gets its first idle pass, and after 30 the next pass runs only at 45. A clock
  // earlier than the last pass runs a pass and becomes the new reference, so 24 is skipped and 25
  // counts.
  for (const Step& s : steps) {
    g_now = kT0 + s.at;
    table.Maintain();
    EXPECT_EQ(Field(table, 0, "out-times:"), s.idle) << "at " << s.at;
  }
}

TEST_F(MapFilesTest, LongMapsExpireAtTheirTimeout) {
  struct Case {
    int64_t configured;
    int64_t effective;
  } cases[] = {{0, 129600}, {3600, 129600}, {3601, 3601}, {500000, 432000}, {200000, 200000}};
  // Configured values up to 3600 fall back to 129600, values above 432000 are cut to 432000, and
  // the others stand.
  for (const Case& c : cases) {
    g_now = kT0;
    KZ_MapFiles table(FakeNow);
    Start(table, 64, 10, c.configured);
    EXPECT_EQ(table.Settings().timeout_longmap, c.effective) << c.configured;
    ASSERT_EQ(AddLong(table, File("l.txt", 5)), 0);
    // Long maps are looked at once every 61440 s or more, unless crowded.
    int64_t check = kT0;
    // check ends at the last point, spaced kLongCheckSpacing + 1 apart from kT0, whose next point
    // lies at or past the timeout after the add. That next check is the one that frees the map.
    while (check + KZ_MapFiles::kLongCheckSpacing + 1 - kT0 < c.effective) {
      check += KZ_MapFiles::kLongCheckSpacing + 1;
    }
    g_now = check;
    table.Maintain();
    EXPECT_TRUE(table.SlotInUse(0)) << c.configured;
    g_now = check + KZ_MapFiles::kLongCheckSpacing + 1;
    table.Maintain();
    EXPECT_FALSE(table.SlotInUse(0)) << c.configured;
    EXPECT_EQ(table.LongCount(), 0);
  }

  // The clock going back triggers a check; a long map dated more than
  // 100 s ahead of the clock then goes.
  g_now = kT0;
  KZ_MapFiles table(FakeNow);
  Start(table);
  g_now = kT0 + KZ_MapFiles::kLongCheckSpacing + 1;
  table.Maintain();
  const int64_t made = g_now;
  ASSERT_EQ(AddLong(table, File("f.txt", 5)), 0);
  // Set back exactly kLongFutureSlack before the map's date, the clock keeps the map; one more
  // second back dates it too far ahead, and it goes.
  g_now = made - KZ_MapFiles::kLongFutureSlack;
  table.Maintain();
  EXPECT_TRUE(table.SlotInUse(0));
  g_now = made - KZ_MapFiles::kLongFutureSlack - 1;
  table.Maintain();
  EXPECT_FALSE(table.SlotInUse(0));
}

TEST_F(MapFilesTest, CrowdedTablePurges) {
  // 64 slots: crowded from 48 maps in use.
  struct Case {
    const char* what;
    int ordinary;
    int longs;
    int marked;   // of the ordinary maps, marked (then one idle pass)
    int opened;   // of the ordinary maps, downloaded once
    int ordinary_after;
    int long_after;
  } cases[] = {
      {"not crowded: nothing purged", 40, 7, 10, 0, 40, 7},
      {"long maps fill a quarter", 32, 16, 0, 0, 32, 0},
      {"half ordinary: marked idle maps go", 40, 8, 10, 0, 30, 8},
      {"two thirds ordinary: never opened go", 44, 4, 0, 5, 5, 0},
  };
  // In the first row, 47 maps in use is below the 48 that crowd 64 slots, so nothing goes. With 16
  // long maps every long map is removed, and with 40 ordinary maps the 10 marked ones that had an
  // idle pass go. With 44 ordinary maps, all but the 5 opened ones go, along with the long maps.
  for (const Case& c : cases) {
    g_now = kT0;
    KZ_MapFiles table(FakeNow);
    FakeServer server;
    table.SetServingHook(&FakeServer::Hook, &server);
    Start(table);
    std::vector<KZ_MapAddResult> maps(c.ordinary);
    for (int i = 0; i < c.ordinary; ++i) {
      ASSERT_GE(AddNormal(table, File("o" + std::to_string(i), 5), &maps[i]), 0);
    }
    for (int i = 0; i < c.longs; ++i) ASSERT_GE(AddLong(table, File("l" + std::to_string(i), 5)), 0);
    for (int i = 0; i < c.marked; ++i) {
      ASSERT_TRUE(table.RemoveByIds(maps[i].slot, maps[i].unicode, maps[i].dir64, maps[i].hash,
                                    false));
    }
    for (int i = 0; i < c.opened; ++i) {
      // The opened maps are the last ones added, so they never overlap the marked ones at the
      // front.
      ASSERT_GE(Open(table, maps[c.ordinary - 1 - i], nullptr), 0);
    }
    // First pass (while young, idle counting starts for marked maps).
    g_now = kT0 + 20;
    table.Maintain();
    // Second pass soon after: skipped unless crowded.
    g_now = kT0 + 61;
    table.Maintain();
    EXPECT_EQ(table.OrdinaryCount(), c.ordinary_after) << c.what;
    EXPECT_EQ(table.LongCount(), c.long_after) << c.what;
  }
}

TEST_F(MapFilesTest, YoungMapsSurviveTheNeverOpenedPurge) {
  KZ_MapFiles table(FakeNow);
  Start(table);
  // 30 maps added at kT0 and 18 added at +50 make 48 in use, which is crowded. The pass at +60
  // drops the 30 older never-opened maps and keeps the 18 that are 10 s old.
  for (int i = 0; i < 30; ++i) ASSERT_GE(AddNormal(table, File("old" + std::to_string(i), 5)), 0);
  g_now = kT0 + 50;
  for (int i = 0; i < 18; ++i) ASSERT_GE(AddNormal(table, File("new" + std::to_string(i), 5)), 0);
  g_now = kT0 + 60;
  table.Maintain();
  EXPECT_EQ(table.OrdinaryCount(), 18);
}

TEST_F(MapFilesTest, StoppingAndStoppedTables) {
  KZ_MapFiles table(FakeNow);
  FakeServer server;
  table.SetServingHook(&FakeServer::Hook, &server);
  Start(table);
  KZ_MapAddResult r;
  ASSERT_EQ(AddNormal(table, File("a.txt", 5), &r), 0);
  ASSERT_TRUE(table.RemoveByIds(0, r.unicode, r.dir64, r.hash, false));
  // While the table is stopping, passes expire nothing and never call the hook, even for a marked
  // map 600 s along.
  table.SetStopping();
  EXPECT_TRUE(table.IsStopping());
  for (int i = 1; i <= 20; ++i) {
    g_now = kT0 + 30 * i;
    table.Maintain();
  }
  EXPECT_TRUE(table.SlotInUse(0));
  EXPECT_EQ(server.calls.load(), 0);

  // Stop empties the table. Every call then answers as on a table that never started, and Maintain
  // still returns.
  table.Stop();
  EXPECT_FALSE(table.IsStarted());
  EXPECT_FALSE(table.SlotInUse(0));
  // With no slots, the link's slot counts as out of range.
  EXPECT_EQ(Open(table, r, "txt"), KZ_MapFiles::kOpenSlotOutOfRange);
  EXPECT_EQ(table.RemoveByUrl(Link(r).c_str(), true, true, nullptr), KZ_MapFiles::kUrlNotStarted);
  EXPECT_EQ(AddNormal(table, File("b.txt", 5)), KZ_MapFiles::kAddNotStarted);
  EXPECT_FALSE(table.RemoveByIds(0, r.unicode, r.dir64, r.hash, true));
  EXPECT_EQ(table.RemoveAllLong(), 0);
  EXPECT_EQ(table.OrdinaryCount(), 0);
  char url[kMapLinkSize];
  EXPECT_EQ(table.FirstLongUrl(url, sizeof(url)), 0);
  table.Maintain();

  // A restart clears the stopping flag and starts empty.
  Start(table);
  // Start after Stop clears the stopping flag and begins with empty slots, so the next add takes
  // slot 0.
  EXPECT_FALSE(table.IsStopping());
  EXPECT_FALSE(table.SlotInUse(0));
  EXPECT_EQ(AddNormal(table, File("c.txt", 5)), 0);
}

TEST_F(MapFilesTest, VerboseLogRecordsAddsAndRemovals) {
  const std::string log_path = dir_.Sub("zlog.txt");
  KZ_DaemonLog log;
  // Configure's second argument is a level: at 4 the table logs adds and removals, and at 3,
  // below, nothing.
  log.Configure(0, 600, log_path.c_str());
  ASSERT_TRUE(log.Start());
  {
    KZ_MapFiles table(FakeNow);
    KZ_FileMapSettings s;
    s.max_items = 64;
    table.Configure(s, 4);
    table.SetLog(&log);
    ASSERT_TRUE(table.Start());
    KZ_MapAddResult r;
    ASSERT_EQ(AddNormal(table, File("clip.mp4", 5), &r), 0);
    ASSERT_EQ(AddLong(table, File("raw", 5)), 1);
    ASSERT_EQ(table.RemoveByUrl(Link(r).c_str(), true, true, nullptr), 0);
    ASSERT_EQ(table.RemoveAllLong(), 1);
  }
  log.Stop();
  std::ifstream in(log_path);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  // Each record opens with the action and the slot, and per-map details follow on lines tagged
  // with the slot in brackets; a map without extension logs Null for its extension and type.
  EXPECT_NE(text.find("Map file: <add>  pos=0 serial="), std::string::npos) << text;
  EXPECT_NE(text.find(" protocl=Ipv4 ssl=0 mode=0 file=" + dir_.Sub("clip.mp4") + " dir64= "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" [0] ext=mp4 mime=video/mp4\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [1] ext=Null mime=Null\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Map file: <remove by url>  pos=0 "), std::string::npos) << text;
  EXPECT_NE(text.find("Map file: <remove long>  pos=1 "), std::string::npos) << text;
  EXPECT_NE(text.find(" [1] play times=0\r\n"), std::string::npos) << text;

  // Below the verbose level nothing is written.
  KZ_DaemonLog quiet;
  const std::string quiet_path = dir_.Sub("quiet.txt");
  quiet.Configure(0, 600, quiet_path.c_str());
  ASSERT_TRUE(quiet.Start());
  {
    KZ_MapFiles table(FakeNow);
    KZ_FileMapSettings s;
    table.Configure(s, 3);
    table.SetLog(&quiet);
    ASSERT_TRUE(table.Start());
    ASSERT_EQ(AddNormal(table, File("x.txt", 5)), 0);
  }
  quiet.Stop();
  struct stat st;
  ASSERT_EQ(stat(quiet_path.c_str(), &st), 0);
  // The quiet log file exists but stays empty.
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(MapFilesTest, ConcurrentUseWhileMaintainRuns) {
  KZ_MapFiles table(FakeNow);
  FakeServer server;
  table.SetServingHook(&FakeServer::Hook, &server);
  Start(table);
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) files.push_back(File("c" + std::to_string(i) + ".mp4", 100 + i));
  File("c0.srt", 10);

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Each worker adds maps from the shared files, every eleventh one long, and asks for
    // subtitles. It opens each map, then marks or frees it by link, marks it by ids, or leaves it,
    // and every fiftieth round drops all long maps. Refused adds, such as on a full table or a
    // duplicate long map, are skipped.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        KZ_MapAddResult r;
        const bool is_long = i % 11 == 0;
        const int slot = table.Add(Root(), files[(t + i) % files.size()].c_str(), true, false, is_long,
                                   kOwner4.b, true, &r);
        if (slot < 0) continue;
        KZ_MapOpenResult out;
        if (table.OpenForHttp(r.unicode, r.dir64, r.hash, nullptr, r.extension, t, true,
                              kOwner4.b, &out) >= 0) {
          opened.fetch_add(1);
          // The size tells which file was opened: file k has 100 + k bytes.
          EXPECT_EQ(out.size, 100 + (t + i) % static_cast<int>(files.size()));
        }
        if (i % 3 == 0) {
          table.RemoveByUrl(Link(r).c_str(), true, i % 2 == 0, kOwner4.b);
        } else if (i % 3 == 1) {
          table.RemoveByIds(slot, r.unicode, r.dir64, r.hash, false);
        }
        if (i % 50 == 0) table.RemoveAllLong();
      }
    });
  }
  // The maintenance thread advances the clock by 7 s per loop and calls every reading method while
  // the workers change the table.
  threads.emplace_back([&] {
    char line[2048];
    while (!stop.load()) {
      g_now.fetch_add(7);
      table.Maintain();
      for (int i = 0; i < table.SlotCount(); i += 5) table.DescribeSlot(i, line, sizeof(line), true);
      table.FirstLongUrl(line, sizeof(line));
      table.PlayedAtLeast(1);
      table.LockProbe();
    }
  });
  // The workers are joined first; only then is stop raised, so maintenance runs for their whole
  // lifetime.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_GT(opened.load(), 0);

  // The counters agree with the slots.
  int in_use = 0;
  for (int i = 0; i < table.SlotCount(); ++i) in_use += table.SlotInUse(i) ? 1 : 0;
  // Once all threads are done, the two in-use counters must add up to a count of the occupied
  // slots.
  EXPECT_EQ(table.OrdinaryCount() + table.LongCount(), in_use);
}

}  // namespace
