/*
 * Runs the administrator's password tool: it parses the options, takes the password from the
 * command line or from one input line, checks it against the chosen reader's limits in
 * MakeStoredPassword and prints the hexadecimal text from SealPasswordToHex. On a terminal,
 * EchoOff turns echo off for both prompts. g_saved_termios and g_echo_off_fd let
 * RestoreEchoAndReraise put the terminal back if a signal ends the tool midway. Refuse and
 * WrongUsage print a one-line message and give the exit status.
 */
#include "base/password_tool.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr char kToolName[] = "ZorvaPass";

constexpr char kUsage[] =
    "Usage: ZorvaPass [--mail | --account] [--password TEXT]\n"
    "\n"
    "Reads one password line from standard input (without echo on a\n"
    "terminal, where it is asked twice) and prints the enciphered form to\n"
    "store in the configuration:\n"
    "  --account         SPass_Word of an account in config/myaccount.ini\n"
    "                    (the default; at most 128 characters)\n"
    "  --mail            Mail_spassword in config/set.ini (at most 118\n"
    "                    characters)\n"
    "  --password TEXT   take the password from the command line instead;\n"
    "                    other users may see it in the process list\n"
    "  --help            show this text\n"
    "Each run gives a different text; every one of them reads back to the\n"
    "same password.\n";

// Terminal state while echo is off, restored at the end and on the signals
// that usually end an interactive program. Only the tool's one thread and
// its signal handler touch it.
struct termios g_saved_termios;
// -1 tells the signal handler there is nothing to restore. It is set before the handlers go in and
// cleared again when tcsetattr fails or the guard ends.
volatile sig_atomic_t g_echo_off_fd = -1;

// Restores the saved terminal state, then reinstalls the default action and raises the signal
// again, so the process still ends with that signal's usual status.
void RestoreEchoAndReraise(int sig) {
  if (g_echo_off_fd >= 0) tcsetattr(g_echo_off_fd, TCSANOW, &g_saved_termios);
  signal(sig, SIG_DFL);
  raise(sig);
}

class EchoOff {
 public:
  // fd_ stays -1 unless echo really went off, so the destructor restores only a state this guard
  // changed. Clearing ECHO hides the typed text, while ECHONL still echoes the Enter, so the next
  // prompt starts on a new line. TCSAFLUSH drops input typed before the change.
  explicit EchoOff(int fd) : fd_(-1) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    g_saved_termios = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;
    g_echo_off_fd = fd;
    signal(SIGINT, RestoreEchoAndReraise);
    signal(SIGTERM, RestoreEchoAndReraise);
    signal(SIGHUP, RestoreEchoAndReraise);
    signal(SIGQUIT, RestoreEchoAndReraise);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
      g_echo_off_fd = -1;
      return;
    }
    fd_ = fd;
  }
  ~EchoOff() {
    if (fd_ >= 0) tcsetattr(fd_, TCSANOW, &g_saved_termios);
    // Cleared even when nothing was changed, so a later signal leaves the terminal alone.
    g_echo_off_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
};

enum class LineResult { kOk, kNothing, kTooLong };

