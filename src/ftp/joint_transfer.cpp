/*
 * Serves the joint-transfer conversation on a session's connection. Download and Upload each pick
 * a table of verbs and hand it to Converse, which reads tagged requests, resolves each named path
 * under base_dir_ and calls the matching Answer method. Every reply and frame header is a
 * JointLine under the session's two joint keys, with sequence fields from JointReplySequence or
 * JointFrameSequence. Received bytes collect in line_, counted by held_. NextLine, Consume and
 * ReceiveFrames share that buffer, so upload bytes that arrive behind a frame header are taken
 * from it before the socket is read again.
 */
#include "ftp/joint_transfer.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <utility>

#include "base/clock.h"
#include "fs/beneath.h"
#include "fs/path_rules.h"
#include "ftp/command_context.h"
#include "ftp/ftp_services.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_settings.h"
#include "ftp/joint_checksum.h"
#include "ftp/joint_protocol.h"
#include "ftp/virtual_path.h"

namespace {

// Sequence fields: modulus and minimum per request kind.
constexpr uint32_t kQueryModulus = 100;
constexpr uint32_t kQueryMinimum = 5;
// Upload MDIR, DELF and DELD answer with this minimum; FILE and the download MDIR use
// kQueryMinimum.
constexpr uint32_t kChangeMinimum = 6;
constexpr uint32_t kOpenModulus = 120;
constexpr uint32_t kOpenMinimum = 5;
// Frame sequences: step and modulus after a DATA and before the DEOF.
constexpr uint32_t kDataStep = 3;
constexpr uint32_t kDataModulus = 170;
constexpr uint32_t kEndStep = 1;
constexpr uint32_t kEndModulus = 57;
// Permission bits passed for directories made by the upload MDIR: owner only.
constexpr mode_t kNewDirectoryMode = 0700;

bool IsVerb(const KZ_JointLine& line, const char* verb) {
  // Exactly four bytes are compared; ParseJointLine upper-cases the verb, so table words must be
  // upper-case.
  return memcmp(line.verb, verb, 4) == 0;
}

}  // namespace

KZ_JointChecksums ServiceJointChecksums() {
  // Checksum A goes in the first slot, used for mode 1, and checksum B in the second, used for
  // other positive modes.
  return {&JointChecksumA, &JointChecksumB};
}

// The joint keys are read from the session once, here.
KZ_JointTransfer::KZ_JointTransfer(const KZ_CommandContext& c, std::string root,
                                   std::string base_dir, KZ_JointChecksums checksums)
    : ftp_(c.ftp),
      settings_(c.settings),
      s_(c.session),
      slot_(c.slot),
      root_(std::move(root)),
      base_dir_(std::move(base_dir)),
      checksums_(checksums),
      client_key_(c.session.joint_key_a),
      server_key_(c.session.joint_key_b) {}

KZ_JointTransfer::Result KZ_JointTransfer::Failed() const {
  // When the session is closing, the caller gets kEnding instead of kFailure.
  return s_.closing.load() ? Result::kEnding : Result::kFailure;
}

void KZ_JointTransfer::Consume(size_t bytes) {
  // Consuming all held bytes, or more, simply empties the buffer.
  if (bytes >= held_) {
    held_ = 0;
    return;
  }
  // The source and destination overlap, hence memmove.
  memmove(line_, line_ + bytes, held_ - bytes);
  held_ -= bytes;
}

bool KZ_JointTransfer::NextLine(int seconds, size_t* length) {
  for (;;) {
    // The buffer is checked before reading, so a second line that is already held returns without
    // touching the socket.
    const void* lf = memchr(line_, '\n', held_);
    if (lf != nullptr) {
      *length = static_cast<size_t>(static_cast<const char*>(lf) - line_);
      return true;
    }
    // A full buffer without a line feed fails the conversation.
    if (held_ >= sizeof(line_)) return false;  // a line that does not fit
    const int room = static_cast<int>(sizeof(line_) - held_);
    int count = 0;
    if (!ftp_.ReceiveLine(s_, line_ + held_, room, seconds, &count)) return false;
    // A count of 0, or one beyond the room offered, is refused, which keeps held_ within
    // sizeof(line_).
    if (count <= 0 || count > room) return false;
    held_ += static_cast<size_t>(count);
  }
}

