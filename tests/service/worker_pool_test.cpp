/*
 * Tests a worker pool that runs FTP and HTTP task entries on a table of worker threads, each woken
 * through a System V message queue. The checks cover settings normalisation, tags, state names,
 * start and stop, dispatch and refusal, stray wake-ups, lost hand-overs, logging and the status
 * lines. Each task body goes through Run, which records what it saw on a shared Board. WaitFor
 * polls conditions, because the manager grows and retires workers asynchronously. Most tests first
 * call StartAndGrow. The test peer reaches into worker records to read a worker's state, queue,
 * tag and stamp, to send raw wake-ups, to claim a worker without waking it, and to swap queue ids.
 */
#include "service/worker_pool.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/daemon_log.h"
#include "support/temp_dir.h"
#include "support/thread_pool_peer.h"

namespace {

using Peer = KZ_ZorvaThreadPoolTestPeer;
using Pool = KZ_ZorvaThreadPool;

// What the task bodies saw. payload is written by the test before AddTask and
// echoed by the task without atomics, so the thread sanitizer checks that
// the hand-off orders them.
struct Board {
  // Bounds every per-slot array. Run touches these arrays only for slots in [0, kSlots); any other
  // slot still moves started and finished.
  static constexpr int kSlots = 512;
  // Each test expects exactly one run per slot it used. The counters are atomic because different
  // workers write them.
  std::atomic<int> ftp_runs[kSlots] = {};
  std::atomic<int> http_runs[kSlots] = {};
  std::atomic<int> ipv6_runs[kSlots] = {};
  int payload[kSlots] = {};
  int echoed[kSlots] = {};
  // Counts task calls whose reserved argument was nonzero; the tests expect it to stay 0.
  std::atomic<int> reserved_nonzero{0};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  // While true, every task parks in Run after counting itself in started, so a test can keep
  // workers busy and fill the table.
  std::atomic<bool> hold{false};
  // An extra delay after the hold, so that a task is surely still running when Stop is called.
  std::atomic<int> sleep_ms{0};
  // Overwritten by each finishing task, so it holds the stop flag seen by the last task to finish.
  std::atomic<bool> saw_stop{false};
};

// The order matters: run counters and echo first, then started, then the hold loop and sleep, then
// the stop flag, then finished. So started == N means N bodies have recorded their slot and may
// still be parked, and finished counts bodies that fully returned.
void Run(Board* b, int slot, bool ipv6, int reserved, const std::atomic<bool>* stop, bool ftp) {
  if (slot >= 0 && slot < Board::kSlots) {
    (ftp ? b->ftp_runs : b->http_runs)[slot].fetch_add(1);
    if (ipv6) b->ipv6_runs[slot].fetch_add(1);
    // echoed and payload are plain ints. A missing happens-before between the test's write and
    // AddTask's hand-off would show here as a data race under the thread sanitizer.
    b->echoed[slot] = b->payload[slot];
  }
  if (reserved != 0) b->reserved_nonzero.fetch_add(1);
  b->started.fetch_add(1);
  while (b->hold.load()) SleepMs(1);
  if (b->sleep_ms.load() > 0) SleepMs(static_cast<unsigned>(b->sleep_ms.load()));
  // The stop flag is read after the hold and the sleep. A task that is still running when Stop
  // begins therefore records true.
  b->saw_stop.store(stop->load());
  b->finished.fetch_add(1);
}

// FtpEntry and HttpEntry differ only in the ftp flag, so the per-slot counters show which entry
// the pool called. data is the pointer given to AddTask or Claim.
void FtpEntry(int slot, bool ipv6, int reserved, const std::atomic<bool>* stop, void* data) {
  Run(static_cast<Board*>(data), slot, ipv6, reserved, stop, true);
}

void HttpEntry(int slot, bool ipv6, int reserved, const std::atomic<bool>* stop, void* data) {
  Run(static_cast<Board*>(data), slot, ipv6, reserved, stop, false);
}

// Polls every 1 ms against CoarseMs64, with a default limit of 10 s. On timeout it evaluates done
// once more, so a condition that turns true right at the deadline still counts.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 10000) {
  const int64_t until = CoarseMs64() + timeout_ms;
  while (!done()) {
    if (CoarseMs64() > until) return done();
    SleepMs(1);
  }
  return true;
}

// A started pool whose manager has grown the first set of workers (for
// settings whose low + high stays below 32).
bool StartAndGrow(Pool& pool, uint32_t max, uint32_t low, uint32_t high) {
  // Both entries must be set before Start, or Start refuses.
  pool.SetEntries(FtpEntry, HttpEntry);
  pool.SetSettings(max, low, high);
  if (!pool.Start()) return false;
  pool.Kick();
  // The first rebalance finds no idle worker and grows by (low + high) / 2 + 1.
  const uint32_t first = (pool.Low() + pool.High()) / 2 + 1;
  // Waits for exactly that count. A test that needs the whole first set idle can rely on this
  // before adding tasks.
  return WaitFor([&] { return pool.IdleWorkers() == first; });
}

