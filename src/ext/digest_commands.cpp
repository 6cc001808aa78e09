// Digest and key commands: file digests, the two benchmarks, the joint-
// checksum key exchange, the pre-login exchanges, random numbers, and the
// start of command protection (CINT) with its per-command announcements
// (NEXP). Every handler runs on its session's worker and touches only that
// session and the service's hash counter.
#include "ext/digest_commands.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/block_pool.h"
#include "base/clock.h"
#include "base/socket_io.h"
#include "ext/cpu_benchmarks.h"
#include "ext/protect_keys.h"
#include "fs/beneath.h"
#include "fs/path_rules.h"
#include "ftp/ftp_services.h"
#include "ftp/virtual_path.h"

namespace {

// Size of the pooled buffer that F256 reads the file through.
constexpr size_t kTransferBufferSize = 524288;
// Reads (F256) or passes (T256) between two looks at the control connection.
constexpr int kControlCheckEvery = 16;
constexpr int kDigestHexLength = 64;
constexpr unsigned kTeccDefaultFill = 2;
constexpr uint32_t kMkeyTrailer = 400;
constexpr int kMkeyReply = 220;

// True while nothing waits on the control connection: a new command or the
// client's close ends a long run early.
bool ControlQuiet(const KZ_FtpSession& s) {
  // A zero-timeout look; a failed wait counts as not quiet, so it also ends the run.
  bool ready = false;
  return WaitReadable(s.control_fd.load(), ready, 0) && !ready;
}

// out must hold 2 * size + 1 bytes: a 32-byte digest gives 64 digits and a NUL.
void HexDigest(const unsigned char* digest, size_t size, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  out[2 * size] = '\0';
}

// A whole decimal number (blanks around it allowed), else false.
bool ReadDecimal(const char* text, unsigned long* value) {
  if (text == nullptr) return false;
  while (*text == ' ') ++text;
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  *value = strtoul(text, &end, 10);
  while (*end == ' ') ++end;
  return *end == '\0';
}

// Result of digesting an open stream.
enum class FileDigestEnd { kDone, kStopped, kFailed };

}  // namespace