bool KZ_JointTransfer::NextRequest(int seconds, KZ_JointLine* request) {
  size_t length = 0;
  if (!NextLine(seconds, &length)) return false;
  int rc = ParseJointLine(line_, length, client_key_, server_key_, request);
  // The line and its line feed are dropped even when parsing fails.
  Consume(length + 1);
  return rc == kJointLineOk;
}

bool KZ_JointTransfer::PathOf(const std::string& name, std::string* path) const {
  *path = CollapseSlashes(base_dir_ + "/" + name);
  // An empty joined path, or one IsSafeAbsolutePathEnd rejects, refuses the request.
  return !path->empty() && IsSafeAbsolutePathEnd(path->c_str());
}

bool KZ_JointTransfer::SendText(const std::string& text, int seconds) {
  const std::string line = JointLine(client_key_, text, server_key_);
  return ftp_.SendAll(s_, line.data(), static_cast<int64_t>(line.size()), seconds);
}

bool KZ_JointTransfer::SendReplyWithFlag(unsigned long long id, uint32_t sequence, int flag) {
  char text[96];
  // Id and sequence are hex: id 0x1a, sequence 0x39 and flag 1 give "200 1a 39 1".
  snprintf(text, sizeof(text), "200 %llx %x %d", id, sequence, flag);
  return SendText(text, settings_.joint_cmdtimeout);
}

// ------------------------------------------------------------- requests

bool KZ_JointTransfer::AnswerFile(const KZ_JointLine& request, const std::string& path) {
  unsigned long long id = 0;
  unsigned sequence = 0;
  // Fewer than two fields returns false, which ends the conversation without a reply.
  if (sscanf(request.args.c_str(), "%llx %x", &id, &sequence) < 2) return false;
  int64_t size = 0;
  int64_t modified = 0;
  struct stat st;
  // Anything but a regular file is reported as absent, with size and time 0.
  const bool exists = StatBeneath(root_.c_str(), path.c_str(), &st) && S_ISREG(st.st_mode);
  if (exists) {
    size = static_cast<int64_t>(st.st_size);
    modified = static_cast<int64_t>(st.st_mtime);
  }
  char text[160];
  snprintf(text, sizeof(text), "200 %llx %x %d %lld %lld", id,
           JointReplySequence(static_cast<uint32_t>(slot_), sequence, NowMs32(), kQueryModulus,
                              kQueryMinimum),
           exists ? 1 : 0, static_cast<long long>(size), static_cast<long long>(modified));
  return SendText(text, settings_.joint_cmdtimeout);
}

bool KZ_JointTransfer::AnswerDirectory(const KZ_JointLine& request, const std::string& path) {
  unsigned long long id = 0;
  unsigned sequence = 0;
  if (sscanf(request.args.c_str(), "%llx %x", &id, &sequence) < 2) return false;
  return SendReplyWithFlag(id,
                           JointReplySequence(static_cast<uint32_t>(slot_), sequence, NowMs32(),
                                              kQueryModulus, kQueryMinimum),
                           DirectoryBeneath(root_.c_str(), path.c_str()) ? 1 : 0);
}

