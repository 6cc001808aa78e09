// KZ_FtpSettings: the settings of the FTP sessions and of the service's own
// commands ([Zorva_global], [Zorva_ftp], [Zorva_extend], [Zorva_option] of
// config/set.ini) with their built-in values. The configuration loader
// fills them once at start; afterwards every thread only reads them, and
// command handlers see them read-only through their context.
#ifndef ZORVA_FTP_FTP_SETTINGS_H
#define ZORVA_FTP_FTP_SETTINGS_H

#include <stdint.h>

#include <string>

struct KZ_FtpSettings {
  // [Zorva_global]
  bool debug_mode = false;

  // [Zorva_ftp]
  bool service_enablev4 = true;
  bool service_enablev6 = true;
  bool service_ipv4tls = true;
  bool service_ipv6tls = true;
  bool login_v4musttls = false;
  bool login_v6musttls = false;
  int32_t net_typev4 = 0;
  int32_t net_typev6 = 0;
  uint16_t service_portv4 = 21;
  uint16_t service_portv6 = 21;
  bool no_syshiddenfile = true;
  bool extend_security = false;
  bool no_cmdextend = true;
  bool no_portmode = false;
  bool bbs_enable = true;
  bool loginfail_blackip = false;
  bool no_ftpplainpass = false;
  uint16_t basic_dataport = 0;
  uint16_t max_users = 32;
  // Sessions one client address (an IPv6 /64) may hold at once in its
  // family; 0: no cap.
  uint16_t max_ipusers = 8;

  // [Zorva_extend]; the two Econn time-outs go to the fixed-port service.
  uint16_t econ_portv4 = 2020;
  uint16_t econ_portv6 = 2020;
  int64_t econn_connecttimeout = 64;
  int64_t econn_datawaittimeout = 72;
  bool use_accountsha = false;
  bool filehash_adminonly = true;
  bool ftp_jointcrc = true;
  bool list_compatible = false;
  bool no_internetmap = false;
  bool ftp_autoremovelastmap = false;
  int32_t log_level = 0;
  int64_t log_maxsize = 0;
  int32_t sublog_maxsize = 73728;
  int64_t sublog_flushtime = 600;
  // An existing directory, or empty for the program's config folder.
  std::string log_path;

  // [Zorva_option]
  int32_t command_protect = 0;
  int32_t connect_timeout = 60;
  int32_t joint_cmdtimeout = 120;
  bool gip6_all = true;
  bool removelong_onipv6change = false;
  int64_t ftp_shakecode = 0;
  int64_t file_transfertimeout = 350;
  int64_t noop_timeout = 610;
  int64_t login_timeout = 305;
  bool make_reportfile = true;
  bool limit_4kbuff = false;

};

#endif
