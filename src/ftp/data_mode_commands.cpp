// The data-mode commands: PORT and EPRT name the client's port for an
// active data connection, PASV and EPSV open a passive one (or, in the
// fixed-port mode of MODC, point the client to the fixed-port service). They
// only prepare the connection; the command that moves data opens it.
//
// Runs on the session's worker thread only.
#include "ftp/data_mode_commands.h"

#include <stdint.h>
#include <stdio.h>

#include "base/socket_io.h"
#include "ftp/port_argument.h"

bool CmdPort(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  // PORT's argument can only carry an IPv4 address, so on an IPv6 control connection the client is
  // sent to EPRT, which handles both families.
  if (c.ipv6) return c.Reply("450 please use eprt command\r\n");
  if (c.settings.no_portmode) {
    return c.Reply("550 please use passive connect , port is disabled\r\n");
  }
  uint16_t port = 0;
  // Each parse failure kind gets its own reply text; any result other than the four listed ones
  // falls to the default reply.
  switch (ParsePortArgument(argument, &port)) {
    case kPortArgumentOk:
      break;
    case kPortArgumentEmpty:
      return c.Reply("500 bad parameters\r\n");
    case kPortArgumentUnreadable:
      return c.Reply("500 bad parameters type\r\n");
    case kPortArgumentPairRange:
      return c.Reply("500 bad parameters range\r\n");
    default:
      return c.Reply("500 port number\r\n");
  }
  // Whatever data connection the session held is released before the mode changes. Only the port
  // is stored here; the command that moves data opens the connection later.
  c.ftp.ReleaseData(s, false, false);
  s.data_mode = KZ_FtpSession::kDataActive;
  s.active_port = port;
  return c.Reply("200 port command done\r\n");
}

bool CmdEprt(KZ_CommandContext& c, char* argument) {
  KZ_FtpSession& s = c.session;
  if (c.settings.no_portmode) {
    return c.Reply("550 please use passive connect , port is disabled\r\n");
  }
  uint16_t port = 0;
  // EPRT has no IPv6 check, unlike PORT, so the same handler serves clients on either family.
  switch (ParseEprtArgument(argument, &port)) {
    case kPortArgumentOk:
      break;
    case kPortArgumentEmpty:
      return c.Reply("500 bad parameters\r\n");
    case kPortArgumentUnreadable:
      return c.Reply("450 bad parameters of eprt\r\n");
    default:
      return c.Reply("450 port out of range\r\n");
  }
  c.ftp.ReleaseData(s, false, false);
  s.data_mode = KZ_FtpSession::kDataActive;
  s.active_port = port;
  return c.Reply("200 eprt command ok\r\n");
}

bool CmdPasv(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  if (c.ipv6) return c.Reply("450 please use epsv command\r\n");
  unsigned port = 0;
  // In the fixed-port mode no passive socket is opened or released. The reply carries the fixed
  // service's port from FixedDataPort, asked here for IPv4 only.
  if (s.mode_c) {
    s.data_mode = KZ_FtpSession::kDataFixed;
    port = c.ftp.FixedDataPort(false);
  } else {
    c.ftp.ReleaseData(s, false, false);
    // The new socket is stored in the session only after it opened; on failure the reply is sent
    // and data_fd and data_mode are not touched here.
    int fd = c.ftp.OpenPassiveSocket(c.slot, false, &port);
    if (fd < 0) return c.Reply("500 Failed to enter passive mode\r\n");
    s.data_fd.store(fd);
    s.data_mode = KZ_FtpSession::kDataPassive;
    s.passive_port = static_cast<uint16_t>(port);
  }
  // The address sent is the local address of the control connection, taken in host order. For
  // example, local 0xC0A80001 and port 50000 give (192,168,0,1,195,80), because 50000 = 195 * 256
  // + 80.
  uint32_t local = 0;
  LocalAddress4(s.control_fd.load(), &local, nullptr);
  snprintf(s.reply_buffer, sizeof(s.reply_buffer),
           "227 Entering passive mode (%u,%u,%u,%u,%u,%u)\r\n", local >> 24, (local >> 16) & 255,
           (local >> 8) & 255, local & 255, port / 256, port % 256);
  return c.Reply(s.reply_buffer);
}

bool CmdEpsv(KZ_CommandContext& c, char*) {
  KZ_FtpSession& s = c.session;
  unsigned port = 0;
  if (s.mode_c) {
    s.data_mode = KZ_FtpSession::kDataFixed;
    port = c.ftp.FixedDataPort(c.ipv6);
  } else {
    c.ftp.ReleaseData(s, false, false);
    int fd = c.ftp.OpenPassiveSocket(c.slot, c.ipv6, &port);
    if (fd < 0) return c.Reply("450 Failed to enter extend passive mode\r\n");
    s.data_fd.store(fd);
    s.data_mode = KZ_FtpSession::kDataPassive;
    s.passive_port = static_cast<uint16_t>(port);
  }
  // The EPSV reply carries only the port between the delimiters and no address, so the same text
  // serves IPv4 and IPv6 sessions.
  snprintf(s.reply_buffer, sizeof(s.reply_buffer), "229 Entering extend pasv mode (|||%u|)\r\n",
           port);
  return c.Reply(s.reply_buffer);
}
