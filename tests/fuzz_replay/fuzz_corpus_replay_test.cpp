// Replays every stored input of every fuzz target (the seeds, the merged
// campaign corpus and the inputs that once broke something) through the
// target bodies, so a fault a campaign found stays mended.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace {

struct Target {
  const char* folder;
  int (*body)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"command_line_fuzz", FuzzCommandLine},
    {"command_dispatch_fuzz", FuzzCommandDispatch},
    {"resolve_path_fuzz", FuzzResolvePath},
    {"split_share_path_fuzz", FuzzSplitSharePath},
    {"http_head_fuzz", FuzzHttpHead},
    {"http_range_fuzz", FuzzHttpRange},
    {"ini_line_fuzz", FuzzIniLine},
    {"joint_line_fuzz", FuzzJointLine},
    {"handshake_fuzz", FuzzHandshake},
    {"frame_line_fuzz", FuzzFrameLine},
    {"smtp_reply_fuzz", FuzzSmtpReply},
    {"port_argument_fuzz", FuzzPortArgument},
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.folder; }

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryStoredInputKeepsTheInvariants) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(ZORVA_FUZZ_CORPUS) / GetParam().folder;
  ASSERT_TRUE(fs::is_directory(folder)) << folder << ": every target keeps seeds";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << folder;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    // An abort ends the program before the trace shows: name the file first.
    fprintf(stderr, "replaying %s\n", file.c_str());
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    EXPECT_EQ(GetParam().body(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& param_info) {
                           std::string name = param_info.param.folder;
                           name.erase(name.size() - 5);  // "_fuzz"
                           name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                           return name;
                         });

}  // namespace
