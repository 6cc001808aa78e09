// KZ_IniRW: reads a whole INI-style text file into an ordered list of lines,
// answers typed look-ups by (section, key), edits single lines and writes the
// whole list back, so comments, order and unknown lines survive an edit.
//
// Owns: the file path, the three parallel line vectors (text, kind,
// fingerprint) and the options. Each user builds a short-lived object on its
// own stack and uses it from that one thread; there is no lock. Two objects
// open on the same file do not see each other's edits; the later save wins.
//
// Names of sections and keys compare ignoring ASCII case. A key is matched by
// its exact length: the line 'Port =21' declares the key 'Port ' (with the
// blank). Only the first occurrence of a section and the first matching key
// in it count.
#ifndef ZORVA_BASE_INI_FILE_H
#define ZORVA_BASE_INI_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Kind of a stored line; the numbers are what the kinds vector holds.
enum class IniLineKind : uint32_t {
  kOther = 0,      // comment, blank line or any other text, written back as is
  kSection = 1,    // '[name]'
  kKey = 2,        // 'name=value'
  kEmptyRead = 3,  // a read that returned nothing before end of file
};

// One read takes at most kIniReadBuffer - 1 characters; a longer physical line
// is continued by the next read as a line of its own.
constexpr size_t kIniReadBuffer = 3600;
// Reads made by one load; the rest of a longer file is not held.
constexpr int kIniMaxReads = 18000;
// Room reserved for lines at each load.
constexpr size_t kIniReservedLines = 360;
// Texts longer than this have fingerprint 0.
constexpr size_t kIniMaxFingerprintText = 3600;
// Longest section name ('[' + name + ']' still fits one read) and key.
constexpr size_t kIniMaxSectionName = 3597;
constexpr size_t kIniMaxKeyName = 3600;
// Buffer the numeric setters format into.
constexpr size_t kIniNumberText = 64;

// Fingerprint of a section header (with its brackets) or of a key name: a
// case-blind 8-byte pre-filter for comparisons. 0 for an empty text or one
// longer than kIniMaxFingerprintText.
uint64_t IniFingerprint(const char* text, size_t n);

// The stored text of one read: cut at the first CR or LF, then white space
// removed at both ends.
std::string TrimIniRead(const char* read, size_t n);

// Kind of a trimmed line. *fingerprint (may be null) receives the fingerprint
// of the whole header or of the key name before the first '=', else 0.
IniLineKind ClassifyIniLine(const char* text, size_t n, uint64_t* fingerprint);

class KZ_IniRW {
 public:
  KZ_IniRW();
  // Writes pending edits back (when auto-save is on) through Close.
  ~KZ_IniRW();
  KZ_IniRW(const KZ_IniRW&) = delete;
  KZ_IniRW& operator=(const KZ_IniRW&) = delete;

  // Close, remember path, Load. True when the file was read.
  bool Open(const char* path);
  // 1 when the file was read; 0 when the path is empty or the file cannot be
  // read. Either way the object is loaded afterwards: with a missing file it
  // is empty, accepts edits and a save creates the file.
  int Load();
  // Writes every line to the path through a temporary file that replaces the
  // original only when everything was written. 1 on success, 0 otherwise
  // (the original file is then untouched).
  int Save();
  // Saves when dirty, loaded and auto-save is on, then forgets all lines.
  void Close();

  // Numeric look-ups: leading white space skipped, the leading number taken
  // ('12abc' gives 12). Without a default a missing or unparsable value
  // gives 0; with one, the default. Values beyond the type saturate.
  int GetInt(const char* section, const char* key) const;
  int GetInt(const char* section, const char* key, int def) const;
  unsigned int GetUInt(const char* section, const char* key) const;
  unsigned int GetUInt(const char* section, const char* key,
                       unsigned int def) const;
  int64_t GetInt64(const char* section, const char* key) const;
  int64_t GetInt64(const char* section, const char* key, int64_t def) const;
  uint64_t GetUInt64(const char* section, const char* key) const;
  uint64_t GetUInt64(const char* section, const char* key, uint64_t def) const;
  float GetFloat(const char* section, const char* key) const;
  float GetFloat(const char* section, const char* key, float def) const;

