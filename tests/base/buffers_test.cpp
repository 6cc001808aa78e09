/*
 * Exercises the buffer types in base: KZ_MultiString's packed list of NUL-terminated texts,
 * KZ_UtfStr's inline-or-heap string, KZ_MemoryBuff, and KZ_MFile together with OpenOwnerOnly.
 * Several tests publish a started KZ_MMemXPool through SetProcessPool. This lets them count, with
 * Used, the blocks taken by a list, a string or a stream buffer, and see those blocks come back on
 * scope exit, Clear or Close. The file tests each run in a fresh mkdtemp folder and check sizes
 * and modes through stat.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/block_pool.h"
#include "base/heap_buffer.h"
#include "base/short_text.h"
#include "base/stdio_file.h"
#include "base/text_list.h"

namespace {

// Publishes a started pool for the test's life.
class PublishedPool {
 public:
  // Start's result is kept rather than asserted here, so each test checks started() with
  // ASSERT_TRUE, where a failure can end the test.
  PublishedPool() {
    started_ = pool_.Start(3, 3, 4, 9, false);
    SetProcessPool(&pool_);
  }
  // Withdraws the pool before pool_ is destroyed, so nothing that looks up the process pool after
  // the test finds a dead object.
  ~PublishedPool() { SetProcessPool(nullptr); }
  KZ_MMemXPool& pool() { return pool_; }
  bool started() const { return started_; }

 private:
  KZ_MMemXPool pool_;
  bool started_;
};

// Walks from the start until Next returns the sentinel "?", which is kept as the last element; the
// guard bounds the loop if the sentinel never comes. A stored text equal to "?" would also end the
// walk.
std::vector<std::string> Collect(KZ_MultiString& list) {
  std::vector<std::string> texts;
  list.First();
  for (int guard = 0; guard < 100000; ++guard) {
    const char* text = list.Next();
    texts.push_back(text);
    if (strcmp(text, "?") == 0) break;
  }
  return texts;
}

TEST(MultiString, IteratesTextsThenSentinel) {
  KZ_MultiString list;
  EXPECT_STREQ(list.Next(), "?");  // no buffer yet
  EXPECT_TRUE(list.Append("a"));
  // Only the first byte of "bcdef" is stored, so Used is 4: "a" and "b", each with its terminating
  // NUL.
  EXPECT_TRUE(list.Append("bcdef", 1));
  EXPECT_FALSE(list.Append(""));  // skipped while skip-empty is on
  EXPECT_FALSE(list.Append(nullptr));
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.Used(), 4u);
  // The default capacity is two bytes short of the 16384-byte block the list takes, as the pool
  // test below shows.
  EXPECT_EQ(list.Capacity(), 16382u);
  EXPECT_EQ(Collect(list), (std::vector<std::string>{"a", "b", "?"}));
  EXPECT_STREQ(list.Next(), "?");  // stays at the end
  // The fifth byte, a second NUL after "b", marks the end of the packed list.
  EXPECT_EQ(memcmp(list.Data(), "a\0b\0\0", 5), 0);

  // Without skip-empty an empty text is stored; callers stop at it.
  list.SetSkipEmpty(false);
  EXPECT_TRUE(list.Append(""));
  EXPECT_EQ(list.Count(), 3u);
  list.First();
  list.Next();
  list.Next();
  // The third Next lands on the stored empty text, which a caller that stops at "" cannot tell
  // from the end.
  EXPECT_STREQ(list.Next(), "");

  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_STREQ(list.Next(), "?");
  // Clear empties the list but keeps the buffer and its capacity.
  EXPECT_EQ(list.Capacity(), 16382u);
}

TEST(MultiString, GrowsAndKeepsEveryText) {
  KZ_MultiString list;
  std::vector<std::string> want;
  const std::string base(99, 'x');
  // 100 bytes per text: the 164th no longer fits in 16382 bytes.
  for (int i = 0; i < 400; ++i) {
    // Each text is a three-digit tag plus 96 'x', 99 characters and a NUL; 163 texts use 16300
    // bytes, so i == 162 still fits and i == 163 forces growth.
    char tag[8];
    snprintf(tag, sizeof(tag), "%03d", i % 1000);
    std::string text = std::string(tag) + base.substr(0, 96);
    ASSERT_TRUE(list.Append(text.c_str()));
    want.push_back(text);
    if (i == 162) {
      EXPECT_EQ(list.Capacity(), 16382u);
    }
    if (i == 163) {
      // (99 + 2 * 16382) / 1024 * 1024 + 2048 - 2
      EXPECT_EQ(list.Capacity(), 34814u);
    }
  }
  EXPECT_EQ(list.Count(), 400u);
  EXPECT_EQ(list.Used(), 400u * 100u);
  want.push_back("?");
  EXPECT_EQ(Collect(list), want);
}

TEST(MultiString, AppendOfOwnTextSurvivesGrowth) {
  KZ_MultiString list;
  // 16000 characters plus a NUL take 16001 of the 16382 bytes, so a second copy cannot fit without
  // growing.
  std::string first(16000, 'q');
  ASSERT_TRUE(list.Append(first.c_str()));
  list.First();
  const char* own = list.Next();
  ASSERT_TRUE(list.Append(own));  // forces growth; own points into old buffer
  EXPECT_EQ(Collect(list), (std::vector<std::string>{first, first, "?"}));
}

TEST(MultiString, ResetSizesTheBufferFromTheHint) {
  const struct {
    uint32_t hint;
    uint32_t capacity;
  } cases[] = {{0, 16382}, {4095, 16382}, {4096, 4094}, {5000, 5118}, {40960, 40958}};
  for (const auto& c : cases) {
    KZ_MultiString list;
    list.Append("old");
    ASSERT_TRUE(list.Reset(c.hint));
    EXPECT_EQ(list.Capacity(), c.capacity) << "hint " << c.hint;
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_STREQ(list.Next(), "?");
  }
}

TEST(MultiString, StopsGrowingPastTheCapacityLimit) {
  KZ_MultiString list;
  ASSERT_TRUE(list.Reset(KZ_MultiString::kMaxGrowCapacity + 3));
  ASSERT_GT(list.Capacity(), KZ_MultiString::kMaxGrowCapacity);
  // The text and its NUL take Capacity - 1 bytes, leaving one byte, too few for "x" and its NUL;
  // as capacity is already past kMaxGrowCapacity, the append fails instead of growing.
  std::string fill(list.Capacity() - 2, 'f');
  ASSERT_TRUE(list.Append(fill.c_str(), static_cast<uint32_t>(fill.size())));
  EXPECT_FALSE(list.Append("x"));
  EXPECT_EQ(list.Count(), 1u);
}

TEST(MultiString, BufferComesFromAndReturnsToThePool) {
  PublishedPool published;
  ASSERT_TRUE(published.started());
  KZ_MMemXPool& pool = published.pool();
  {
    KZ_MultiString list;
    ASSERT_TRUE(list.Append("a"));
    EXPECT_EQ(pool.Used(KZ_MMemXPool::kMiddle), 1);  // 16384 bytes
    // The pool is withdrawn while the list still holds its block: the block
    // must still go back to the pool, not to free().
    SetProcessPool(nullptr);
  }
  EXPECT_EQ(pool.Used(KZ_MMemXPool::kMiddle), 0);
  EXPECT_EQ(pool.ForeignReleases(), 0);
}

TEST(UtfStr, InlineAndHeapLimits) {
  const struct {
    size_t length;
    bool stored;
    bool on_heap;
    size_t heap_size;
  } cases[] = {
      {0, true, false, 0},     {320, true, false, 0},   {321, true, true, 325},
      {8192, true, true, 8196}, {8193, false, false, 0},
  };
  // The cases expect up to 320 characters inline, longer texts up to 8192 on a heap block of
  // length + 4 bytes (321 gives 325), and 8193 refused, which leaves an empty text and no heap
  // block.
  for (const auto& c : cases) {
    KZ_UtfStr text;
    text.Set(std::string(400, 'p').c_str());  // start from a heap block
    std::string value(c.length, 'v');
    char* stored = text.Set(value.c_str());
    EXPECT_EQ(stored != nullptr, c.stored) << c.length;
    EXPECT_EQ(text.OnHeap(), c.on_heap) << c.length;
    EXPECT_EQ(text.HeapSize(), c.heap_size) << c.length;
    EXPECT_EQ(std::string(text.Text()), c.stored ? value : "") << c.length;
  }
  KZ_UtfStr text;
  EXPECT_EQ(text.Set(nullptr), nullptr);
  EXPECT_STREQ(text.Text(), "");
}

TEST(UtfStr, SetOfOwnTextAndSetPath) {
  KZ_UtfStr text;
  std::string longer(1000, 'L');
  text.Set(longer.c_str());
  // Setting a string from its own heap text must read the source before the old block is given up.
  EXPECT_EQ(std::string(text.Set(text.Text())), longer);
  text.Data()[10] = '\0';  // now a short text held in the heap block
  // After the cut the 10-character text fits inline, so Set moves it off the heap.
  EXPECT_STREQ(text.Set(text.Text()), "LLLLLLLLLL");
  EXPECT_FALSE(text.OnHeap());

  const struct {
    const char* in;
    const char* out;
  } paths[] = {{"/a/b///", "/a/b"}, {"/", "/"}, {"///", "/"}, {"a/", "a"}, {"", ""}};
  // The cases expect trailing slashes to be removed, except that a path of only slashes keeps a
  // single "/".
  for (const auto& p : paths) EXPECT_STREQ(text.SetPath(p.in), p.out) << p.in;
}

TEST(UtfStr, ReserveUsesInlineBelow161) {
  PublishedPool published;
  ASSERT_TRUE(published.started());
  KZ_UtfStr text;
  // Up to 160 reserved bytes stay inline; 161 takes a heap block of exactly that size from the
  // pool's small class, which Clear hands back.
  char* small = text.Reserve(160);
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(text.OnHeap());
  char* big = text.Reserve(161);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(text.OnHeap());
  EXPECT_EQ(text.HeapSize(), 161u);
  // The 161 reserved bytes hold 160 characters and the terminating NUL.
  memset(big, 'r', 160);
  big[160] = '\0';
  EXPECT_EQ(published.pool().Used(KZ_MMemXPool::kSmall), 1);
  text.Clear();
  EXPECT_EQ(published.pool().Used(KZ_MMemXPool::kSmall), 0);
}

TEST(MemoryBuff, AllocateReleaseAndValidity) {
  KZ_MemoryBuff buff;
  EXPECT_FALSE(buff.Valid());
  // Zero bytes is refused and leaves the buffer invalid.
  EXPECT_FALSE(buff.Allocate(0));
  EXPECT_FALSE(buff.Valid());
  ASSERT_TRUE(buff.Allocate(10));
  EXPECT_TRUE(buff.Valid());
  EXPECT_EQ(buff.Size(), 10u);
  memset(buff.Data(), 1, 10);
  // A second Allocate replaces the first buffer with one of the new size.
  ASSERT_TRUE(buff.Allocate(100000));
  EXPECT_EQ(buff.Size(), 100000u);
  memset(buff.Data(), 2, 100000);
  EXPECT_FALSE(buff.Allocate(0));  // drops the old buffer too
  EXPECT_EQ(buff.Data(), nullptr);
  ASSERT_TRUE(buff.Allocate(5));
  buff.Release();
  EXPECT_FALSE(buff.Valid());
  EXPECT_EQ(buff.Size(), 0u);
}

class MFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown removes only the files a and b, the only names the tests create in the folder.
    char templ[] = "/tmp/zorva_mfile_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    unlink((dir_ + "/a").c_str());
    unlink((dir_ + "/b").c_str());
    rmdir(dir_.c_str());
  }
  long SizeOf(const std::string& name) {
    struct stat st;
    // -1 marks a missing file, so a size of 0 means the file exists but holds nothing yet.
    return stat((dir_ + "/" + name).c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::string dir_;
};

TEST_F(MFileTest, BufferedStreamHoldsDataUntilClose) {
  PublishedPool published;
  ASSERT_TRUE(published.started());
  // With true, the stream's buffer comes from the pool's middle class, as the Used count after
  // Open shows; Close returns it.
  KZ_MFile file(true);
  ASSERT_TRUE(file.Open((dir_ + "/a").c_str(), "wb"));
  EXPECT_EQ(published.pool().Used(KZ_MMemXPool::kMiddle), 1);
  std::string data(20000, 'd');  // more than the library's default buffer
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), file.Stream()), data.size());
  EXPECT_EQ(SizeOf("a"), 0);  // all of it still in the 32 KiB buffer
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(SizeOf("a"), 20000);
  EXPECT_EQ(published.pool().Used(KZ_MMemXPool::kMiddle), 0);
  // A second Close on an already closed file reports false.
  EXPECT_FALSE(file.Close());
}

TEST_F(MFileTest, OpenClosesAndFlushesTheEarlierStream) {
  KZ_MFile file;
  ASSERT_TRUE(file.Open((dir_ + "/a").c_str(), "wb"));
  fputs("first", file.Stream());
  // Opening b first closes a, flushing the five bytes written to it.
  ASSERT_TRUE(file.Open((dir_ + "/b").c_str(), "wb"));
  EXPECT_EQ(SizeOf("a"), 5);
  // A failed Open still leaves no stream open, and b stays empty because only a was written to.
  EXPECT_FALSE(file.Open((dir_ + "/missing/x").c_str(), "rb"));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(SizeOf("b"), 0);
}

TEST_F(MFileTest, OwnerOnlyFilesAreCreatedAndNarrowedTo0600) {
  // Even a permissive umask must not widen what the service writes for
  // root alone.
  const mode_t old_mask = umask(0);
  // Each case starts with no file, or with one holding existing_text at existing_mode; r+ updates
  // in place, so "ab" over "xxxx" gives "abxx", while w+ cuts "old" down to "w".
  struct Case {
    const char* mode;
    int existing_mode;  // -1: no file yet
    const char* existing_text;
    const char* write;
    const char* expected;
  } cases[] = {
      {"wb", -1, "", "new", "new"},
      {"wb", 0644, "old", "new", "new"},
      {"a+be", -1, "", "line", "line"},
      {"a+be", 0644, "old ", "line", "old line"},
      {"r+be", 0666, "xxxx", "ab", "abxx"},
      {"w+be", 0604, "old", "w", "w"},
      {"ab", 0600, "keep ", "it", "keep it"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/a";
    unlink(path.c_str());
    if (c.existing_mode >= 0) {
      FILE* old = fopen(path.c_str(), "wb");
      ASSERT_NE(old, nullptr);
      fputs(c.existing_text, old);
      fclose(old);
      // The mode is set after writing so the old file has exactly the given mode, whatever the
      // umask.
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    FILE* f = OpenOwnerOnly(path.c_str(), c.mode);
    ASSERT_NE(f, nullptr) << c.mode;
    fputs(c.write, f);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, kOwnerOnlyFileMode) << c.mode << " " << c.existing_mode;
    FILE* in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char text[32] = {};
    fread(text, 1, sizeof text - 1, in);
    fclose(in);
    EXPECT_STREQ(text, c.expected) << c.mode << " " << c.existing_mode;
  }
  umask(old_mask);
  // Refused: reading only, an unknown mode, a missing file to update, a
  // missing folder.
  EXPECT_EQ(OpenOwnerOnly((dir_ + "/a").c_str(), "rb"), nullptr);
  EXPECT_EQ(OpenOwnerOnly((dir_ + "/a").c_str(), "x"), nullptr);
  EXPECT_EQ(OpenOwnerOnly((dir_ + "/b").c_str(), "r+b"), nullptr);
  EXPECT_EQ(OpenOwnerOnly((dir_ + "/missing/a").c_str(), "wb"), nullptr);
  EXPECT_EQ(OpenOwnerOnly(nullptr, "wb"), nullptr);
  // A device keeps its own mode.
  struct stat before;
  if (stat("/dev/null", &before) == 0) {
    FILE* f = OpenOwnerOnly("/dev/null", "a+be");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat after;
    ASSERT_EQ(stat("/dev/null", &after), 0);
    // The whole st_mode is compared, type bits included, so a device must come through wholly
    // unchanged.
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST_F(MFileTest, CloseReportsDataThatCouldNotBeWritten) {
  KZ_MFile file(true);
  // /dev/full opens but rejects every write, so the four buffered bytes fail when Close flushes
  // them.
  if (!file.Open("/dev/full", "wb")) GTEST_SKIP() << "no /dev/full";
  fputs("lost", file.Stream());
  EXPECT_FALSE(file.Close());
}

}  // namespace
