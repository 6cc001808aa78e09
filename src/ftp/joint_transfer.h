// KZ_JointTransfer: one joint conversation on an open data connection. The
// client sends keyed request lines naming entries of one directory; the
// server answers each with a keyed line and, for reads and writes, moves the
// file as DATA/DEOF frames with optional block checksums. The object owns
// the 2048-byte line area and the bytes received behind a line; the file
// and the 512 KiB transfer buffer stay with the session.
//
// Threads: lives on the stack of the session's worker, which alone uses it.
#ifndef ZORVA_FTP_JOINT_TRANSFER_H
#define ZORVA_FTP_JOINT_TRANSFER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class KZ_FtpServices;
class KZ_FtpSession;
struct KZ_CommandContext;
struct KZ_FtpSettings;
struct KZ_JointLine;

// The two block checksums of the conversation (mode 1 uses `a`, every other
// mode `b`).
struct KZ_JointChecksums {
  uint64_t (*a)(const void* data, size_t length);
  uint64_t (*b)(const void* data, size_t length);
};

// The checksums the service uses.
KZ_JointChecksums ServiceJointChecksums();

class KZ_JointTransfer {
 public:
  enum class Result { kSuccess, kFailure, kEnding };

  static constexpr int kLineArea = 2048;
  // Downloads read blocks behind this room, where the frame header is put.
  static constexpr int kHeaderArea = 4096;
  static constexpr int kDownloadBlock = 512000;
  static constexpr int kUploadBlockMax = 520192;

  // The conversation of the context's session, which must hold its open
  // data connection and its transfer buffer. base_dir: the real directory
  // every name refers to; root: the share or backup directory that holds
  // it, beneath which every file is opened.
  KZ_JointTransfer(const KZ_CommandContext& c, std::string root, std::string base_dir,
                   KZ_JointChecksums checksums);
  virtual ~KZ_JointTransfer() = default;
  KZ_JointTransfer(const KZ_JointTransfer&) = delete;
  KZ_JointTransfer& operator=(const KZ_JointTransfer&) = delete;

  // The conversation until EXIT (success), an error (failure) or the end of
  // the session (ending).
  Result Download();
  Result Upload();

 private:
  // Reads until line_ holds a whole line; its length without the line feed.
  bool NextLine(int seconds, size_t* length);
  // Takes the next line, parses and authenticates it and drops it from the
  // area.
  // A request word and the member that answers it.
  struct Verb {
    const char* word;
    bool (KZ_JointTransfer::*answer)(const KZ_JointLine& request, const std::string& path);
  };
  Result Converse(const Verb* verbs, size_t count);
  bool NextRequest(int seconds, KZ_JointLine* request);
  void Consume(size_t bytes);
  // base_dir_/name with "//" collapsed; false when the result is unsafe.
  bool PathOf(const std::string& name, std::string* path) const;
  bool SendText(const std::string& text, int seconds);
  Result Failed() const;

  bool AnswerFile(const KZ_JointLine& request, const std::string& path);
  bool AnswerDirectory(const KZ_JointLine& request, const std::string& path);
  bool AnswerRead(const KZ_JointLine& request, const std::string& path);
  bool SendBlocks(int mode, uint32_t sequence);
  bool AnswerMakeDirectory(const KZ_JointLine& request, const std::string& path);
  bool AnswerDeleteFile(const KZ_JointLine& request, const std::string& path);
  bool AnswerDeleteTree(const KZ_JointLine& request, const std::string& path);
  bool AnswerOpen(const KZ_JointLine& request, const std::string& path);
  bool ReceiveFrames(int mode, const std::string& path);
  bool SendReplyWithFlag(unsigned long long id, uint32_t sequence, int flag);

  KZ_FtpServices& ftp_;
  const KZ_FtpSettings& settings_;
  KZ_FtpSession& s_;
  const int slot_;
  const std::string root_;
  const std::string base_dir_;
  const KZ_JointChecksums checksums_;
  const uint64_t client_key_;
  const uint64_t server_key_;
  char line_[kLineArea];
  size_t held_ = 0;
};

#endif