  // Copies the value without its outer white space into buffer. 0 when the
  // buffer is unusable, the key is missing, or the value needs size bytes
  // or more (the buffer is then empty); 1 otherwise.
  int GetString(const char* section, const char* key, char* buffer,
                int size) const;
  // As GetString, but the buffer first receives def (cut to fit), which stays
  // when the key is missing or empty (result 1) or the value too long (0).
  int GetStringDef(const char* section, const char* key, char* buffer, int size,
                   const char* def) const;
  // The value trimmed of " \t\n\r\v\f\b" at both ends; false (and an empty
  // out) when the key is missing.
  bool GetString(const char* section, const char* key, std::string& out) const;
  bool KeyExists(const char* section, const char* key) const;

  // Writes 'key=value' (value may be null): replaces the first matching key
  // line, or inserts one at the end of the section's lines, or appends the
  // section with the key. Refuses names or values holding a line break and
  // keys holding '=', which could not be read back as written.
  bool SetValue(const char* section, const char* key, const char* value);
  bool SetInt(const char* section, const char* key, int value);
  bool SetUInt(const char* section, const char* key, unsigned int value);
  bool SetInt64(const char* section, const char* key, int64_t value);
  bool SetUInt64(const char* section, const char* key, uint64_t value);
  bool SetFloat(const char* section, const char* key, float value);
  // Removes the header and every line up to the next header. True when the
  // section existed.
  bool DeleteSection(const char* section);
  // Removes the first matching key line. True when the section existed, also
  // when the key did not.
  bool DeleteKey(const char* section, const char* key);

  void SetLeadingNewline(bool on) { leading_newline_ = on; }
  void SetAutoSave(bool on) { auto_save_ = on; }
  // Saves as a file for the owner alone (0600), also where an existing file
  // had a wider mode; for files that hold addresses or secrets.
  void SetOwnerOnly(bool on) { owner_only_ = on; }

  bool Loaded() const { return loaded_; }
  bool Dirty() const { return dirty_; }
  const std::string& Path() const { return path_; }
  // The stored lines, for inspection. Out-of-range indexes give an empty
  // text, kind kOther and fingerprint 0.
  size_t LineCount() const { return lines_.size(); }
  const std::string& LineText(size_t i) const;
  IniLineKind LineKind(size_t i) const;
  uint64_t LineFingerprint(size_t i) const;

 private:
  // Index of the first header of section, or -1.
  long FindSection(const char* section, size_t section_len) const;
  // Index of the first key line of key inside the section starting at
  // header, or -1; *end receives the index of the next header (or the size).
  long FindKey(long header, const char* key, size_t key_len,
               size_t* end) const;
  // Text after '=' of (section, key), or null.
  const char* FindValue(const char* section, const char* key) const;
  // Argument checks shared by the editing operations (key may be null when
  // need_key is false); sets dirty once the object is known to be loaded.
  bool BeginEdit(const char* section, const char* key, bool need_key,
                 size_t* section_len, size_t* key_len);
  bool InsertLine(size_t at, std::string text, IniLineKind kind,
                  uint64_t fingerprint);
  void EraseLines(size_t from, size_t to);
  // Empties the object without saving.
  void Discard();

  std::string path_;
  bool loaded_ = false;
  bool dirty_ = false;
  // The held lines are not the whole file (read limit reached, read error,
  // or the file exists but could not be opened): saving would drop the rest,
  // so Save refuses.
  bool partial_ = false;
  bool leading_newline_ = false;
  bool auto_save_ = true;
  bool owner_only_ = false;
  std::vector<std::string> lines_;
  std::vector<uint32_t> kinds_;
  std::vector<uint64_t> fingerprints_;
};

#endif