// Adds a task, retrying while the manager grows the pool; the refusals on
// the way are counted in refused.
bool AddWithRetry(Pool& pool, int slot, int kind, bool ipv6, Board* board, int* refused) {
  // Makes up to 5000 attempts, 1 ms apart. Every false from AddTask is counted, so callers can
  // compare their total with RefusedTasks.
  for (int i = 0; i < 5000; ++i) {
    if (pool.AddTask(slot, kind, ipv6, false, board)) return true;
    ++*refused;
    SleepMs(1);
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  // Read in binary mode so the CRLF line endings the tests match are kept.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

// Each row gives low, high, max and then the expected normalised low, high and max.
TEST(ThreadPoolSettings, NormalisationCoversEveryRule) {
  struct Case {
    uint32_t low, high, max;
    uint32_t want_low, want_high, want_max;
  } cases[] = {
      {12, 13, 32, 12, 21, 32},   // high too close to low: +8
      {16, 40, 32, 8, 16, 32},    // low reaches half of max; high capped
      {2, 16, 128, 3, 16, 128},   // low floor
      {0, 16, 128, 3, 16, 128},
      {20, 30, 128, 16, 30, 128},  // low ceiling
      {5, 16, 0, 5, 16, 132},     // no max given
      {5, 200, 0, 5, 66, 132},
      {5, 131, 0, 5, 131, 132},
      {5, 16, 300, 5, 16, 256},   // max ceiling
      {5, 16, 256, 5, 16, 256},
      {5, 16, 33, 5, 16, 33},
      {5, 16, 20, 5, 16, 32},     // max floor
      {16, 20, 32, 8, 20, 32},    // low at half, high kept below max
      {5, 40, 32, 5, 16, 32},     // high at max becomes half
      {14, 40, 32, 14, 24, 32},   // ... then widened to low + 10
      {16, 0, 64, 6, 16, 64},     // low above high: fall back to 6/16
      {5, 16, 128, 5, 16, 128},   // the shipped defaults stand
  };
  for (const Case& c : cases) {
    // NormaliseSettings is static, so no pool is needed. Each failure message prints the input
    // triple.
    const Pool::Limits got = Pool::NormaliseSettings(c.low, c.high, c.max);
    EXPECT_EQ(got.low, c.want_low) << c.low << "/" << c.high << "/" << c.max;
    EXPECT_EQ(got.high, c.want_high) << c.low << "/" << c.high << "/" << c.max;
    EXPECT_EQ(got.max, c.want_max) << c.low << "/" << c.high << "/" << c.max;
  }
}

TEST(ThreadPoolSettings, TagsFollowTheClock) {
  uint32_t tags[3];
  // The expected values are pinned as given. Seed 0 fills three tags and seed 12345 fills one.
  Pool::MakeTags(0, tags, 3);
  EXPECT_EQ(tags[0], 1920u);
  EXPECT_EQ(tags[1], 2915u);
  EXPECT_EQ(tags[2], 4678u);
  Pool::MakeTags(12345, tags, 1);
  EXPECT_EQ(tags[0], 4265u);
}

TEST(ThreadPoolSettings, StateNames) {
  const char* want[] = {"Status_unknown", "In_start_1", "In_start_2", "In_killing",
                        "Pool_wait",      "Task_busy",  "Status_unknown"};
  // Only states 1 to 5 have names; 0, 6 and -1 all give Status_unknown.
  for (int s = 0; s <= 6; ++s) EXPECT_STREQ(Pool::StateName(s), want[s]) << s;
  EXPECT_STREQ(Pool::StateName(-1), "Status_unknown");
}

TEST(ThreadPool, StartNeedsBothEntriesAndRefusesASecondStart) {
  Pool pool;
  // With neither entry set, and then with only the FTP entry, Start refuses. Stop on a pool that
  // never started returns false.
  EXPECT_FALSE(pool.Start());
  pool.SetEntries(FtpEntry, nullptr);
  EXPECT_FALSE(pool.Start());
  EXPECT_FALSE(pool.Active());
  EXPECT_FALSE(pool.Stop(true));

  pool.SetEntries(FtpEntry, HttpEntry);
  ASSERT_TRUE(pool.Start());
  EXPECT_TRUE(pool.ManagerRunning());
  EXPECT_EQ(pool.Max(), Pool::kDefaultMax);
  // Start creates only the manager thread; workers appear after Kick wakes it.
  EXPECT_EQ(pool.RunningWorkers(), 0u) << "workers start only when the manager rebalances";
  // A second start must leave the running manager alone.
  EXPECT_FALSE(pool.Start());
  EXPECT_TRUE(pool.ManagerRunning());
  EXPECT_TRUE(pool.Stop(true));
  EXPECT_FALSE(pool.ManagerRunning());
  EXPECT_FALSE(pool.Active());
  // Once stopped, AddTask refuses even before looking at the data pointer.
  EXPECT_FALSE(pool.AddTask(0, Pool::kTaskFtp, false, false, nullptr));
  // The pool can be started again after a stop.
  ASSERT_TRUE(pool.Start());
  EXPECT_TRUE(pool.Stop(true));
}

// (5 + 16) / 2 + 1 = 11 workers on the first rebalance.
TEST(ThreadPool, FirstRebalanceStartsElevenWorkersFor5And16) {
  Pool pool;
  pool.SetEntries(FtpEntry, HttpEntry);
  pool.SetSettings(128, 5, 16);
  ASSERT_TRUE(pool.Start());
  EXPECT_EQ(pool.Low(), 5u);
  EXPECT_EQ(pool.High(), 16u);
  EXPECT_EQ(pool.Max(), 128u);
  pool.Kick();
  ASSERT_TRUE(WaitFor([&] { return pool.IdleWorkers() >= 11; }));
  // The pause gives the manager time for a second rebalance. GrowOps == 1 then shows that 11 idle
  // workers did not trigger more growth.
  SleepMs(50);
  EXPECT_EQ(pool.RunningWorkers(), 11u);
  EXPECT_EQ(pool.IdleWorkers(), 11u);
  EXPECT_EQ(pool.GrowOps(), 1);
  EXPECT_EQ(pool.ShrinkOps(), 0);
  for (int i = 0; i < 11; ++i) {
    EXPECT_TRUE(Peer::Running(pool, i)) << i;
    EXPECT_EQ(Peer::State(pool, i), Pool::kStateIdle) << i;
    // A running worker's record holds a valid queue id; retired records show -1.
    EXPECT_GE(Peer::Queue(pool, i), 0) << i;
  }
  // Record 11, just past the first set, has no thread.
  EXPECT_FALSE(Peer::Running(pool, 11));
  EXPECT_TRUE(pool.Stop(true));
}

TEST(ThreadPool, WaitForIdleWaitsForTheFirstWorkersAndGivesUpWithoutAManager) {
  Pool pool;
  // Before Start there is no table, so the wait fails.
  EXPECT_FALSE(pool.WaitForIdle(1, 1000)) << "no table";
  pool.SetEntries(FtpEntry, HttpEntry);
  pool.SetSettings(32, 3, 8);
  ASSERT_TRUE(pool.Start());
  // Nobody woke the manager: nothing grows, and the wait ends at its limit.
  EXPECT_FALSE(pool.WaitForIdle(1, 50));
  pool.Kick();
  EXPECT_TRUE(pool.WaitForIdle(pool.Low(), 20000));
  EXPECT_GE(pool.IdleWorkers(), pool.Low());
  // More than the table can hold never comes.
  EXPECT_FALSE(pool.WaitForIdle(pool.Max() + 1, 50));
  EXPECT_TRUE(pool.Stop(true));
  EXPECT_FALSE(pool.WaitForIdle(1, 1000)) << "stopped";
}

TEST(ThreadPool, EveryTaskRunsOnceOnItsEntryWithItsFamily) {
  Pool pool;
  Board board;
  // Normalised 6 and 16 give 12 starting workers with room up to 64. The loop of 512 tasks forces
  // refusals and growth.
  ASSERT_TRUE(StartAndGrow(pool, 64, 6, 16));
  int refused = 0;
  for (int slot = 0; slot < Board::kSlots; ++slot) {
    // Payloads are distinct per slot and written before AddTask, so each echo proves its own
    // hand-off.
    board.payload[slot] = slot * 7 + 1;
    // Even slots go to FTP, odd slots to HTTP, and every third slot is IPv6. Slot 3 is an HTTP
    // IPv6 task and slot 6 an FTP IPv6 task.
    const int kind = slot % 2 == 0 ? Pool::kTaskFtp : Pool::kTaskHttp;
    ASSERT_TRUE(AddWithRetry(pool, slot, kind, slot % 3 == 0, &board, &refused)) << slot;
  }
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == Board::kSlots; }));
  for (int slot = 0; slot < Board::kSlots; ++slot) {
    const bool ftp = slot % 2 == 0;
    EXPECT_EQ(board.ftp_runs[slot].load(), ftp ? 1 : 0) << slot;
    EXPECT_EQ(board.http_runs[slot].load(), ftp ? 0 : 1) << slot;
    EXPECT_EQ(board.ipv6_runs[slot].load(), slot % 3 == 0 ? 1 : 0) << slot;
    EXPECT_EQ(board.echoed[slot], slot * 7 + 1) << slot;
  }
  EXPECT_EQ(board.reserved_nonzero.load(), 0);
  EXPECT_EQ(board.saw_stop.load(), false);
  // Every refusal seen by AddWithRetry is counted once by the pool, and no others.
  EXPECT_EQ(pool.RefusedTasks(), refused);
  EXPECT_EQ(pool.Errors(), 0);
  EXPECT_GE(pool.HighestUsed(), 0);
  EXPECT_LT(pool.HighestUsed(), 64);
  // A kind other than FTP or HTTP is no task at all.
  EXPECT_FALSE(pool.AddTask(0, 7, false, false, &board));
  EXPECT_EQ(pool.RefusedTasks(), refused);
  EXPECT_TRUE(pool.Stop(true));
}

