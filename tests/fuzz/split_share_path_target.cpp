// Fuzz target: splitting an absolute virtual path into share name and
// rest. An accepted split names a valid share and a rest of the safe client
// form, gives the (collapsed) path back when joined, agrees with the join
// against a current directory, and a share found in the table is one of its
// configured names whose folder joined with the rest is a safe real path.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fs/path_rules.h"
#include "ftp/virtual_path.h"
#include "fuzz_targets.h"
#include "share_fixture.h"

int FuzzSplitSharePath(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const KZ_FtpResource& table = FuzzShares::Get().table();
  const int32_t level = FuzzShares::PickLevel(data[0]);
  const std::string path =
      std::string(reinterpret_cast<const char*>(data + 1), size - 1).c_str();

  std::string share;
  std::string rest;
  const int code = SplitSharePath(path.c_str(), &share, &rest);
  std::string first;
  std::string join_rest;
  const int join_code = JoinWithCurrentDir(path.c_str(), "/docs", &first, &join_rest);
  if (code < kPathEmpty - 1 || code > kPathShareAndRest) FUZZ_FAIL();
  if (code < kPathRoot) {
    if (!share.empty() || !rest.empty()) FUZZ_FAIL();
    return 0;
  }
  if (join_code != code || first != share || join_rest != rest) FUZZ_FAIL();
  if (code == kPathRoot) {
    if (!share.empty() || !rest.empty()) FUZZ_FAIL();
    if (CollapseSlashes(path) != "/") FUZZ_FAIL();
    return 0;
  }
  if (!IsValidFileName(share.c_str(), false)) FUZZ_FAIL();
  if ((code == kPathShare) != rest.empty()) FUZZ_FAIL();
  if (!IsSafeRelativePath(rest.c_str())) FUZZ_FAIL();
  if (!rest.empty() && (rest.front() == '/' || rest.back() == '/')) FUZZ_FAIL();
  std::string collapsed = CollapseSlashes(path);
  if (collapsed.size() > 1 && collapsed.back() == '/') collapsed.pop_back();
  if ("/" + share + (rest.empty() ? "" : "/" + rest) != collapsed) FUZZ_FAIL();

  std::string real;
  if (table.Lookup(share.c_str(), level, &real)) {
    bool configured = false;
    for (size_t i = 0; i < table.Count(); ++i) {
      if (table.Name(i) == share && table.VisibleAt(i, level) && table.Path(i) == real) {
        configured = true;
      }
    }
    if (!configured) FUZZ_FAIL();
    if (!rest.empty()) real += "/" + rest;
    if (!IsSafeAbsolutePath(real.c_str())) FUZZ_FAIL();
  }
  return 0;
}
