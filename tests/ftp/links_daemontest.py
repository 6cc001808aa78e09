"""Symbolic links a local user leaves in a share or a backup area, against
the real daemon with ftplib and plain HTTP: a guest cannot download, list or
enter anything outside the share through them, cannot reach another
account's backup area, an HTTP link stops working once its folder is swapped
for a link out, and GLMP offers a guest no long link of a share above its
level."""
import ftplib
import io
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

LINK = re.compile(r"^200 ([0-9a-f]+/fx_[0-9a-f]+_[0-9a-f]+(?:\.\w+)?)$")
NOT_FOUND = b"HTTP/1.1 404 Not found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def http_get(port, link, timeout=15.0):
    """The whole answer to a GET of the link, read until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /" + link.encode() + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


class Links(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.instance = zd.Instance(settings={"Zorva_http": {"Http_send404": 1}})
        d = cls.instance.dir
        cls.share = os.path.join(d, "share")
        cls.vault = os.path.join(d, "vault")
        cls.outside = os.path.join(d, "outside")
        cls.backup = os.path.join(d, "backup")
        cls.other_backup = os.path.join(d, "other_backup")
        for p in (cls.share, os.path.join(cls.share, "sub"), cls.vault, cls.outside,
                  cls.backup, cls.other_backup):
            os.makedirs(p)
        write(os.path.join(cls.share, "a.txt"), b"hello")
        write(os.path.join(cls.share, "sub", "deep.txt"), b"deep")
        write(os.path.join(cls.vault, "gold.txt"), b"gold")
        write(os.path.join(cls.outside, "secret.txt"), b"root only")
        write(os.path.join(cls.outside, "deep.txt"), b"DEEP")
        write(os.path.join(cls.other_backup, "theirs.txt"), b"another account's file")
        os.symlink(os.path.join(cls.outside, "secret.txt"), os.path.join(cls.share, "out_file"))
        os.symlink(cls.outside, os.path.join(cls.share, "out_dir"))
        os.symlink("a.txt", os.path.join(cls.share, "link.txt"))
        os.symlink(cls.other_backup, os.path.join(cls.backup, "other"))
        cls.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("guest", "demo", "demopw", 1, cls.backup) +
            zd.account_ini("user1", "boss", "bosspw", 5) +
            zd.account_ini("user2", "them", "thempw", 1, cls.other_backup))
        cls.instance.write_config_file(
            "myshare.txt", "0*demo*%s\n5*vault*%s\n" % (cls.share, cls.vault))
        cls.instance.start()

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()

    def ftp(self, user="demo", password="demopw"):
        f = zd.ftp_client("127.0.0.1", self.instance.ftp_port, timeout=15)
        f.login(user, password)
        self.addCleanup(f.close)
        return f

    def retr(self, f, path):
        out = io.BytesIO()
        f.retrbinary("RETR " + path, out.write)
        return out.getvalue()

    def map(self, f, command):
        reply = f.sendcmd(command)
        match = LINK.match(reply)
        self.assertIsNotNone(match, "%s: %s" % (command, reply))
        return match.group(1)

    def test_a_guest_stays_in_the_share(self):
        f = self.ftp()
        for path in ("/demo/out_file", "/demo/out_dir/secret.txt"):
            with self.subTest(path=path):
                with self.assertRaises(ftplib.error_temp):
                    self.retr(f, path)
        self.assertEqual(self.retr(f, "/demo/link.txt"), b"hello")
        with self.assertRaises(ftplib.error_temp):
            f.retrlines("LIST /demo/out_dir", lambda line: None)
        with self.assertRaises(ftplib.error_temp):
            f.cwd("/demo/out_dir")
        with self.assertRaises(ftplib.error_temp):
            f.size("/demo/out_file")
        with self.assertRaisesRegex(ftplib.error_temp, "^450 failed to map file -99$"):
            f.sendcmd("MAPF /demo/out_file")
        names = f.nlst("/demo")
        self.assertEqual(names, ["a.txt"])

    def test_a_map_stops_when_its_folder_is_swapped_for_a_link(self):
        f = self.ftp()
        link = self.map(f, "MAPF /demo/sub/deep.txt")
        self.assertTrue(http_get(self.instance.http_port, link).endswith(b"\r\n\r\ndeep"))
        sub = os.path.join(self.share, "sub")
        os.rename(sub, sub + "_old")
        os.symlink(self.outside, sub)
        try:
            self.assertEqual(http_get(self.instance.http_port, link), NOT_FOUND)
            with self.assertRaises(ftplib.error_temp):
                self.retr(f, "/demo/sub/deep.txt")
        finally:
            os.unlink(sub)
            os.rename(sub + "_old", sub)

    def test_a_backup_login_cannot_reach_another_accounts_area(self):
        f = self.ftp("demo.back")
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd("DELE /other/theirs.txt")
        with self.assertRaises(ftplib.error_temp):
            self.retr(f, "/other/theirs.txt")
        with self.assertRaises(ftplib.error_temp):
            f.storbinary("STOR /other/planted.txt", io.BytesIO(b"planted"))
        self.assertEqual(read(os.path.join(self.other_backup, "theirs.txt")),
                         b"another account's file")
        self.assertEqual(sorted(os.listdir(self.other_backup)), ["theirs.txt"])

    def test_glmp_offers_a_guest_no_long_link_above_its_level(self):
        boss = self.ftp("boss", "bosspw")
        gold = self.map(boss, "LMPF /vault/gold.txt")
        self.addCleanup(boss.sendcmd, "UMAP /vault/gold.txt")
        guest = self.ftp()
        with self.assertRaises(ftplib.error_temp):
            guest.sendcmd("GLMP")
        self.assertEqual(boss.sendcmd("GLMP"), "200 " + gold)


if __name__ == "__main__":
    unittest.main()
