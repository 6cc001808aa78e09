"""File transfers against the real daemon with real clients: ftplib over
IPv4 (PASV) and IPv6 (EPSV), with a restart offset and with protected data
connections; curl and lftp over FTP and FTPS, downloads and uploads."""
import ftplib
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

BIG_SIZE = 5 * 1024 * 1024 + 12345


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Transfers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.instance = zd.Instance()
        cls.share = os.path.join(cls.instance.dir, "share")
        cls.backup = os.path.join(cls.instance.dir, "backup")
        os.mkdir(cls.share)
        os.mkdir(cls.backup)
        cls.big = os.urandom(BIG_SIZE)
        with open(os.path.join(cls.share, "big.bin"), "wb") as f:
            f.write(cls.big)
        cls.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("guest", "demo", "demopw", 1, cls.backup))
        cls.instance.write_config_file("myshare.txt", "0*demo*%s\n" % cls.share)
        cls.work = tempfile.mkdtemp(prefix="zorva_transfer_")
        cls.instance.start()

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()
        shutil.rmtree(cls.work, ignore_errors=True)

    def stored(self, name):
        with open(os.path.join(self.backup, name), "rb") as f:
            return f.read()

    def connect(self, host, user, tls=False):
        f = zd.ftp_client(host, self.instance.ftp_port, tls=tls)
        f.login(user, "demopw")
        if tls:
            f.prot_p()
        return f

    def retrieve(self, f, path, rest=None):
        chunks = []
        reply = f.retrbinary("RETR " + path, chunks.append, rest=rest)
        return b"".join(chunks), reply

    def test_ftplib_downloads_and_resumes_on_both_families(self):
        for host, command in (("127.0.0.1", "PASV"), ("::1", "EPSV")):
            f = self.connect(host, "demo")
            f.set_debuglevel(0)
            data, reply = self.retrieve(f, "/demo/big.bin")
            self.assertEqual(reply, "226 file transfer done: %d" % BIG_SIZE, host)
            self.assertEqual(sha256(data), sha256(self.big), host)
            f.cwd("/demo")
            data, reply = self.retrieve(f, "big.bin", rest=1000001)
            self.assertEqual(reply, "226 file transfer done: %d" % (BIG_SIZE - 1000001), host)
            self.assertEqual(sha256(data), sha256(self.big[1000001:]), host)
            self.assertTrue(f.sendcmd(command).startswith(("227 ", "229 ")), host)
            f.quit()

    def test_ftplib_uploads_in_backup_mode(self):
        for host in ("127.0.0.1", "::1"):
            name = "ftplib_%s.bin" % ("v6" if ":" in host else "v4")
            f = self.connect(host, "demo.BACK")
            reply = f.storbinary("STOR " + name, io.BytesIO(self.big))
            self.assertEqual(reply, "226 file transfer done: %d" % BIG_SIZE, host)
            self.assertEqual(sha256(self.stored(name)), sha256(self.big), host)
            # Resume: the first part exists, the rest is sent from the offset.
            with open(os.path.join(self.backup, "half.bin"), "wb") as out:
                out.write(self.big[:2000000])
            reply = f.storbinary("STOR half.bin", io.BytesIO(self.big[2000000:]), rest=2000000)
            self.assertEqual(reply, "226 file transfer done: %d" % (BIG_SIZE - 2000000), host)
            self.assertEqual(sha256(self.stored("half.bin")), sha256(self.big), host)
            f.quit()

    def test_ftplib_protected_data_both_ways(self):
        for host in ("127.0.0.1", "::1"):
            f = self.connect(host, "demo.BACK", tls=True)
            reply = f.storbinary("STOR tls.bin", io.BytesIO(self.big))
            self.assertEqual(reply, "226 file transfer done: %d" % BIG_SIZE, host)
            self.assertEqual(sha256(self.stored("tls.bin")), sha256(self.big), host)
            data, reply = self.retrieve(f, "tls.bin")
            self.assertEqual(reply, "226 file transfer done: %d" % BIG_SIZE, host)
            self.assertEqual(sha256(data), sha256(self.big), host)
            f.quit()

    def curl(self, *args):
        result = subprocess.run(["curl", "-sS", "-v", "--max-time", "60", *args],
                                capture_output=True, timeout=90)
        return result.returncode, result.stderr.decode(errors="replace")

    def test_curl_downloads_and_uploads_over_ftp_and_ftps(self):
        port = self.instance.ftp_port
        source = os.path.join(self.work, "curl_source.bin")
        with open(source, "wb") as f:
            f.write(self.big)
        # --ignore-content-length: no SIZE query first; the download must not
        # depend on the file-management commands.
        for label, extra in (("ftp", []), ("ftps", ["--ssl-reqd", "-k"])):
            target = os.path.join(self.work, "curl_%s.bin" % label)
            code, log = self.curl(*extra, "--ignore-content-length", "-o", target,
                                  "ftp://demo:demopw@127.0.0.1:%d/demo/big.bin" % port)
            self.assertEqual(code, 0, log)
            self.assertIn("< 226 file transfer done: %d" % BIG_SIZE, log)
            with open(target, "rb") as f:
                self.assertEqual(sha256(f.read()), sha256(self.big), label)

            name = "curl_up_%s.bin" % label
            code, log = self.curl(*extra, "-T", source,
                                  "ftp://demo.BACK:demopw@127.0.0.1:%d/%s" % (port, name))
            self.assertEqual(code, 0, log)
            self.assertIn("< 226 file transfer done: %d" % BIG_SIZE, log)
            self.assertEqual(sha256(self.stored(name)), sha256(self.big), label)
        code, log = self.curl("-g", "--ignore-content-length",
                              "-o", os.path.join(self.work, "curl_v6.bin"),
                              "ftp://demo:demopw@[::1]:%d/demo/big.bin" % port)
        self.assertEqual(code, 0, log)
        self.assertIn("< 229 ", log)

    def test_large_transfers_run_at_loopback_speed(self):
        # A stream that waits on small socket buffers moved 64 MiB over
        # loopback in about 40 s; unthrottled it takes well under a second.
        # The limit only catches that kind of stall, it is no benchmark.
        port = self.instance.ftp_port
        size = 64 * 1024 * 1024
        source = os.path.join(self.share, "large.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(size))
        self.addCleanup(os.remove, source)
        for label, extra in (("pasv", []), ("port", ["--ftp-port", "-"])):
            result = subprocess.run(
                ["curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-w", "%{size_download}",
                 *extra, "ftp://demo:demopw@127.0.0.1:%d/demo/large.bin" % port],
                capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (0, str(size)),
                             "%s: %s" % (label, result.stderr))
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "15", "-T", source,
             "ftp://demo.BACK:demopw@127.0.0.1:%d/large_up.bin" % port],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.path.getsize(os.path.join(self.backup, "large_up.bin")), size)

    @unittest.skipIf(shutil.which("lftp") is None, "lftp is not installed")
    def test_lftp_protected_upload_and_download(self):
        source = os.path.join(self.work, "lftp_source.bin")
        target = os.path.join(self.work, "lftp_back.bin")
        with open(source, "wb") as f:
            f.write(self.big)
        script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                  "set ssl:verify-certificate no; set net:max-retries 1; "
                  "set net:timeout 20; set xfer:clobber on; "
                  "put %s -o lftp_up.bin; get lftp_up.bin -o %s; bye" % (source, target))
        result = subprocess.run(
            ["lftp", "-u", "demo.BACK,demopw", "-e", script,
             "ftp://127.0.0.1:%d" % self.instance.ftp_port],
            capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(sha256(self.stored("lftp_up.bin")), sha256(self.big))
        with open(target, "rb") as f:
            self.assertEqual(sha256(f.read()), sha256(self.big))


if __name__ == "__main__":
    unittest.main()
