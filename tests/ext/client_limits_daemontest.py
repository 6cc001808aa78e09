"""What one client, or a crowd of addresses, can take from the real daemon:
a full firewall table, sessions per address (FTP and HTTP), a client that
never logs in, and password guesses on connections opened in advance.
Each class runs its own instance, one after the other."""
import ftplib
import os
import re
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

ADMIN = ("boss", "bosspw")
# Plenty of idle workers: a connection that finds none is closed at once,
# which a test must not take for a refusal of its own.
POOL = {"Pool_low": 12, "Pool_high": 32}
WAIT_SECONDS = 20.0
# A well-formed request for a link that is not mapped: answered with 404.
UNKNOWN_LINK = b"GET /1a/fx_2b_3c.txt HTTP/1.1\r\nHost: t\r\n\r\n"

DENY = re.compile(r"200-ftp down:\d+ up:\d+ connect:\d+ deny:(\d+) ")
HTTP = re.compile(r"200-http stream max user:\d+ active:(\d+):(\d+) .* deny: (\d+)")
FAILS = re.compile(r" login succ:\d+ fail:(\d+) ")
WALL = re.compile(r"black ip num:(\d+)-(\d+) list:\d+ http firewall:.* "
                  r"ftp replaced:(\d+) http replaced:(\d+)")


def start_instance(settings):
    zd.refuse_if_foreign_instance()
    zd.become_subreaper()
    merged = {"Zorva_extend": {"Log_level": 1}, "Zorva_threadpool": dict(POOL)}
    for section, keys in settings.items():
        merged.setdefault(section, {}).update(keys)
    instance = zd.Instance(settings=merged)
    instance.write_config_file("myaccount.ini",
                               zd.account_ini("admin", ADMIN[0], ADMIN[1], 9) +
                               zd.account_ini("guest", "demo", "demopw", 1))
    instance.write_config_file("myshare.txt", "")
    instance.start()
    return instance


def info(instance):
    """INFO as the administrator, over IPv6 (its own address and family)."""
    f = zd.ftp_client("::1", instance.ftp_port, timeout=30)
    try:
        f.login(*ADMIN)
        return f.sendcmd("INFO")
    finally:
        f.quit()


def wait_info(instance, pattern, done):
    """Polls INFO until pattern's groups (as numbers) satisfy done; returns
    them (the last ones seen when the wait runs out)."""
    deadline = time.time() + WAIT_SECONDS
    while True:
        found = pattern.search(info(instance))
        values = tuple(int(v) for v in found.groups()) if found else None
        if (values is not None and done(values)) or time.time() > deadline:
            return values
        time.sleep(0.05)


