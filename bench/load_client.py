#!/usr/bin/env python3
"""Load client for the FTP and HTTP benchmarks (standard library only).

Every mode prints one JSON object on stdout. Requests that fail (refused or
dropped connections, wrong status, short bodies, wrong bytes) are counted in
"failed" and the first few reasons are kept in "errors"; a mode never stops
at the first failure, so a run under load shows how many went wrong.

Threads do the concurrency: the sockets release the interpreter lock while
they wait and receive into a reused buffer, so one process keeps up with
several gigabytes per second on loopback (the scripts compare one stream of
this client with curl to show it). Every loop is bounded by a request count
and a socket time-out.
"""
import argparse
import ftplib
import json
import os
import random
import socket
import sys
import threading
import time

RECV_BLOCK = 1 << 20       # receive buffer of an unthrottled stream
THROTTLED_BLOCK = 1 << 16  # receive buffer when a rate limit is set
MAX_ERRORS_KEPT = 5


class Tally:
    """Counters shared by the client threads, with the first errors seen."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.failed = 0
        self.bytes = 0
        self.errors = []

    def add(self, ok, nbytes, error=None):
        with self.lock:
            self.bytes += nbytes
            if ok:
                self.ok += 1
            else:
                self.failed += 1
                if error and len(self.errors) < MAX_ERRORS_KEPT:
                    self.errors.append(error)


class ReadySignal:
    """Writes a file once every client has begun receiving data, so that a
    script can sample the server's memory while all transfers run."""

    def __init__(self, path, clients):
        self.path = path
        self.left = clients
        self.lock = threading.Lock()

    def arrived(self):
        if not self.path:
            return
        with self.lock:
            self.left -= 1
            if self.left == 0:
                with open(self.path, "w") as f:
                    f.write("ready\n")


class Throttle:
    """Keeps one stream at or below `rate` bytes per second (0: no limit)."""

    def __init__(self, rate):
        self.rate = rate
        self.start = time.monotonic()
        self.done = 0

    def account(self, n):
        if self.rate <= 0:
            return
        self.done += n
        ahead = self.done / self.rate - (time.monotonic() - self.start)
        if ahead > 0:
            time.sleep(ahead)


def receive_all(sock, buf, throttle, first_bytes=None, limit=None):
    """Reads until the peer closes (or `limit` bytes); returns the count."""
    view = memoryview(buf)
    total = 0
    while limit is None or total < limit:
        want = len(buf) if limit is None else min(len(buf), limit - total)
        n = sock.recv_into(view[:want])
        if n == 0:
            break
        if total == 0 and first_bytes:
            first_bytes()
        total += n
        throttle.account(n)
    return total


def start_threads(count, ramp_ms, body):
    threads = []
    for i in range(count):
        t = threading.Thread(target=body, args=(i,), daemon=True)
        t.start()
        threads.append(t)
        if ramp_ms > 0 and i + 1 < count:
            time.sleep(ramp_ms / 1000.0)
    for t in threads:
        t.join()


def report(tally, wall, **extra):
    out = {"ok": tally.ok, "failed": tally.failed, "bytes": tally.bytes,
           "wall_s": round(wall, 4),
           "mib_s": round(tally.bytes / 1048576 / wall, 2) if wall > 0 else 0}
    out.update(extra)
    out["errors"] = tally.errors
    print(json.dumps(out))
    sys.stdout.flush()


# --- FTP ---------------------------------------------------------------------

def ftp_login(args):
    ftp = ftplib.FTP(timeout=args.timeout)
    ftp.connect(args.host, args.port)
    ftp.login(args.user, args.password)
    return ftp


def ftp_get(args):
    """`clients` sessions each download `path` once over a passive data
    connection; aggregate throughput over the wall time of the whole run."""
    tally = Tally()
    ready = ReadySignal(args.ready_file, args.clients)

    def one(_):
        got = 0
        try:
            ftp = ftp_login(args)
            ftp.voidcmd("TYPE I")
            conn = ftp.transfercmd("RETR " + args.path)
            size = THROTTLED_BLOCK if args.rate else RECV_BLOCK
            got = receive_all(conn, bytearray(size), Throttle(args.rate), ready.arrived)
            conn.close()
            ftp.voidresp()
            ftp.quit()
        except (OSError, EOFError, ftplib.Error) as e:
            tally.add(False, got, "%s: %s" % (type(e).__name__, e))
            return
        if args.size and got != args.size:
            tally.add(False, got, "short download: %d of %d bytes" % (got, args.size))
        else:
            tally.add(True, got)

    t0 = time.monotonic()
    start_threads(args.clients, args.ramp_ms, one)
    report(tally, time.monotonic() - t0, clients=args.clients)


