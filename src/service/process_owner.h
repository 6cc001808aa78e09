// KZ_MyService: the process-level controller. It creates and destroys the
// server object and makes the first of an orderly stop and a power action
// (reboot or halt, requested by an administrator) win; the loser does
// nothing.
//
// Threads: the main thread calls Start and Stop; a session worker calls the
// power callback; the power thread it starts stops the server and runs the
// host's power command.
#ifndef ZORVA_SERVICE_PROCESS_OWNER_H
#define ZORVA_SERVICE_PROCESS_OWNER_H

#include <atomic>
#include <memory>
#include <string>

#include "base/lock.h"
#include "service/server.h"

class KZ_MyService {
 public:
  // Runs a host command; returns false when it could not be started.
  using CommandRunner = bool (*)(const char* command);
  // Ends the process with the given status.
  using ProcessExit = void (*)(int status);

  static constexpr int kPowerReboot = 1;
  static constexpr int kPowerHalt = 2;
  static constexpr int kStopWaitRounds = 12;
  static constexpr unsigned kStopWaitMs = 100;

  KZ_MyService();
  virtual ~KZ_MyService();
  KZ_MyService(const KZ_MyService&) = delete;
  KZ_MyService& operator=(const KZ_MyService&) = delete;

  // Test seams: where the server finds its config/ folder (default: the
  // executable's directory), what runs the power commands and what ends the
  // process after a power action.
  void SetProgramDir(const std::string& dir) { program_dir_ = dir; }
  void SetCommandRunner(CommandRunner runner) { runner_ = runner; }
  void SetProcessExit(ProcessExit exit_fn) { exit_ = exit_fn; }

  bool Start();
  bool Stop();
  // Entry of a reboot (true) or halt (false) request: 1 when the power
  // thread was started, -1 when a stop or another power action came first.
  int PowerAction(bool reboot);
  static int PowerCallback(KZ_MyService* owner, bool reboot);

  KZ_ZFtpSvr* Server() { return server_.get(); }
  bool PowerRunning() const { return power_running_.load(); }
  int PowerActionKind();

  // The real runner: popen the command and read a little of its output.
  static bool RunHostCommand(const char* command);

 private:
  static void* PowerThread(void* arg);
  // Stops the server and destroys it; one whose stop could not finish is
  // kept alive instead (see KZ_ZFtpSvr::StopService). Returns the stop's
  // result, false without a server.
  static bool StopAndRelease(std::unique_ptr<KZ_ZFtpSvr>& server);

  KZ_Lock lock_;
  int stopping_ = 0;
  int power_action_ = 0;
  std::atomic<bool> power_started_{false};
  std::atomic<bool> power_running_{false};
  std::unique_ptr<KZ_ZFtpSvr> server_;
  std::string program_dir_;
  CommandRunner runner_;
  ProcessExit exit_;
};

#endif
