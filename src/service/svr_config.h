// KZ_SvrConfig: every setting of config/set.ini, with the built-in values
// that apply when the file is missing. Read once at start; nothing re-reads
// it while the service runs.
#ifndef ZORVA_SERVICE_SVR_CONFIG_H
#define ZORVA_SERVICE_SVR_CONFIG_H

#include <stdint.h>

// Pass phrase of the TLS private key when set.ini names none; the key that a
// ready instance is given is encrypted with it.
constexpr char kBuiltinTlsPassPhrase[] = "z27182818";

struct KZ_SvrConfig {
  // [Zorva_global]
  bool debug_mode = false;

  // [Zorva_ftp]
  bool service_enablev4 = true;
  bool service_enablev6 = true;
  uint16_t max_users = 32;

  // [Zorva_extend]
  int32_t log_level = 0;

  // [Zorva_option]
  int64_t ftp_shakecode = 0;
};

#endif