// Checks the name and directory, swaps in a fresh transfer buffer, opens the file as a regular
// file, and hashes it in 512 KiB reads. It replies "200" with 64 hex digits, or 450 on any stop or
// failure.
bool CmdF256(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (argument == nullptr || argument[0] == '\0') {
    return c.Reply("550 bad parameter\r\n");
  }
  if (!IsValidFileName(argument, false)) return c.Reply("550 bad filename\r\n");
  // The root directory is refused unless the session logged in as a backup login.
  if (!s.backup_login && s.current_dir == "/") {
    return c.Reply("550 bad directory\r\n");
  }
  std::string dir;
  if (!ResolveCurrentDir(c.ftp.PathScope(s), s.current_dir.c_str(), &dir) || dir.empty()) {
    return c.Reply("550 bad local directory\r\n");
  }
  const std::string path = CollapseSlashes(dir + "/" + argument);

  KZ_MMemXPool* pool = ProcessPool();
  // The old buffer is freed before the new one is taken, so a failed allocation leaves
  // transfer_buffer null rather than dangling.
  char* previous = s.transfer_buffer.get();
  if (previous != nullptr) {
    s.transfer_buffer = nullptr;
    PoolFree(pool, previous);
  }
  char* buffer = static_cast<char*>(PoolAlloc(pool, kTransferBufferSize));
  if (buffer == nullptr) return c.Reply("550 server busy 1\r\n");
  s.transfer_buffer = buffer;

  // A directory opens for reading too, but has no contents to digest.
  const std::string root = ContainingRoot(c.ftp.PathScope(s), path.c_str());
  if (!s.file.Adopt(OpenRegularForRead(root.c_str(), path.c_str(), nullptr), "rb")) {
    return c.Reply("550 file not exist or failed to open\r\n");
  }

  // Counted before the run, so failed and stopped runs count too.
  c.ftp.Stats().hash_runs.fetch_add(1, std::memory_order_relaxed);
  FileDigestEnd end = FileDigestEnd::kFailed;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1) {
    FILE* stream = s.file.Stream();
    end = FileDigestEnd::kDone;
    // closing is checked before every read, but the control connection only every 16th read (reads
    // 16, 32, ...), which is every 8 MiB.
    for (int reads = 0;; ++reads) {
      if (s.closing.load()) {
        end = FileDigestEnd::kStopped;
        break;
      }
      if (reads > 0 && reads % kControlCheckEvery == 0 && !ControlQuiet(s)) {
        end = FileDigestEnd::kStopped;
        break;
      }
      const size_t n = fread(buffer, 1, kTransferBufferSize, stream);
      if (n > 0 && EVP_DigestUpdate(context, buffer, n) != 1) {
        end = FileDigestEnd::kFailed;
        break;
      }
      // A short read ends the loop whether it comes from end of file or from an error.
      if (n < kTransferBufferSize) {
        // A read error is no end of file: a partial digest would pass for
        // the file's own.
        if (ferror(stream)) end = FileDigestEnd::kFailed;
        break;
      }
    }
    // A digest of any other length would not fit the 65-byte hex buffer, so it is treated as
    // failed.
    if (end == FileDigestEnd::kDone &&
        (EVP_DigestFinal_ex(context, digest, &digest_length) != 1 ||
         digest_length * 2 != kDigestHexLength)) {
      end = FileDigestEnd::kFailed;
    }
  }
  // The context is freed and the file closed on every path. If the context could not be created or
  // initialised, end stays kFailed and the client gets 450.
  EVP_MD_CTX_free(context);
  s.file.Close();

  if (end != FileDigestEnd::kDone) return c.Reply("450 unknown error\r\n");
  char hex[kDigestHexLength + 1];
  HexDigest(digest, digest_length, hex);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %s\r\n", hex);
  return c.Reply(s.reply_buffer);
}

// Benchmarks SHA-256 over the argument's seed, or 400 when the argument is missing or not a plain
// number. It replies with the elapsed milliseconds and the digest.
bool CmdT256(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  unsigned long value = 0;
  const uint32_t n =
      ReadDecimal(argument, &value) ? static_cast<uint32_t>(value) : kSha256BenchDefault;
  KZ_BenchPoll poll = [&s](int pass) {
    if (s.closing.load()) return false;
    // Pass 0 skips the control look. After that, the look happens on passes 16, 32 and so on,
    // while closing is checked on every pass.
    return pass == 0 || pass % kControlCheckEvery != 0 || ControlQuiet(s);
  };
  unsigned char digest[KZ_Sha256::kDigestSize];
  const uint32_t start = NowMs32();
  const KZ_BenchEnd end = Sha256Bench(n, kSha256BenchPasses, poll, digest);
  // Unsigned subtraction keeps the elapsed time right across a wrap of the 32-bit millisecond
  // clock.
  const uint32_t elapsed = NowMs32() - start;
  // A closing session gets no reply at all.
  if (s.closing.load()) return false;
  if (end != KZ_BenchEnd::kDone) return c.Reply("500 benchmark failed\r\n");
  char hex[kDigestHexLength + 1];
  HexDigest(digest, sizeof(digest), hex);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %u %s\r\n", elapsed, hex);
  return c.Reply(s.reply_buffer);
}

