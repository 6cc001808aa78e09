/*
 * Drives KZ_MyService's power actions with PowerRecorder plugged in as the command runner and the
 * process exit, so commands and exit codes are recorded instead of run. The cases expect each
 * power action to run on its own thread: it stops the server, runs the host command, and calls
 * exit with 0 only when the command started. PowerRecorder keeps static shared state, so each test
 * calls Reset first and reads the vectors under its mutex. A service accepts at most one power
 * action, and none after Stop.
 */
#include "service/process_owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/instance_dir.h"
#include "support/temp_dir.h"

namespace {

// Records the host commands instead of running them; never runs a real one.
struct PowerRecorder {
  // Guards commands and exits, which the power thread writes while the test reads them.
  static std::mutex mutex;
  static std::vector<std::string> commands;
  static std::vector<int> exits;
  // These two are atomics because the power thread reads them without taking the mutex.
  static std::atomic<unsigned> command_ms;
  static std::atomic<bool> command_starts;

  static void Reset(unsigned ms, bool starts) {
    std::lock_guard<std::mutex> guard(mutex);
    commands.clear();
    exits.clear();
    command_ms = ms;
    command_starts = starts;
  }
  // Records the command under the lock but sleeps outside it, so a test can inspect or stop the
  // service while the command is still running. The return value tells the service whether the
  // command started.
  static bool Run(const char* command) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      commands.push_back(command);
    }
    SleepMs(command_ms.load());
    return command_starts.load();
  }
  // Stands in for ending the process, so the test binary survives a successful power action.
  static void Exit(int status) {
    std::lock_guard<std::mutex> guard(mutex);
    exits.push_back(status);
  }
};
std::mutex PowerRecorder::mutex;
std::vector<std::string> PowerRecorder::commands;
std::vector<int> PowerRecorder::exits;
std::atomic<unsigned> PowerRecorder::command_ms{0};
std::atomic<bool> PowerRecorder::command_starts{true};

class MyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    service_.SetProgramDir(dir_.path());
    service_.SetCommandRunner(PowerRecorder::Run);
    service_.SetProcessExit(PowerRecorder::Exit);
  }
  void WaitPowerDone() {
    while (service_.PowerRunning()) SleepMs(1);
  }

  InstanceDir dir_;
  KZ_MyService service_;
};

}  // namespace

TEST_F(MyServiceTest, PowerActionStopsServerThenRunsCommandAndExits) {
  struct Case {
    bool reboot;
    const char* command;
  } cases[] = {{true, "shutdown -r now"}, {false, "shutdown -h now"}};
  for (const Case& c : cases) {
    PowerRecorder::Reset(0, true);
    // Uses a fresh service per case, since a service takes only one power action.
    KZ_MyService service;
    service.SetProgramDir(dir_.path());
    service.SetCommandRunner(PowerRecorder::Run);
    service.SetProcessExit(PowerRecorder::Exit);
    ASSERT_TRUE(service.Start());
    // The static callback is given the service as a pointer; a return of 1 means the request was
    // accepted.
    ASSERT_EQ(KZ_MyService::PowerCallback(&service, c.reboot), 1);
    while (service.PowerRunning()) SleepMs(1);
    EXPECT_EQ(service.Server(), nullptr) << "the server is stopped first";
    std::lock_guard<std::mutex> guard(PowerRecorder::mutex);
    EXPECT_EQ(PowerRecorder::commands, std::vector<std::string>{c.command});
    EXPECT_EQ(PowerRecorder::exits, std::vector<int>{0});
  }
}

TEST_F(MyServiceTest, StopDuringPowerActionWaitsForItAndDoesNothing) {
  // A 300 ms command keeps the power thread busy while Stop is called.
  PowerRecorder::Reset(300, true);
  ASSERT_TRUE(service_.Start());
  ASSERT_EQ(service_.PowerAction(false), 1);
  int64_t before = CoarseMs64();
  EXPECT_FALSE(service_.Stop());
  EXPECT_FALSE(service_.PowerRunning()) << "Stop returns once the power thread ended";
  // At least 200 ms have passed, so Stop waited for the running command rather than returning at
  // once.
  EXPECT_GE(CoarseMs64() - before, 200);
  EXPECT_EQ(service_.PowerAction(true), -1) << "only one power action";
  std::lock_guard<std::mutex> guard(PowerRecorder::mutex);
  EXPECT_EQ(PowerRecorder::commands.size(), 1u);
}

TEST_F(MyServiceTest, PowerRequestAfterStopIsRefused) {
  PowerRecorder::Reset(0, true);
  ASSERT_TRUE(service_.Start());
  EXPECT_TRUE(service_.Stop());
  EXPECT_EQ(service_.PowerAction(true), -1);
  EXPECT_FALSE(service_.Stop());
  // Gives any wrongly started power thread time to record a command before the checks run.
  SleepMs(20);
  std::lock_guard<std::mutex> guard(PowerRecorder::mutex);
  EXPECT_TRUE(PowerRecorder::commands.empty());
  EXPECT_TRUE(PowerRecorder::exits.empty());
}

TEST_F(MyServiceTest, FailedPowerCommandKeepsTheProcessWaiting) {
  PowerRecorder::Reset(0, false);
  ASSERT_TRUE(service_.Start());
  ASSERT_EQ(service_.PowerAction(true), 1);
  WaitPowerDone();
  std::lock_guard<std::mutex> guard(PowerRecorder::mutex);
  EXPECT_EQ(PowerRecorder::commands.size(), 1u);
  EXPECT_TRUE(PowerRecorder::exits.empty()) << "no exit when the command could not start";
}

TEST(MyService, FailedStartIsStillStoppedCleanly) {
  TempDir no_config;
  KZ_MyService service;
  service.SetProgramDir(no_config.path());
  EXPECT_FALSE(service.Start());
  // The failed start leaves its server object behind for Stop to remove.
  ASSERT_NE(service.Server(), nullptr);
  EXPECT_TRUE(service.Stop());
  EXPECT_EQ(service.Server(), nullptr);
  EXPECT_FALSE(service.Stop()) << "no server left";
}
