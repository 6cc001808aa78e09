/*
 * Checks how KZ_MinMemLog holds written lines in memory and hands them to a KZ_DaemonLog target.
 * It reads time from the StageNow hook, so each test moves the clock by hand. Handover happens in
 * three cases: when less than 4 KiB of room is left, when a new line does not fit, or when the
 * oldest held line has aged past kDefaultHandOffAge. It also covers the length limits, the
 * Start/Stop rules and the time stamp format.
 */
#include "base/staging_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <limits>
#include <string>

#include "base/daemon_log.h"
#include "log_test_util.h"
#include "support/utc_zone.h"

namespace {

// Fake clock in seconds that the stage reads through StageNow; SetUp puts it back to the same
// start for every test, and tests step it forward or back.
std::atomic<int64_t> g_stage_now{1700000000};
int64_t StageNow() { return g_stage_now.load(); }

// A staging buffer pointed at a running file log; what it hands over shows
// in the target's TotalBytes at once and in the file after the log stops.
class MinMemLogTest : public ::testing::Test {
 protected:
  // The target must be running before the stage gets it, because the stage's Start refuses to run
  // without a target.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    g_stage_now = 1700000000;
    target_.Configure(0, 600, dir_.File("zlog.txt").c_str());
    ASSERT_TRUE(target_.Start());
    stage_.SetTarget(&target_);
    ASSERT_TRUE(stage_.Start());
  }
  // Only the target's Stop gets the handed bytes into the file, so the text read here is
  // everything handed over so far.
  std::string StopAndRead() {
    target_.Stop();
    return ReadWholeFile(dir_.File("zlog.txt"));
  }
  // Stages unstamped text without line ends until exactly fill bytes are
  // held.
  void FillTo(int fill) {
    std::string chunk(1000, 'f');
    // Writes whole 1000-byte chunks while they still fit under fill, then the remainder; e.g. fill
    // 4095 is four chunks plus 95 bytes.
    while (stage_.Fill() + 1000 <= fill) {
      ASSERT_EQ(stage_.Write(chunk.c_str(), 1000, false, false), 1);
    }
    int rest = fill - stage_.Fill();
    if (rest > 0) {
      ASSERT_EQ(stage_.Write(chunk.c_str(), rest, false, false), 1);
    }
    ASSERT_EQ(stage_.Fill(), fill);
  }

  ScratchDir dir_;
  KZ_DaemonLog target_;
  // The clock hook goes in at construction, so every age and stamp in these tests comes from
  // g_stage_now.
  KZ_MinMemLog stage_{StageNow};
};

TEST_F(MinMemLogTest, LineLengthLimits) {
  struct Case {
    int length;
    int result;
    int fill_after;
  };
  // kDefaultSize / 5 is the first refused length (19660, result 0, nothing held); one byte less is
  // accepted and held in full.
  const Case cases[] = {
      {KZ_MinMemLog::kDefaultSize / 5, 0, 0},  // 19660
      {KZ_MinMemLog::kDefaultSize / 5 - 1, 1, 19659},
      {1, 1, 1},
  };
  std::string text(30000, 'L');
  for (const Case& c : cases) {
    // Empties the stage before each case so that fill_after counts only that case's write.
    stage_.FlushIfReady();
    EXPECT_EQ(stage_.Write(text.c_str(), c.length, false, false), c.result) << c.length;
    EXPECT_EQ(stage_.Fill(), c.fill_after) << c.length;
  }
  stage_.FlushIfReady();
  EXPECT_EQ(stage_.Write("", 0, true, true), 1);  // empty: nothing staged
  EXPECT_EQ(stage_.Fill(), 0);
  // A null text is refused whatever length is passed.
  EXPECT_EQ(stage_.Write(nullptr, 0, true, true), 0);
  EXPECT_EQ(stage_.Write(nullptr, 5, true, true), 0);
  // A negative length makes the stage measure the text itself: 10 characters plus a 2-byte line
  // end give 12.
  EXPECT_EQ(stage_.Write("own length", -3, false, true), 1);
  EXPECT_EQ(stage_.Fill(), 12);
}

TEST_F(MinMemLogTest, StartNeedsATargetAndWriteNeedsStart) {
  // Built without a clock hook; a write before Start is refused with 0.
  KZ_MinMemLog lonely;
  EXPECT_EQ(lonely.Write("x", 1, false, false), 0);
  lonely.SetTarget(nullptr);
  EXPECT_FALSE(lonely.Start());
  lonely.SetTarget(&target_);
  lonely.SetTarget(nullptr);  // ignored: the target stays
  EXPECT_TRUE(lonely.Start());
  EXPECT_TRUE(lonely.Start());  // already ready
  EXPECT_EQ(lonely.Write("abc", 3, false, true), 1);
  // Stop drops what is held and leaves the stage not ready, so the next write is refused.
  lonely.Stop();
  EXPECT_FALSE(lonely.Ready());
  EXPECT_EQ(lonely.Fill(), 0);
  EXPECT_EQ(lonely.Write("x", 1, false, false), 0);
  lonely.Flush();
  EXPECT_EQ(target_.TotalBytes(), 0u);  // the staged line was dropped by Stop
}

