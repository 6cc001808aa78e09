// Fuzz target: a client's current directory and file argument resolved
// in share mode and in backup mode. Every accepted real path must lie at or
// below the real folder of a share the level reaches, or the backup root,
// and must hold no parent step.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fs/path_rules.h"
#include "ftp/virtual_path.h"
#include "fuzz_targets.h"
#include "share_fixture.h"

namespace {

void CheckInside(const std::string& real, const KZ_PathScope& scope) {
  if (!IsSafeAbsolutePathEnd(real.c_str())) FUZZ_FAIL();
  if (real.find("/../") != std::string::npos) FUZZ_FAIL();
  if (real.size() >= 3 && real.compare(real.size() - 3, 3, "/..") == 0) FUZZ_FAIL();
  if (scope.backup_mode) {
    if (!FuzzShares::AtOrBelow(real, scope.backup_dir)) FUZZ_FAIL();
    return;
  }
  const KZ_FtpResource& table = *scope.shares;
  for (size_t i = 0; i < table.Count(); ++i) {
    if (table.VisibleAt(i, scope.level) && FuzzShares::AtOrBelow(real, table.Path(i))) return;
  }
  FUZZ_FAIL();
}

}  // namespace

int FuzzResolvePath(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzShares& shares = FuzzShares::Get();
  KZ_PathScope scope;
  scope.backup_mode = (data[0] & 1) != 0;
  scope.backup_dir = shares.backup_root().c_str();
  scope.level = FuzzShares::PickLevel(static_cast<uint8_t>(data[0] >> 1));
  scope.shares = &shares.table();

  // Current directory, a line feed, the argument; a NUL ends either text
  // early, as it would on the control connection.
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = rest.find('\n');
  const std::string current = rest.substr(0, cut).c_str();
  const std::string argument = cut == std::string::npos ? "" : rest.substr(cut + 1).c_str();

  std::string real;
  if (ResolveCurrentDir(scope, current.c_str(), &real)) CheckInside(real, scope);
  if (ResolveFileArgument(scope, current.c_str(), argument.c_str(), &real)) {
    CheckInside(real, scope);
    if (!Covers(scope, true, real.c_str())) FUZZ_FAIL();
  }
  return 0;
}