def raw_connect(port, source="127.0.0.1", host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(10)
    if source and family == socket.AF_INET:
        s.bind((source, 0))
    s.connect((host, port))
    return s


def closed_without_bytes(s, timeout=10.0):
    """True when the server closed s without sending anything."""
    s.settimeout(timeout)
    try:
        return s.recv(64) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def closed_now(s):
    """True when the server has already closed s."""
    readable, _, _ = select.select([s], [], [], 0)
    if not readable:
        return False
    try:
        return s.recv(64, socket.MSG_PEEK) == b""
    except ConnectionResetError:
        return True


def wrong_password(f):
    """The reply to a wrong PASS (a refusal raises in ftplib)."""
    try:
        return f.sendcmd("PASS wrong")
    except ftplib.error_perm as refused:
        return str(refused)


class FullFirewallTable(unittest.TestCase):
    """One wrong password from each of more addresses than the table holds
    (or, with Loginfail_blackip=1, a connect and close) must not lock out
    127.0.0.1 or any other address that never failed."""
    SLOTS = 64
    CROWD = 70

    @classmethod
    def setUpClass(cls):
        cls.instance = start_instance({
            "Zorva_ftp": {"Loginfail_blackip": 1},
            "Zorva_Ipwall": {"Ipwall_listnum": cls.SLOTS, "Max_trytimes": 10}})

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()

    def test_crowd_of_single_failures_locks_nobody_out(self):
        port = self.instance.ftp_port
        for i in range(self.CROWD):
            source = "127.0.1.%d" % (i + 1)
            f = zd.ftp_client("127.0.0.1", port, timeout=10, source=source)
            if i % 2 == 0:
                f.sendcmd("USER demo")
                self.assertEqual(wrong_password(f), "550 Login failed", source)
            else:
                f.quit()
            f.close()
        # Each address's session counts its failure as it ends; 127.0.0.1
        # has a record too, from the start's check for the greeting.
        want = self.CROWD + 1 - self.SLOTS
        replaced = wait_info(self.instance, WALL, lambda v: v[2] == want)
        self.assertEqual(replaced, (0, 0, want, 0))
        for source in ("127.0.0.1", "127.0.2.1"):
            f = zd.ftp_client("127.0.0.1", port, timeout=10, source=source, attempts=5)
            self.assertTrue(f.login("demo", "demopw").startswith("230 Login OK"), source)
            f.quit()


class SessionsPerAddress(unittest.TestCase):
    """Idle connections of one address fill at most its cap (8 FTP sessions
    per family, 16 HTTP sessions); the next is closed without a greeting and
    counted, while other addresses are served. A client that never logs in
    is dropped at Login_timeout even when it sends nothing."""
    LOGIN_TIMEOUT = 60  # the smallest the settings allow
    DROP_MARGIN = 8.0

    @classmethod
    def setUpClass(cls):
        cls.instance = start_instance({
            "Zorva_option": {"Login_timeout": cls.LOGIN_TIMEOUT},
            "Zorva_http": {"Http_protectmode": 0}})
        # Opened first: the login timeout runs while the other tests do.
        cls.silent = raw_connect(cls.instance.ftp_port, source="127.0.0.9")
        cls.silent_since = time.time()

    @classmethod
    def tearDownClass(cls):
        cls.silent.close()
        cls.instance.stop_and_remove()

    def test_ftp_connections_over_the_cap_are_refused(self):
        port = self.instance.ftp_port
        denied = wait_info(self.instance, DENY, lambda v: True)[0]
        held = [zd.ftp_client("127.0.0.1", port, timeout=10, source="127.0.0.1")
                for _ in range(8)]
        over = raw_connect(port)
        self.assertTrue(closed_without_bytes(over), "the ninth session got a greeting")
        over.close()
        self.assertEqual(wait_info(self.instance, DENY, lambda v: v[0] == denied + 1),
                         (denied + 1,))
        for host, source in (("127.0.0.1", "127.0.0.2"), ("::1", None)):
            f = zd.ftp_client(host, port, timeout=10, source=source, attempts=5)
            self.assertTrue(f.login("demo", "demopw").startswith("230 Login OK"), host)
            f.quit()
        # A session that ends makes room again.
        held.pop().quit()
        f = zd.ftp_client("127.0.0.1", port, timeout=10, source="127.0.0.1")
        self.assertEqual(f.sendcmd("NOOP"), "200 Command OK")
        for f in held + [f]:
            f.quit()

    def test_http_connections_over_the_cap_are_refused(self):
        port = self.instance.http_port
        cap = 16
        denied = wait_info(self.instance, HTTP, lambda v: True)[2]
        held = []
        deadline = time.time() + WAIT_SECONDS
        while len(held) < cap and time.time() < deadline:
            # One that found no idle worker is closed at once: open another.
            held = [s for s in held if not closed_now(s)]
            held.append(raw_connect(port))
            wait_info(self.instance, HTTP, lambda v: v[0] >= len(held))
        self.assertEqual(wait_info(self.instance, HTTP, lambda v: v[0] == cap)[0], cap)
        over = raw_connect(port)
        over.sendall(UNKNOWN_LINK)
        self.assertTrue(closed_without_bytes(over), "the connection over the cap was served")
        over.close()
        self.assertEqual(wait_info(self.instance, HTTP, lambda v: v[2] == denied + 1)[2],
                         denied + 1)
        other = raw_connect(port, source="127.0.0.2")
        other.sendall(UNKNOWN_LINK)
        other.settimeout(10)
        answer = other.recv(64)
        self.assertTrue(answer.startswith(b"HTTP/1.1 404"), answer)
        other.close()
        for s in held:
            s.close()

    def test_client_that_sends_nothing_is_dropped_at_login_timeout(self):
        budget = self.LOGIN_TIMEOUT + self.DROP_MARGIN - (time.time() - self.silent_since)
        self.silent.settimeout(max(budget, 0.1))
        greeting = b""
        closed = False
        try:
            while True:
                chunk = self.silent.recv(512)
                if not chunk:
                    closed = True
                    break
                greeting += chunk
        except socket.timeout:
            pass
        except ConnectionResetError:
            closed = True
        held_for = time.time() - self.silent_since
        self.assertTrue(greeting.startswith(b"220 "), greeting)
        self.assertTrue(closed, "still open after %.1f s" % held_for)
        self.assertGreater(held_for, self.LOGIN_TIMEOUT - 2)


class PasswordsOnEarlierConnections(unittest.TestCase):
    """30 connections opened first, then one wrong password on each: only
    the try limit's number are checked, the rest are closed unchecked."""
    CONNECTIONS = 30
    TRIES = 10

    @classmethod
    def setUpClass(cls):
        cls.instance = start_instance({
            "Zorva_ftp": {"Max_users": 40, "Max_ipusers": 0},
            "Zorva_Ipwall": {"Max_trytimes": cls.TRIES}})

    @classmethod
    def tearDownClass(cls):
        # The test stops the daemon itself to read the flushed login log.
        if cls.instance.pid is None:
            cls.instance.cleanup()
        else:
            cls.instance.stop_and_remove()

    def test_guesses_stop_at_the_try_limit(self):
        port = self.instance.ftp_port
        source = "127.0.0.4"
        clients = []
        for _ in range(self.CONNECTIONS):
            f = zd.ftp_client("127.0.0.1", port, timeout=10, source=source)
            f.sendcmd("USER demo")
            clients.append(f)
        for i, f in enumerate(clients):
            self.assertEqual(wrong_password(f), "550 Login failed", i)
            f.close()
        self.assertEqual(wait_info(self.instance, FAILS, lambda v: True), (self.TRIES,))
        late = raw_connect(port, source=source)
        self.assertTrue(closed_without_bytes(late))
        late.close()
        self.instance.stop()
        log = self.instance.read_config_file("zfail.txt").decode(errors="replace")
        self.assertEqual(log.count("<Login fail> bad password"), self.TRIES, log)
        self.assertEqual(log.count("<ip deny> kicked by ipwall"),
                         self.CONNECTIONS - self.TRIES + 1, log)


if __name__ == "__main__":
    unittest.main()