TEST_F(MinMemLogTest, HandsOverWhenLessThan4KiBOfRoomRemains) {
  std::string line(1000, 'h');
  // 1002 bytes a line: 94 lines leave 4116 bytes of room, the 95th 3114.
  for (int i = 0; i < 94; ++i) ASSERT_EQ(stage_.Write(line.c_str(), 1000, false, true), 1);
  // 94 lines are 94188 bytes; with 4116 bytes of room left that makes a 98304-byte stage, which
  // matches kDefaultSize / 5 rounding down to 19660.
  EXPECT_EQ(stage_.Fill(), 94 * 1002);
  EXPECT_EQ(target_.TotalBytes(), 0u);
  // The 95th line leaves only 3114 bytes of room, below 4096, so all 95 lines are handed over at
  // once, the new one included.
  ASSERT_EQ(stage_.Write(line.c_str(), 1000, false, true), 1);
  EXPECT_EQ(stage_.Fill(), 0);
  EXPECT_EQ(target_.TotalBytes(), 95u * 1002u);
  std::string text = StopAndRead();
  EXPECT_EQ(text.size(), 95u * 1002u);
  // A line end adds CR LF, which is why each 1000-byte line counts as 1002.
  EXPECT_EQ(text.substr(0, 1002), line + "\r\n");
}

TEST_F(MinMemLogTest, HandsOverFirstWhenALineDoesNotFit) {
  FillTo(94188);  // 4116 bytes of room
  std::string big(19000, 'B');
  // 19002 bytes do not fit in 4116, so the 94188 held bytes go first and the big line is held
  // alone, with 79302 bytes of room still left.
  ASSERT_EQ(stage_.Write(big.c_str(), 19000, false, true), 1);
  EXPECT_EQ(target_.TotalBytes(), 94188u);
  EXPECT_EQ(stage_.Fill(), 19002);
  // The big line stays held after the write, so an explicit Flush is needed to get it to the
  // target.
  stage_.Flush();
  std::string text = StopAndRead();
  ASSERT_EQ(text.size(), 94188u + 19002u);
  EXPECT_EQ(text.substr(94188), big + "\r\n");
}

TEST_F(MinMemLogTest, AgedBlocksAreHandedOverByWriteAndPoll) {
  constexpr int64_t kAge = KZ_MinMemLog::kDefaultHandOffAge;
  struct Case {
    int fill;
    int64_t advance;
    bool handed;
  };
  // Whatever its size: a single quiet line of a long session must reach
  // the file too.
  const Case cases[] = {
      {5000, kAge, false},
      {5000, kAge + 1, true},
      {4096, kAge + 1, true},
      {4095, 100000, true},
      {1, kAge + 1, true},
      {1, kAge, false},
      {5000, -10, false},
  };
  for (bool by_poll : {false, true}) {
    for (const Case& c : cases) {
      stage_.Flush();  // empty, and aged from now
      const uint64_t before = target_.TotalBytes();
      FillTo(c.fill);
      // The clock moves only after the fill, so the age counts from the Flush above.
      g_stage_now += c.advance;
      if (by_poll) {
        stage_.Poll();
      } else {
        // A write checks the age before it holds its own line, so the handed count is c.fill and
        // not c.fill + 1.
        ASSERT_EQ(stage_.Write("z", 1, false, false), 1);
      }
      const uint64_t handed = target_.TotalBytes() - before;
      EXPECT_EQ(handed, c.handed ? static_cast<uint64_t>(c.fill) : 0u)
          << (by_poll ? "poll " : "write ") << c.fill << " after " << c.advance;
      // A write stages its own line behind whatever stayed.
      const int own = by_poll ? 0 : 1;
      EXPECT_EQ(stage_.Fill(), (c.handed ? 0 : c.fill) + own);
    }
  }
}

TEST_F(MinMemLogTest, ClockSteppingBackRestartsTheAge) {
  constexpr int64_t kAge = KZ_MinMemLog::kDefaultHandOffAge;
  FillTo(5000);
  // The clock goes back 1000 s, to before the moment the 5000 bytes were held.
  g_stage_now -= 1000;
  ASSERT_EQ(stage_.Write("a", 1, false, false), 1);  // takes the new time as base
  g_stage_now += kAge;
  // Exactly kAge past the new base is not yet old enough to hand over.
  stage_.Poll();
  EXPECT_EQ(target_.TotalBytes(), 0u);
  g_stage_now += 1;
  stage_.Poll();
  // The 5000 filled bytes plus the one-byte line 'a'.
  EXPECT_EQ(target_.TotalBytes(), 5001u);
}

