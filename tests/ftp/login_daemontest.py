"""Logins against the real daemon with ftplib and curl: plain and TLS
control connections, a sealed password, a refused password, protected data
connections prepared for a transfer."""
import ftplib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402


class Logins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.instance = zd.Instance()
        share = os.path.join(cls.instance.dir, "share")
        os.mkdir(share)
        # What a listing of the share must show.
        with open(os.path.join(share, "listed.txt"), "w") as f:
            f.write("twelve bytes")
        os.mkdir(os.path.join(share, "inner"))
        sealed = subprocess.run([os.environ["ZORVA_PASS_BIN"]], input=b"s3cret\n",
                                capture_output=True, check=True).stdout.decode().strip()
        cls.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("guest", "demo", "demopw", 1) +
            zd.account_ini("friend", "sealed", extra="SPass_Word=%s\n" % sealed))
        cls.instance.write_config_file("myshare.txt", "0*demo*%s\n" % share)
        cls.instance.start()

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()

    def test_plain_logins_on_both_families(self):
        for host in ("127.0.0.1", "::1"):
            f = zd.ftp_client(host, self.instance.ftp_port, timeout=10)
            self.assertEqual(f.login("demo", "demopw"), "230 Login OK |1 0")
            self.assertEqual(f.pwd(), "/")
            self.assertEqual(f.cwd("demo"), '250 "/demo" is current working directory')
            f.quit()

    def test_sealed_password_and_refusal(self):
        f = zd.ftp_client("127.0.0.1", self.instance.ftp_port, timeout=10)
        self.assertEqual(f.login("sealed", "s3cret"), "230 Login OK |0 0")
        f.quit()
        f = zd.ftp_client("127.0.0.1", self.instance.ftp_port, timeout=10)
        with self.assertRaises(ftplib.error_perm) as refused:
            f.login("demo", "wrong")
        self.assertEqual(str(refused.exception), "550 Login failed")

    def test_tls_login_and_protected_data(self):
        for host in ("127.0.0.1", "::1"):
            f = zd.ftp_client(host, self.instance.ftp_port, tls=True, timeout=10)
            self.assertEqual(f.login("demo", "demopw"), "230 Login OK |1 0")
            self.assertEqual(f.prot_p(), '200 data protection level set to "private"')
            if host == "::1":
                self.assertTrue(f.sendcmd("EPSV").startswith("229 Entering extend pasv mode (|||"))
            else:
                self.assertTrue(f.sendcmd("PASV").startswith("227 Entering passive mode (127,0,0,1,"))
            f.quit()

    def test_curl_secures_the_control_connection_before_a_listing(self):
        result = subprocess.run(
            ["curl", "-v", "--ssl-reqd", "-k", "--max-time", "20",
             "ftp://demo:demopw@127.0.0.1:%d/demo/" % self.instance.ftp_port],
            capture_output=True)
        log = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 0, log)
        for expected in ("> AUTH ", "< 234", "< 230 Login OK", "PBSZ 0", "PROT P",
                         "< 200 data protection level"):
            self.assertIn(expected, log)
        self.assertTrue("< 229" in log or "< 227" in log, log)
        # The listing came over the protected data connection: the parent
        # entry and one line per entry of the share, "TYPE+MODE LINKS USER
        # GROUP SIZE MONTH DAY YEAR NAME".
        lines = result.stdout.decode(errors="replace").splitlines()
        entries = {}
        for line in lines:
            fields = line.split(None, 8)
            self.assertEqual(len(fields), 9, line)
            entries[fields[8]] = (fields[0][0], fields[4])
        self.assertEqual(entries, {"..": ("d", "0"), "inner": ("d", "0"),
                                   "listed.txt": ("-", "12")}, lines)


if __name__ == "__main__":
    unittest.main()
