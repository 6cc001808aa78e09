#!/usr/bin/env python3
"""Stress run of the real ZorvaSvr: hostile clients, faults and load on
loopback, against a private instance in a temporary directory.

After every repetition of a scenario the run checks that the daemon still
serves a normal client (login, LIST, a download compared byte for byte),
that its open descriptors and session slots are back to the idle figures,
that its threads are within the pool's marks and that every uploaded file
is what was sent (or, for a cut upload, a prefix of it). Resident memory is
sampled after each repetition; growth across the measured repetitions
(after a warm-up one) beyond RSS_TOLERANCE_KIB fails the scenario.

    python3 bench/stress.py [--list] [--only NAME[,NAME]] [--quick]
                            [--soak-minutes N] [--json FILE]

ZORVA_BIN names the built daemon (bench/stress.sh builds it and sets it).
Needs root (the daemon's pid file) and holds the host-wide daemon lock
(HOST_LOCK_PATH) while the daemon runs.
"""
import argparse
import faulthandler
import ftplib
import io
import hashlib
import json
import os
import random
import re
import select
import signal
import shutil
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "support"))
import zorva_daemon as zd  # noqa: E402

# Held by every run that starts a daemon on this host (tests, benchmarks),
# so that runs of several checkouts take turns on the host-wide markers.
HOST_LOCK_PATH = "/run/zorva-daemon.lock"

# Settings at their smallest allowed values where a scenario waits for them.
LOGIN_TIMEOUT = 60
NOOP_TIMEOUT = 480
GET_TIMEOUT = 12
MAX_TRIES = 6          # smaller values are replaced by larger defaults
RECORD_SECONDS = 300   # the shortest block the firewall allows
POOL_LOW, POOL_HIGH, POOL_MAX = 8, 32, 256
MAX_USERS = 63
# The daemon's own bounds on a TLS handshake: AUTH on the control line and
# the HTTPS accept.
AUTH_HANDSHAKE_SECONDS = 65
HTTPS_HANDSHAKE_SECONDS = 64
DROP_MARGIN = 6.0      # seconds a drop may come after its time-out
SETTLE_SECONDS = 10.0
RSS_TOLERANCE_KIB = 4096
THREAD_SPARE = 2       # mail and backup threads may come and go

SETTINGS = {
    # The scenarios load the daemon from a few loopback addresses, far past
    # what one client may hold by default: the per-address caps are off
    # (the suite's client_limits_daemontest checks them).
    "Zorva_ftp": {"Max_users": MAX_USERS, "Loginfail_blackip": 0,
                  "Service_ipv4tls": 1, "Service_ipv6tls": 1, "Max_ipusers": 0},
    "Zorva_option": {"Login_timeout": LOGIN_TIMEOUT, "Noop_timeout": NOOP_TIMEOUT,
                     "File_transfertimeout": 60, "Connect_timeout": 12,
                     "Joint_cmdtimeout": 16},
    "Zorva_extend": {"Econn_connecttimeout": 12, "Econn_datawaittimeout": 12,
                     "Log_level": 1},
    "Zorva_http": {"Enable_httpsv4": 1, "Enable_httpsv6": 1, "Max_ipsession": 0,
                   "Get_timeout": GET_TIMEOUT, "File_sendtimeout": 600},
    "Zorva_filemap": {"Max_items": 512, "Timeout_normal": 72},
    "Zorva_threadpool": {"Pool_low": POOL_LOW, "Pool_high": POOL_HIGH,
                         "Pool_maxthread": POOL_MAX},
    "Zorva_Ipwall": {"Max_trytimes": MAX_TRIES, "Record_seconds": RECORD_SECONDS,
                     "Loop_scangapsec": 60, "Ipwall_listnum": 128},
}

LINK = re.compile(r"^200 ([0-9a-f]+/fx_[0-9a-f]+_[0-9a-f]+(?:\.\w+)?)$")
ACTIVE = re.compile(r"max ftp user:(\d+) active (\d+):(\d+)")
HTTP_ACTIVE = re.compile(r"http stream max user:(\d+) active:(\d+):(\d+)")
POOL = re.compile(r"thread pool: add (\d+) : del (\d+) max:(\d+) active:(\d+) wait:(\d+)")
DENY = re.compile(r"ftp down:(\d+) up:(\d+) connect:(\d+) deny:(\d+)")


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def rst_close(sock):
    """Closes with a reset instead of an orderly shutdown."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def connect(host, port, source=None, timeout=10.0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        if source:
            s.bind((source, 0))
        s.connect((host, port))
    except OSError:
        s.close()
        raise
    return s


def read_greeting(s, timeout=10.0):
    """The greeting line, or b"" when the server closed without one."""
    s.settimeout(timeout)
    data = b""
    try:
        while not data.endswith(b"\r\n"):
            chunk = s.recv(512)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def client_hello():
    """The bytes of a real TLS ClientHello."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Tally:
    def __init__(self):
        self.lock = threading.RLock()
        self.counts = {}
        self.errors = []
        self.kinds = {}

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def error(self, text):
        """Counts the error; keeps the first example of each kind (the
        text without its numbers) and reports a count per kind."""
        kind = re.sub(r"\d+", "N", text)
        with self.lock:
            self.add("errors")
            n = self.kinds.get(kind, 0)
            self.kinds[kind] = n + 1
            if n == 0 and len(self.errors) < 30:
                self.errors.append(text)

    def summary(self):
        with self.lock:
            out = list(self.errors)
            out += ["%d times: %s" % (n, k) for k, n in self.kinds.items() if n > 1]
            return out


def run_threads(fn, arg_list):
    """Runs fn once per argument in its own thread and waits for all;
    returns the seconds it took."""
    began = time.monotonic()
    ths = [threading.Thread(target=fn, args=(a,)) for a in arg_list]
    for th in ths:
        th.start()
    for th in ths:
        th.join()
    return time.monotonic() - began