TEST(ThreadPool, NoIdleWorkerRefusesAtOnceAndTheManagerGrows) {
  Pool pool;
  Board board;
  pool.SetEntries(FtpEntry, HttpEntry);
  pool.SetSettings(32, 3, 8);
  ASSERT_TRUE(pool.Start());
  ASSERT_EQ(pool.RunningWorkers(), 0u);
  // Holding the table lock keeps the woken manager from starting a worker
  // before AddTask has looked; AddTask itself needs no lock to see that no
  // worker is idle.
  Peer::LockTable(pool);
  // The task targets slot 1 of the Board.
  const bool taken = pool.AddTask(1, Pool::kTaskFtp, false, false, &board);
  Peer::UnlockTable(pool);
  EXPECT_FALSE(taken);
  EXPECT_EQ(pool.RefusedTasks(), 1);
  // The test's failure message says the refusal is what woke the manager; nothing else here calls
  // Kick.
  ASSERT_TRUE(WaitFor([&] { return pool.IdleWorkers() > 0; })) << "the refusal woke the manager";
  EXPECT_EQ(pool.GrowOps(), 1);
  EXPECT_TRUE(pool.AddTask(1, Pool::kTaskFtp, false, false, &board));
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 1; }));
  EXPECT_EQ(board.ftp_runs[1].load(), 1);
  EXPECT_TRUE(pool.Stop(true));
}

