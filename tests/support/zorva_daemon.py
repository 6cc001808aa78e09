"""Helpers for tests that start the real daemon in a temporary instance.

The daemon detaches itself, so the test process makes itself a child
subreaper: the detached daemon then becomes its child and its exit status
can be collected. Only one daemon may run per host (the markers are global):
the test runner (daemon_test_runner.py) gives each test module a private /run,
/dev and IPC namespace where it can; elsewhere the modules take turns
through the host lock.

Every stop of a daemon checks how it ended: the exit status the test
expects (0 after -stop or SIGTERM) and no sanitizer report of that process
(the detached daemon writes its reports into the run's report folder,
ZORVA_RUN_DIR/sanitizer-reports, named <tool>-daemon.<pid>).
"""
import ctypes
import errno
import fcntl
import glob
import ftplib
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time

import run_checks  # the run folder's layout, beside this file

SEM_PATH = "/dev/shm/sem.Zorvasvr_mutex"
# The suite's timer-driven scenarios run the daemon linked with quick timer
# periods: every period of the shipped daemon divided by this.
TIMER_DIVISOR = int(os.environ.get("ZORVA_TIMER_DIVISOR", "1"))
PID_PATH = "/var/run/Zorvasvr.pid"
PR_SET_CHILD_SUBREAPER = 36
# Held by every process that starts the real daemon, so that test runs of
# several checkouts on one host (and the benchmark scripts) take turns
# instead of failing on each other's markers. In a test's private namespace
# /run is the namespace's own, and so is the lock.
HOST_LOCK_PATH = "/run/zorva-daemon.lock"
_host_lock = None


SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def builtin_pass_phrase():
    """The key pass phrase compiled into the service."""
    with open(os.path.join(SOURCE_ROOT, "src", "service", "service_settings.h")) as f:
        match = re.search(r'kBuiltinTlsPassPhrase\[\] = "([^"]*)"', f.read())
    return match.group(1)


