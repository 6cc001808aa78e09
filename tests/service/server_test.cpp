#include "service/server.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/message_queue.h"
#include "support/free_port.h"
#include "support/ftp_login.h"
#include "support/instance_dir.h"
#include "support/os_log_capture.h"
#include "support/temp_dir.h"
#include "support/thread_pool_peer.h"

namespace {

bool WaitFor(const std::atomic<uint64_t>& value, uint64_t want, int ms) {
  for (int i = 0; i < ms && value.load() < want; ++i) SleepMs(1);
  return value.load() >= want;
}

}  // namespace

TEST(ProgramDir, FromExecutablePath) {
  struct Case {
    const char* exe;
    const char* dir;
  } cases[] = {
      {"/opt/z/ZorvaSvr", "/opt/z/"}, {"/ZorvaSvr", "/"},
      {"ZorvaSvr", "/"},              {"", "."},
      {"C:\\z\\ZorvaSvr", "C:/z/"},   {"/a/b/", "/a/b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramDirFromExePath(c.exe), c.dir) << c.exe;
}

TEST(ServerStart, MissingConfigFolderFailsAndStopToleratesIt) {
  OsLogCapture syslog_entries;
  TempDir empty;
  KZ_ZFtpSvr server(empty.path());
  EXPECT_EQ(server.ProgramDir(), empty.path() + "/");
  EXPECT_FALSE(server.StartService());
  EXPECT_TRUE(syslog_entries.Has(LOG_ERR, "Zorvasvr: could not found sub directory of config"));
  EXPECT_FALSE(server.TimerRunning());
  EXPECT_FALSE(server.IoRunning());
  EXPECT_TRUE(server.StopService());
  EXPECT_TRUE(server.StopService()) << "a second stop finds nothing to stop";
}

TEST(ServerStart, StartsDaemonThreadsAndStopEndsThem) {
  OsLogCapture syslog_entries;
  InstanceDir instance;
  ASSERT_TRUE(instance.ok());
  KZ_ZFtpSvr server(instance.path());
  ASSERT_TRUE(server.StartService());
  EXPECT_TRUE(server.TimerRunning());
  EXPECT_TRUE(server.IoRunning());
  // The first clients find idle workers: the start waited for them.
  EXPECT_GE(server.ThreadPool().IdleWorkers(), server.ThreadPool().Low());
  EXPECT_STREQ(server.Banner(), "220 Welcome to zorva server 4.00 |0\r\n");
  EXPECT_GT(server.StartTime(), 0);
  EXPECT_TRUE(server.GuardsIntact());
  EXPECT_TRUE(server.StopService());
  EXPECT_FALSE(server.TimerRunning());
  EXPECT_FALSE(server.IoRunning());
  auto texts = syslog_entries.Texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.front(), "Zorvasvr: service start");
  EXPECT_TRUE(syslog_entries.Has(LOG_INFO, "Zorvasvr: zorva service start success done!"));
  EXPECT_EQ(texts.back(), "Zorvasvr: zorva service stop done");
}

TEST(ServerTimer, TicksFireAtTheirPeriods) {
  TempDir dir;
  KZ_ZFtpSvr server(dir.path());
  // steps of 5 s: the 30 s work every 6th, the 60 s every 12th, the 100 s
  // every 20th step.
  struct Step {
    int steps;
    uint64_t map, mail, backup;
  } table[] = {{5, 0, 0, 0}, {1, 1, 0, 0}, {6, 2, 1, 0}, {8, 3, 1, 1}, {40, 10, 5, 3}};
  for (const Step& s : table) {
    for (int i = 0; i < s.steps; ++i) server.TimerAdvance(KZ_ZFtpSvr::kTimerWaitMs);
    EXPECT_EQ(server.MapTicks(), s.map);
    EXPECT_EQ(server.MailTicks(), s.mail);
    EXPECT_EQ(server.BackupTicks(), s.backup);
  }
}

namespace {
std::atomic<uint64_t> g_jobs_seen{0};
std::string g_last_source;
void CountJob(KZ_ZFtpSvr*, const KZ_IoJob& job) {
  g_last_source = job.source;
  g_jobs_seen.fetch_add(1);
}
}  // namespace

TEST(ServerIo, QueuedJobsRunOnTheIoThread) {
  InstanceDir instance;
  ASSERT_TRUE(instance.ok());
  KZ_ZFtpSvr server(instance.path());
  server.SetIoJobRunner(CountJob);
  g_jobs_seen = 0;
  ASSERT_TRUE(server.StartService());
  KZ_IoJob job;
  job.type = 4;
  job.source = "/a";
  job.dest = "/b";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server.QueueIoJob(job));
  // Each wake-up runs at most two jobs; five posts cover five jobs.
  EXPECT_TRUE(WaitFor(g_jobs_seen, 5, 5000));
  EXPECT_EQ(g_last_source, "/a");
  EXPECT_EQ(server.IoJobCount(), 0u);
  server.StopService();
}