bool KZ_JointTransfer::AnswerRead(const KZ_JointLine& request, const std::string& path) {
  unsigned long long id = 0;
  unsigned sequence = 0;
  long long offset = 0;
  int mode = 0;
  // Offset is required and mode is optional; a missing mode stays 0, which turns off checksums.
  if (sscanf(request.args.c_str(), "%llx %x %lld %d", &id, &sequence, &offset, &mode) < 3) {
    return false;
  }
  // Only regular files: opening a FIFO would hold the worker until a writer
  // appears.
  bool opened = s_.file.Adopt(OpenRegularForRead(root_.c_str(), path.c_str(), nullptr), "rb");
  // An offset of 0 or below reads from the start.
  if (opened && offset > 0 && fseeko(s_.file.Stream(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    s_.file.Close();  // the blocks that follow report a read error
  }
  const uint32_t reply_sequence = JointReplySequence(static_cast<uint32_t>(slot_), sequence,
                                                     NowMs32(), kOpenModulus, kOpenMinimum);
  char text[96];
  snprintf(text, sizeof(text), "%03d %llx %x 0", opened ? 200 : 500, id, reply_sequence);
  if (!SendText(text, settings_.joint_cmdtimeout)) return false;
  // A failed open is answered 500 and the conversation goes on.
  if (!opened) return true;
  bool sent = SendBlocks(mode, reply_sequence);
  // The file is closed whether or not every block was sent.
  s_.file.Close();
  return sent;
}

bool KZ_JointTransfer::SendBlocks(int mode, uint32_t sequence) {
  const int seconds = static_cast<int>(settings_.file_transfertimeout);
  // Checksums need a positive mode, a nonzero session joint_crc and ftp_jointcrc; otherwise each
  // frame carries 0.
  const bool with_checksum = mode > 0 && s_.joint_crc != 0 && settings_.ftp_jointcrc;
  char* area = s_.transfer_buffer.get();
  // The block starts kHeaderArea bytes into the buffer, leaving room for its header in front of
  // it.
  char* block = area + kHeaderArea;
  bool clean_end = false;
  for (;;) {
    FILE* stream = s_.file.Stream();
    // With no stream, left after a failed seek, n is 0 and the end is not clean.
    size_t n = stream != nullptr ? fread(block, 1, kDownloadBlock, stream) : 0;
    if (n == 0) {
      clean_end = stream != nullptr && feof(stream) && !ferror(stream);
      if (!clean_end) ftp_.Stats().read_failures.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    uint64_t checksum = 0;
    if (with_checksum) checksum = mode == 1 ? checksums_.a(block, n) : checksums_.b(block, n);
    // Each frame continues from the last: reply 57 and now_ms % 170 of 40 give 57+3+40 = 100.
    sequence = JointFrameSequence(sequence, NowMs32(), kDataStep, kDataModulus);
    char text[128];
    snprintf(text, sizeof(text), "DATA %llx %x %d %llx",
             static_cast<unsigned long long>(s_.random.Next()), sequence, static_cast<int>(n),
             static_cast<unsigned long long>(checksum));
    // The header goes right in front of the block so both leave in one send.
    const std::string header = JointLine(client_key_, text, server_key_);
    // This needs the header to be no longer than kHeaderArea.
    char* frame = block - header.size();
    memcpy(frame, header.data(), header.size());
    if (!ftp_.SendAll(s_, frame, static_cast<int64_t>(header.size() + n), seconds)) {
      return false;
    }
  }
  sequence = JointFrameSequence(sequence, NowMs32(), kEndStep, kEndModulus);
  char text[128];
  // The last field tells the client 1 for a clean end of file and 0 for a read error.
  snprintf(text, sizeof(text), "DEOF %llx %x 0 0 %u",
           static_cast<unsigned long long>(s_.random.Next()), sequence, clean_end ? 1u : 0u);
  return SendText(text, seconds);
}

bool KZ_JointTransfer::AnswerMakeDirectory(const KZ_JointLine& request,
                                           const std::string& path) {
  unsigned long long id = 0;
  unsigned sequence = 0;
  unsigned long long time = 0;
  // The time is optional; a missing one stays 0 and no times are set.
  if (sscanf(request.args.c_str(), "%llx %x %llx", &id, &sequence, &time) < 2) return false;
  bool ready = DirectoryBeneath(root_.c_str(), path.c_str());
  // An existing directory counts as ready, but times are set only on one made here.
  if (!ready && MakeDirectoryBeneath(root_.c_str(), path.c_str(), kNewDirectoryMode)) {
    ready = true;
    // A time whose top bit is set is negative as a signed value and is skipped.
    if (static_cast<long long>(time) > 0) {
      SetTimesBeneath(root_.c_str(), path.c_str(), static_cast<int64_t>(time), 0);
    }
  }
  return SendReplyWithFlag(id,
                           JointReplySequence(static_cast<uint32_t>(slot_), sequence, NowMs32(),
                                              kQueryModulus, kChangeMinimum),
                           ready ? 1 : 0);
}

bool KZ_JointTransfer::AnswerDeleteFile(const KZ_JointLine& request, const std::string& path) {
  unsigned long long id = 0;
  unsigned sequence = 0;
  if (sscanf(request.args.c_str(), "%llx %x", &id, &sequence) < 2) return false;
  bool ok = true;
  struct stat st;
  // A missing or non-regular path is left alone and answered with flag 1.
  if (StatBeneath(root_.c_str(), path.c_str(), &st) && S_ISREG(st.st_mode)) {
    ok = RemoveFileBeneath(root_.c_str(), path.c_str());
  }
  return SendReplyWithFlag(id,
                           JointReplySequence(static_cast<uint32_t>(slot_), sequence, NowMs32(),
                                              kQueryModulus, kChangeMinimum),
                           ok ? 1 : 0);
}

bool KZ_JointTransfer::AnswerDeleteTree(const KZ_JointLine& request, const std::string& path) {
  unsigned long long id = 0;
  unsigned sequence = 0;
  if (sscanf(request.args.c_str(), "%llx %x", &id, &sequence) < 2) return false;
  bool ok = true;
  if (DirectoryBeneath(root_.c_str(), path.c_str())) {
    // The session's closing flag is handed to the tree removal.
    ok = RemoveTreeBeneath(root_.c_str(), path.c_str(), &s_.closing);
  }
  return SendReplyWithFlag(id,
                           JointReplySequence(static_cast<uint32_t>(slot_), sequence, NowMs32(),
                                              kQueryModulus, kChangeMinimum),
                           ok ? 1 : 0);
}

bool KZ_JointTransfer::AnswerOpen(const KZ_JointLine& request, const std::string& path) {
  unsigned long long id = 0;
  unsigned sequence = 0;
  int append = 0;
  int mode = 0;
  if (sscanf(request.args.c_str(), "%llx %x %d %d", &id, &sequence, &append, &mode) < 3) {
    return false;
  }
  // The client must wait for the answer before its first frame.
  if (held_ != 0) return false;
  // Any nonzero append flag appends; 0 truncates.
  const KZ_WriteMode write_mode = append ? KZ_WriteMode::kAppend : KZ_WriteMode::kTruncate;
  const bool opened =
      s_.file.Adopt(OpenRegularForWrite(root_.c_str(), path.c_str(), write_mode),
                    StreamModeOf(write_mode));
  char text[96];
  snprintf(text, sizeof(text), "%03d %llx %x 0", opened ? 200 : 500, id,
           JointReplySequence(static_cast<uint32_t>(slot_), sequence, NowMs32(), kOpenModulus,
                              kOpenMinimum));
  if (!SendText(text, settings_.joint_cmdtimeout)) return false;
  // A failed open is answered 500 and the conversation goes on; otherwise frames are read until
  // DEOF.
  return !opened || ReceiveFrames(mode, path);
}

bool KZ_JointTransfer::ReceiveFrames(int mode, const std::string& path) {
  const int seconds = static_cast<int>(settings_.file_transfertimeout);
  // Upload blocks start at the front of the buffer, since no header is built in front of them.
  char* block = s_.transfer_buffer.get();
  for (;;) {
    KZ_JointLine frame;
    if (!NextRequest(seconds, &frame)) return false;
    if (IsVerb(frame, "DEOF")) {
      unsigned long long rnd = 0, time = 0, fourth = 0;
      unsigned sequence = 0;
      // All four fields are required.
      if (sscanf(frame.args.c_str(), "%llx %x %llx %llx", &rnd, &sequence, &time, &fourth) != 4) {
        return false;
      }
      // A close that cannot write what stdio still holds has lost data.
      if (!s_.file.Close()) {
        ftp_.Stats().write_failures.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      // The time in the DEOF is applied only after a successful close.
      if (static_cast<long long>(time) > 0) {
        SetTimesBeneath(root_.c_str(), path.c_str(), static_cast<int64_t>(time), 0);
      }
      return true;
    }
    // Any verb other than DATA or DEOF fails the upload.
    if (!IsVerb(frame, "DATA")) return false;
    unsigned long long rnd = 0, checksum = 0;
    unsigned sequence = 0;
    int length = 0;
    if (sscanf(frame.args.c_str(), "%llx %x %d %llx", &rnd, &sequence, &length, &checksum) != 4 ||
        length < 1 || length > kUploadBlockMax) {
      return false;
    }
    const size_t want = static_cast<size_t>(length);
    // Bytes already held behind the header are the start of the block.
    const size_t taken = held_ < want ? held_ : want;
    memcpy(block, line_, taken);
    Consume(taken);
    if (taken < want) {
      int count = 0;
      bool ended = false;
      if (!ftp_.ReceiveSome(s_, block + taken, static_cast<int>(want - taken), seconds, &count,
                               &ended)) {
        return false;
      }
    }
    // A frame whose checksum field is 0 is written unchecked.
    if (checksum != 0 && settings_.ftp_jointcrc && mode > 0) {
      uint64_t computed = mode == 1 ? checksums_.a(block, want) : checksums_.b(block, want);
      if (computed != checksum) {
        ftp_.Stats().joint_failures.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    }
    if (fwrite(block, 1, want, s_.file.Stream()) != want) {
      ftp_.Stats().write_failures.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
}

// ---------------------------------------------------------- conversations

KZ_JointTransfer::Result KZ_JointTransfer::Download() {
  // Download answers FILE, MDIR as an existence check, and READ.
  static const Verb kVerbs[] = {
      {"FILE", &KZ_JointTransfer::AnswerFile},
      {"MDIR", &KZ_JointTransfer::AnswerDirectory},
      {"READ", &KZ_JointTransfer::AnswerRead},
  };
  return Converse(kVerbs, sizeof(kVerbs) / sizeof(kVerbs[0]));
}

KZ_JointTransfer::Result KZ_JointTransfer::Upload() {
  // Upload answers FILE, MDIR that creates, DELF, DELD and OPEN.
  static const Verb kVerbs[] = {
      {"FILE", &KZ_JointTransfer::AnswerFile},
      {"MDIR", &KZ_JointTransfer::AnswerMakeDirectory},
      {"DELF", &KZ_JointTransfer::AnswerDeleteFile},
      {"DELD", &KZ_JointTransfer::AnswerDeleteTree},
      {"OPEN", &KZ_JointTransfer::AnswerOpen},
  };
  return Converse(kVerbs, sizeof(kVerbs) / sizeof(kVerbs[0]));
}

// Answers requests until EXIT; any request outside `verbs`, or one naming no
// valid file, ends the conversation as a failure.
KZ_JointTransfer::Result KZ_JointTransfer::Converse(const Verb* verbs, size_t count) {
  // Requests wait joint_cmdtimeout seconds; frames inside READ and OPEN use file_transfertimeout.
  const int seconds = settings_.joint_cmdtimeout;
  for (;;) {
    KZ_JointLine request;
    if (!NextRequest(seconds, &request)) return Failed();
    // EXIT needs no name and ends the conversation with success.
    if (IsVerb(request, "EXIT")) return Result::kSuccess;
    std::string path;
    // The name is checked before the verb is looked up, so every verb other than EXIT needs a
    // valid name.
    if (!request.has_name || !IsValidFileName(request.name.c_str(), false) ||
        !PathOf(request.name, &path)) {
      return Failed();
    }
    const Verb* verb = nullptr;
    for (size_t i = 0; i < count && verb == nullptr; ++i) {
      if (IsVerb(request, verbs[i].word)) verb = &verbs[i];
    }
    // An unknown verb, or an Answer method returning false, ends the conversation through Failed.
    if (verb == nullptr || !(this->*(verb->answer))(request, path)) return Failed();
  }
}
