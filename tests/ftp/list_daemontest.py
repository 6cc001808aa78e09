"""Listings and file management against the real daemon with ftplib: MLSD,
NLST and LIST over IPv4 (PASV) and IPv6 (EPSV), in clear and with protected
data connections, and a backup-mode session that changes the disk."""
import ftplib
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

HOSTS = ("127.0.0.1", "::1")


class Listings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.instance = zd.Instance()
        cls.share = os.path.join(cls.instance.dir, "share")
        cls.backup = os.path.join(cls.instance.dir, "backup")
        os.makedirs(os.path.join(cls.share, "sub"))
        os.makedirs(cls.backup)
        with open(os.path.join(cls.share, "a.txt"), "wb") as f:
            f.write(b"hello")
        with open(os.path.join(cls.share, "sub", "deep.txt"), "wb") as f:
            f.write(b"deep")
        with open(os.path.join(cls.share, ".hidden"), "wb") as f:
            f.write(b"h")
        os.symlink("a.txt", os.path.join(cls.share, "link.txt"))
        os.utime(os.path.join(cls.share, "a.txt"), (1600000000, 1600000000))
        cls.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("guest", "demo", "demopw", 1, cls.backup))
        cls.instance.write_config_file("myshare.txt", "0*demo*%s\n" % cls.share)
        cls.instance.start()

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()

    def connect(self, host, tls=False, user="demo"):
        f = zd.ftp_client(host, self.instance.ftp_port, tls=tls, timeout=15)
        f.login(user, "demopw")
        if tls:
            f.prot_p()
        return f

    def check_share_listings(self, f):
        root = dict(f.mlsd())
        self.assertEqual(root["demo"]["type"], "dir")
        self.assertEqual(f.nlst(), [])
        f.cwd("demo")
        entries = dict(f.mlsd())
        self.assertEqual(set(entries), {"sub", "..", "a.txt"})
        self.assertEqual(entries["a.txt"], {"type": "file", "modify": "20200913122640",
                                            "size": "5"})
        self.assertEqual(entries["sub"]["type"], "dir")
        self.assertEqual(entries[".."]["type"], "pdir")
        self.assertEqual(f.nlst(), ["a.txt"])
        self.assertEqual(f.nlst("sub"), ["deep.txt"])
        lines = []
        f.dir(lines.append)
        self.assertEqual(lines, ["drw-rw-rw- 1 user group 0 Feb 01 2008 sub",
                                 "drw-rw-rw- 1 user group 0 Feb 01 2008 ..",
                                 "-rw-rw-rw- 1 user group 5 Feb 01 2008 a.txt"])
        self.assertEqual(f.size("a.txt"), 5)
        self.assertEqual(f.sendcmd("MDTM a.txt"), "213 1600000000")

    def test_listings_on_both_families(self):
        for host in HOSTS:
            with self.subTest(host=host):
                f = self.connect(host)
                self.check_share_listings(f)
                f.quit()

    def test_listings_over_protected_data_connections(self):
        for host in HOSTS:
            with self.subTest(host=host):
                f = self.connect(host, tls=True)
                self.check_share_listings(f)
                f.quit()

    def test_backup_session_changes_the_disk(self):
        f = self.connect("::1", user="demo.BACK")
        f.mkd("made")
        f.mkd("/made/inner")
        self.assertTrue(os.path.isdir(os.path.join(self.backup, "made", "inner")))
        with open(os.path.join(self.backup, "a.txt"), "wb") as out:
            out.write(b"backup")
        self.assertEqual(f.sendcmd("RNAM a.txt|b.txt"), "200 command ok")
        self.assertFalse(os.path.exists(os.path.join(self.backup, "a.txt")))
        self.assertTrue(os.path.isfile(os.path.join(self.backup, "b.txt")))
        self.assertEqual(sorted(f.nlst()), ["b.txt"])
        self.assertEqual(set(dict(f.mlsd())), {"made", "..", "b.txt"})
        self.assertEqual(f.delete("b.txt"), "250 success delete file")
        self.assertFalse(os.path.exists(os.path.join(self.backup, "b.txt")))
        f.rmd("made")
        self.assertEqual(os.listdir(self.backup), [])
        with self.assertRaises(ftplib.error_perm) as refused:
            f.sendcmd("RNFR x")
        self.assertEqual(str(refused.exception), "550 please use RNAM oldname|newname")
        f.quit()

        f = self.connect("127.0.0.1")
        with self.assertRaises(ftplib.error_perm) as refused:
            f.mkd("/demo/x")
        self.assertEqual(str(refused.exception), "550 must be in backup mode")
        f.quit()


if __name__ == "__main__":
    unittest.main()
