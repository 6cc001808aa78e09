"""The three file logs of the real daemon reach the disk while it runs: a
failed login (zfail.txt), a session's lines (zlog.txt) and an HTTP request
(wlog.txt) are in their files within the timer's minute, also while the
session that wrote them stays connected, and are still there after the
daemon is killed. The logs are for root alone.

Runs the quick-timer daemon: its minute lasts timer_seconds(60)."""
import ftplib
import os
import signal
import socket
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

# A session hands its staged lines over from its waits once the oldest is
# 30 s old; an idle control connection waits 20 s at a time.
SESSION_HAND_OFF_S = 30 + 20
LOG_NAMES = ("zlog.txt", "zfail.txt", "wlog.txt")


class LogsReachTheDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        # Level 3 logs each received command and each HTTP head.
        cls.instance = zd.Instance(settings={"Zorva_extend": {"Log_level": 3}})
        cls.instance.add_guest_share({"small.txt": "small\n"})

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_if_running()
        if zd.markers_present():
            cls.instance.run("-delete")
        cls.instance.cleanup()

    def log_text(self, name):
        try:
            return self.instance.read_config_file(name).decode("latin-1")
        except FileNotFoundError:
            return ""

    def wait_for_lines(self, wanted, seconds):
        """Waits until each {file: marker} is in its file; returns the
        markers still missing when the time is up."""
        deadline = time.monotonic() + seconds
        while True:
            missing = {n: m for n, m in wanted.items() if m not in self.log_text(n)}
            if not missing or time.monotonic() > deadline:
                return missing
            time.sleep(0.1)

    def ftp(self):
        f = zd.ftp_client("127.0.0.1", self.instance.ftp_port)
        self.addCleanup(f.close)
        return f

    def test_lines_reach_their_files_while_running_and_survive_a_kill(self):
        self.instance.start()
        pid = self.instance.pid
        for name in LOG_NAMES:
            path = os.path.join(self.instance.config, name)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, name)

        marker = "mark%s" % uuid.uuid4().hex[:12]
        # A failed login.
        f = self.ftp()
        with self.assertRaises(ftplib.error_perm):
            f.login("fail" + marker, "wrong")
        f.close()
        # A session that ends: its lines are handed over at its end.
        f = self.ftp()
        f.login("demo", "demopw")
        link = f.sendcmd("MAPF /demo/small.txt")
        self.assertTrue(link.startswith("200 "), link)
        with self.assertRaises(ftplib.Error):  # no such file: any refusal
            f.sendcmd("SIZE /demo/ended" + marker)
        f.quit()
        # An HTTP request.
        with socket.create_connection(("127.0.0.1", self.instance.http_port), timeout=10) as s:
            s.sendall(b"GET /web" + marker.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            s.settimeout(10)
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
        # A session that stays connected and quiet after its command.
        live = self.ftp()
        live.login("demo", "demopw")
        with self.assertRaises(ftplib.Error):
            live.sendcmd("SIZE /demo/live" + marker)

        wanted = {"zfail.txt": "fail" + marker, "zlog.txt": "ended" + marker,
                  "wlog.txt": "web" + marker}
        # Within the minute (and a margin for a loaded machine).
        missing = self.wait_for_lines(wanted, zd.timer_seconds(70) + 5)
        self.assertEqual(missing, {}, "not on disk within the minute")
        missing = self.wait_for_lines({"zlog.txt": "live" + marker},
                                      SESSION_HAND_OFF_S + zd.timer_seconds(70) + 10)
        self.assertEqual(missing, {}, "a connected session's line is not on disk")
        self.assertTrue(zd.process_alive(pid), "the daemon still runs")

        wanted["zlog.txt "] = "live" + marker
        os.kill(pid, signal.SIGKILL)
        self.instance.pid = None
        self.assertEqual(zd.reap(pid), -signal.SIGKILL)
        for name, text in wanted.items():
            self.assertIn(text, self.log_text(name.strip()), "lost by the kill: " + name)
        # The kill leaves the markers; clear them for the next test.
        self.assertEqual(self.instance.run("-delete").returncode, 0)
        self.assertFalse(zd.markers_present())


if __name__ == "__main__":
    unittest.main()