// One line without its line end ("\n" or "\r\n"). A line end cannot be part
// of a password that a client types, so it is never kept.
LineResult ReadLine(FILE* in, std::string* line) {
  line->clear();
  bool any = false;
  bool too_long = false;
  int c;
  while ((c = fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Past kMaxToolInputLine bytes, the rest of the line is still consumed up to its newline but
    // dropped, and the result becomes kTooLong.
    if (line->size() < static_cast<size_t>(kMaxToolInputLine)) {
      line->push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  // One trailing CR is removed, so "abc\r\n" and "abc\n" give the same password; a last line
  // without a newline still counts as read.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (too_long) return LineResult::kTooLong;
  // kNothing only when end of input came before any byte; an empty line is kOk with empty text,
  // which is later refused as an empty password.
  return any ? LineResult::kOk : LineResult::kNothing;
}

int Refuse(FILE* err, const std::string& why) {
  fprintf(err, "%s: %s\n", kToolName, why.c_str());
  return 1;
}

int WrongUsage(FILE* err, const std::string& why) {
  fprintf(err, "%s: %s\n%s", kToolName, why.c_str(), kUsage);
  return 2;
}

}  // namespace

int MaxToolPassword(StoredPasswordKind kind) {
  return kind == StoredPasswordKind::kMail ? kMaxMailToolPassword
                                           : kMaxAccountToolPassword;
}

bool MakeStoredPassword(const std::string& password, StoredPasswordKind kind,
                        std::string* hex, std::string* error) {
  error->clear();
  if (password.empty()) {
    *error = "the password is empty";
    return false;
  }
  if (password.find('\0') != std::string::npos) {
    *error = "the password contains a NUL byte";
    return false;
  }
  const int limit = MaxToolPassword(kind);
  if (password.size() > static_cast<size_t>(limit)) {
    *error = "the password has " + std::to_string(password.size()) +
             " characters; the " +
             (kind == StoredPasswordKind::kMail ? "mail" : "account") +
             " password takes at most " + std::to_string(limit);
    return false;
  }
  if (!SealPasswordToHex(password, hex)) {
    *error = "the password could not be enciphered";
    return false;
  }
  return true;
}

int RunPasswordTool(int argc, const char* const* argv, FILE* in, FILE* out,
                    FILE* err) {
  StoredPasswordKind kind = StoredPasswordKind::kAccount;
  bool from_argument = false;
  std::string password;
  // Options apply left to right, so the last of --mail and --account wins and a later --password
  // replaces an earlier one; --help ends at once with status 0.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kUsage, out);
      return 0;
    } else if (strcmp(arg, "--mail") == 0) {
      kind = StoredPasswordKind::kMail;
    } else if (strcmp(arg, "--account") == 0) {
      kind = StoredPasswordKind::kAccount;
    } else if (strcmp(arg, "--password") == 0) {
      if (i + 1 >= argc) return WrongUsage(err, "--password needs a value");
      password = argv[++i];
      from_argument = true;
    } else if (strncmp(arg, "--password=", 11) == 0) {
      password = arg + 11;
      from_argument = true;
    } else {
      return WrongUsage(err, std::string("unknown argument \"") + arg + "\"");
    }
  }

  if (!from_argument) {
    const int fd = fileno(in);
    const bool terminal = fd >= 0 && isatty(fd);
    LineResult got;
    if (terminal) {
      EchoOff echo_off(fd);
      fputs("Password: ", err);
      fflush(err);
      got = ReadLine(in, &password);
      // The second prompt comes only after a complete first line; echo_off's destructor restores
      // the terminal on every path out of this block, the mismatch return included.
      if (got == LineResult::kOk) {
        std::string again;
        fputs("Again: ", err);
        fflush(err);
        LineResult second = ReadLine(in, &again);
        if (second != LineResult::kOk || again != password) {
          return Refuse(err, "the two entries differ");
        }
      }
    } else {
      got = ReadLine(in, &password);
    }
    if (got == LineResult::kTooLong) {
      return Refuse(err, "the password line is longer than " +
                             std::to_string(kMaxToolInputLine) + " bytes");
    }
    // End of input with no byte and no stream error falls through with an empty password, which
    // MakeStoredPassword then refuses.
    if (got == LineResult::kNothing && ferror(in)) {
      return Refuse(err, "the password could not be read");
    }
  }

  std::string hex;
  std::string error;
  if (!MakeStoredPassword(password, kind, &hex, &error)) {
    return Refuse(err, error);
  }
  fprintf(out, "%s\n", hex.c_str());
  fflush(out);
  // A failed write may show only after the flush, so the error flag is checked after it.
  if (ferror(out)) return Refuse(err, "the result could not be written");
  return 0;
}