def make_tls_files(config_dir, pass_phrase=None):
    """A throw-away certificate and its encrypted key, as a ready instance
    has them (config/sslcert.pem, config/sslkey.pem)."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec",
         "-pkeyopt", "ec_paramgen_curve:P-256", "-days", "2",
         "-subj", "/CN=localhost",
         "-keyout", os.path.join(config_dir, "sslkey.pem"),
         "-out", os.path.join(config_dir, "sslcert.pem"),
         "-passout", "pass:" + (pass_phrase or builtin_pass_phrase())],
        check=True, capture_output=True)


def timer_seconds(shipped):
    """How long a period of `shipped` seconds lasts in the daemon under
    test."""
    return shipped / TIMER_DIVISOR


def binary():
    path = os.environ.get("ZORVA_BIN")
    if not path or not os.path.exists(path):
        raise RuntimeError("ZORVA_BIN must name the built ZorvaSvr")
    return path


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def markers_present():
    return os.path.exists(SEM_PATH) or os.path.exists(PID_PATH)


def hold_host_lock(timeout=1800.0):
    """Waits for the host-wide daemon lock and keeps it until this process
    ends."""
    global _host_lock
    if _host_lock is not None:
        return
    f = open(HOST_LOCK_PATH, "a")
    deadline = time.time() + timeout
    while True:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.time() > deadline:
                f.close()
                raise TimeoutError("another test run held %s for %.0fs" %
                                   (HOST_LOCK_PATH, timeout))
            time.sleep(0.2)
    _host_lock = f


def refuse_if_foreign_instance():
    hold_host_lock()
    if markers_present():
        raise RuntimeError(
            "another ZorvaSvr instance holds the markers (%s or %s); stop it "
            "with 'ZorvaSvr -stop' (or clear stale ones with 'ZorvaSvr -delete') "
            "before running these tests" % (SEM_PATH, PID_PATH))


PORT_LOCK_DIR = "/tmp/zorva-test-ports"
_reserved_ports = []  # lock descriptors, held until the process ends


def reserve_port(port):
    """Locks the port's file in PORT_LOCK_DIR for the rest of the process.

    The C++ tests take the same locks, so two test processes starting at
    the same moment are never given the same port. Where the folder cannot
    be made the port is handed out unreserved.
    """
    try:
        os.mkdir(PORT_LOCK_DIR, 0o1777)
        os.chmod(PORT_LOCK_DIR, 0o1777)
    except OSError:
        pass
    try:
        fd = os.open(os.path.join(PORT_LOCK_DIR, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _reserved_ports.append(fd)
    return True


def free_port():
    """A TCP port free on both loopback families right now, reserved for
    this process.

    Taken from below the kernel's ephemeral range, so that no client
    connection of a parallel test can hold it as its source port before
    the server binds it.
    """
    rng = random.Random(os.getpid() ^ time.time_ns())
    for _ in range(500):
        port = rng.randrange(20000, 32000)
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
            except OSError:
                continue
        if reserve_port(port):
            return port
    raise RuntimeError("no free test port")


def account_ini(section, name, password=None, level=None, backup=None, extra=""):
    """One myaccount.ini section ([User_<section>], active), with the given
    keys and any further lines in `extra`."""
    lines = ["[User_%s]" % section, "Active_Mode=1", "User_Name=%s" % name]
    if password is not None:
        lines.append("Pass_Word=%s" % password)
    if level is not None:
        lines.append("Access_Level=%d" % level)
    if backup is not None:
        lines.append("Backup_dir=%s" % backup)
    return "\n".join(lines) + "\n" + extra


def compose_ini(settings):
    """set.ini text from {section: {key: value}}."""
    out = []
    for section, keys in settings.items():
        out.append("[%s]" % section)
        out.extend("%s=%s" % (k, v) for k, v in keys.items())
    return "\n".join(out) + "\n"


class Instance:
    """A program directory with the executable and a config/ folder. Unless
    set_ini is given as text, set.ini puts the service on free ports, with
    `settings` ({section: {key: value}}) merged in."""

    def __init__(self, with_config=True, set_ini=None, with_tls=True, settings=None):
        self.ftp_port = free_port()
        self.econ_port = free_port()
        self.http_port = free_port()
        self.https_port = free_port()
        if set_ini is None and with_config:
            merged = {"Zorva_ftp": {"Service_portv4": self.ftp_port,
                                    "Service_portv6": self.ftp_port},
                      "Zorva_http": {"Service_portv4": self.http_port,
                                     "Service_portv6": self.http_port,
                                     "Service_sslv4port": self.https_port,
                                     "Service_sslv6port": self.https_port},
                      "Zorva_extend": {"Log_level": 1,
                                       "Econ_portv4": self.econ_port,
                                       "Econ_portv6": self.econ_port}}
            for section, keys in (settings or {}).items():
                merged.setdefault(section, {}).update(keys)
            set_ini = compose_ini(merged)
        self.pid = None
        self.dir = tempfile.mkdtemp(prefix="zorva_inst_")
        self.exe = os.path.join(self.dir, "ZorvaSvr")
        shutil.copy2(binary(), self.exe)
        self.config = os.path.join(self.dir, "config")
        if with_config:
            os.mkdir(self.config)
            if with_tls:
                make_tls_files(self.config)
            if set_ini is not None:
                with open(os.path.join(self.config, "set.ini"), "w") as f:
                    f.write(set_ini)

    def start(self, timeout=20.0):
        """Starts the daemon and waits until its FTP port greets a client;
        returns the daemon's pid."""
        result = self.run()
        if result.returncode != 0:
            raise RuntimeError("ZorvaSvr returned %d" % result.returncode)
        self.pid = read_pid(timeout)
        wait_for_greeting(self.ftp_port, timeout)
        return self.pid

    def stop(self, expect=0, timeout=30.0):
        """Stops the started daemon with -stop and checks how it ended: the
        exit status `expect` and no sanitizer report. Raises AssertionError
        otherwise."""
        pid, self.pid = self.pid, None
        if pid is None:
            raise AssertionError("stop() of an instance that was not started")
        result = self.run("-stop")
        if result.returncode != 0:
            # The daemon may still be running: end it, and say so.
            try:
                os.kill(pid, 9)
            except OSError:
                pass
            reap(pid, timeout)
            raise AssertionError("-stop returned %d (%r)" % (
                result.returncode, result.stdout + result.stderr))
        check_exit(pid, reap(pid, timeout), expect)

    def write_config_file(self, name, text):
        with open(os.path.join(self.config, name), "w") as f:
            f.write(text)

    def add_guest_share(self, files, user="demo", password="demopw", level=1):
        """Makes the folder share/ with the given {name: text} files, the
        one account user and a share of it at level 0; returns its path."""
        share = os.path.join(self.dir, "share")
        os.mkdir(share)
        for name, text in files.items():
            with open(os.path.join(share, name), "w") as f:
                f.write(text)
        self.write_config_file("myaccount.ini", account_ini("guest", user, password, level))
        self.write_config_file("myshare.txt", "0*%s*%s\n" % (user, share))
        return share

    def read_config_file(self, name):
        with open(os.path.join(self.config, name), "rb") as f:
            return f.read()

    def run(self, *args, timeout=30):
        return subprocess.run([self.exe, *args], capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop_and_remove(self, expect=0):
        """Stops the daemon as stop() does and removes the instance
        directory, also when the stop's checks fail."""
        try:
            self.stop(expect)
        finally:
            self.cleanup()

    def stop_if_running(self):
        """For clean-ups after a failed check: stops a daemon the test left
        running, without checks of its own (the failure is reported
        already; a sanitizer report still fails the run at its end)."""
        if self.pid is None:
            return
        pid, self.pid = self.pid, None
        self.run("-stop")
        try:
            reap(pid, 20.0)
        except (AssertionError, TimeoutError, ChildProcessError):
            pass


def sanitizer_reports(pid):
    """The report files a sanitizer wrote for process `pid`."""
    run = os.environ.get("ZORVA_RUN_DIR")
    if not run:
        return []
    return sorted(glob.glob(os.path.join(run_checks.reports_dir(run), "*.%d" % pid)))


def refuse_reports(pid):
    """Raises AssertionError when a sanitizer wrote a report for `pid`."""
    reports = sanitizer_reports(pid)
    if reports:
        raise AssertionError("daemon %d left sanitizer reports:\n%s" % (
            pid, "\n".join(run_checks.describe_report(p) for p in reports)))


def check_exit(pid, status, expect=0):
    """Raises AssertionError unless daemon `pid` ended with `expect`."""
    if status != expect:
        raise AssertionError("daemon %d ended with status %d, expected %d" %
                             (pid, status, expect))


def reap(pid, timeout=20.0):
    """Waits for adopted process `pid` to end; returns its exit status
    (negative: the signal that ended it). Raises AssertionError when its
    sanitizer left a report."""
    deadline = time.time() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            refuse_reports(pid)
            return os.waitstatus_to_exitcode(status)
        if time.time() > deadline:
            raise TimeoutError("daemon %d did not end within %.0fs" % (pid, timeout))
        time.sleep(0.02)


def reap_any(timeout=20.0):
    """Waits for one adopted child to end; returns (pid, exit status)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            time.sleep(0.02)
            continue
        if pid != 0:
            refuse_reports(pid)
            return pid, os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    raise TimeoutError("no daemon process ended within %.0fs" % timeout)


def read_pid(timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(PID_PATH) as f:
                text = f.read()
            if text.endswith("\n"):
                return int(text)
        except (FileNotFoundError, ValueError):
            pass
        time.sleep(0.02)
    raise TimeoutError("the daemon wrote no pid file")


def wait_for_greeting(port, timeout=20.0, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=2) as s:
                if s.recv(64).startswith(b"220 "):
                    s.sendall(b"QUIT\r\n")
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise TimeoutError("no FTP greeting on port %d" % port)


def ftp_client(host, port, tls=False, timeout=20, source=None, attempts=100):
    """An ftplib client that has read the greeting. A connection closed
    before the greeting is tried again after a pause: a connection that finds
    no idle worker is refused, and the pool grows in the background. A
    refused connection (nothing listening) is raised at once."""
    for attempt in range(attempts):
        f = (ftplib.FTP_TLS if tls else ftplib.FTP)(
            timeout=timeout, source_address=(source, 0) if source else None)
        try:
            f.connect(host, port)
            return f
        except EOFError:
            f.close()
            if attempt + 1 == attempts:
                raise
            time.sleep(0.02)


def wait_gone(path, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not os.path.exists(path):
            return True
        time.sleep(0.02)
    return False


def message_queues(pid):
    """[(queue id, mode)] of the System V message queues of daemon `pid`:
    in the test's private IPC namespace every queue there is; on the host
    those the daemon last sent to or received from."""
    isolated = os.environ.get("ZORVA_ISOLATED") == "1"
    out = []
    with open("/proc/sysvipc/msg") as f:
        names = f.readline().split()
        for line in f:
            row = dict(zip(names, line.split()))
            if isolated or pid in (int(row["lspid"]), int(row["lrpid"])):
                out.append((int(row["msqid"]), int(row["perms"], 8) & 0o777))
    return out


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except FileNotFoundError:
        return False


class SyslogCatcher:
    """Receives what the daemon sends to /dev/log. In the test's private
    namespace /dev/log is the test's own; on the host it can be caught only
    where no system log owns it. `refusal` says why it could not be
    caught (None when it is)."""

    PATH = "/dev/log"

    def __init__(self):
        self.sock = None
        self.lines = []
        self.refusal = None
        if os.path.exists(self.PATH):
            self.refusal = os.environ.get("ZORVA_NOT_ISOLATED") or \
                "no private mount namespace, and %s exists" % self.PATH
            return
        try:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.sock.bind(self.PATH)
            self.sock.setblocking(False)
        except OSError as e:
            self.sock = None
            self.refusal = "cannot bind %s: %s" % (self.PATH, e)

    @property
    def available(self):
        return self.sock is not None

    def collect(self):
        while self.sock is not None:
            try:
                data = self.sock.recv(4096)
            except BlockingIOError:
                break
            self.lines.append(data.decode("utf-8", "replace"))
        return self.lines

    def messages(self):
        """The texts after the "tag[pid]: " prefix."""
        out = []
        for line in self.collect():
            head, sep, text = line.partition("]: ")
            out.append(text if sep else line)
        return out

    def close(self):
        if self.sock is not None:
            self.sock.close()
            try:
                os.unlink(self.PATH)
            except OSError:
                pass
            self.sock = None
