// KZ_FtpResource: the share table, the folders that share-mode sessions see
// as the entries of the virtual root. Each share has a name, a real
// directory (absolute, no trailing '/') and the level an account needs to
// see it.
//
// Owns the parallel share lists. Threads: written only by Load, which runs
// before any session exists; read by every session worker without a lock.
#ifndef ZORVA_FTP_FTP_RESOURCE_H
#define ZORVA_FTP_FTP_RESOURCE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr size_t kMaxShares = 256;
// Longest line of the share file; a longer line is skipped whole.
constexpr size_t kMaxShareLine = 1999;
constexpr size_t kMaxShareName = 131;
constexpr size_t kMinSharePath = 2;
constexpr size_t kMaxSharePath = 510;

// One share line taken apart, before the directory is looked at on disk:
// "level[:extra[:more]] * name * path" with blanks around the fields. False
// for a comment or empty line and for any field that breaks its rule; the
// path comes out with '/' separators and without its trailing '/'.
struct KZ_ShareLine {
  int32_t level = 0;
  int32_t extra = 0;
  std::string name;
  std::string path;
};
bool ParseShareLine(const char* line, KZ_ShareLine* out);

class KZ_FtpResource {
 public:
  KZ_FtpResource();
  virtual ~KZ_FtpResource();
  KZ_FtpResource(const KZ_FtpResource&) = delete;
  KZ_FtpResource& operator=(const KZ_FtpResource&) = delete;

  // Empties the table and reads the share file. Lines that break a rule are
  // skipped. False when the file is missing, not a regular file, or gives
  // no share.
  bool Load(const char* file_path);

  // The real directory of the share called exactly `name` when the level
  // reaches the share's level; false otherwise (as if it did not exist).
  bool Lookup(const char* name, int32_t level, std::string* real_path) const;

  size_t Count() const { return names_.size(); }
  // Share i in file order; i < Count().
  const std::string& Name(size_t i) const { return names_[i]; }
  const std::string& Path(size_t i) const { return paths_[i]; }
  int32_t Level(size_t i) const { return levels_[i]; }
  int32_t Extra(size_t i) const { return extra_[i]; }
  // Share i is seen by an account of this level.
  bool VisibleAt(size_t i, int32_t level) const {
    return i < levels_.size() && levels_[i] <= level;
  }
  // Indexes of the shares an account of this level sees, in file order.
  std::vector<size_t> VisibleShares(int32_t level) const;

 private:
  void Clear();
  // Adds the share of one line when every rule holds and its directory
  // exists. suffix_counter grows with every duplicate-name suffix made.
  void AddLine(const char* line, uint32_t* suffix_counter);

  std::vector<std::string> names_;
  std::vector<std::string> paths_;
  std::vector<int32_t> levels_;
  std::vector<int32_t> extra_;
};

#endif
