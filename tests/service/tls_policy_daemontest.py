"""What the real daemon's TLS endpoints (HTTPS, and FTPS after AUTH TLS)
agree to with openssl s_client: TLS 1.2 or later only, TLS 1.2 with
forward-secret AEAD suites only, TLS 1.3 with its defaults. The instance
has an RSA key, so the static-RSA suites a careless server would take are
on offer."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

# Lets the client offer protocols and suites its own defaults would hide, so
# that only the daemon's policy can refuse them.
LAX = "ALL:@SECLEVEL=0"


def make_rsa_tls_files(config_dir):
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2",
         "-subj", "/CN=localhost",
         "-keyout", os.path.join(config_dir, "sslkey.pem"),
         "-out", os.path.join(config_dir, "sslcert.pem"),
         "-passout", "pass:" + zd.builtin_pass_phrase()],
        check=True, capture_output=True)


class TlsPolicy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.instance = zd.Instance(with_tls=False, settings={
            "Zorva_http": {"Enable_httpsv4": 1, "Enable_httpsv6": 0}})
        make_rsa_tls_files(cls.instance.config)
        cls.instance.add_guest_share({"small.txt": "small\n"})
        cls.instance.start()
        # The web side shakes hands only while a download link exists.
        f = zd.ftp_client("127.0.0.1", cls.instance.ftp_port)
        try:
            f.login("demo", "demopw")
            f.sendcmd("MAPF /demo/small.txt")
        finally:
            f.close()

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()

    def s_client(self, port, *args, starttls=None):
        """(handshake completed, the client's brief summary)."""
        command = ["openssl", "s_client", "-brief",
                   "-connect", "127.0.0.1:%d" % port, *args]
        if starttls:
            command += ["-starttls", starttls]
        r = subprocess.run(command, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=30)
        summary = r.stdout + r.stderr
        return "CONNECTION ESTABLISHED" in summary, summary

    def test_each_endpoint_takes_only_the_policy(self):
        endpoints = (("HTTPS", self.instance.https_port, None),
                     ("FTPS", self.instance.ftp_port, "ftp"))
        cases = (
            ("TLS 1.1", ["-tls1_1", "-cipher", LAX], False, None),
            ("TLS 1.0", ["-tls1", "-cipher", LAX], False, None),
            ("static RSA AES128-SHA", ["-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"],
             False, None),
            ("static RSA AES-GCM", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False, None),
            ("ECDHE without AEAD", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"],
             False, None),
            ("ECDHE AES-GCM", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True,
             "ECDHE-RSA-AES128-GCM-SHA256"),
            ("ECDHE ChaCha20", ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], True,
             "ECDHE-RSA-CHACHA20-POLY1305"),
            ("TLS 1.3", ["-tls1_3"], True, "TLS_"),
        )
        for name, port, starttls in endpoints:
            for label, args, accepted, suite in cases:
                with self.subTest(endpoint=name, case=label):
                    ok, summary = self.s_client(port, *args, starttls=starttls)
                    self.assertEqual(ok, accepted, summary)
                    if accepted:
                        self.assertIn("Ciphersuite: " + suite, summary)


if __name__ == "__main__":
    unittest.main()
