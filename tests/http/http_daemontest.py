"""Download links end to end against the real daemon: files mapped over FTP
(ftplib, curl) and fetched with curl (whole, byte ranges, HTTPS), wget and a
segmented aria2c; the owner rule of ordinary links across address
families; removal; and what the web side does with clients that send
garbage or nothing at all."""
import ftplib
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

BIG_SIZE = 3 * 1024 * 1024 + 4321  # several 512 KiB blocks and a short tail
GET_TIMEOUT = 12                   # the smallest head time the settings allow
LINK = re.compile(r"^200 ([0-9a-f]+/fx_[0-9a-f]+_[0-9a-f]+(?:\.\w+)?)$")
NOT_FOUND = b"HTTP/1.1 404 Not found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def have(tool):
    return shutil.which(tool) is not None


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def raw_exchange(port, request, source="127.0.0.1", host="127.0.0.1", timeout=15.0):
    """Sends request bytes (none when empty) and reads until the server
    closes; returns (bytes, seconds until the close)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if family == socket.AF_INET:
            s.bind((source, 0))
        s.connect((host, port))
        began = time.monotonic()
        if request:
            s.sendall(request)
        chunks = []
        while True:
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks), time.monotonic() - began


class DownloadLinks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.instance = zd.Instance(settings={
            "Zorva_http": {"Enable_httpsv4": 1, "Enable_httpsv6": 1,
                           "Http_send404": 1, "Http_badhead404": 1,
                           "Get_timeout": GET_TIMEOUT},
            "Zorva_Ipwall": {"Max_trytimes": 6}})
        cls.share = os.path.join(cls.instance.dir, "share")
        os.mkdir(cls.share)
        cls.big = os.urandom(BIG_SIZE)
        cls.small = b"0123456789" * 30
        for name, data in (("big.bin", cls.big), ("small.txt", cls.small),
                           ("other.txt", b"other file\n")):
            with open(os.path.join(cls.share, name), "wb") as f:
                f.write(data)
        cls.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("guest", "demo", "demopw", 1))
        cls.instance.write_config_file("myshare.txt", "0*demo*%s\n" % cls.share)
        cls.work = tempfile.mkdtemp(prefix="zorva_http_")
        cls.has_ipv6 = ipv6_loopback()
        cls.instance.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.instance.stop_and_remove()
        finally:
            shutil.rmtree(cls.work, ignore_errors=True)

    # ---- helpers ----

    def ftp(self, host="127.0.0.1", source=None):
        f = zd.ftp_client(host, self.instance.ftp_port, source=source)
        f.login("demo", "demopw")
        self.addCleanup(f.close)
        return f

    def map(self, f, command):
        reply = f.sendcmd(command)
        match = LINK.match(reply)
        self.assertIsNotNone(match, "%s: %s" % (command, reply))
        return match.group(1)

    def url(self, link, https=False, host="127.0.0.1"):
        if ":" in host:
            host = "[%s]" % host
        if https:
            return "https://%s:%d/%s" % (host, self.instance.https_port, link)
        return "http://%s:%d/%s" % (host, self.instance.http_port, link)

    def curl(self, *args):
        """curl's body, its head lines and its exit status."""
        if not have("curl"):
            self.skipTest("curl is not installed")
        head = os.path.join(self.work, "head.txt")
        body = os.path.join(self.work, "body.bin")
        for p in (head, body):
            if os.path.exists(p):
                os.remove(p)
        r = subprocess.run(["curl", "-sS", "-g", "--max-time", "60", "-D", head, "-o", body,
                            *args], capture_output=True, timeout=90)
        data = read(body) if os.path.exists(body) else b""
        lines = read(head).decode("latin-1") if os.path.exists(head) else ""
        return data, lines, r.returncode

    def request(self, link, extra=b"", host="127.0.0.1", source="127.0.0.1"):
        return raw_exchange(self.instance.http_port,
                            b"GET /" + link.encode() + b" HTTP/1.1\r\n" + extra + b"\r\n",
                            source=source, host=host)[0]

    # ---- cases ----

    def test_curl_fetches_whole_files_and_ranges(self):
        f = self.ftp()
        link = self.map(f, "MAPF /demo/big.bin")
        data, head, rc = self.curl(self.url(link))
        self.assertEqual(rc, 0, head)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertIn("Content-Length: %d\r\n" % BIG_SIZE, head)
        self.assertIn("Content-Type: application/octet-stream\r\n", head)
        self.assertEqual(sha256(data), sha256(self.big))

        data, head, rc = self.curl("-H", "Range: bytes=100-", self.url(link))
        self.assertEqual(rc, 0, head)
        self.assertTrue(head.startswith("HTTP/1.1 206 OK\r\n"), head)
        self.assertIn("Content-Range: bytes 100-%d/%d\r\n" % (BIG_SIZE - 1, BIG_SIZE), head)
        self.assertEqual(sha256(data), sha256(self.big[100:]))

        data, head, rc = self.curl("-H", "Range: bytes=0-1", self.url(link))
        self.assertEqual(rc, 0, head)
        self.assertIn("Content-Range: bytes 0-1/%d\r\n" % BIG_SIZE, head)
        self.assertEqual(data, self.big[:2])

        # A range across a block boundary.
        first, last = 524000, 1049000
        data, head, rc = self.curl("-r", "%d-%d" % (first, last), self.url(link))
        self.assertEqual(rc, 0, head)
        self.assertEqual(sha256(data), sha256(self.big[first:last + 1]))

        # An end before the start is a bad head: the 404 answer, no data.
        answer = self.request(link, b"Range: bytes=5-3\r\n")
        self.assertEqual(answer, NOT_FOUND)

    def test_range_quirks_kept_for_existing_clients(self):
        f = self.ftp()
        link = self.map(f, "MAPF /demo/small.txt")
        size = len(self.small)
        # A start beyond the file: closed without an answer.
        self.assertEqual(self.request(link, b"Range: bytes=%d-\r\n" % (size + 10)), b"")
        # "bytes=0-0" and a Range without "bytes=": the whole file, as 206.
        for extra in (b"Range: bytes=0-0\r\n", b"Range: 10-20\r\n"):
            answer = self.request(link, extra)
            head, _, body = answer.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 206 OK\r\n"), answer[:200])
            self.assertIn(b"Content-Range: bytes 0-%d/%d" % (size - 1, size), head)
            self.assertEqual(body, self.small, extra)
        # The content type follows the extension.
        answer = self.request(link)
        self.assertIn(b"Content-Type: text/plain\r\n", answer.partition(b"\r\n\r\n")[0])

    def test_https_wget_and_segmented_download(self):
        f = self.ftp()
        link = self.map(f, "MAPF /demo/big.bin")
        data, head, rc = self.curl("-k", self.url(link, https=True))
        self.assertEqual(rc, 0, head)
        self.assertEqual(sha256(data), sha256(self.big))
        data, head, rc = self.curl("-k", "-r", "1000-1999", self.url(link, https=True))
        self.assertEqual(rc, 0, head)
        self.assertEqual(data, self.big[1000:2000])

        for tool in ("wget", "aria2c"):
            if not have(tool):
                self.skipTest("%s is not installed" % tool)
        out = os.path.join(self.work, "wget.bin")
        r = subprocess.run(["wget", "-q", "-O", out, self.url(link)],
                           capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(read(out)), sha256(self.big))
        r = subprocess.run(["wget", "-q", "--no-check-certificate", "-O", out,
                            self.url(link, https=True)], capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(read(out)), sha256(self.big))

        out_dir = os.path.join(self.work, "aria")
        os.makedirs(out_dir, exist_ok=True)
        r = subprocess.run(["aria2c", "-q", "-x", "4", "-s", "4", "-k", "1M",
                            "--allow-overwrite=true", "--auto-file-renaming=false",
                            "--file-allocation=none", "-d", out_dir, "-o", "aria.bin",
                            self.url(link)], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sha256(read(os.path.join(out_dir, "aria.bin"))),
                         sha256(self.big))

    def test_ordinary_links_stay_with_their_family_long_links_do_not(self):
        if not self.has_ipv6:
            self.skipTest("no IPv6 loopback on this host")
        f = self.ftp()
        ordinary = self.map(f, "MAPF /demo/small.txt")
        shared = self.map(f, "LMPF /demo/other.txt")
        self.addCleanup(lambda: f.sendcmd("UMAP /demo/other.txt"))
        self.assertEqual(self.request(ordinary, host="::1"), NOT_FOUND)
        data, head, rc = self.curl(self.url(ordinary, host="::1"))
        self.assertTrue(head.startswith("HTTP/1.1 404 Not found\r\n"), head)
        for host in ("127.0.0.1", "::1"):
            data, head, rc = self.curl(self.url(shared, host=host))
            self.assertEqual(rc, 0, head)
            self.assertEqual(data, b"other file\n", host)
        # From another IPv4 address only the long link answers.
        self.assertEqual(self.request(ordinary, source="127.0.0.5"), NOT_FOUND)
        self.assertTrue(self.request(shared, source="127.0.0.5").endswith(b"other file\n"))

    def test_removed_links_answer_404_at_once(self):
        f = self.ftp()
        shared = self.map(f, "LMPF /demo/small.txt")
        self.assertEqual(f.sendcmd("GLMP"), "200 " + shared)
        self.assertTrue(self.request(shared).endswith(self.small))
        self.assertEqual(f.sendcmd("UMAP /demo/small.txt"), "200 command ok [1]")
        self.assertEqual(self.request(shared), NOT_FOUND)

    def test_garbage_heads_get_the_sender_blocked(self):
        # An address of its own, so that the other cases stay admitted.
        source = "127.0.0.2"
        f = self.ftp(source=source)
        shared = self.map(f, "LMPF /demo/other.txt")
        self.addCleanup(lambda: f.sendcmd("UMAP /demo/other.txt"))
        answers = []
        for _ in range(40):
            answer = raw_exchange(self.instance.http_port, b"POST /x HTTP/1.1\r\n\r\n",
                                  source=source)[0]
            answers.append(answer)
            if answer == b"":
                break
        self.assertEqual(answers[-1], b"", "never blocked")
        self.assertGreater(len(answers), 2)
        self.assertTrue(all(a == NOT_FOUND for a in answers[:-1]))
        # Blocked even for a good request; other addresses are served.
        self.assertEqual(self.request(shared, source=source), b"")
        self.assertTrue(self.request(shared).endswith(b"other file\n"))
        # Mapping again lets the address fetch once more.
        link = self.map(f, "MAPF /demo/small.txt")
        self.assertTrue(self.request(link, source=source).endswith(self.small))

    def test_silent_client_is_dropped_at_the_head_time_limit(self):
        # While nothing is mapped the server would not wait for a head.
        self.map(self.ftp(), "MAPF /demo/small.txt")
        answer, seconds = raw_exchange(self.instance.http_port, b"", source="127.0.0.3",
                                       timeout=GET_TIMEOUT + 20)
        self.assertEqual(answer, b"")
        self.assertGreaterEqual(seconds, GET_TIMEOUT - 1)
        self.assertLess(seconds, GET_TIMEOUT + 6)

    def test_curl_maps_and_fetches_as_the_readme_shows(self):
        if not have("curl"):
            self.skipTest("curl is not installed")
        r = subprocess.run(["curl", "-sS", "-v", "-Q", "MAPF /demo/big.bin", "-u", "demo:demopw",
                            "ftp://127.0.0.1:%d/" % self.instance.ftp_port],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        match = re.search(r"^< 200 ([0-9a-f]+/fx_[0-9a-f]+_[0-9a-f]+\.bin)\r?$",
                          r.stderr.decode("latin-1"), re.M)
        self.assertIsNotNone(match, r.stderr)
        data, head, rc = self.curl(self.url(match.group(1)))
        self.assertEqual(rc, 0, head)
        self.assertEqual(sha256(data), sha256(self.big))


if __name__ == "__main__":
    unittest.main()