// A session may queue a copy job while the stop sequence takes the io
// thread and its queue down: the post must neither use a half-cleared queue
// id nor crash, and the stop must not wait for the poster.
TEST(ServerIo, JobsQueuedWhileTheServiceStops) {
  InstanceDir instance;
  ASSERT_TRUE(instance.ok());
  KZ_ZFtpSvr server(instance.path());
  server.SetIoJobRunner(CountJob);
  ASSERT_TRUE(server.StartService());
  std::atomic<bool> done{false};
  std::atomic<int> queued{0};
  std::thread poster([&] {
    KZ_IoJob job;
    job.type = 4;
    job.source = "/a";
    job.dest = "/b";
    while (!done.load()) {
      if (server.QueueIoJob(job)) queued.fetch_add(1);
      if (server.IoJobCount() > 100) server.ClearIoJobs();
      SleepMs(0);
    }
  });
  while (queued.load() < 20) SleepMs(1);
  server.StopService();
  done.store(true);
  poster.join();
  EXPECT_FALSE(server.IoRunning());
}

TEST(ServerIo, JobListHoldsAtMost256) {
  TempDir dir;
  KZ_ZFtpSvr server(dir.path());  // not started: jobs only queue up
  KZ_IoJob job;
  for (size_t i = 0; i < KZ_ZFtpSvr::kIoJobMax; ++i) ASSERT_TRUE(server.QueueIoJob(job));
  EXPECT_FALSE(server.QueueIoJob(job));
  EXPECT_EQ(server.IoJobCount(), KZ_ZFtpSvr::kIoJobMax);
  server.ClearIoJobs();
  EXPECT_EQ(server.IoJobCount(), 0u);
}

TEST(ServerStart, HandWrittenSettingsAreUsedAndMissingOnesLeaveBuiltIns) {
  {
    OsLogCapture syslog_entries;
    InstanceDir instance("[Zorva_option]\nFtp_shakecode=255\n[Zorva_ftp]\nMax_users=1\n");
    ASSERT_TRUE(instance.ok());
    KZ_ZFtpSvr server(instance.path());
    ASSERT_TRUE(server.StartService());
    EXPECT_STREQ(server.Banner(), "220 Welcome to zorva server 4.00 |ff\r\n");
    EXPECT_EQ(server.Config().max_users, 20);
    EXPECT_EQ(server.Config().http.max_session, 72) << "per-key default";
    EXPECT_FALSE(syslog_entries.Has(LOG_INFO, "Zorvasvr: failed to load config file"));
    server.StopService();
  }
  {
    OsLogCapture syslog_entries;
    InstanceDir instance;
    remove((instance.Config() + "/set.ini").c_str());
    KZ_ZFtpSvr server(instance.path());
    // The settings are read first; the start itself may then fail when the
    // built-in FTP port 21 is taken on this machine.
    server.StartService();
    EXPECT_TRUE(syslog_entries.Has(LOG_INFO, "Zorvasvr: failed to load config file"));
    EXPECT_EQ(server.Config().http.service_portv4, 80) << "built-in value";
    EXPECT_EQ(server.Config().login_timeout, 305);
    server.StopService();
  }
}

TEST(ServerStart, DebugModeWritesEachProgressLineAtOnce) {
  InstanceDir instance("[Zorva_global]\nDebug_mode=1\n");
  ASSERT_TRUE(instance.ok());
  KZ_ZFtpSvr server(instance.path());
  ASSERT_TRUE(server.StartService());
  EXPECT_EQ(server.Config().log_level, 5);
  // Still running: the lines are in the file without any stop or tick.
  std::string log;
  for (int i = 0; i < 2000 && log.find("success start") == std::string::npos; ++i) {
    SleepMs(1);
    log = instance.ReadConfig("zlog.txt");
  }
  EXPECT_NE(log.find("Zorva service: start memory pool ...\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Zorva service: success start ...\r\n"), std::string::npos) << log;
  server.StopService();
}

TEST(ServerStart, WithoutDebugModeLinesWaitForTheMinuteCheck) {
  InstanceDir instance("[Zorva_extend]\nLog_level=1\n");
  KZ_ZFtpSvr server(instance.path());
  ASSERT_TRUE(server.StartService());
  // Logging alone writes nothing: the lines wait in memory.
  EXPECT_EQ(instance.ReadConfig("zlog.txt").find("success start"), std::string::npos);
  EXPECT_EQ(server.ServiceLog().FileSize(), 0u);
  // The minute check has every file log write what it holds, however
  // little, while the service runs.
  server.TimerAdvance(KZ_ZFtpSvr::kMailTickMs - 1);
  const uint64_t wakes = server.ServiceLog().WakeCount();
  server.TimerAdvance(1);
  std::string log;
  for (int i = 0; i < 5000 && log.find("success start") == std::string::npos; ++i) {
    SleepMs(1);
    log = instance.ReadConfig("zlog.txt");
  }
  EXPECT_NE(log.find("Zorva service: success start ...\r\n"), std::string::npos) << log;
  EXPECT_GT(server.ServiceLog().WakeCount(), wakes);
  server.StopService();
  EXPECT_NE(instance.ReadConfig("zlog.txt").find("success stopped!"), std::string::npos);
}