TEST_F(MinMemLogTest, TheAgeCountsFromTheOldestStagedLine) {
  constexpr int64_t kAge = KZ_MinMemLog::kDefaultHandOffAge;
  // A long quiet spell with nothing staged does not make the next line old.
  g_stage_now += 10 * kAge;
  stage_.Poll();
  // The age starts with this first held line, not with the earlier Poll on an empty stage.
  ASSERT_EQ(stage_.Write("quiet", 5, false, true), 1);
  EXPECT_EQ(target_.TotalBytes(), 0u);
  g_stage_now += kAge;
  stage_.Poll();
  EXPECT_EQ(target_.TotalBytes(), 0u) << "handed over before it aged";
  // Later lines do not restart the age of the first.
  ASSERT_EQ(stage_.Write("more", 4, false, true), 1);
  g_stage_now += 1;
  stage_.Poll();
  // quiet and more, each with CR LF: 7 + 6 bytes.
  EXPECT_EQ(target_.TotalBytes(), 13u);
  EXPECT_EQ(stage_.Fill(), 0);
  EXPECT_EQ(StopAndRead(), "quiet\r\nmore\r\n");
}

TEST_F(MinMemLogTest, FlushVariantsHandOverWhateverIsHeld) {
  ASSERT_EQ(stage_.Write("one", 3, false, true), 1);
  stage_.Flush();
  EXPECT_EQ(stage_.Fill(), 0);
  EXPECT_EQ(target_.TotalBytes(), 5u);
  stage_.Flush();  // nothing held: nothing appended
  // The target was appended to only once, by the first Flush.
  EXPECT_EQ(target_.AppendCount(), 1u);
  ASSERT_EQ(stage_.Write("two", 3, false, true), 1);
  // FlushIfReady hands over what is held, just as Flush does, while the stage is started.
  stage_.FlushIfReady();
  EXPECT_EQ(target_.TotalBytes(), 10u);
  EXPECT_EQ(StopAndRead(), "one\r\ntwo\r\n");
}

TEST_F(MinMemLogTest, StampedLineLayout) {
  // Length 0 makes the stage measure the text; the stamp is put in front of the line.
  ASSERT_EQ(stage_.Write("hello", 0, true, true), 1);
  char stamp[KZ_MinMemLog::kMaxStampLength + 1];
  const int n = KZ_MinMemLog::FormatStamp(StageNow(), stamp, sizeof stamp);
  // Stamp() gives the text of the last stamp that was written.
  EXPECT_EQ(std::string(stage_.Stamp()), std::string(stamp, n));
  ASSERT_EQ(stage_.Write("bare", 0, false, false), 1);
  stage_.Flush();
  // bare has neither a stamp nor a line end, so it follows the hello line directly.
  EXPECT_EQ(StopAndRead(), std::string(stamp, n) + "hello\r\nbare");
}


TEST(MinMemLogStamp, FormatsLocalTimeOrAQuestionMark) {
  UtcZone utc;
  struct Case {
    int64_t when;
    const char* stamp;
  };
  // A stamp is date, time and two spaces; a time the calendar cannot express gives "? " instead.
  // The cases read as UTC times.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00  "},
      {1700000000, "2023-11-14 22:13:20  "},
      {951782400, "2000-02-29 00:00:00  "},
      {-1, "1969-12-31 23:59:59  "},
      {253402300799, "9999-12-31 23:59:59  "},
      // Years beyond what the calendar functions can express.
      {std::numeric_limits<int64_t>::max(), "? "},
      {std::numeric_limits<int64_t>::min(), "? "},
      {100000000000000000, "? "},
  };
  for (const Case& c : cases) {
    char out[KZ_MinMemLog::kMaxStampLength + 1];
    const int n = KZ_MinMemLog::FormatStamp(c.when, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.stamp) << c.when;
    // FormatStamp also ends the text with a NUL, so strlen agrees with the returned length.
    EXPECT_EQ(strlen(out), static_cast<size_t>(n));
  }
}

TEST_F(MinMemLogTest, UnknownTimeStampsLinesWithAQuestionMark) {
  g_stage_now = std::numeric_limits<int64_t>::max();
  // Flush first so that the clock at its highest value does not count as an age from the old base.
  stage_.Flush();
  ASSERT_EQ(stage_.Write("when?", 0, true, true), 1);
  EXPECT_STREQ(stage_.Stamp(), "? ");
  stage_.Flush();
  EXPECT_EQ(StopAndRead(), "? when?\r\n");
}

}  // namespace