// With hold set, each of 32 tasks keeps its worker, so a table of max 32 ends fully busy.
TEST(ThreadPool, AFullTableRefusesUntilAWorkerIsFreeAgain) {
  Pool pool;
  Board board;
  board.hold = true;
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  int refused = 0;
  for (int slot = 0; slot < 32; ++slot) {
    ASSERT_TRUE(AddWithRetry(pool, slot, Pool::kTaskHttp, false, &board, &refused)) << slot;
  }
  ASSERT_TRUE(WaitFor([&] { return board.started.load() == 32; }));
  EXPECT_EQ(pool.RunningWorkers(), 32u);
  EXPECT_EQ(pool.IdleWorkers(), 0u);
  const int64_t before = pool.RefusedTasks();
  // Slot 100 is refused outright and its body never runs.
  EXPECT_FALSE(pool.AddTask(100, Pool::kTaskHttp, false, false, &board));
  EXPECT_EQ(pool.RefusedTasks(), before + 1);
  EXPECT_EQ(board.http_runs[100].load(), 0);

  board.hold = false;
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 32; }));
  // Workers go back to idle asynchronously after their tasks return, so finished == 32 alone does
  // not guarantee an idle worker.
  ASSERT_TRUE(WaitFor([&] { return pool.IdleWorkers() > 0; }));
  EXPECT_TRUE(pool.AddTask(100, Pool::kTaskHttp, false, false, &board));
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 33; }));
  EXPECT_EQ(board.http_runs[100].load(), 1);
  EXPECT_TRUE(pool.Stop(true));
}

TEST(ThreadPool, StrayWakeUpsAreLoggedAndTheWorkerStaysAvailable) {
  TempDir dir;
  const std::string path = dir.Sub("pool.txt");
  KZ_DaemonLog file_log;
  file_log.Configure(0, 600, path.c_str());
  ASSERT_TRUE(file_log.Start());

  Pool pool;
  Board board;
  // Log level 4 writes per-task and start or exit lines. The level-1 test below shows only error
  // lines pass at that level.
  pool.SetLog(&file_log, 4);
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  const uint32_t idle = pool.IdleWorkers();
  // Worker 0's tag appears in the prefix of each of its log lines.
  const uint32_t tag = Peer::Tag(pool, 0);
  // A worker that has never been handed a task has stamp 0.
  ASSERT_EQ(Peer::Stamp(pool, 0), 0u);

  // A value that is not the worker's stamp, then one that is but with no
  // task handed over.
  ASSERT_TRUE(Peer::SendWork(pool, 0, 12345));
  ASSERT_TRUE(WaitFor([&] { return pool.Errors() == 1; }));
  ASSERT_TRUE(Peer::SendWork(pool, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return pool.Errors() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return Peer::State(pool, 0) == Pool::kStateIdle; }));
  EXPECT_TRUE(Peer::Running(pool, 0));
  // Neither stray wake-up removed the worker from service or changed the idle count.
  EXPECT_EQ(pool.IdleWorkers(), idle);

  // The lowest idle worker takes the next task: the one that was disturbed.
  EXPECT_TRUE(pool.AddTask(7, Pool::kTaskFtp, true, false, &board));
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 1; }));
  // HighestUsed of 0 shows that the lowest idle record took the task.
  EXPECT_EQ(pool.HighestUsed(), 0);
  EXPECT_EQ(board.ftp_runs[7].load(), 1);
  EXPECT_EQ(pool.Errors(), 2);
  EXPECT_TRUE(pool.Stop(true));
  file_log.Stop();

  // The file is read after both the pool and the log are stopped, so the workers' exit lines are
  // expected in it.
  const std::string text = ReadFile(path);
  char want[256];
  snprintf(want, sizeof want,
           "<UnionThread 0 %x> : Fatal error of bad lparam ,12345:0 , type=Http num=0\r\n", tag);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  snprintf(want, sizeof want,
           "<UnionThread 0 %x> : **** Fatal error of no new task ,0:0 type=Http num=0\r\n", tag);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  snprintf(want, sizeof want,
           "<UnionThread 0 %x> : start new task type=Ftp num=7 protocol=Ipv6\r\n", tag);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  snprintf(want, sizeof want,
           "<UnionThread 0 %x> : task done  type=Ftp num=7 protocol=Ipv6\r\n", tag);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  snprintf(want, sizeof want, "<UnionThread 0 %x> : thread id ", tag);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find(" start now\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" exit now\r\n"), std::string::npos) << text;
  // Every line carries the time stamp.
  EXPECT_EQ(text.find("<UnionThread"), 21u) << text;
}

