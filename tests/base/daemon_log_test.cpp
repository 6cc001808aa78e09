/*
 * Tests KZ_DaemonLog, where producers fill a buffer through Append while a writer thread writes
 * retired buffers to a file. Configure sets the size limit, flush interval and path, and only
 * takes effect before Start. Start opens the file, Tick and RequestFlush post messages to the
 * writer, and Stop writes what both buffers still hold. The tests watch the writer through
 * counters such as WakeCount, FileSize and FilePosition, polling with WaitFor instead of sleeping.
 * Some swap in FakeNow so the flush interval can be driven by hand, and the concurrency tests
 * check that every accepted line reaches the file whole and in order.
 */
#include "base/daemon_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"

// Reaches into the log to retire the active buffer without writing it, the
// state in which Stop finds text in both buffers.
class KZ_DaemonLogTestPeer {
 public:
  // Flips the active buffer under the log's lock, then zeroes the fill of the newly active one, so
  // the earlier text sits in the retired buffer with no write queued. ActiveIndex must be read
  // after the flip for the right buffer to be zeroed.
  static void RetireActiveUnwritten(KZ_DaemonLog& log) {
    KZ_LockGuard guard(log.lock_);
    log.a_is_active_ = !log.a_is_active_;
    log.fill_[log.ActiveIndex()] = 0;
  }
};

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBuf = KZ_DaemonLog::kBufferSize;

// Atomic because the writer thread reads the clock while a test advances it; SetUp resets it so
// each test starts from the same time.
std::atomic<int64_t> g_now{1700000000};
int64_t FakeNow() { return g_now.load(); }

class DaemonLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("zlog.txt");
    g_now = 1700000000;
  }
  // Waits until the writer has handled n more messages than before.
  static bool WaitWakes(const KZ_DaemonLog& log, uint64_t before, uint64_t n) {
    return WaitFor([&] { return log.WakeCount() >= before + n; });
  }

  ScratchDir dir_;
  std::string path_;
};

// Builds a line of exactly width bytes: the head "t00 n000000 " is 12 bytes, so with width 100 it
// gets 86 'x' and then CR LF.
std::string Line(int thread, int seq, size_t width) {
  char head[32];
  snprintf(head, sizeof head, "t%02d n%06d ", thread, seq);
  std::string s(head);
  s.resize(width - 2, 'x');
  s += "\r\n";
  return s;
}

// Splits on CR LF; checks every line is whole and each producer's lines
// arrive complete and in order. Returns the number of lines.
size_t CheckLines(const std::string& text, int threads, const std::vector<int>& expected) {
  // next[t] holds the sequence number producer t must show next, so a gap, repeat or swap in its
  // lines fails the check.
  std::vector<int> next(threads, 0);
  size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // A missing CR LF means the last line was cut short.
    EXPECT_NE(end, std::string::npos) << "torn tail at " << pos;
    if (end == std::string::npos) break;
    int t = -1, n = -1;
    const std::string line = text.substr(pos, end - pos);
    EXPECT_EQ(sscanf(line.c_str(), "t%d n%d ", &t, &n), 2) << "at " << pos;
    if (t < 0 || t >= threads) {
      ADD_FAILURE() << "bad producer in line at " << pos;
      break;
    }
    EXPECT_EQ(n, next[t]) << "producer " << t;
    next[t] = n + 1;
    // Every line must be 100 bytes, the width the producers use.
    EXPECT_EQ(end - pos + 2, 100u);
    ++lines;
    pos = end + 2;
  }
  // The last number from each producer must also match the count it reported as accepted.
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], expected[t]) << "producer " << t;
  return lines;
}

TEST_F(DaemonLogTest, ConfigureStoresOnlyValuesInRange) {
  struct Case {
    uint64_t max_in, interval_in, max_out, interval_out;
  };
  // The cases expect sizes below 8 MiB to be stored as 0 and 8 MiB and above kept; intervals from
  // 101 to 1199 are kept, while 100 and 1200 leave a fresh log at 600.
  const Case cases[] = {
      {5 * kMiB, 600, 0, 600},           {8 * kMiB - 1, 600, 0, 600},
      {8 * kMiB, 600, 8 * kMiB, 600},    {64 * kMiB, 600, 64 * kMiB, 600},
      {0, 100, 0, 600},                  {0, 1200, 0, 600},
      {0, 101, 0, 101},                  {0, 1199, 0, 1199},
  };
  for (const Case& c : cases) {
    KZ_DaemonLog log;
    log.Configure(c.max_in, c.interval_in, path_.c_str());
    EXPECT_EQ(log.MaxSize(), c.max_out) << c.max_in;
    EXPECT_EQ(log.FlushInterval(), c.interval_out) << c.interval_in;
  }
  // An out-of-range interval keeps an earlier good one, not the default.
  KZ_DaemonLog log;
  log.Configure(0, 300, path_.c_str());
  log.Configure(0, 1200, path_.c_str());
  EXPECT_EQ(log.FlushInterval(), 300u);
}