class Daemon:
    """The private instance: its files, the daemon process and the idle
    figures the checks compare with."""

    def __init__(self):
        self.instance = zd.Instance(settings=SETTINGS)
        d = self.instance.dir
        self.share = os.path.join(d, "share")
        self.up = os.path.join(d, "up")
        os.mkdir(self.share)
        os.mkdir(self.up)
        rng = random.Random(7)
        self.files = {}
        for name, size in (("check.bin", 1 << 20), ("big.bin", 48 << 20),
                           ("s0.bin", 0), ("s1.bin", 1), ("s2.bin", 4095),
                           ("s3.bin", 65536), ("s4.bin", 300001),
                           ("s5.bin", 1 << 20), ("s6.bin", 3 * (1 << 20) + 17)):
            data = rng.randbytes(size)
            self.files[name] = data
            with open(os.path.join(self.share, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(self.share, "dir"))
        for i in range(50):
            with open(os.path.join(self.share, "dir", "n%03d.txt" % i), "w") as f:
                f.write("x" * i)
        self.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("admin", "boss", "bosspw", 9, self.up) +
            zd.account_ini("guest", "demo", "demopw", 1, self.up))
        self.instance.write_config_file("myshare.txt", "0*demo*%s\n" % self.share)
        self.pid = None
        self.uploads = []          # (name, data sent, complete expected)
        self.uploads_lock = threading.Lock()
        self.base = {}

    @property
    def ftp_port(self):
        return self.instance.ftp_port

    # --- process figures ---

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def fd_targets(self):
        out = {}
        base = "/proc/%d/fd" % self.pid
        for name in os.listdir(base):
            try:
                out[int(name)] = os.readlink(os.path.join(base, name))
            except OSError:
                pass
        return out

    def describe_extra_fds(self):
        """What the descriptors beyond the idle set are: files by path,
        sockets by the /proc/net table that lists their inode."""
        extra = []
        for fd, target in sorted(self.fd_targets().items()):
            if self.base_targets.get(fd) == target:
                continue
            m = re.match(r"socket:\[(\d+)\]", target)
            if m:
                where = "?"
                for table in ("tcp", "tcp6", "udp", "udp6", "raw", "raw6", "unix", "netlink"):
                    try:
                        with open("/proc/%d/net/%s" % (self.pid, table)) as f:
                            for line in f:
                                if (" %s " % m.group(1)) in line:
                                    where = "%s: %s" % (table, " ".join(line.split()[:4]))
                                    break
                    except OSError:
                        continue
                    if where != "?":
                        break
                target += " (%s)" % where
            extra.append("fd %d -> %s" % (fd, target))
        return extra

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def start(self):
        self.pid = self.instance.start()
        self.baseline()

    def stop(self, timeout=20.0):
        began = time.monotonic()
        self.instance.run("-stop")
        deadline = began + timeout
        while zd.process_alive(self.pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        took = time.monotonic() - began
        try:
            zd.reap_any(timeout=2)
        except (TimeoutError, ChildProcessError):
            pass
        return took

    # --- clients ---

    def ftp(self, host="127.0.0.1", user="demo", password="demopw", tls=False,
            source=None, timeout=30):
        f = (ftplib.FTP_TLS if tls else ftplib.FTP)(
            timeout=timeout, source_address=(source, 0) if source else None)
        f.connect(host, self.ftp_port)
        f.login(user, password)
        if tls:
            f.prot_p()
        return f

    def info(self):
        """Figures from INFO, taken over IPv6 as the administrator; the
        administrator's own session is not counted."""
        f = self.ftp("::1", "boss", "bosspw")
        try:
            text = f.sendcmd("INFO")
        finally:
            try:
                f.quit()
            except (OSError, EOFError, ftplib.Error):
                f.close()
        out = {"text": text}
        m = ACTIVE.search(text)
        out["ftp_active"] = (int(m.group(2)), int(m.group(3)) - 1)
        m = HTTP_ACTIVE.search(text)
        out["http_active"] = (int(m.group(2)), int(m.group(3)))
        m = POOL.search(text)
        out["pool_running"], out["pool_idle"] = int(m.group(4)), int(m.group(5))
        m = DENY.search(text)
        out["deny"] = int(m.group(4))
        return out

    def normal_client(self, host="127.0.0.1"):
        """Login, LIST and a download compared byte for byte; retried a few
        times because a burst may have left no idle worker for a moment."""
        last = None
        for _ in range(5):
            try:
                f = self.ftp(host)
                lines = []
                f.retrlines("LIST /demo", lines.append)
                chunks = []
                f.retrbinary("RETR /demo/check.bin", chunks.append)
                f.quit()
                if not any("check.bin" in x for x in lines):
                    return "LIST lacks check.bin"
                if b"".join(chunks) != self.files["check.bin"]:
                    return "download differs from the file"
                return None
            except (OSError, EOFError, ftplib.Error) as e:
                last = "%s: %s" % (type(e).__name__, e)
                time.sleep(1)
        return "normal client failed: %s" % last

    def baseline(self):
        for host in ("127.0.0.1", "::1"):
            err = self.normal_client(host)
            if err:
                raise RuntimeError("fresh daemon: " + err)
        time.sleep(1.0)
        info = self.info()
        time.sleep(0.3)
        self.base = {"fds": self.fds(), "threads": self.threads(), "rss": self.rss_kib(),
                     "pool_running": info["pool_running"], "pool_idle": info["pool_idle"]}
        self.base["other_threads"] = self.base["threads"] - info["pool_running"]
        self.base_targets = self.fd_targets()

    def register_upload(self, name, data, complete):
        with self.uploads_lock:
            self.uploads.append((name, data, complete))

    def verify_uploads(self):
        """Every stored upload is what was sent, a cut one a prefix of it;
        the files are removed afterwards."""
        errors, checked = [], 0
        with self.uploads_lock:
            items, self.uploads = self.uploads, []
        for name, data, complete in items:
            path = os.path.join(self.up, name)
            try:
                with open(path, "rb") as f:
                    stored = f.read()
            except FileNotFoundError:
                if complete:
                    errors.append("upload %s missing" % name)
                continue
            checked += 1
            if complete and stored != data:
                errors.append("upload %s: %d bytes stored, %d sent, differ" %
                              (name, len(stored), len(data)))
            elif not complete and stored != data[:len(stored)]:
                errors.append("cut upload %s: %d stored bytes are no prefix of the %d sent" %
                              (name, len(stored), len(data)))
        for name in os.listdir(self.up):
            os.remove(os.path.join(self.up, name))
        return checked, errors

    def check_after(self):
        """The checks after each repetition; returns (figures, errors)."""
        errors = []
        fig = {}
        err = self.normal_client("127.0.0.1") or self.normal_client("::1")
        if err:
            errors.append(err)
        checked, up_errors = self.verify_uploads()
        fig["uploads_checked"] = checked
        errors.extend(up_errors)
        began = time.monotonic()
        deadline = began + SETTLE_SECONDS
        info = None
        while True:
            fds = self.fds()
            try:
                info = self.info()
            except (OSError, EOFError, ftplib.Error) as e:
                info = None
                last = str(e)
            ok = (info is not None and fds <= self.base["fds"]
                  and info["ftp_active"] == (0, 0) and info["http_active"] == (0, 0)
                  and info["pool_idle"] <= POOL_HIGH + 1)
            if ok or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        fig["settle_s"] = round(time.monotonic() - began, 1)
        # Counted before INFO: right after its QUIT reply the daemon may still
        # hold the administrator's own control socket for a moment.
        fig["fds"] = fds
        fig["threads"] = self.threads()
        fig["rss_kib"] = self.rss_kib()
        if info is None:
            errors.append("INFO failed: %s" % last)
            return fig, errors
        fig["slots"] = info["ftp_active"]
        fig["http_active"] = info["http_active"]
        fig["pool"] = (info["pool_running"], info["pool_idle"])
        if fig["fds"] > self.base["fds"]:
            errors.append("descriptors %d, idle figure %d: %s" %
                          (fig["fds"], self.base["fds"], "; ".join(self.describe_extra_fds())))
        if info["ftp_active"] != (0, 0):
            errors.append("FTP slots in use %s after settling" % (info["ftp_active"],))
        if info["http_active"] != (0, 0):
            errors.append("HTTP sessions active %s after settling" % (info["http_active"],))
        if info["pool_idle"] > POOL_HIGH + 1:
            errors.append("%d idle workers, above the high mark %d" %
                          (info["pool_idle"], POOL_HIGH))
        busy = info["pool_running"] - info["pool_idle"]
        if busy > 2:
            errors.append("%d workers busy at idle" % busy)
        other = fig["threads"] - info["pool_running"]
        if other > self.base["other_threads"] + THREAD_SPARE:
            errors.append("%d threads outside the pool, %d at idle" %
                          (other, self.base["other_threads"]))
        if fig["threads"] > self.base["other_threads"] + POOL_MAX + THREAD_SPARE:
            errors.append("%d threads, above the pool's maximum" % fig["threads"])
        return fig, errors


# --- scenarios ------------------------------------------------------------------

def sc_churn(d, quick, rep):
    """Connections opened and closed as fast as possible on the FTP control
    port, both families; half send nothing (half of those close with a
    reset), the other half read the greeting and send a command."""
    total = 300 if quick else 2000
    t = Tally()
    workers = 4

    def run(w):
        for i in range(w, total, workers):
            host = "::1" if i % 2 else "127.0.0.1"
            try:
                s = connect(host, d.ftp_port, timeout=10)
            except OSError as e:
                t.error("connect %s: %s" % (host, e))
                continue
            kind = (i // 2) % 4
            try:
                if kind == 0:
                    s.close()
                    t.add("silent_close")
                elif kind == 1:
                    rst_close(s)
                    t.add("silent_reset")
                else:
                    g = read_greeting(s)
                    if not g.startswith(b"220 "):
                        t.add("refused")
                    else:
                        t.add("greeted")
                        s.sendall(b"USER demo\r\n" if kind == 2 else b"QUIT\r\n")
                    s.close()
            except OSError:
                t.add("reset_by_server")
                s.close()

    took = run_threads(run, range(workers))
    fig = dict(t.counts, connections=total, seconds=round(took, 2),
               per_second=round(total / took))
    errors = t.summary()
    if t.counts.get("refused", 0) > total // 20:
        errors.append("%d of %d connections got no greeting" % (t.counts["refused"], total))
    return fig, errors


def sc_slots(d, quick, rep):
    """Every IPv4 slot held by an idle connection: IPv6 clients keep
    working, new IPv4 clients are refused at once."""
    held, errors = [], []
    fig = {}
    try:
        for _ in range(MAX_USERS):
            for attempt in range(5):
                s = connect("127.0.0.1", d.ftp_port)
                if read_greeting(s).startswith(b"220 "):
                    held.append(s)
                    break
                s.close()
                time.sleep(0.2)
        fig["held"] = len(held)
        info = d.info()
        fig["slots_full"] = info["ftp_active"]
        if info["ftp_active"][0] != MAX_USERS:
            errors.append("INFO shows %d IPv4 sessions with %d held" %
                          (info["ftp_active"][0], len(held)))
        deny_before = info["deny"]
        times = []
        for _ in range(10 if quick else 40):
            began = time.monotonic()
            s = connect("127.0.0.1", d.ftp_port)
            g = read_greeting(s, timeout=15)
            times.append(time.monotonic() - began)
            s.close()
            if g:
                errors.append("IPv4 client past the full table got %r" % g[:40])
        fig["refusal_ms_max"] = round(max(times) * 1000, 1)
        fig["refusal_ms_median"] = round(sorted(times)[len(times) // 2] * 1000, 1)
        if max(times) > 1.0:
            errors.append("a refusal took %.2f s (queued, not refused)" % max(times))
        v6 = Tally()

        def v6client(_):
            for _ in range(2 if quick else 5):
                err = d.normal_client("::1")
                if err:
                    v6.error("IPv6 client: " + err)
                else:
                    v6.add("ok")
        ths = [threading.Thread(target=v6client, args=(i,)) for i in range(4)]
        for th in ths:
            th.start()
        for th in ths:
            th.join()
        fig["ipv6_clients_ok"] = v6.counts.get("ok", 0)
        errors.extend(v6.summary())
        info = d.info()
        fig["deny_counted"] = info["deny"] - deny_before
    finally:
        for s in held:
            s.close()
    return fig, errors


def dribble(host, port, head, source=None, limit=90.0, tls_hello=None, expect=None,
            ftp=False, filler=b"abcdefghij"):
    """Connects, sends `head` (after the greeting when `ftp`; with `expect`,
    waits for that reply and then sends half of `tls_hello`), then one byte
    of `filler` a second (nothing after a half handshake); returns the
    seconds until the server closed, or None when it was still open after
    `limit` seconds."""
    s = connect(host, port, source=source, timeout=15)
    began = time.monotonic()
    try:
        if ftp and not read_greeting(s).startswith(b"220 "):
            return -1.0
        if expect is not None:
            s.sendall(head)
            if not read_greeting(s).startswith(expect):
                return -2.0
        elif head:
            s.sendall(head)
        if tls_hello is not None:
            s.sendall(tls_hello[:len(tls_hello) // 2])
            filler = None
        return trickle(s, began, limit, filler)
    finally:
        s.close()


def trickle(s, began, limit, filler):
    """Sends one byte of `filler` a second (nothing when it is None) and
    drains what comes back; returns the seconds from `began` until the
    server closed, or None when it was still open after `limit` seconds."""
    i = 0
    while time.monotonic() - began < limit:
        r, _, _ = select.select([s], [], [], 1.0)
        if r:
            try:
                data = s.recv(4096)
            except OSError:
                return time.monotonic() - began
            if not data:
                return time.monotonic() - began
            continue
        if filler is not None:
            try:
                s.sendall(filler[i % len(filler):i % len(filler) + 1])
            except OSError:
                return time.monotonic() - began
            i += 1
    return None


def sc_slow(d, quick, rep):
    """Slow clients: a byte a second on the FTP control line before login
    (whole NOOP lines, so each line reaches the server) and on the HTTP
    request head; TLS handshakes stopped half-way (AUTH TLS on FTP,
    HTTPS), and a client that sends nothing at all before login. Each must
    be dropped at its time-out. A line that never ends after login is held
    up to the silence time-out; the soak measures that one."""
    hello = client_hello()
    inst = d.instance
    src = "127.0.1.%d" % (10 + rep)
    line = b"NOOP\r\n"
    cases = [
        ("ftp_v4_noop_lines_before_login", LOGIN_TIMEOUT + len(line),
         lambda: dribble("127.0.0.1", inst.ftp_port, b"", source=src, ftp=True, filler=line)),
        ("ftp_v6_noop_lines_before_login", LOGIN_TIMEOUT + len(line),
         lambda: dribble("::1", inst.ftp_port, b"", ftp=True, filler=line)),
        ("ftp_v4_silent_before_login", LOGIN_TIMEOUT,
         lambda: dribble("127.0.0.1", inst.ftp_port, b"", source=src, ftp=True, filler=None)),
        ("http_v4_head", GET_TIMEOUT,
         lambda: dribble("127.0.0.1", inst.http_port, b"GET /x HTTP/1.1\r\nHost: a\r\nX-A: ",
                         source=src)),
        ("ftp_auth_tls_half_hello", AUTH_HANDSHAKE_SECONDS,
         lambda: dribble("127.0.0.1", inst.ftp_port, b"AUTH TLS\r\n", source=src, ftp=True,
                         tls_hello=hello, expect=b"234")),
        ("https_v4_half_hello", HTTPS_HANDSHAKE_SECONDS,
         lambda: dribble("127.0.0.1", inst.https_port, b"", source=src, tls_hello=hello)),
    ]
    if rep == 0:
        # ::1 is the only IPv6 loopback address and a failed head counts
        # against it in the web firewall, so the IPv6 web cases run once.
        cases += [
            ("http_v6_head", GET_TIMEOUT,
             lambda: dribble("::1", inst.http_port, b"GET /x HTTP/1.1\r\nHost: a\r\nX-A: ")),
            ("https_v6_half_hello", HTTPS_HANDSHAKE_SECONDS,
             lambda: dribble("::1", inst.https_port, b"", tls_hello=hello)),
        ]
    # The web side serves (and so reads heads) only while some map exists.
    mappers = [Mapper(d), Mapper(d, "::1")]
    results, errors = {}, []

    def run(name, limit, fn):
        try:
            results[name] = fn()
        except OSError as e:
            errors.append("%s: %s" % (name, e))
    ths = [threading.Thread(target=run, args=c) for c in cases]
    for th in ths:
        th.start()
    # While they hang on, the daemon still serves normal clients.
    time.sleep(3)
    err = d.normal_client()
    if err:
        errors.append("during slow clients: " + err)
    for th in ths:
        th.join()
    for m in mappers:
        m.close()
    fig = {}
    for name, limit, _ in cases:
        took = results.get(name)
        fig[name] = None if took is None else round(took, 1)
        if took is None:
            errors.append("%s: still open after %.0f s" % (name, 90.0))
        elif took < 0:
            errors.append("%s: unexpected reply before the slow part" % name)
        elif took > limit + DROP_MARGIN:
            errors.append("%s: dropped after %.1f s, time-out %d s" % (name, took, limit))
        elif took < min(limit, GET_TIMEOUT) - 1:
            errors.append("%s: dropped after %.1f s, before its time-out %d s" %
                          (name, took, limit))
    return fig, errors


class Mapper:
    """A logged-in session that keeps its map of big.bin alive."""

    def __init__(self, d, host="127.0.0.1"):
        self.f = d.ftp(host)
        m = LINK.match(self.f.sendcmd("MAPF /demo/big.bin"))
        if not m:
            raise RuntimeError("MAPF gave no link")
        self.link = m.group(1)

    def close(self):
        try:
            self.f.quit()
        except (OSError, EOFError, ftplib.Error):
            self.f.close()


def http_range(d, link, first, last, https=False, host="127.0.0.1", cut_after=None,
               source=None):
    """GET with one byte range; returns (status, body). With cut_after the
    connection is reset after that many body bytes."""
    port = d.instance.https_port if https else d.instance.http_port
    s = connect(host, port, source=source, timeout=30)
    try:
        if https:
            s = tls_context().wrap_socket(s, server_hostname="localhost")
        s.sendall(("GET /%s HTTP/1.1\r\nHost: localhost\r\nRange: bytes=%d-%d\r\n"
                   "Connection: close\r\n\r\n" % (link, first, last)).encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                return 0, buf
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        while True:
            if cut_after is not None and len(body) >= cut_after:
                rst_close(s)
                return status, body
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return status, body
    finally:
        try:
            s.close()
        except OSError:
            pass


def sc_cut(d, quick, rep):
    """Transfers cut by the client with a reset: mid-RETR, mid-STOR and
    mid-HTTP range request; cut uploads must be a prefix of what was sent."""
    total = 150 if quick else 1000
    big = d.files["big.bin"]
    t = Tally()
    # An ordinary map is served only to the address that made it.
    mappers = {"127.0.0.1": Mapper(d), "::1": Mapper(d, "::1")}
    workers = 4
    rng_seed = rep * 1000

    def run(w):
        rng = random.Random(rng_seed + w)
        host = "::1" if w % 2 else "127.0.0.1"
        down = up = None
        for i in range(w, total, workers):
            kind = i % 3
            try:
                if kind == 0:
                    if down is None:
                        down = d.ftp(host)
                        down.voidcmd("TYPE I")
                    conn = down.transfercmd("RETR /demo/big.bin")
                    want = rng.randrange(1, 4 << 20)
                    got = bytearray()
                    while len(got) < want:
                        chunk = conn.recv(min(262144, want - len(got)))
                        if not chunk:
                            break
                        got += chunk
                    rst_close(conn)
                    if bytes(got) != big[:len(got)]:
                        t.error("RETR: received bytes differ from the file")
                    try:
                        down.voidresp()
                    except ftplib.Error:
                        pass
                    t.add("retr_cut")
                    if i % 10 == 0:     # now and then the whole session goes
                        rst_close(down.sock)
                        down = None
                        t.add("session_reset")
                elif kind == 1:
                    if up is None:
                        up = d.ftp(host, user="demo.BACK")
                        up.voidcmd("TYPE I")
                    name = "cut_%d_%d.bin" % (rep, i)
                    data = rng.randbytes(rng.randrange(1, 3 << 20))
                    conn = up.transfercmd("STOR " + name)
                    cut_at = rng.randrange(0, len(data))
                    try:
                        conn.sendall(data[:cut_at])
                    except OSError:
                        pass
                    rst_close(conn)
                    try:
                        up.voidresp()
                    except ftplib.Error:
                        pass
                    d.register_upload(name, data, False)
                    t.add("stor_cut")
                else:
                    first = rng.randrange(0, len(big) - 1)
                    last = min(len(big) - 1, first + rng.randrange(1, 8 << 20))
                    cut = rng.randrange(0, last - first + 1)
                    status, body = http_range(d, mappers[host].link, first, last, cut_after=cut,
                                              host=host)
                    if status != 206:
                        t.error("HTTP range: status %d" % status)
                    elif body != big[first:first + len(body)]:
                        t.error("HTTP range: body differs from the file")
                    t.add("http_cut")
            except (OSError, EOFError, ftplib.Error) as e:
                t.add("client_side_failures")
                t.error("%s #%d: %s: %s" % (("RETR", "STOR", "HTTP")[kind], i,
                                            type(e).__name__, e))
                for s in (down, up):
                    if s is not None:
                        s.close()
                down = up = None
        for s in (down, up):
            if s is not None:
                try:
                    s.quit()
                except (OSError, EOFError, ftplib.Error):
                    s.close()

    took = run_threads(run, range(workers))
    for m in mappers.values():
        m.close()
    fig = dict(t.counts, transfers=total, seconds=round(took, 1))
    return fig, t.summary()


def sc_pasv(d, quick, rep):
    """PASV (IPv4) and EPSV (IPv6) over and over without connecting."""
    total = 1000 if quick else 10000
    sessions = 8
    t = Tally()
    peak = [0]

    def run(w):
        host = "::1" if w % 2 else "127.0.0.1"
        cmd = "EPSV" if w % 2 else "PASV"
        try:
            f = d.ftp(host)
            for k in range(total // sessions):
                r = f.sendcmd(cmd)
                if not r.startswith(("227 ", "229 ")):
                    t.error("%s: %s" % (cmd, r))
                t.add("commands")
                if w == 0 and k % 200 == 0:
                    peak[0] = max(peak[0], d.fds())
            f.quit()
        except (OSError, EOFError, ftplib.Error) as e:
            t.error("%s session: %s" % (cmd, e))

    took = run_threads(run, range(sessions))
    fig = dict(t.counts, seconds=round(took, 1), fds_peak_during=peak[0],
               fds_idle=d.base["fds"])
    errors = t.summary()
    # Each session holds at most its control socket and one listener.
    if peak[0] > d.base["fds"] + 2 * sessions + 2:
        errors.append("%d descriptors during the run, %d idle" % (peak[0], d.base["fds"]))
    return fig, errors


def try_login(d, source, password):
    """'blocked' when no greeting came, else the reply to PASS."""
    s = connect("127.0.0.1", d.ftp_port, source=source)
    try:
        if not read_greeting(s).startswith(b"220 "):
            return "blocked"
        s.sendall(b"USER demo\r\n")
        read_greeting(s, timeout=20)
        s.sendall(b"PASS %s\r\n" % password.encode())
        reply = read_greeting(s, timeout=30)
        s.sendall(b"QUIT\r\n")
        return reply.decode("latin-1").strip()[:3]
    finally:
        s.close()


def sc_passwords(d, quick, rep):
    """Wrong passwords from 20 loopback addresses: each blocked after the
    configured tries, the others unaffected."""
    addrs = ["127.0.0.%d" % (2 + 20 * rep + i) for i in range(20)]
    t = Tally()
    done_at = {}

    def run(addr):
        for k in range(MAX_TRIES):
            r = try_login(d, addr, "wrong%d" % k)
            if r != "530" and not r.startswith("5"):
                t.error("%s try %d: %s" % (addr, k + 1, r))
        done_at[addr] = time.time()
        r = try_login(d, addr, "demopw")
        if r != "blocked":
            t.error("%s not blocked after %d wrong passwords (%s)" % (addr, MAX_TRIES, r))
        else:
            t.add("blocked")

    took = run_threads(run, addrs)
    # Untouched addresses and the normal client are unaffected.
    for addr in ("127.0.0.1", "127.0.0.%d" % (200 + rep)):
        r = try_login(d, addr, "demopw")
        if r != "230":
            t.error("untouched %s refused: %s" % (addr, r))
        else:
            t.add("unaffected_ok")
    d.pending_blocks.append((addrs, max(done_at.values()) if done_at else time.time()))
    fig = dict(t.counts, addresses=len(addrs), tries_each=MAX_TRIES, seconds=round(took, 1))
    return fig, t.summary()


def passwords_expiry(d):
    """Blocks expire RECORD_SECONDS after the last failure."""
    fig, errors = {}, []
    first = True
    for addrs, at in d.pending_blocks:
        if first:
            wait = at + RECORD_SECONDS - 15 - time.time()
            if wait > 0:
                log("passwords: waiting %.0f s for the blocks to near their end" % wait)
                time.sleep(wait)
            r = try_login(d, addrs[0], "demopw")
            fig["blocked_15s_before_expiry"] = r == "blocked"
            if r != "blocked":
                errors.append("%s admitted before its block ended (%s)" % (addrs[0], r))
        wait = at + RECORD_SECONDS + 2 - time.time()
        if wait > 0:
            time.sleep(wait)
        for addr in addrs[1:] if first else addrs:
            r = try_login(d, addr, "demopw")
            if r != "230":
                errors.append("%s still refused %.0f s after its last failure: %s" %
                              (addr, time.time() - at, r))
        first = False
    fig["expired_sets"] = len(d.pending_blocks)
    d.pending_blocks = []
    return fig, errors


def login_retrying(d, host, user="demo", tries=10):
    """A login that tries again when a burst found no idle worker (the
    connection is then closed at once, by design)."""
    for k in range(tries):
        try:
            return d.ftp(host, user=user)
        except (OSError, EOFError, ftplib.Error):
            if k == tries - 1:
                raise
            time.sleep(0.3)


class SlowDownload(threading.Thread):
    def __init__(self, d, host):
        super().__init__(daemon=True)
        self.d, self.host = d, host
        self.got = 0
        self.ok = True
        self.started_transfer = threading.Event()

    def run(self):
        big = self.d.files["big.bin"]
        try:
            f = login_retrying(self.d, self.host)
            f.voidcmd("TYPE I")
            conn = f.transfercmd("RETR /demo/big.bin")
            buf = bytearray()
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buf += chunk
                self.got = len(buf)
                self.started_transfer.set()
                time.sleep(0.05)
            if bytes(buf) != big[:len(buf)]:
                self.ok = False
        except (OSError, EOFError, ftplib.Error):
            pass
        self.started_transfer.set()


class SlowUpload(threading.Thread):
    def __init__(self, d, host, name):
        super().__init__(daemon=True)
        self.d, self.host, self.name = d, host, name
        self.data = os.urandom(24 << 20)
        self.sent = 0
        self.started_transfer = threading.Event()

    def run(self):
        try:
            f = login_retrying(self.d, self.host, user="demo.BACK")
            f.voidcmd("TYPE I")
            conn = f.transfercmd("STOR " + self.name)
            for off in range(0, len(self.data), 65536):
                conn.sendall(self.data[off:off + 65536])
                self.sent = off + 65536
                self.started_transfer.set()
                time.sleep(0.05)
            conn.close()
        except (OSError, EOFError, ftplib.Error):
            pass
        self.started_transfer.set()


def sc_stop(d, quick, rep):
    """-stop during 32 downloads (IPv4) and 8 uploads (IPv6); then kill -9
    of a fresh daemon, -delete, and a start that serves again."""
    errors, fig = [], {}
    downs = [SlowDownload(d, "127.0.0.1") for _ in range(8 if quick else 32)]
    ups = [SlowUpload(d, "::1", "stop_%d_%d.bin" % (rep, i)) for i in range(2 if quick else 8)]
    for th in downs + ups:
        th.start()
    for th in downs + ups:
        th.started_transfer.wait(20)
    time.sleep(1.0)
    active = d.info()["ftp_active"]
    fig["active_at_stop"] = active
    took = d.stop()
    fig["stop_s"] = round(took, 2)
    if zd.process_alive(d.pid):
        errors.append("daemon still running %.1f s after -stop" % took)
        os.kill(d.pid, 9)
    elif took > 10.0:
        errors.append("-stop took %.1f s" % took)
    if not zd.wait_gone(zd.PID_PATH, 5) or not zd.wait_gone(zd.SEM_PATH, 5):
        errors.append("markers left after -stop")
    for th in downs + ups:
        th.join(15)
    if any(not th.ok for th in downs):
        errors.append("a download received bytes that differ from the file")
    fig["downloaded_mib"] = round(sum(th.got for th in downs) / 1048576, 1)
    fig["uploaded_mib"] = round(sum(th.sent for th in ups) / 1048576, 1)
    for th in ups:
        d.register_upload(th.name, th.data, False)
    # kill -9 of a fresh daemon leaves stale markers; -delete clears them.
    d.pid = d.instance.start()
    os.kill(d.pid, 9)
    zd.reap_any()
    fig["markers_after_kill"] = zd.markers_present()
    r = d.instance.run("-delete")
    fig["delete_rc"] = r.returncode
    if zd.markers_present():
        errors.append("markers left after -delete")
    d.start()
    return fig, errors


class RateLimit:
    """At most `rate` events a second, shared by threads."""

    def __init__(self, rate):
        self.gap = 1.0 / rate
        self.next = time.monotonic()
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            now = time.monotonic()
            if now < self.next:
                return False
            self.next = max(self.next + self.gap, now - 1.0)
            return True


# The map table frees an ordinary map only after 8 to 12 expiry passes (30 s
# each) without a download, so the table (Max_items 512) holds what was made
# in the last ~6 minutes: a steady rate above ~1.4 a second fills it, and
# MAPF then answers "450 failed to map file" by design.
MAPS_PER_SECOND = 0.5
SOAK_PAUSE = 0.25   # seconds each soak client waits before an operation


def soak(d, minutes, clients=32):
    """Mixed load: logins, listings, downloads, uploads, maps and HTTP(S)
    range requests with a checksum on every byte, plus one logged-in client
    that sends a byte a second (dropped at the silence time-out)."""
    deadline = time.monotonic() + minutes * 60
    t = Tally()
    names = [n for n in d.files if n.startswith("s")] + ["check.bin"]
    dribble_result = {}

    def dribblers():
        """A logged-in client and one before login, each sending a line
        that never ends, a byte a second: the first held until the silence
        time-out, the second until the login time-out."""
        limit = min(NOOP_TIMEOUT + 60, max(1.0, deadline - time.monotonic()))
        out = {}

        def logged_in():
            try:
                f = d.ftp("127.0.0.1")
                took = trickle(f.sock, time.monotonic(), limit, b"x")
                out["logged_in_s"] = None if took is None else round(took, 1)
                f.close()
            except (OSError, EOFError, ftplib.Error) as e:
                out["logged_in_error"] = str(e)

        def before_login():
            try:
                took = dribble("127.0.0.1", d.ftp_port, b"USER ", source="127.0.3.1",
                               limit=limit, ftp=True)
                out["before_login_s"] = None if took is None else round(took, 1)
            except OSError as e:
                out["before_login_error"] = str(e)
        ths = [threading.Thread(target=logged_in), threading.Thread(target=before_login)]
        for th in ths:
            th.start()
        for th in ths:
            th.join()
        dribble_result.update(out)

    map_budget = RateLimit(MAPS_PER_SECOND)

    def client(w):
        rng = random.Random(w)
        host = "::1" if w % 4 == 3 else "127.0.0.1"
        while time.monotonic() < deadline:
            backup = rng.random() < 0.3
            try:
                f = d.ftp(host, user="demo.BACK" if backup else "demo")
                t.add("sessions")
                f.voidcmd("TYPE I")
                for _ in range(rng.randrange(4, 12)):
                    if time.monotonic() >= deadline:
                        break
                    # Paced: unpaced, the clients open some 600 loopback
                    # connections a second and the closed ones in TIME_WAIT
                    # use up the host's ephemeral ports within a minute.
                    time.sleep(SOAK_PAUSE)
                    op = rng.random()
                    if backup:
                        name = "soak_%d_%d.bin" % (w, rng.randrange(1 << 30))
                        data = rng.randbytes(rng.choice((0, 1, 1000, 65536, 700000, 2100000)))
                        f.storbinary("STOR " + name, io.BytesIO(data))
                        t.add("bytes_up", len(data))
                        chunks = []
                        f.retrbinary("RETR " + name, chunks.append)
                        back = b"".join(chunks)
                        t.add("bytes_down", len(back))
                        if back != data:
                            t.error("upload %s read back differs" % name)
                        else:
                            t.add("checksums_verified")
                        f.delete(name)
                        t.add("uploads")
                    elif op < 0.2:
                        lines = []
                        f.retrlines("LIST /demo/dir", lines.append)
                        named = sum(1 for x in lines if re.search(r"n\d\d\d\.txt$", x))
                        if named != 50:
                            t.error("LIST /demo/dir named %d of the 50 files" % named)
                        t.add("listings")
                    elif op < 0.75:
                        name = rng.choice(names)
                        chunks = []
                        f.retrbinary("RETR /demo/" + name, chunks.append)
                        data = b"".join(chunks)
                        t.add("bytes_down", len(data))
                        if sha(data) != sha(d.files[name]):
                            t.error("RETR %s differs" % name)
                        else:
                            t.add("checksums_verified")
                        t.add("downloads")
                    elif not map_budget.take():
                        t.add("maps_deferred")
                    else:
                        name = rng.choice(("s4.bin", "s5.bin", "s6.bin", "check.bin"))
                        m = LINK.match(f.sendcmd("MAPF /demo/" + name))
                        if not m:
                            t.error("MAPF %s gave no link" % name)
                            continue
                        t.add("maps")
                        data = d.files[name]
                        for _ in range(3):
                            first = rng.randrange(0, len(data))
                            last = rng.randrange(first, len(data))
                            https = rng.random() < 0.3
                            status, body = http_range(d, m.group(1), first, last,
                                                      https=https, host=host)
                            t.add("bytes_down", len(body))
                            if status != 206 or body != data[first:last + 1]:
                                t.error("HTTP%s range %d-%d of %s: status %d, %d bytes" %
                                        ("S" if https else "", first, last, name, status,
                                         len(body)))
                            else:
                                t.add("checksums_verified")
                            t.add("https_ranges" if https else "http_ranges")
                f.quit()
            except (OSError, EOFError, ftplib.Error) as e:
                t.error("client %d: %s: %s" % (w, type(e).__name__, e))
                time.sleep(0.5)

    fd0, th0, rss0 = d.fds(), d.threads(), d.rss_kib()
    began = time.monotonic()
    # Daemon threads: an interrupted run need not wait for the deadline.
    ths = [threading.Thread(target=client, args=(w,), daemon=True) for w in range(clients)]
    ths.append(threading.Thread(target=dribblers, daemon=True))
    for th in ths:
        th.start()
    samples = []
    next_sample = began + 30
    while any(th.is_alive() for th in ths):
        time.sleep(1)
        if time.monotonic() < next_sample:
            continue
        next_sample += 30
        samples.append((round(time.monotonic() - began), d.fds(), d.threads(), d.rss_kib()))
        c = t.counts
        log("soak %4ds: sessions %d, checksums %d, errors %d, fds %d, threads %d, RSS %d KiB"
            % (samples[-1][0], c.get("sessions", 0), c.get("checksums_verified", 0),
               c.get("errors", 0), samples[-1][1], samples[-1][2], samples[-1][3]))
        if t.errors:
            log("soak errors so far: %s" % json.dumps(dict(list(t.kinds.items())[:5])))
    for th in ths:
        th.join()
    fig = dict(t.counts, minutes=minutes, clients=clients,
               mib_down=round(t.counts.get("bytes_down", 0) / 1048576),
               mib_up=round(t.counts.get("bytes_up", 0) / 1048576),
               idle_before={"fds": fd0, "threads": th0, "rss_kib": rss0},
               rss_kib_samples=[s[3] for s in samples],
               slow_line_clients=dribble_result)
    errors = t.summary()
    if minutes * 60 > NOOP_TIMEOUT + 60:
        for key, timeout in (("logged_in_s", NOOP_TIMEOUT), ("before_login_s", LOGIN_TIMEOUT)):
            drop = dribble_result.get(key)
            if drop is None or drop > timeout + DROP_MARGIN:
                errors.append("slow client (%s) dropped at %s s, time-out %d s" %
                              (key, drop, timeout))
    return fig, errors


SCENARIOS = [
    ("churn", sc_churn, "2 000 connections opened and closed fast, half silent, both families"),
    ("slots", sc_slots, "every IPv4 slot held; IPv6 works; new IPv4 refused at once"),
    ("slow", sc_slow, "a byte a second on FTP and HTTP heads; half TLS handshakes"),
    ("cut", sc_cut, "1 000 RETR/STOR/HTTP-range transfers cut with a reset"),
    ("pasv", sc_pasv, "PASV/EPSV 10 000 times without connecting"),
    ("passwords", sc_passwords, "wrong passwords from 20 addresses: blocks and expiry"),
    ("stop", sc_stop, "-stop under 32 downloads and 8 uploads; kill -9; -delete"),
    ("soak", None, "mixed load from 32 clients with checksums (--soak-minutes)"),
]


def run_scenario(d, name, fn, quick, reps):
    log("== %s: %d repetitions (the first is the warm-up)" % (name, reps))
    rows, failures = [], []
    for rep in range(reps):
        began = time.monotonic()
        try:
            fig, errors = fn(d, quick, rep)
        except Exception as e:  # a crash of the tool is a failed repetition
            fig, errors = {}, ["scenario raised %s: %s" % (type(e).__name__, e)]
            if d.pid is None or not zd.process_alive(d.pid):
                errors.append("the daemon is gone")
                rows.append({"rep": rep, "figures": fig, "errors": errors})
                failures.extend(errors)
                break
        fig["wall_s"] = round(time.monotonic() - began, 1)
        after, check_errors = d.check_after()
        errors = errors + check_errors
        rows.append({"rep": rep, "figures": fig, "after": after, "errors": errors})
        log("%s #%d: %s" % (name, rep, json.dumps(fig)))
        log("%s #%d after: %s" % (name, rep, json.dumps(after)))
        for e in errors:
            log("%s #%d FAIL: %s" % (name, rep, e))
        failures.extend("#%d: %s" % (rep, e) for e in errors)
    extra = {}
    if name == "passwords" and not quick and d.pending_blocks:
        extra, errs = passwords_expiry(d)
        after, check_errors = d.check_after()
        extra["after"] = after
        errs += check_errors
        log("passwords expiry: %s" % json.dumps(extra))
        for e in errs:
            log("passwords expiry FAIL: %s" % e)
        failures.extend("expiry: %s" % e for e in errs)
    elif name == "passwords":
        d.pending_blocks = []
        extra = {"expiry": "not waited for in --quick"}
    rss = [r["after"]["rss_kib"] for r in rows if "after" in r]
    growth = None
    if name != "stop" and len(rss) >= 3:
        growth = rss[-1] - rss[1]
        if growth > RSS_TOLERANCE_KIB:
            failures.append("resident memory grew %d KiB over the measured repetitions %s"
                            % (growth, rss[1:]))
    return {"name": name, "reps": rows, "rss_kib": rss, "rss_growth_kib": growth,
            "extra": extra, "failures": failures, "idle": dict(d.base)}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--list", action="store_true", help="list the scenarios")
    p.add_argument("--only", help="NAME[,NAME]: run these scenarios only")
    p.add_argument("--quick", action="store_true", help="small counts, a smoke run")
    p.add_argument("--soak-minutes", type=float, default=30.0)
    p.add_argument("--reps", type=int, default=0,
                   help="repetitions per scenario, the first a warm-up (default 4, 3 quick)")
    p.add_argument("--json", help="also write all figures to this file")
    args = p.parse_args()
    faulthandler.register(signal.SIGUSR1)  # kill -USR1 PID prints every stack
    # kill -TERM ends the run through the clean-up below (daemon stopped,
    # instance removed).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.list:
        for name, _, text in SCENARIOS:
            print("%-10s %s" % (name, text))
        return 0
    known = [n for n, _, _ in SCENARIOS]
    if args.only:
        chosen = args.only.split(",")
        for n in chosen:
            if n not in known:
                p.error("unknown scenario %s (see --list)" % n)
    else:
        chosen = known
    reps = args.reps or (3 if args.quick else 4)
    if reps < 3:
        p.error("at least 3 repetitions (a warm-up and two measured)")
    zd.HOST_LOCK_PATH = HOST_LOCK_PATH
    if os.environ.get("ZORVA_LOCK_HELD") == "9":
        # A wrapper already holds the host lock on descriptor 9 and hands
        # it on (exec 9>>/run/zorva-daemon.lock; flock 9).
        zd._host_lock = os.fdopen(9, "a")
    zd.refuse_if_foreign_instance()
    zd.become_subreaper()
    d = Daemon()
    d.pending_blocks = []
    results = []
    code = 0
    try:
        log("instance %s, FTP %d, HTTP %d, HTTPS %d" % (d.instance.dir, d.ftp_port,
                                                          d.instance.http_port,
                                                          d.instance.https_port))
        d.start()
        log("daemon pid %d idle: %s" % (d.pid, json.dumps(d.base)))
        for name, fn, _ in SCENARIOS:
            if name not in chosen:
                continue
            if name == "soak":
                minutes = 1.0 if args.quick and not args.only else args.soak_minutes
                log("== soak: %.1f minutes" % minutes)
                fig, errors = soak(d, minutes)
                after, check_errors = d.check_after()
                errors += check_errors
                res = {"name": "soak", "figures": fig, "after": after,
                       "failures": errors, "idle": dict(d.base)}
                log("soak: %s" % json.dumps(fig))
                log("soak after: %s" % json.dumps(after))
                for e in errors:
                    log("soak FAIL: %s" % e)
            else:
                res = run_scenario(d, name, fn, args.quick, reps)
            results.append(res)
            if res["failures"]:
                code = 1
            if d.pid is None or not zd.process_alive(d.pid):
                log("the daemon is gone; the remaining scenarios cannot run")
                code = 1
                break
    finally:
        if d.pid is not None and zd.process_alive(d.pid):
            d.stop()
        d.instance.cleanup()
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
    print()
    print("%-10s %-6s %s" % ("scenario", "result", "RSS KiB after each repetition"))
    for r in results:
        print("%-10s %-6s %s" % (r["name"], "FAIL" if r["failures"] else "pass",
                                 r.get("rss_kib", "")))
        for f in r["failures"][:20]:
            print("    " + f)
    return code


if __name__ == "__main__":
    sys.exit(main())