TEST(ThreadPool, AStrayWakeUpDoesNotDropATaskHandedOverMeanwhile) {
  Pool pool;
  Board board;
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  uint32_t stamp = 0;
  // Claim hands slot 4 to worker 0 and returns its stamp, but sends no wake-up, so the test
  // controls when the worker reads.
  ASSERT_TRUE(Peer::Claim(pool, 0, 4, &board, &stamp));
  // The stray message is read before the task's own wake-up.
  ASSERT_TRUE(Peer::SendWork(pool, 0, stamp + 1));
  ASSERT_TRUE(WaitFor([&] { return pool.Errors() == 1; }));
  SleepMs(10);
  // The stray read neither dropped nor ran the pending task: the worker stays busy and no body has
  // started.
  EXPECT_TRUE(Peer::Pending(pool, 0));
  EXPECT_EQ(Peer::State(pool, 0), Pool::kStateBusy);
  EXPECT_EQ(board.started.load(), 0);
  // The matching stamp finally runs the task, after which the worker is idle again with nothing
  // pending.
  ASSERT_TRUE(Peer::SendWork(pool, 0, stamp));
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 1; }));
  EXPECT_EQ(board.ftp_runs[4].load(), 1);
  ASSERT_TRUE(WaitFor([&] { return Peer::State(pool, 0) == Pool::kStateIdle; }));
  EXPECT_FALSE(Peer::Pending(pool, 0));
  EXPECT_EQ(pool.Errors(), 1);
  EXPECT_TRUE(pool.Stop(true));
}

TEST(ThreadPool, ATaskHandedOverAsTheStopBeginsStillRuns) {
  Pool pool;
  Board board;
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  uint32_t stamp = 0;
  ASSERT_TRUE(Peer::Claim(pool, 0, 8, &board, &stamp));
  std::atomic<bool> stopped{false};
  // Stop(true) runs on its own thread because it blocks while worker 0 still holds a hand-over.
  std::thread stopper([&] {
    pool.Stop(true);
    stopped = true;
  });
  // Every other worker ends; the one with the task waits for its wake-up.
  ASSERT_TRUE(WaitFor([&] { return pool.RunningWorkers() <= 1; }));
  SleepMs(20);
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(pool.RunningWorkers(), 1u);
  // The late wake-up lets worker 0 run its task. The task sees the stop flag set, and Stop can
  // then finish.
  ASSERT_TRUE(Peer::SendWork(pool, 0, stamp));
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(board.ftp_runs[8].load(), 1);
  EXPECT_TRUE(board.saw_stop.load());
  EXPECT_FALSE(pool.Active());
}

TEST(ThreadPool, AWakeUpThatCannotBeSentGoesToTheNextWorker) {
  Pool pool;
  Board board;
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  // A private queue is created and removed at once, so its id is invalid and sending to it fails.
  const int dead = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  ASSERT_GE(dead, 0);
  msgctl(dead, IPC_RMID, nullptr);
  // Record 0 gets the dead queue id. AddTask must then undo that hand-over and use record 1, as
  // HighestUsed == 1 shows, without a refusal.
  const int real = Peer::SwapQueue(pool, 0, dead);
  EXPECT_TRUE(pool.AddTask(6, Pool::kTaskFtp, false, false, &board));
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 1; }));
  EXPECT_EQ(pool.HighestUsed(), 1);
  EXPECT_EQ(Peer::State(pool, 0), Pool::kStateIdle);
  EXPECT_FALSE(Peer::Pending(pool, 0));
  EXPECT_EQ(pool.RefusedTasks(), 0);
  // The real id is restored so that Stop can wake worker 0.
  Peer::SwapQueue(pool, 0, real);
  EXPECT_TRUE(pool.Stop(true));
}

TEST(ThreadPool, LogLevelGatesTheLines) {
  TempDir dir;
  const std::string path = dir.Sub("pool.txt");
  KZ_DaemonLog file_log;
  file_log.Configure(0, 600, path.c_str());
  ASSERT_TRUE(file_log.Start());
  Pool pool;
  Board board;
  // At level 1 the error line for the stray value 99 is written, but the start lines are not.
  pool.SetLog(&file_log, 1);
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  ASSERT_TRUE(pool.AddTask(3, Pool::kTaskFtp, false, false, &board));
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 1; }));
  ASSERT_TRUE(Peer::SendWork(pool, 1, 99));
  ASSERT_TRUE(WaitFor([&] { return pool.Errors() == 1; }));
  EXPECT_TRUE(pool.Stop(true));
  file_log.Stop();
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("Fatal error of bad lparam ,99:0"), std::string::npos) << text;
  EXPECT_EQ(text.find("start now"), std::string::npos) << text;
  EXPECT_EQ(text.find("start new task"), std::string::npos) << text;
}

