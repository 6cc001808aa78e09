"""The ready instance as scripts/make-instance.sh makes it (the README's
first command runs it): config/ and its files for root alone, also where an
older instance left them readable by everyone, and a TLS key encrypted with
a random pass phrase of the instance's own, kept in set.ini, which the real
daemon loads."""
import ftplib
import os
import re
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

MAKE_INSTANCE = os.path.join(zd.SOURCE_ROOT, "scripts", "make-instance.sh")
PHRASE_LINE = re.compile(r"^Tls_privatekeypass=(.*)$", re.M)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def key_opens_with(key, phrase):
    return subprocess.run(["openssl", "pkey", "-in", key, "-passin", "pass:" + phrase,
                           "-noout"], capture_output=True).returncode == 0


class ReadyInstance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("openssl", "awk"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        pass_bin = os.environ.get("ZORVA_PASS_BIN")
        if not pass_bin or not os.path.exists(pass_bin):
            raise RuntimeError("ZORVA_PASS_BIN must name the built ZorvaPass")
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        # The executables where make-instance.sh looks for them.
        cls.build = tempfile.mkdtemp(prefix="zorva_build_")
        shutil.copy2(zd.binary(), os.path.join(cls.build, "ZorvaSvr"))
        shutil.copy2(pass_bin, os.path.join(cls.build, "ZorvaPass"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)

    def make_instance(self, inst_dir):
        r = subprocess.run(["bash", MAKE_INSTANCE, inst_dir, self.build],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_config_is_private_and_the_key_has_its_own_phrase(self):
        # An instance as an older version left it: the settings on the
        # test's free ports, config/ and set.ini readable by everyone.
        instance = zd.Instance(with_tls=False)
        self.addCleanup(instance.cleanup)
        os.chmod(instance.config, 0o755)
        os.chmod(os.path.join(instance.config, "set.ini"), 0o644)
        self.make_instance(instance.dir)

        self.assertEqual(mode(instance.config), 0o700)
        names = sorted(os.listdir(instance.config))
        for name in ("set.ini", "myaccount.ini", "myshare.txt", "sslkey.pem", "sslcert.pem"):
            self.assertIn(name, names)
        for name in names:
            self.assertEqual(mode(os.path.join(instance.config, name)), 0o600, name)

        settings = instance.read_config_file("set.ini").decode()
        phrases = PHRASE_LINE.findall(settings)
        self.assertEqual(len(phrases), 1, settings)
        phrase = phrases[0]
        self.assertRegex(phrase, r"^[0-9a-f]{48}$")
        self.assertIn("Service_portv4=%d" % instance.ftp_port, settings, "edits are kept")
        key = os.path.join(instance.config, "sslkey.pem")
        with open(key) as f:
            self.assertIn("ENCRYPTED PRIVATE KEY", f.read())
        self.assertTrue(key_opens_with(key, phrase))
        self.assertFalse(key_opens_with(key, zd.builtin_pass_phrase()),
                         "the key opens with the phrase every copy knows")

        # A second run (a rebuild) keeps the key and its phrase.
        with open(key, "rb") as f:
            key_before = f.read()
        self.make_instance(instance.dir)
        with open(key, "rb") as f:
            self.assertEqual(f.read(), key_before)
        self.assertEqual(PHRASE_LINE.findall(instance.read_config_file("set.ini").decode()),
                         [phrase])

        # A new installation gets a phrase of its own.
        other = zd.Instance(with_tls=False)
        self.addCleanup(other.cleanup)
        self.make_instance(other.dir)
        other_phrase = PHRASE_LINE.findall(other.read_config_file("set.ini").decode())
        self.assertEqual(len(other_phrase), 1)
        self.assertNotEqual(other_phrase[0], phrase)

        # The daemon loads the key with it: FTPS works.
        with open(os.path.join(instance.dir, "credentials.txt")) as f:
            demo_pw = dict(line.split() for line in f)["demo"]
        instance.start()
        try:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            f = ftplib.FTP_TLS(context=context, timeout=20)
            f.connect("127.0.0.1", instance.ftp_port)
            try:
                f.auth()
                f.login("demo", demo_pw)
                f.prot_p()
                self.assertTrue(any(n.endswith("welcome.txt") for n in f.nlst("/demo")))
            finally:
                f.close()
        finally:
            instance.stop()


if __name__ == "__main__":
    unittest.main()
