"""File digests and key exchanges against the real daemon, with ftplib over
a TLS control connection: a digest equals hashlib's, a new command ends a
long digest early, and the key and random-number replies keep their form."""
import ftplib
import hashlib
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402


class Digests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.instance = zd.Instance(settings={"Zorva_option": {"Command_protect": 1}})
        cls.share = os.path.join(cls.instance.dir, "share")
        os.mkdir(cls.share)
        cls.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("guest", "demo", "demopw", 1))
        cls.instance.write_config_file("myshare.txt", "0*demo*%s\n" % cls.share)
        cls.instance.start()

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()

    def connect(self):
        f = zd.ftp_client("127.0.0.1", self.instance.ftp_port, tls=True, timeout=30)
        self.assertEqual(f.login("demo", "demopw"), "230 Login OK |1 0")
        f.cwd("demo")
        return f

    def test_digest_equals_hashlib(self):
        data = os.urandom(1300000)
        with open(os.path.join(self.share, "some.bin"), "wb") as out:
            out.write(data)
        f = self.connect()
        self.assertEqual(f.sendcmd("F256 some.bin"), "200 " + hashlib.sha256(data).hexdigest())
        f.quit()

    def test_new_command_ends_a_long_digest(self):
        path = os.path.join(self.share, "huge.bin")
        with open(path, "wb") as out:
            out.truncate(8 << 30)
        f = self.connect()
        f.putcmd("F256 huge.bin")
        # Sent later, the command reaches the server while it digests.
        time.sleep(0.5)
        f.putcmd("NOOP")
        self.assertEqual(f.getline(), "450 unknown error")
        self.assertEqual(f.getline(), "200 Command OK")
        f.quit()

    def test_key_replies(self):
        f = self.connect()
        self.assertRegex(f.sendcmd("JKEY 1f 1"), r"^201 [0-9a-f]+$")
        self.assertRegex(f.sendcmd("XSEC"), r"^200 [0-9a-f]+ [0-9a-f]+$")
        salt, server_value = re.match(r"^200 ([0-9a-f]+) ([0-9a-f]+)$",
                                      f.sendcmd("CINT 99")).groups()
        self.assertTrue(1 <= int(salt, 16) >> 56 <= 99, salt)
        self.assertRegex(f.sendcmd("NEXP 1 99*" + "0" * 128), r"^200 [0-9]+$")
        with self.assertRaises(ftplib.error_perm) as refused:
            f.sendcmd("NEXP 1 99*" + "0" * 127)
        self.assertEqual(str(refused.exception), "550 bad parameter found")
        f.quit()


if __name__ == "__main__":
    unittest.main()