TEST_F(DaemonLogTest, ConfigureKeepsPathWhenTooLongOrNullAndWhileRunning) {
  KZ_DaemonLog log;
  log.Configure(0, 600, path_.c_str());
  // A path of exactly kMaxPathLength is accepted; one byte more is refused and the old path stays.
  std::string longest(KZ_DaemonLog::kMaxPathLength, 'p');
  std::string too_long(KZ_DaemonLog::kMaxPathLength + 1, 'p');
  log.Configure(0, 600, too_long.c_str());
  EXPECT_EQ(std::string(log.Path()), path_);
  log.Configure(0, 600, nullptr);
  EXPECT_EQ(std::string(log.Path()), path_);
  log.Configure(0, 600, longest.c_str());
  EXPECT_EQ(std::string(log.Path()), longest);

  log.Configure(0, 600, path_.c_str());
  ASSERT_TRUE(log.Start());
  // While running, Configure changes none of size, interval or path.
  log.Configure(16 * kMiB, 300, dir_.File("other.txt").c_str());
  EXPECT_EQ(log.MaxSize(), 0u);
  EXPECT_EQ(log.FlushInterval(), 600u);
  EXPECT_EQ(std::string(log.Path()), path_);
  log.Stop();
}

TEST_F(DaemonLogTest, TheFileIsForItsOwnerAlone) {
  // The logs carry download links and session keys: 0600 for a new file
  // and for one an older version left readable by everyone, with or
  // without a wrap size (which open the file differently).
  const mode_t old_mask = umask(0);
  struct Case {
    uint64_t max_size;
    int existing_mode;  // -1: no file yet
  } cases[] = {{0, -1}, {0, 0644}, {16 * kMiB, -1}, {16 * kMiB, 0644}};
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.File("zfail.txt");
    if (c.existing_mode >= 0) {
      ASSERT_TRUE(MakeFile(path, 10, 'o'));
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    KZ_DaemonLog log;
    log.Configure(c.max_size, 600, path.c_str());
    ASSERT_TRUE(log.Start());
    ASSERT_TRUE(log.Append("x\r\n", 3));
    log.Stop();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.max_size << " " << c.existing_mode;
    // An existing file's ten 'o' bytes are kept, being far below any size at which Start empties a
    // file.
    EXPECT_EQ(ReadWholeFile(path), std::string(c.existing_mode >= 0 ? "oooooooooo" : "") + "x\r\n");
  }
  umask(old_mask);
}

TEST_F(DaemonLogTest, StartReportsWhyItFailed) {
  KZ_DaemonLog no_path;
  EXPECT_FALSE(no_path.Start());
  // No path was configured, so Start fails before touching any file.
  EXPECT_EQ(no_path.LastError(), KZ_DaemonLog::kErrNoPath);

  KZ_DaemonLog bad_dir;
  bad_dir.Configure(0, 600, dir_.File("missing/zlog.txt").c_str());
  EXPECT_FALSE(bad_dir.Start());
  EXPECT_EQ(bad_dir.LastError(), KZ_DaemonLog::kErrOpenFile);
  EXPECT_FALSE(bad_dir.IsRunning());

  KZ_DaemonLog log;
  log.Configure(8 * kMiB, 600, path_.c_str());
  ASSERT_TRUE(log.Start());
  EXPECT_EQ(log.LastError(), KZ_DaemonLog::kStartOk);
  // The second Start fails but leaves the running log as it was, so Append still works.
  EXPECT_FALSE(log.Start());
  EXPECT_EQ(log.LastError(), KZ_DaemonLog::kErrAlreadyRunning);
  EXPECT_TRUE(log.IsRunning());
  EXPECT_TRUE(log.Append("still here\r\n", 12));
  log.Stop();
  EXPECT_FALSE(log.IsRunning());
  // Stop writes the line that was only held in the buffer.
  EXPECT_EQ(ReadWholeFile(path_), "still here\r\n");
}