bool CmdTecc(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  int fill = static_cast<int>(kTeccDefaultFill);
  int version = 0;
  // sscanf returns -1 for empty input, which the numbers < 1 test also catches.
  int numbers = argument == nullptr ? 0 : sscanf(argument, "%d %d", &fill, &version);
  // The defaults are restored explicitly, because a partial sscanf match may already have written
  // them.
  if (numbers < 1) fill = static_cast<int>(kTeccDefaultFill);
  if (numbers < 2) version = 0;
  KZ_BenchPoll poll = [&s](int) { return !s.closing.load(); };
  const uint32_t start = NowMs32();
  uint64_t result = 0;
  // The fill is cut to one byte (258 becomes 2); any version other than 0 selects checksum B.
  const KZ_BenchEnd end = ChecksumBench(static_cast<unsigned char>(fill), start,
                                        static_cast<unsigned>(version), kChecksumBenchPasses,
                                        poll, &result);
  // The signed cast turns a clock that went back into a negative number.
  const int32_t passed = static_cast<int32_t>(NowMs32() - start);
  if (s.closing.load()) return false;
  // A clock that went back gives no rate.
  const uint32_t elapsed = passed < 0 ? 0 : passed == 0 ? 1 : static_cast<uint32_t>(passed);
  if (end != KZ_BenchEnd::kDone || elapsed == 0) {
    return c.Reply("500 benchmark failed\r\n");
  }
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 Crc rate : %u ms per GB :%llx ver=%u\r\n",
           elapsed, static_cast<unsigned long long>(result), static_cast<unsigned>(version));
  return c.Reply(s.reply_buffer);
}

// Stores the client's hexadecimal key and draws a fresh server key from the session's generator.
// It replies 201 when joint CRC ends up on and 200 otherwise.
bool CmdJkey(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  unsigned long long key = 0;
  int mode = 0;
  const int numbers = argument == nullptr ? 0 : sscanf(argument, "%llx %d", &key, &mode);
  if (numbers < 1 || key == 0) return c.Reply("450 bad parameter\r\n");
  // With ftp_jointcrc on, "1a2b 2" sets joint_crc and joint_mode2 and replies 201. With it off,
  // the mode falls back to 0 and the reply is 200.
  if (numbers < 2 || !c.settings.ftp_jointcrc || mode < 0 || mode >= 3) mode = 0;
  s.joint_key_a = key;
  s.joint_crc = mode != 0 ? 1 : 0;
  if (mode == 2) s.joint_mode2 = 1;
  s.joint_key_b = s.random.Next();
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "%u %llx\r\n", s.joint_crc ? 201u : 200u,
           static_cast<unsigned long long>(s.joint_key_b));
  return c.Reply(s.reply_buffer);
}

bool CmdShak(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  // Only allowed before login.
  if (s.logged_in) return c.Reply("550 use before login\r\n");
  unsigned long long code = 0;
  // The challenge changes only when the argument parses, and zero is accepted here.
  if (argument != nullptr && sscanf(argument, "%llx", &code) == 1) s.challenge = code;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %lld %d\r\n",
           static_cast<long long>(c.settings.ftp_shakecode), c.settings.use_accountsha ? 1 : 0);
  return c.Reply(s.reply_buffer);
}

bool CmdMkey(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (s.logged_in) {
    ++s.bad_cmd_times;
    return c.Reply("550 unkonwn command\r\n");
  }
  unsigned long long code = 0;
  // A zero or unreadable code keeps the earlier challenge.
  if (argument != nullptr && sscanf(argument, "%llx", &code) == 1 && code != 0) {
    s.challenge = code;
  }
  // The reply code is 221 instead of 220 when the client's address family must use TLS.
  const bool must_tls = c.ipv6 ? c.settings.login_v6musttls : c.settings.login_v4musttls;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "%d %x %llx %x %d %llx %llx |%d\r\n",
           kMkeyReply + (must_tls ? 1 : 0), s.session_id.get(),
           static_cast<unsigned long long>(s.start_time.get()), static_cast<unsigned>(c.slot),
           c.settings.use_accountsha ? 1 : 0, static_cast<unsigned long long>(s.session_key),
           static_cast<unsigned long long>(c.settings.ftp_shakecode), kMkeyTrailer);
  return c.Reply(s.reply_buffer);
}