// A start that meets a busy port fails at that step; the stop that follows
// must end whatever the earlier steps started, and return.
TEST(ServerStart, BusyPortFailsTheStartAndTheStopStillEndsEverything) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    InstanceDir instance;
    ASSERT_TRUE(instance.ok());
    const int port = which == 0 ? instance.econ_port
                     : which == 1 ? instance.ftp_port
                                  : instance.http_port;
    int fd = BindAnyAddress(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(listen(fd, 4), 0);
    KZ_ZFtpSvr server(instance.path());
    EXPECT_FALSE(server.StartService());
    EXPECT_TRUE(server.StopService());
    EXPECT_FALSE(server.TimerRunning());
    EXPECT_FALSE(server.IoRunning());
    close(fd);
  }
}

namespace {

// A server whose workers' wake-ups go to a queue of the test's, as when
// another reader took them: the next connection is handed to a worker that
// never hears of it.
class LostWakeUp {
 public:
  explicit LostWakeUp(KZ_ZorvaThreadPool& pool) : pool_(pool), queue_(CreateOwnerQueue(2048)) {
    if (queue_ >= 0) count_ = KZ_ZorvaThreadPoolTestPeer::DivertQueues(pool, queue_, saved_, kRoom);
  }
  ~LostWakeUp() {
    Restore();
    if (queue_ >= 0) msgctl(queue_, IPC_RMID, nullptr);
  }
  bool ok() const { return queue_ >= 0 && count_ > 0; }
  // Waits (bounded) until a wake-up has landed in the test's queue.
  bool Taken() {
    struct {
      long type;
      uint32_t values[2];
    } msg;
    for (int i = 0; i < 5000; ++i) {
      if (msgrcv(queue_, &msg, sizeof(msg.values), 0, IPC_NOWAIT | MSG_NOERROR) >= 0) return true;
      SleepMs(1);
    }
    return false;
  }
  // The workers hear their own queues again (the lost message stays lost).
  void Restore() {
    if (count_ == 0) return;
    KZ_ZorvaThreadPoolTestPeer::RestoreQueues(pool_, saved_, count_);
    count_ = 0;
  }

 private:
  static constexpr uint32_t kRoom = 256;
  KZ_ZorvaThreadPool& pool_;
  int queue_;
  int saved_[kRoom] = {};
  uint32_t count_ = 0;
};

}  // namespace

// A session whose wake-up never reaches its worker is closed and its slot
// freed instead of being held for good, and a stop with such a session
// still ends (and well within its limit).
TEST(ServerHandOver, ALostWakeUpFreesTheSlotAndNeverHoldsTheStop) {
  struct Case {
    const char* what;
    bool by_stop;  // freed by the stop rather than by the timer's check
  } cases[] = {{"timer check", false}, {"stop", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstanceDir instance;
    ASSERT_TRUE(instance.ok());
    KZ_ZFtpSvr server(instance.path());
    ASSERT_TRUE(server.StartService());
    auto lost = std::make_unique<LostWakeUp>(server.ThreadPool());
    ASSERT_TRUE(lost->ok());
    FtpTestClient victim;
    ASSERT_TRUE(victim.Connect(instance.ftp_port));
    ASSERT_TRUE(lost->Taken()) << "the hand-over's wake-up went astray";
    lost->Restore();
    EXPECT_EQ(server.ThreadPool().ReclaimLostHandOvers(60000), 0) << "not lost yet";

    if (c.by_stop) {
      const int64_t start = MonotonicMs64();
      EXPECT_TRUE(server.StopService()) << "the stop finished";
      EXPECT_LT(MonotonicMs64() - start, KZ_ZFtpSvr::kStopLimitMs);
      EXPECT_TRUE(victim.ClosedByPeer());
      EXPECT_EQ(victim.Pending(), "") << "never greeted";
    } else {
      EXPECT_EQ(server.ThreadPool().ReclaimLostHandOvers(0), 1);
      EXPECT_TRUE(victim.ClosedByPeer());
      EXPECT_EQ(victim.Pending(), "");
      EXPECT_EQ(server.Stats().lost_handovers.load(), 1);
      EXPECT_EQ(server.ThreadPool().ReclaimedTasks(), 1);
      // The slot and the worker serve the next client.
      auto next = GreetedClient(instance.ftp_port);
      EXPECT_EQ(next->Command("NOOP").substr(0, 4), "200 ");
      next.reset();
      EXPECT_TRUE(server.StopService());
    }
  }
}