TEST_F(DaemonLogTest, RestartAppendsToTheSameFile) {
  KZ_DaemonLog log;
  log.Configure(0, 600, path_.c_str());
  for (const char* text : {"first\r\n", "second\r\n"}) {
    ASSERT_TRUE(log.Start());
    EXPECT_TRUE(log.Append(text, static_cast<int64_t>(strlen(text))));
    log.Stop();
  }
  EXPECT_EQ(ReadWholeFile(path_), "first\r\nsecond\r\n");
  // TotalBytes sums across runs, 7 + 8 = 15, while FileSize reads 0 once stopped.
  EXPECT_EQ(log.TotalBytes(), 15u);
  EXPECT_EQ(log.FileSize(), 0u);  // not running
}

TEST_F(DaemonLogTest, AppendLimits) {
  struct Case {
    int64_t length;
    bool with_data;
    bool accepted;
  };
  // Accepted lengths run from 1 to kBuf - 1; kBuf, zero, negative lengths and null data are
  // refused and counted neither as appends nor as drops.
  const Case cases[] = {
      {static_cast<int64_t>(kBuf), true, false},
      {static_cast<int64_t>(kBuf) - 1, true, true},
      {0, true, false},
      {-1, true, false},
      {10, false, false},
  };
  std::string data(kBuf, 'a');
  for (const Case& c : cases) {
    ScratchDir dir;
    KZ_DaemonLog log;
    log.Configure(0, 600, dir.File("zlog.txt").c_str());
    ASSERT_TRUE(log.Start());
    EXPECT_EQ(log.Append(c.with_data ? data.data() : nullptr, c.length), c.accepted)
        << c.length;
    log.Stop();
    EXPECT_EQ(ReadWholeFile(dir.File("zlog.txt")).size(),
              c.accepted ? static_cast<size_t>(c.length) : 0u);
    EXPECT_EQ(log.AppendCount(), c.accepted ? 1u : 0u);
    EXPECT_EQ(log.DroppedCount(), 0u);
  }
}

TEST_F(DaemonLogTest, NothingHappensWhenNotRunning) {
  KZ_DaemonLog log;
  log.Configure(0, 600, path_.c_str());
  EXPECT_FALSE(log.Append("x", 1));
  log.Tick();
  log.RequestFlush();
  // Stop on a log that never started, even twice, does nothing.
  log.Stop();
  log.Stop();
  EXPECT_EQ(log.AppendCount(), 0u);
  EXPECT_EQ(log.FileSize(), 0u);
  EXPECT_EQ(log.ActiveFill(), 0u);
}

TEST_F(DaemonLogTest, StartEmptiesAFileNearTheLimitAndAppendsToASmallerOne) {
  struct Case {
    uint64_t max_size, existing;
    bool emptied;
  };
  // The cases put the threshold at the limit less 3 MiB: with 8 MiB, a 5 MiB file is emptied and
  // one byte less is appended to; with no limit nothing is emptied.
  const Case cases[] = {
      {8 * kMiB, 7 * kMiB, true},          // max - 1 MiB
      {8 * kMiB, 5 * kMiB, true},          // exactly max - 3 MiB
      {8 * kMiB, 5 * kMiB - 1, false},
      {8 * kMiB, 4 * kMiB, false},         // max - 4 MiB
      {0, 20 * kMiB, false},               // no limit: always appended
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.File("zlog.txt");
    ASSERT_TRUE(MakeFile(path, c.existing, 'o'));
    KZ_DaemonLog log;
    log.Configure(c.max_size, 600, path.c_str());
    ASSERT_TRUE(log.Start());
    const uint64_t kept = c.emptied ? 0 : c.existing;
    EXPECT_EQ(log.FileSize(), kept) << c.existing;
    EXPECT_EQ(log.FilePosition(), kept) << c.existing;
    ASSERT_TRUE(log.Append("new\r\n", 5));
    log.Stop();
    std::string text = ReadWholeFile(path);
    ASSERT_EQ(text.size(), kept + 5) << c.existing;
    EXPECT_EQ(text.substr(kept), "new\r\n");
    // Every byte before kept is an old 'o', and the new line follows directly.
    EXPECT_EQ(text.find_first_not_of('o'), kept);
  }
}

