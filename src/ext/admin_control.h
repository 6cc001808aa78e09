// KZ_AdminControl: the one door through which administrative commands stop
// the host or change the running service: the power request handed to the
// service's owner, the temporary-accounts switch and the hot and top
// resources that users announce to each other. The server implements it;
// handlers reach it through KZ_ExtServices::Admin(), never the owner or the
// server themselves.
//
// Threads: any session worker calls it; the implementation keeps the switch
// atomic and the resources under the service's lock, and the stop sequence
// (power thread) reads the count of power replies still being sent.
#ifndef ZORVA_EXT_ADMIN_CONTROL_H
#define ZORVA_EXT_ADMIN_CONTROL_H

#include <string>

class KZ_AdminControl {
 public:
  // What became of a power request.
  enum PowerResult {
    // No owner or no power entry is set: nothing was asked, nothing counted.
    kPowerNoEntry = -2,
    // The owner refused (a stop or another power action is under way).
    kPowerRefused = -1,
    kPowerAccepted = 0,
  };
  // The two resources users announce.
  enum Resource { kHotResource = 0, kTopResource = 1 };

  // ---- power ----
  // An owner with a power entry is set, so that RequestPower can reach it.
  virtual bool PowerEntrySet() const = 0;
  // Notes the request (reboot or halt) and hands it to the owner, whose power
  // thread stops the service at once. Unless it answers kPowerNoEntry, the
  // reply to the request is counted from before the owner is called: the
  // stop waits (bounded) for PowerReplyDone so that the administrator still
  // reads the answer.
  virtual PowerResult RequestPower(bool reboot) = 0;
  // The reply of a counted power request has been sent, or could not be.
  virtual void PowerReplyDone() = 0;

  // ---- temporary accounts ----
  // Whether temporary accounts may log in from now on (the login side reads
  // the switch through KZ_FtpServices::TempAccountsAllowed).
  virtual void SetTempAccountsAllowed(bool allowed) = 0;

  // ---- hot and top resources ----
  // Replaces the resource with the virtual path; an empty path clears it.
  virtual void AnnounceResource(Resource which, const std::string& path) = 0;
  // The resource's path; false when none is announced.
  virtual bool ReadResource(Resource which, std::string* path) = 0;

 protected:
  ~KZ_AdminControl() = default;
};

#endif