bool CmdXsec(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  // Passes 2 * slot + 3 to Advance before the two draws, for example 11 for slot 4.
  s.random.Advance(2u * static_cast<uint32_t>(c.slot) + 3u);
  const uint64_t first = s.random.Next();
  const uint64_t second = s.random.Next();
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %llx %llx\r\n",
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(second));
  return c.Reply(s.reply_buffer);
}

// Starts command protection once per session. It records the client's counter, makes a new salt,
// draws a server value and derives the session key from these and the account secret. The reply
// carries the salt and the server value.
bool CmdCint(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (c.settings.command_protect < 1 || s.protect_key[0] != '\0') {
    return c.Reply("450 command protect disabled or key already exist\r\n");
  }
  unsigned long long client_value = 0;
  if (argument == nullptr || sscanf(argument, "%llx", &client_value) != 1) {
    return c.Reply("550 bad parameter found\r\n");
  }
  s.protect_step = 0;
  s.protect_counter = client_value;
  s.protect_salt =
      ProtectSalt(s.random.Next(), static_cast<uint64_t>(NowSeconds()), c.slot, c.ipv6);
  s.random.Advance(static_cast<uint32_t>(c.slot) + 2u);
  const uint64_t server_value = s.random.Next();
  const std::string key = ProtectSessionKey(client_value, c.ftp.Accounts().Secret(s.account_class),
                                            s.protect_salt, server_value);
  // A key of the wrong length is refused before the copy, so protect_key only ever holds a
  // full-length key.
  if (key.size() != kProtectKeyLength) {
    return c.Reply("550 command protect failed unknown\r\n");
  }
  // The copy includes the NUL.
  memcpy(s.protect_key, key.c_str(), key.size() + 1);
  // No signature is held until the first NEXP.
  s.protect_signature[0] = '\0';
  s.protect_active = 1;
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %llx %llx\r\n",
           static_cast<unsigned long long>(s.protect_salt),
           static_cast<unsigned long long>(server_value));
  return c.Reply(s.reply_buffer);
}

// Takes "kind counter*signature", where the signature is exactly kProtectTextMax characters. It
// stores the signature, kind and counter, and replies with the next step.
bool CmdNexp(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (c.settings.command_protect < 1 || !s.protect_active || s.protect_key[0] == '\0') {
    return c.Reply("550 0 not ready\r\n");
  }
  // A malformed announcement leaves no earlier signature behind either.
  s.protect_signature[0] = '\0';
  const char* star = argument == nullptr ? nullptr : strchr(argument, '*');
  if (star == nullptr || strlen(star + 1) != KZ_FtpSession::kProtectTextMax) {
    return c.Reply("550 bad parameter found\r\n");
  }
  const std::string head(argument, static_cast<size_t>(star - argument));
  int kind = 0;
  unsigned long long counter = 0;
  if (sscanf(head.c_str(), "%d %llx", &kind, &counter) != 2) {
    return c.Reply("550 bad parameter found\r\n");
  }
  // strlen just showed the signature is exactly kProtectTextMax characters, so this copy also
  // takes its NUL.
  memcpy(s.protect_signature, star + 1, KZ_FtpSession::kProtectTextMax + 1);
  s.protect_kind = kind;
  s.protect_counter = counter;
  // The salt advances by the old step before the new step is made from it, the generator's state
  // and the clock; swapping the two lines would change every later salt.
  s.protect_salt += s.protect_step;
  s.random.Advance(0);
  s.protect_step = ProtectNextStep(s.protect_step,
                                   ProtectStepFold(s.random.State(), s.random.Phase()), NowMs32());
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "200 %u\r\n", s.protect_step);
  return c.Reply(s.reply_buffer);
}

// Logged-in clients are told to update their client program; everyone else is told to log in
// first.
bool CmdCchk(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  if (!s.logged_in) return c.Reply("550 login first\r\n");
  return c.Reply("500 old command , please update your client program\r\n");
}