TEST_F(DaemonLogTest, WrapsToTheStartOfTheFileAfterPassingMaxSize) {
  KZ_DaemonLog log;
  log.Configure(8 * kMiB, 600, path_.c_str());
  ASSERT_TRUE(log.Start());
  // One block of 1 MiB per letter; each is written on its own wake-up as it
  // is above the retire size.
  std::string block(kMiB, ' ');
  for (int i = 0; i < 9; ++i) {
    block.assign(kMiB, static_cast<char>('A' + i));
    ASSERT_TRUE(log.Append(block.data(), static_cast<int64_t>(block.size())));
    // After block i the position is (i + 1) modulo 8 MiB: block 7 reaches 8 MiB and wraps to 0,
    // block 8 lands at 1 MiB, so WrapCount turns 1 at i == 7.
    const uint64_t want = (i + 1) % 8 * kMiB;
    // ActiveFill of 0 shows the block was retired before the next Append.
    ASSERT_TRUE(WaitFor([&] { return log.FilePosition() == want && log.ActiveFill() == 0; }))
        << "block " << i << " position " << log.FilePosition();
    EXPECT_EQ(log.WrapCount(), i >= 7 ? 1u : 0u) << "block " << i;
  }
  EXPECT_EQ(log.FileSize(), 8 * kMiB);
  log.Stop();
  std::string text = ReadWholeFile(path_);
  ASSERT_EQ(text.size(), 8 * kMiB);
  // The ninth block overwrote the first; the rest is untouched.
  EXPECT_EQ(text.substr(0, kMiB), std::string(kMiB, 'I'));
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(text.substr(i * kMiB, kMiB), std::string(kMiB, static_cast<char>('A' + i)));
  }
  EXPECT_EQ(log.WriteErrorCount(), 0u);
}

TEST_F(DaemonLogTest, SmallTextWaitsForAFlushRequestOrStop) {
  for (bool by_request : {true, false}) {
    ScratchDir dir;
    const std::string path = dir.File("zlog.txt");
    KZ_DaemonLog log;
    log.Configure(0, 600, path.c_str());
    ASSERT_TRUE(log.Start());
    std::string expected;
    // The count before the Ticks lets WaitWakes wait until the writer has handled all three.
    const uint64_t wakes = log.WakeCount();
    for (int i = 0; i < 10; ++i) {
      std::string line = Line(0, i, 100);
      ASSERT_TRUE(log.Append(line.data(), static_cast<int64_t>(line.size())));
      expected += line;
    }
    for (int i = 0; i < 3; ++i) log.Tick();
    ASSERT_TRUE(WaitWakes(log, wakes, 3));
    // With the real clock and a 600 s interval the three Ticks come too soon to write, so all 1000
    // bytes stay in the active buffer.
    EXPECT_EQ(log.FileSize(), 0u);
    EXPECT_EQ(ReadWholeFile(path), "");
    EXPECT_EQ(log.ActiveFill(), 1000u);
    if (by_request) {
      log.RequestFlush();
      ASSERT_TRUE(WaitFor([&] { return log.FileSize() == 1000; }));
      EXPECT_EQ(ReadWholeFile(path), expected);
      EXPECT_EQ(log.ActiveFill(), 0u);
    }
    log.Stop();
    // Either way the file ends with exactly the ten lines, each written once.
    EXPECT_EQ(ReadWholeFile(path), expected) << (by_request ? "request" : "stop");
  }
}