def ftp_retrbinary(args):
    """One download through ftplib's own retrbinary (1 MiB blocks)."""
    tally = Tally()
    counted = [0]

    def sink(block):
        counted[0] += len(block)

    t0 = time.monotonic()
    try:
        ftp = ftp_login(args)
        ftp.retrbinary("RETR " + args.path, sink, blocksize=RECV_BLOCK)
        ftp.quit()
        ok = not args.size or counted[0] == args.size
        tally.add(ok, counted[0], None if ok else "short download: %d" % counted[0])
    except (OSError, EOFError, ftplib.Error) as e:
        tally.add(False, counted[0], "%s: %s" % (type(e).__name__, e))
    report(tally, time.monotonic() - t0)


def ftp_files(args):
    """`count` files named by --pattern (with the index) downloaded one after
    another in one session with retrbinary."""
    tally = Tally()
    t0 = time.monotonic()
    try:
        ftp = ftp_login(args)
        if args.path:
            ftp.cwd(args.path)
        for i in range(args.count):
            got = [0]
            name = args.pattern % i

            def sink(block, got=got):
                got[0] += len(block)
            try:
                ftp.retrbinary("RETR " + name, sink)
                tally.add(True, got[0])
            except ftplib.Error as e:
                tally.add(False, got[0], "%s: %s" % (name, e))
        ftp.quit()
    except (OSError, EOFError, ftplib.Error) as e:
        tally.add(False, 0, "%s: %s" % (type(e).__name__, e))
    tally.failed += args.count - tally.ok - tally.failed  # files never tried
    report(tally, time.monotonic() - t0, files=args.count)


def ftp_logins(args):
    """Full logins (connect, greeting, USER, PASS, QUIT), `parallel` at a
    time, `count` in all; logins per second."""
    tally = Tally()
    per = [args.count // args.parallel + (1 if i < args.count % args.parallel else 0)
           for i in range(args.parallel)]

    def one(i):
        for _ in range(per[i]):
            try:
                ftp = ftp_login(args)
                ftp.quit()
                tally.add(True, 0)
            except (OSError, EOFError, ftplib.Error) as e:
                tally.add(False, 0, "%s: %s" % (type(e).__name__, e))

    t0 = time.monotonic()
    start_threads(args.parallel, 0, one)
    wall = time.monotonic() - t0
    report(tally, wall, per_s=round(tally.ok / wall, 1) if wall > 0 else 0)


# --- HTTP --------------------------------------------------------------------

class HttpResult:
    __slots__ = ("status", "length", "body_bytes", "error")

    def __init__(self):
        self.status = 0
        self.length = -1
        self.body_bytes = 0
        self.error = None