TEST(ThreadPool, StopWaitsForRunningTasks) {
  Pool pool;
  Board board;
  // 200 ms keeps the task running well past the moment Stop is called.
  board.sleep_ms = 200;
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  ASSERT_TRUE(pool.AddTask(5, Pool::kTaskFtp, false, false, &board));
  ASSERT_TRUE(WaitFor([&] { return board.started.load() == 1; }));
  // Stop(true) returns only after the task body has fully returned and every worker and the
  // manager have ended.
  EXPECT_TRUE(pool.Stop(true));
  EXPECT_EQ(board.finished.load(), 1) << "Stop returned while the task still ran";
  EXPECT_TRUE(board.saw_stop.load()) << "the task's stop flag is set during a stop";
  EXPECT_EQ(pool.RunningWorkers(), 0u);
  EXPECT_FALSE(pool.ManagerRunning());
}

TEST(ThreadPool, StopWithoutWaitKeepsTheTableWhileTasksRun) {
  Pool pool;
  Board board;
  board.hold = true;
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  const uint32_t workers = pool.RunningWorkers();
  ASSERT_TRUE(pool.AddTask(5, Pool::kTaskHttp, false, false, &board));
  ASSERT_TRUE(WaitFor([&] { return board.started.load() == 1; }));
  // Stop(false) with a task still running returns false but keeps the table: the pool stays active
  // and stopping, and the idle workers end.
  EXPECT_FALSE(pool.Stop(false));
  EXPECT_TRUE(pool.Active());
  EXPECT_TRUE(pool.IsStopping());
  EXPECT_FALSE(pool.ManagerRunning());
  EXPECT_EQ(pool.RunningWorkers(), 1u) << "idle workers end at once; " << workers << " ran";
  // A stopping pool takes no new task.
  EXPECT_FALSE(pool.AddTask(6, Pool::kTaskHttp, false, false, &board));
  board.hold = false;
  // A later Stop(true) after the task is released completes the stop.
  EXPECT_TRUE(pool.Stop(true));
  EXPECT_EQ(board.finished.load(), 1);
  EXPECT_FALSE(pool.Active());
}

