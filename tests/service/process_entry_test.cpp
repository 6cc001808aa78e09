/*
 * Checks how command-line control words map to actions, and how the pid file is written and
 * locked. WritePidFile returns an open descriptor that keeps an fcntl lock. A second writer, even
 * one in a forked child, is refused until that descriptor is closed.
 */
#include "service/process_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

// Only "stop", "delete" and "version" count, in any case and with at most one leading '-', except
// that "--VERSION" is also taken. Near misses, the empty word and a null pointer all mean run.
TEST(ControlWord, OnlyExactWordsAnyCase) {
  struct Case {
    const char* word;
    ControlAction action;
  } cases[] = {
      {"stop", ControlAction::kStop},       {"STOP", ControlAction::kStop},
      {"-Stop", ControlAction::kStop},      {"-stop", ControlAction::kStop},
      {"delete", ControlAction::kDelete},   {"-DELETE", ControlAction::kDelete},
      {"version", ControlAction::kVersion}, {"-version", ControlAction::kVersion},
      {"--VERSION", ControlAction::kVersion},
      {"stopp", ControlAction::kRun},       {"-stop2", ControlAction::kRun},
      {"help", ControlAction::kRun},        {"", ControlAction::kRun},
      {"sto", ControlAction::kRun},         {"--stop", ControlAction::kRun},
      {nullptr, ControlAction::kRun},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseControlWord(c.word), c.action) << (c.word ? c.word : "(none)");
  }
}

TEST(PidFile, WritesPidAndRefusesWhileLockedElsewhere) {
  TempDir dir;
  std::string path = dir.Sub("z.pid");
  {
    std::ofstream old(path);
    old << "999999999 stale text that must go\n";
  }
  // The old contents are replaced entirely: the stale line gives way to exactly "4321\n".
  int fd = WritePidFile(path.c_str(), 4321);
  ASSERT_GE(fd, 0);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "4321\n");

  // fcntl locks belong to processes: a child sees the lock held.
  pid_t child = fork();
  // The child reports a refusal as exit status 0, so the parent can assert on it.
  if (child == 0) _exit(WritePidFile(path.c_str(), 1) < 0 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a second writer must be refused";
  // Closing the descriptor releases the lock.
  close(fd);
}

TEST(PidFile, FailsWhenTheFileCannotBeCreated) {
  EXPECT_EQ(WritePidFile("/nonexistent-dir/z.pid", 1), -1);
}
