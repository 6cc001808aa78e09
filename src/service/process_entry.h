// The executable's entry: the control words (stop, delete, version) and the
// daemon run with its single-instance guard, pid file and stop signal.
#ifndef ZORVA_SERVICE_PROCESS_ENTRY_H
#define ZORVA_SERVICE_PROCESS_ENTRY_H

enum class ControlAction { kRun, kStop, kDelete, kVersion };

// Only words of exactly the right length count; the case is ignored. Any
// other word (or none) runs the service.
ControlAction ParseControlWord(const char* word);

// Where a running instance leaves its markers.
constexpr char kStopSemaphoreName[] = "/Zorvasvr_mutex";
constexpr char kPidFilePath[] = "/var/run/Zorvasvr.pid";

// Opens (creating, mode 0644) and write-locks the pid file, then writes the
// process id into it. Returns the descriptor that holds the lock, or -1.
int WritePidFile(const char* path, long pid);

// Runs the whole program; the result is the process's exit status (0 or -1).
int ZorvaMain(int argc, char** argv);

#endif