TEST_F(DaemonLogTest, TimerWritesWhatItHoldsOnceTheIntervalHasPassed) {
  KZ_DaemonLog log(FakeNow);
  log.Configure(0, 600, path_.c_str());
  ASSERT_TRUE(log.Start());
  // Appends below the retire size post nothing; every tick posts one
  // message.
  uint64_t posted = 0;
  auto append = [&](const std::string& text) {
    ASSERT_TRUE(log.Append(text.data(), static_cast<int64_t>(text.size())));
  };
  auto tick = [&] {
    log.Tick();
    ++posted;
    ASSERT_TRUE(WaitWakes(log, 0, posted));
  };
  append(std::string(20000, 'b'));

  struct Step {
    int64_t advance;
    uint64_t file_size;
  };
  // Elapsed time is counted from the last write; a clock that steps back
  // restarts the count.
  const Step steps[] = {
      {0, 0}, {599, 0}, {-1000, 0}, {599, 0}, {1, 20000},
  };
  for (const Step& s : steps) {
    g_now += s.advance;
    tick();
    EXPECT_EQ(log.FileSize(), s.file_size) << "after advancing " << s.advance;
  }
  // However little is held: a single short line once the interval has
  // passed, and nothing before.
  append("one line\r\n");
  g_now += 599;
  tick();
  EXPECT_EQ(log.FileSize(), 20000u);
  g_now += 1;
  tick();
  // The 10 bytes of "one line\r\n" bring the file to 20010.
  EXPECT_EQ(log.FileSize(), 20010u);
  EXPECT_EQ(ReadWholeFile(path_).substr(20000), "one line\r\n");
  // Nothing held: nothing written, and the count goes on from the last
  // write.
  g_now += 5000;
  tick();
  EXPECT_EQ(log.FileSize(), 20010u);
  append("!");
  // The 5000 s since the last write are past the interval, so this tick writes "!" at once.
  tick();
  EXPECT_EQ(log.FileSize(), 20011u);
  log.Stop();
}

TEST_F(DaemonLogTest, AFlushRequestWritesEvenASingleLineAtOnce) {
  // The service's minute check: a request is served whatever the interval
  // and the fill, and Tick alone would have waited.
  KZ_DaemonLog log(FakeNow);
  log.Configure(0, 600, path_.c_str());
  ASSERT_TRUE(log.Start());
  uint64_t wakes = 0;
  const char* lines[] = {"a\r\n", "login failed\r\n", "GET /x\r\n"};
  std::string expected;
  for (const char* line : lines) {
    ASSERT_TRUE(log.Append(line, static_cast<int64_t>(strlen(line))));
    expected += line;
    g_now += 60;
    log.Tick();
    ASSERT_TRUE(WaitWakes(log, 0, ++wakes));
    // 60 s is short of the interval, so Tick writes nothing and the file holds only the lines
    // written by earlier requests.
    EXPECT_EQ(log.FileSize(), expected.size() - strlen(line)) << "Tick wrote " << line;
    log.RequestFlush();
    ASSERT_TRUE(WaitWakes(log, 0, ++wakes));
    // The request writes the current line at once, whatever the fill and time.
    EXPECT_EQ(ReadWholeFile(path_), expected) << "after the request for " << line;
  }
  EXPECT_EQ(log.AppendCount(), 3u);
  log.Stop();
}

TEST_F(DaemonLogTest, ConfiguredFlushIntervalIsUsed) {
  KZ_DaemonLog log(FakeNow);
  log.Configure(0, 101, path_.c_str());
  ASSERT_TRUE(log.Start());
  std::string block(16384, 'c');
  ASSERT_TRUE(log.Append(block.data(), static_cast<int64_t>(block.size())));
  uint64_t posted = 0;
  // 100 s after start is short of the 101 s interval; one more second reaches it and writes the
  // 16384 bytes.
  for (int64_t advance : {100, 1}) {
    g_now += advance;
    log.Tick();
    ASSERT_TRUE(WaitWakes(log, 0, ++posted));
    EXPECT_EQ(log.FileSize(), advance == 1 ? 16384u : 0u);
  }
  log.Stop();
}

TEST_F(DaemonLogTest, StopWritesTheOlderBufferFirst) {
  KZ_DaemonLog log;
  log.Configure(0, 600, path_.c_str());
  ASSERT_TRUE(log.Start());
  ASSERT_TRUE(log.Append("older\r\n", 7));
  // "older" now sits in the retired buffer and "newer" goes into the new active one.
  KZ_DaemonLogTestPeer::RetireActiveUnwritten(log);
  ASSERT_TRUE(log.Append("newer\r\n", 7));
  log.Stop();
  // Stop writes the retired buffer before the active one, keeping the order of the appends.
  EXPECT_EQ(ReadWholeFile(path_), "older\r\nnewer\r\n");
}

