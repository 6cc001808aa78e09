// The HTTP(S) server's settings: [Zorva_http] of set.ini, filled by the
// configuration loader.
#ifndef ZORVA_HTTP_HTTP_SETTINGS_H
#define ZORVA_HTTP_HTTP_SETTINGS_H

#include <stdint.h>

// [Zorva_http] plus the copies of FTP settings the HTTP server works with.
// Member initialisers are the HTTP server's own built-in values.
struct KZ_HttpSettings {
  int32_t max_session = 72;
  // Sessions one client address (an IPv6 /64) may hold at once; 0: no cap.
  int32_t max_ipsession = 16;
  uint16_t service_portv4 = 80;
  uint16_t service_portv6 = 8080;
  bool enable_httpsv4 = false;
  bool enable_httpsv6 = false;
  uint16_t service_sslv4port = 8081;
  uint16_t service_sslv6port = 8081;
  int32_t file_sendtimeout = 1200;
  int32_t get_timeout = 55;
  int32_t http_mimetype = 10;
  bool http_protectmode = true;
  bool http_send404 = true;
  bool http_badhead404 = false;

  // Copies of the FTP settings of the same names.
  bool service_enablev4 = true;
  bool service_enablev6 = true;
  int32_t net_typev4 = 0;
  int32_t net_typev6 = 0;
  int32_t log_level = 0;
};

#endif