TEST(ThreadPool, StatusAndThreadLines) {
  Pool pool;
  char line[256];
  // The returned length, 25, is the length of "thread pool: not active\r\n". With false, the line
  // ends in a space instead of CRLF.
  EXPECT_EQ(pool.StatusLine(line, sizeof line, true), 25);
  EXPECT_STREQ(line, "thread pool: not active\r\n");
  pool.StatusLine(line, sizeof line, false);
  EXPECT_STREQ(line, "thread pool: not active ");
  EXPECT_EQ(pool.ThreadLine(0, line, sizeof line), 0);

  pool.SetEntries(FtpEntry, HttpEntry);
  pool.SetSettings(128, 5, 16);
  ASSERT_TRUE(pool.Start());
  pool.Kick();
  ASSERT_TRUE(WaitFor([&] { return pool.IdleWorkers() == 11; }));
  pool.StatusLine(line, sizeof line, true);
  // add and del are the grow and shrink counts; active and wait are both the 11 first workers.
  EXPECT_STREQ(line,
               "thread pool: add 1 : del 0 max:128 active:11 wait:11 error:0 daemon:1 \r\n");
  pool.StatusLine(line, sizeof line, false);
  EXPECT_STREQ(line, "thread pool: add 1 : del 0 max:128 active:11 wait:11 error:0 daemon:1  ");
  // A short buffer gets a terminated prefix.
  EXPECT_EQ(pool.StatusLine(line, 12, true), 11);
  EXPECT_STREQ(line, "thread pool");

  char want[128];
  // The expected line is built from record 3's queue id and tag.
  snprintf(want, sizeof want, "200-thread 3 id=%u [unique=%x] status=Pool_wait type=0 kill=0\r\n",
           static_cast<unsigned>(Peer::Queue(pool, 3)), Peer::Tag(pool, 3));
  EXPECT_EQ(pool.ThreadLine(3, line, sizeof line), static_cast<int>(strlen(want)));
  EXPECT_STREQ(line, want);
  // Nothing for a record without a thread, a bad index or a tiny buffer.
  EXPECT_EQ(pool.ThreadLine(11, line, sizeof line), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(pool.ThreadLine(-1, line, sizeof line), 0);
  EXPECT_EQ(pool.ThreadLine(128, line, sizeof line), 0);
  // Only -1 and 128 count as bad indexes; record 11 does not.
  EXPECT_EQ(pool.BadIndex(), 2);
  // A 15-byte buffer is too short for the line, so the call returns 0.
  EXPECT_EQ(pool.ThreadLine(3, line, 15), 0);
  // Both lock checks pass after all the formatting calls above.
  EXPECT_TRUE(pool.CheckTableLock());
  EXPECT_TRUE(pool.CheckLogLock());

  EXPECT_TRUE(pool.Stop(true));
  pool.StatusLine(line, sizeof line, true);
  EXPECT_STREQ(line, "thread pool: not active\r\n");
  EXPECT_EQ(pool.ThreadLine(3, line, sizeof line), 0);
}

TEST(ThreadPool, ABusyWorkerShowsItsTaskInItsLine) {
  Pool pool;
  Board board;
  board.hold = true;
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  // The task is FTP with IPv6; the worker's line shows it busy with type=1.
  ASSERT_TRUE(pool.AddTask(9, Pool::kTaskFtp, true, true, &board));
  ASSERT_TRUE(WaitFor([&] { return board.started.load() == 1; }));
  char line[128];
  ASSERT_GT(pool.ThreadLine(0, line, sizeof line), 0);
  EXPECT_NE(strstr(line, " status=Task_busy type=1 kill=0\r\n"), nullptr) << line;
  board.hold = false;
  EXPECT_TRUE(pool.Stop(true));
}

TEST(ThreadPool, IdleWorkersAboveHighAreRetiredAfterABurst) {
  Pool pool;
  Board board;
  board.hold = true;
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  int refused = 0;
  // 24 held tasks exceed the first 6 workers, so the manager must grow the pool past high.
  for (int slot = 0; slot < 24; ++slot) {
    ASSERT_TRUE(AddWithRetry(pool, slot, Pool::kTaskFtp, false, &board, &refused)) << slot;
  }
  ASSERT_TRUE(WaitFor([&] { return board.started.load() == 24; }));
  const uint32_t peak = pool.RunningWorkers();
  EXPECT_GE(peak, 24u);
  // The growth may overshoot the high mark during the burst already.
  const int64_t shrinks = pool.ShrinkOps();

  board.hold = false;
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 24; }));
  // Settled: every worker idle, fewer than high of them, and the retired
  // records free again (state and queue), so that they can be grown into.
  int free_records = 0;
  // Settled means at least one new shrink, fewer than High() idle workers, every running worker
  // idle, and every record without a thread back to state Free with queue -1.
  auto settled = [&] {
    if (pool.ShrinkOps() <= shrinks || pool.IdleWorkers() >= pool.High() ||
        pool.RunningWorkers() != pool.IdleWorkers()) {
      return false;
    }
    free_records = 0;
    for (int i = 0; i < 32; ++i) {
      if (Peer::Running(pool, i)) continue;
      if (Peer::State(pool, i) != Pool::kStateFree || Peer::Queue(pool, i) != -1) return false;
      ++free_records;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(settled)) << pool.IdleWorkers() << " idle of " << pool.RunningWorkers();
  EXPECT_LT(pool.RunningWorkers(), peak);
  // Retiring stops above Low(), so some idle workers remain.
  EXPECT_GT(pool.IdleWorkers(), pool.Low());
  EXPECT_GT(free_records, 0);
  EXPECT_TRUE(pool.Stop(true));
}

TEST(ThreadPool, DestructorStopsARunningPool) {
  Board board;
  {
    Pool pool;
    ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
    // The task finishes before the scope ends; the destructor must then stop the pool.
    ASSERT_TRUE(pool.AddTask(2, Pool::kTaskFtp, false, false, &board));
    ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 1; }));
  }
  EXPECT_EQ(board.ftp_runs[2].load(), 1);
}

TEST(ThreadPool, TwoListenersAddTasksAtOnce) {
  Pool pool;
  Board board;
  ASSERT_TRUE(StartAndGrow(pool, 64, 6, 16));
  for (int slot = 0; slot < Board::kSlots; ++slot) board.payload[slot] = slot + 3;
  std::atomic<int> refused{0};
  // Each listener adds every second slot, starting at first, so the two threads never share a
  // slot.
  auto listener = [&](int first, int kind) {
    int mine = 0;
    for (int slot = first; slot < Board::kSlots; slot += 2) {
      if (!AddWithRetry(pool, slot, kind, false, &board, &mine)) return;
    }
    refused.fetch_add(mine);
  };
  std::thread ftp(listener, 0, Pool::kTaskFtp);
  std::thread http(listener, 1, Pool::kTaskHttp);
  ftp.join();
  http.join();
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == Board::kSlots; }));
  for (int slot = 0; slot < Board::kSlots; ++slot) {
    // Across both threads, each slot ran exactly once, on one entry or the other.
    EXPECT_EQ(board.ftp_runs[slot].load() + board.http_runs[slot].load(), 1) << slot;
    EXPECT_EQ(board.echoed[slot], slot + 3) << slot;
  }
  EXPECT_EQ(pool.RefusedTasks(), refused.load());
  EXPECT_TRUE(pool.Stop(true));
}