// The log file is a FIFO nobody reads yet, so the writer hangs in its first
// write as it would on a stuck disk.
TEST_F(DaemonLogTest, AProducerNeverWaitsForAStalledWriter) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  KZ_DaemonLog log;
  log.Configure(0, 600, path_.c_str());
  ASSERT_TRUE(log.Start());
  const std::string first(kMiB, 'a');
  const std::string second(kBuf - 1, 'b');
  ASSERT_TRUE(log.Append(first.data(), static_cast<int64_t>(first.size())));
  // The 1 MiB block is retired at once, and the writer then blocks writing it into the FIFO.
  ASSERT_TRUE(WaitFor([&] { return log.ActiveFill() == 0; }));  // retired, being written
  ASSERT_TRUE(log.Append(second.data(), static_cast<int64_t>(second.size())));

  const int64_t before = CoarseMs64();
  // With the first buffer stuck in the write and the second holding kBuf - 1 bytes, there is no
  // room for "c": Append retries three times, then counts a drop instead of waiting.
  EXPECT_FALSE(log.Append("c", 1));
  EXPECT_LT(CoarseMs64() - before, 1000);
  EXPECT_EQ(log.RetryCount(), 3u);
  EXPECT_EQ(log.DroppedCount(), 1u);
  // AppendCount includes the dropped call, while TotalBytes counts only the two accepted blocks.
  EXPECT_EQ(log.AppendCount(), 3u);
  EXPECT_EQ(log.TotalBytes(), first.size() + second.size());

  std::string drained;
  // Opening the FIFO for reading frees the writer; the reader drains until the writer side closes,
  // so Stop can finish both buffers and return.
  std::thread reader([&] {
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0) return;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) drained.append(chunk, static_cast<size_t>(n));
    close(fd);
  });
  log.Stop();
  reader.join();
  ASSERT_EQ(drained.size(), first.size() + second.size());
  // Both blocks arrive whole, the first before the second.
  EXPECT_TRUE(drained == first + second);
}

void AppendFromThreads(KZ_DaemonLog& log, int threads, int per_thread,
                       std::vector<int>* accepted_per_thread) {
  std::vector<std::thread> workers;
  // go holds every producer until all threads exist, so they append at the same time.
  std::atomic<bool> go{false};
  accepted_per_thread->assign(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) SleepMs(0);
      int accepted = 0;
      for (int i = 0; i < per_thread; ++i) {
        // Numbered by acceptance, so the file must hold each producer's
        // lines without gaps.
        std::string line = Line(t, accepted, 100);
        if (log.Append(line.data(), static_cast<int64_t>(line.size()))) ++accepted;
      }
      (*accepted_per_thread)[t] = accepted;
    });
  }
  go = true;
  for (std::thread& w : workers) w.join();
}

TEST_F(DaemonLogTest, ConcurrentAppendsLoseNothingWhileThereIsRoom) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;  // 1.2 MB: fits in one buffer
  KZ_DaemonLog log;
  log.Configure(0, 600, path_.c_str());
  ASSERT_TRUE(log.Start());
  std::vector<int> accepted;
  AppendFromThreads(log, kThreads, kPerThread, &accepted);
  log.Stop();
  // Nothing may be dropped here, so every producer must have all 1500 lines accepted.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(accepted[t], kPerThread);
  EXPECT_EQ(log.DroppedCount(), 0u);
  EXPECT_EQ(log.AppendCount(), static_cast<uint64_t>(kThreads * kPerThread));
  std::string text = ReadWholeFile(path_);
  EXPECT_EQ(CheckLines(text, kThreads, accepted), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(DaemonLogTest, ConcurrentAppendsAcrossBufferSwitchesKeepEveryAcceptedLine) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 8000;  // 6.4 MB: the writer must swap buffers
  KZ_DaemonLog log;
  log.Configure(0, 600, path_.c_str());
  ASSERT_TRUE(log.Start());
  std::vector<int> accepted;
  AppendFromThreads(log, kThreads, kPerThread, &accepted);
  log.Stop();
  uint64_t total = 0;
  for (int a : accepted) total += static_cast<uint64_t>(a);
  // Drops are allowed once buffers switch, but every attempt must be either accepted or dropped,
  // and bytes written must be exactly 100 per accepted line.
  EXPECT_EQ(total + log.DroppedCount(), static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(log.TotalBytes(), total * 100);
  std::string text = ReadWholeFile(path_);
  EXPECT_EQ(CheckLines(text, kThreads, accepted), total);
  EXPECT_EQ(log.WriteErrorCount(), 0u);
}

}  // namespace
