// A session slot handed to a new connection starts from fresh parts: nothing
// the last connection left in any part of the record survives.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ftp/ftp_session.h"

namespace {

// Marks every part the way a long, busy connection would leave it.
void Dirty(KZ_FtpSession& s) {
  s.logged_in = 1;
  s.admin = 1;
  s.backup_login = 1;
  s.access_level = 5;
  s.account_class = 3;
  s.pending_bytes = 7;
  s.current_dir = "/docs/deep";
  s.share_root = "/srv/backup/alice";
  strcpy(s.user_name, "alice");
  strcpy(s.reply_buffer, "250 old reply\r\n");
  s.peer_address[0] = 10;
  s.tls_data = 1;
  s.data_mode = KZ_FtpSession::kDataPassive;
  s.passive_port = 40000;
  s.mode_c = 1;
  strcpy(s.fixed_port_key, "key");
  s.list_line_limit = 64;
  s.upload = 1 << 20;
  s.download = 1 << 21;
  s.restart_offset = 4096;
  s.protect_active = 1;
  s.protect_counter = 9;
  strcpy(s.protect_key, "session-key");
  strcpy(s.protect_signature, "signature");
  s.last_map_slot = 12;
  s.last_map_unicode = 77;
  strcpy(s.last_map_extension, "mp4");
  s.joint_crc = 1;
  s.joint_key_a = 5;
  s.joint_mode2 = 1;
  s.con_res = 1;
  s.relay_token = 99;
}

TEST(FtpSessionTest, ANewConnectionStartsFromFreshParts) {
  KZ_FtpSession s;
  Dirty(s);
  s.ResetForAccept(17, false, 1000);

  // Control and login.
  EXPECT_EQ(s.logged_in, 0);
  EXPECT_EQ(s.admin, 0);
  EXPECT_EQ(s.backup_login, 0);
  EXPECT_EQ(s.access_level, 0);
  EXPECT_EQ(s.account_class, KZ_FtpSession::kNoClass);
  EXPECT_EQ(s.pending_bytes, 0);
  EXPECT_EQ(s.current_dir, "/");
  EXPECT_TRUE(s.share_root.empty());
  EXPECT_STREQ(s.user_name, "");
  EXPECT_STREQ(s.reply_buffer, "");
  EXPECT_EQ(s.peer_address[0], 0);
  EXPECT_EQ(s.family_v4, 0);
  EXPECT_EQ(s.local_net, 1);
  EXPECT_EQ(s.ftp_mode, 1);
  // Data connection.
  EXPECT_EQ(s.tls_data, 0);
  EXPECT_EQ(s.data_mode, KZ_FtpSession::kDataNone);
  EXPECT_EQ(s.passive_port, 0);
  EXPECT_EQ(s.mode_c, 0);
  EXPECT_STREQ(s.fixed_port_key, "");
  EXPECT_EQ(s.list_line_limit, 0);
  // Transfer.
  EXPECT_EQ(s.upload, 0);
  EXPECT_EQ(s.download, 0);
  EXPECT_EQ(s.restart_offset, 0);
  // Protection keys.
  EXPECT_EQ(s.protect_active, 0);
  EXPECT_EQ(s.protect_counter, 0u);
  EXPECT_STREQ(s.protect_key, "");
  EXPECT_STREQ(s.protect_signature, "");
  // Maps.
  EXPECT_EQ(s.last_map_slot, -1);
  EXPECT_EQ(s.last_map_unicode, 0u);
  EXPECT_STREQ(s.last_map_extension, "");
  // Joint transfer and connect mode.
  EXPECT_EQ(s.joint_crc, 0);
  EXPECT_EQ(s.joint_key_a, 0u);
  EXPECT_EQ(s.joint_mode2, 0);
  EXPECT_EQ(s.con_res, 0);
  EXPECT_EQ(s.relay_token, 0u);
  // The slot's own state is set for the new connection.
  EXPECT_EQ(s.start_time, 1000);
  EXPECT_EQ(s.last_activity.load(), 1000);
  EXPECT_EQ(s.control_fd.load(), -1);
  EXPECT_EQ(s.command_code.load(), KZ_FtpSession::kNoCommand);
  EXPECT_FALSE(s.closing.load());
}

TEST(FtpSessionTest, EveryConnectionGetsANewSessionKeyAndId) {
  KZ_FtpSession s;
  s.ResetForAccept(3, true, 1);
  const uint64_t key = s.session_key;
  const uint32_t id = s.session_id;
  s.ResetForAccept(3, true, 2);
  EXPECT_NE(s.session_key, key);
  EXPECT_NE(s.session_id.get(), id);
  EXPECT_EQ(s.family_v4, 1);
}

}  // namespace