namespace {

// Records the last call of the reclaim entries. The callback receives only a slot, a flag and
// data, so its record lives at namespace scope.
struct ReclaimLog {
  std::atomic<int> calls{0};
  std::atomic<int> slot{-1};
  std::atomic<void*> data{nullptr};
};
ReclaimLog reclaim_log;

// Serves as both reclaim entries; the bool argument is ignored.
void RecordReclaim(int slot, bool, void* data) {
  reclaim_log.slot = slot;
  reclaim_log.data = data;
  reclaim_log.calls.fetch_add(1);
}

}  // namespace

// A wake-up that never reaches the worker (lost, or taken by another process
// reading the queue) must not hold the slot and the worker for good, and a
// task that runs is never taken back.
TEST(ThreadPool, AHandOverWhoseWakeUpIsLostIsTakenBackAndTheWorkerServesAgain) {
  Pool pool;
  Board board;
  pool.SetReclaimEntries(RecordReclaim, RecordReclaim);
  ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
  // Reset after start-up, so that only reclaims made by this test are counted.
  reclaim_log.calls = 0;
  uint32_t stamp = 0;
  ASSERT_TRUE(Peer::Claim(pool, 0, 17, &board, &stamp));
  // The argument is an age limit in ms. A hand-over younger than 60000 ms stays; with 0 it is
  // reclaimed, calling the entry with the claimed slot and data and counting both a reclaim and an
  // error.
  EXPECT_EQ(pool.ReclaimLostHandOvers(60000), 0) << "a fresh hand-over is left alone";
  EXPECT_EQ(pool.ReclaimLostHandOvers(0), 1);
  EXPECT_EQ(reclaim_log.calls.load(), 1);
  EXPECT_EQ(reclaim_log.slot.load(), 17);
  EXPECT_EQ(reclaim_log.data.load(), &board);
  EXPECT_EQ(pool.ReclaimedTasks(), 1);
  EXPECT_EQ(pool.Errors(), 1);
  EXPECT_EQ(Peer::State(pool, 0), Pool::kStateIdle);
  EXPECT_FALSE(Peer::Pending(pool, 0));

  // The wake-up arriving late finds no task: nothing runs twice.
  ASSERT_TRUE(Peer::SendWork(pool, 0, stamp));
  ASSERT_TRUE(WaitFor([&] { return pool.Errors() == 2; })) << "the stray wake-up is counted";
  EXPECT_EQ(board.ftp_runs[17].load(), 0);

  // A task that runs is not a lost one.
  board.hold = true;
  ASSERT_TRUE(pool.AddTask(18, Pool::kTaskFtp, false, false, &board));
  ASSERT_TRUE(WaitFor([&] { return board.started.load() == 1; }));
  // A task whose body has started is not reclaimed, even with limit 0.
  EXPECT_EQ(pool.ReclaimLostHandOvers(0), 0);
  board.hold = false;
  ASSERT_TRUE(WaitFor([&] { return board.finished.load() == 1; }));
  EXPECT_EQ(reclaim_log.calls.load(), 1);

  // With the lost task taken back, the stop has nothing to wait for.
  ASSERT_TRUE(Peer::Claim(pool, 1, 19, &board, &stamp));
  EXPECT_EQ(pool.ReclaimLostHandOvers(0), 1);
  pool.SetStopLimit(60000);
  const int64_t start = MonotonicMs64();
  EXPECT_TRUE(pool.Stop(true));
  EXPECT_LT(MonotonicMs64() - start, 5000);
}

TEST(ThreadPool, StopGivesUpAfterItsLimitAndKeepsTheTableForALaterStop) {
  struct Case {
    const char* what;
    bool run_task;  // false: a hand-over whose wake-up never comes
  } cases[] = {{"a task that does not return", true}, {"a lost wake-up", false}};
  // Both cases leave one worker that Stop cannot end in time: one task is parked in hold, and the
  // other hand-over never gets its wake-up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool pool;
    Board board;
    ASSERT_TRUE(StartAndGrow(pool, 32, 3, 8));
    uint32_t stamp = 0;
    if (c.run_task) {
      board.hold = true;
      ASSERT_TRUE(pool.AddTask(5, Pool::kTaskFtp, false, false, &board));
      ASSERT_TRUE(WaitFor([&] { return board.started.load() == 1; }));
    } else {
      ASSERT_TRUE(Peer::Claim(pool, 0, 5, &board, &stamp));
    }
    // With a 200 ms limit, Stop(true) gives up and returns false, keeping the table and the one
    // remaining worker.
    pool.SetStopLimit(200);
    EXPECT_FALSE(pool.Stop(true)) << "the stop reports that it could not finish";
    EXPECT_TRUE(pool.Active()) << "the table stays for the worker still in it";
    EXPECT_EQ(pool.RunningWorkers(), 1u);
    if (c.run_task) {
      board.hold = false;
    } else {
      // For the lost case, reclaiming frees the worker so that the second stop can end it.
      EXPECT_EQ(pool.ReclaimLostHandOvers(0), 1);
    }
    pool.SetStopLimit(60000);
    EXPECT_TRUE(pool.Stop(true));
    EXPECT_FALSE(pool.Active());
  }
}
