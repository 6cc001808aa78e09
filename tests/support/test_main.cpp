// The main of every GoogleTest program of the suite: GoogleTest's own, plus
// a listener that writes each skipped test and its reason to the run's skip
// folder (ZORVA_SKIP_DIR), where the end-of-run check reads them. A skip
// shows as "Skipped" in CTest either way; the record is what lets a CI run
// refuse skips whose reason is not on the allowed list.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

class SkipRecorder : public testing::EmptyTestEventListener {
 public:
  explicit SkipRecorder(std::string folder) : folder_(std::move(folder)) {}

  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult* result = info.result();
    if (result == nullptr || !result->Skipped()) return;
    std::string reason;
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.skipped()) reason = part.message();
    }
    for (char& c : reason) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    const std::string path = folder_ + "/gtest-" + std::to_string(getpid()) + ".txt";
    FILE* f = fopen(path.c_str(), "a");
    if (f == nullptr) return;
    fprintf(f, "%s.%s\t%s\n", info.test_suite_name(), info.name(), reason.c_str());
    fclose(f);
  }

 private:
  std::string folder_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* folder = getenv("ZORVA_SKIP_DIR");
  if (folder != nullptr && folder[0] != '\0') {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder(folder));
  }
  return RUN_ALL_TESTS();
}