def http_get(args, path, first=None, last=None, keep=None, throttle=None, on_data=None):
    """One GET on a new connection, Range bytes=first-last when `first` is
    given. `keep` (a bytearray) receives the body when verifying."""
    res = HttpResult()
    head = "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: zorva-bench\r\n" % (
        path, args.host, args.port)
    if first is not None:
        head += "Range: bytes=%d-%d\r\n" % (first, last)
    head += "Connection: close\r\n\r\n"
    try:
        with socket.create_connection((args.host, args.port), timeout=args.timeout) as s:
            if args.tls:
                import ssl
                ctx = ssl.create_default_context()
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                s = ctx.wrap_socket(s)
            s.sendall(head.encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    res.error = "closed before the response head (%d bytes)" % len(data)
                    return res
                data += chunk
                if len(data) > 65536:
                    res.error = "response head too long"
                    return res
            head_text, rest = data.split(b"\r\n\r\n", 1)
            lines = head_text.decode("latin-1").split("\r\n")
            parts = lines[0].split()
            res.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    res.length = int(value.strip())
            if keep is not None:
                keep += rest
            res.body_bytes = len(rest)
            if rest and on_data:
                on_data()
            throttle = throttle or Throttle(0)
            throttle.account(len(rest))
            buf = bytearray(THROTTLED_BLOCK if throttle.rate else RECV_BLOCK)
            view = memoryview(buf)
            limit = res.length if res.length >= 0 else None
            while limit is None or res.body_bytes < limit:
                n = s.recv_into(view)
                if n == 0:
                    break
                if res.body_bytes == 0 and on_data:
                    on_data()
                if keep is not None:
                    keep += view[:n]
                res.body_bytes += n
                throttle.account(n)
    except (OSError, ValueError) as e:
        res.error = "%s: %s" % (type(e).__name__, e)
    return res


def check_response(res, want_status, want_len):
    if res.error:
        return res.error
    if res.status != want_status:
        return "status %d, expected %d" % (res.status, want_status)
    if res.length != want_len or res.body_bytes != want_len:
        return "length %d/%d, expected %d" % (res.length, res.body_bytes, want_len)
    return None


def http_ranges(args):
    """`count` random ranges of `range_size` bytes, one request after
    another; with --file the bytes are compared with the file."""
    tally = Tally()
    rng = random.Random(args.seed)
    fd = os.open(args.file, os.O_RDONLY) if args.file else -1
    t0 = time.monotonic()
    for _ in range(args.count):
        first = rng.randrange(0, args.size - args.range_size + 1)
        last = first + args.range_size - 1
        keep = bytearray() if fd >= 0 else None
        res = http_get(args, args.path, first, last, keep)
        err = check_response(res, 206, args.range_size)
        if not err and keep is not None and bytes(keep) != os.pread(fd, args.range_size, first):
            err = "wrong bytes in range %d-%d" % (first, last)
        tally.add(err is None, res.body_bytes, err)
    wall = time.monotonic() - t0
    if fd >= 0:
        os.close(fd)
    report(tally, wall, per_s=round(args.count / wall, 1) if wall > 0 else 0)


def http_load(args):
    """`clients` concurrent clients; each fetches the whole file of `size`
    bytes as ranges of `range_size` in a random order, one connection per
    range."""
    tally = Tally()
    ready = ReadySignal(args.ready_file, args.clients)
    pieces = [(a, min(a + args.range_size, args.size) - 1)
              for a in range(0, args.size, args.range_size)]

    def one(i):
        order = pieces[:]
        random.Random(args.seed + i).shuffle(order)
        throttle = Throttle(args.rate)
        first_seen = [False]

        def on_data():
            if not first_seen[0]:
                first_seen[0] = True
                ready.arrived()
        for first, last in order:
            res = http_get(args, args.path, first, last, None, throttle, on_data)
            err = check_response(res, 206, last - first + 1)
            tally.add(err is None, res.body_bytes, err)

    t0 = time.monotonic()
    start_threads(args.clients, args.ramp_ms, one)
    wall = time.monotonic() - t0
    report(tally, wall, clients=args.clients, requests=len(pieces) * args.clients)


def http_whole(args):
    """One GET of the whole file (the client check against curl)."""
    tally = Tally()
    t0 = time.monotonic()
    res = http_get(args, args.path)
    err = check_response(res, 200, args.size)
    tally.add(err is None, res.body_bytes, err)
    report(tally, time.monotonic() - t0)


def http_conn(args):
    """New connections per second: `count` GETs of a small file, `parallel`
    at a time, each on its own connection."""
    tally = Tally()
    per = [args.count // args.parallel + (1 if i < args.count % args.parallel else 0)
           for i in range(args.parallel)]

    def one(i):
        for _ in range(per[i]):
            res = http_get(args, args.path)
            err = check_response(res, 200, args.size)
            tally.add(err is None, res.body_bytes, err)

    t0 = time.monotonic()
    start_threads(args.parallel, 0, one)
    wall = time.monotonic() - t0
    report(tally, wall, per_s=round(tally.ok / wall, 1) if wall > 0 else 0)


MODES = {"ftp-get": ftp_get, "ftp-retrbinary": ftp_retrbinary, "ftp-files": ftp_files,
         "ftp-logins": ftp_logins, "http-ranges": http_ranges, "http-load": http_load,
         "http-whole": http_whole, "http-conn": http_conn}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("mode", choices=sorted(MODES))
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--path", default="", help="FTP file or folder, or HTTP path")
    p.add_argument("--pattern", default="f%04d.dat", help="ftp-files: name of file i")
    p.add_argument("--size", type=int, default=0, help="expected file size in bytes")
    p.add_argument("--file", default="", help="local copy to verify ranges against")
    p.add_argument("--clients", type=int, default=1)
    p.add_argument("--parallel", type=int, default=1)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--range-size", type=int, default=65536)
    p.add_argument("--ramp-ms", type=float, default=0, help="pause between client starts")
    p.add_argument("--rate", type=float, default=0, help="bytes/s per client, 0 = no limit")
    p.add_argument("--ready-file", default="", help="written once every client receives")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--tls", action="store_true", help="HTTPS (certificate not checked)")
    p.add_argument("--timeout", type=float, default=60)
    args = p.parse_args()
    if args.parallel < 1 or args.clients < 1 or args.count < 0:
        p.error("--parallel, --clients must be at least 1")
    MODES[args.mode](args)


if __name__ == "__main__":
    main()
