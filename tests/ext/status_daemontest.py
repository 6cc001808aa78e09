"""Status output of the real daemon: INFO to an administrator over ftplib,
with the counters of a login that just happened, and the configuration
report the daemon writes when it starts."""
import ftplib
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402


class Status(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.instance = zd.Instance(settings={"Zorva_extend": {"Log_level": 1}})
        cls.share = os.path.join(cls.instance.dir, "share")
        os.mkdir(cls.share)
        cls.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("admin", "boss", "bosspw", 9) +
            zd.account_ini("guest", "demo", "demopw", 1))
        cls.instance.write_config_file("myshare.txt", "0*demo*%s\n" % cls.share)
        cls.instance.start()

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()

    def connect(self, user, password):
        f = zd.ftp_client("127.0.0.1", self.instance.ftp_port, timeout=30)
        f.login(user, password)
        return f

    def test_info_for_the_administrator(self):
        guest = self.connect("demo", "demopw")
        with self.assertRaises(ftplib.error_perm) as refused:
            guest.sendcmd("INFO")
        self.assertEqual(str(refused.exception), "550 unknown command")
        guest.quit()

        admin = self.connect("boss", "bosspw")
        reply = admin.sendcmd("INFO")
        lines = reply.split("\n")
        self.assertEqual(len(lines), 18, reply)
        self.assertEqual(lines[0], "200-zorva server [z] 4.00 release:2025.5.1(1121)")
        port = self.instance.ftp_port
        self.assertTrue(lines[1].startswith("200-ftp port:%d-%d " % (port, port)), lines[1])
        self.assertIn(" login succ:2 fail:0 ", lines[2])
        self.assertTrue(lines[17].startswith("200 service start: "), lines[17])
        self.assertEqual(admin.sendcmd("DUMP 4 6"), "200 ftp ip_wall list .")
        admin.quit()

    def test_report_file_written_at_start(self):
        path = os.path.join(self.instance.config, "zreport.txt")
        deadline = time.time() + 20
        while not os.path.exists(path) and time.time() < deadline:
            time.sleep(0.05)
        with open(path, "rb") as f:
            text = f.read().decode()
        self.assertTrue(text.startswith("\r\nZorva service report :"), text[:80])
        self.assertIn("\r\nVersion:4.00  release:2025-05 build:1 inner code:1121\r\n", text)
        self.assertIn("\r\nFtp service: ipv4 service port=%d " % self.instance.ftp_port, text)
        self.assertIn("\r\nAccount : ", text)
        self.assertIn("\r\nFtp resource :leve 0 -> demo : %s \r\n" % self.share, text)
        self.assertTrue(text.endswith("-------End of report------\r\n\r\n"), text[-60:])


if __name__ == "__main__":
    unittest.main()
