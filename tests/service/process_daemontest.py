"""The real ZorvaSvr as an administrator drives it: start, second start,
-stop, SIGTERM, failed starts and the markers they leave (or not)."""
import fcntl
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402


class ProcessControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()

    def setUp(self):
        self.instance = zd.Instance()
        self.syslog = zd.SyslogCatcher()

    def tearDown(self):
        if zd.markers_present():
            self.instance.run("-stop")
            zd.wait_gone(zd.PID_PATH)
        self.syslog.close()
        self.instance.cleanup()

    def syslog_messages(self):
        """What the daemons sent to the system log so far; the test skips
        where the log cannot be caught (see SyslogCatcher)."""
        if not self.syslog.available:
            self.skipTest(self.syslog.refusal)
        return self.syslog.messages()

    def start(self):
        result = self.instance.run()
        self.assertEqual(result.returncode, 0, "the launching process returns 0")
        return zd.read_pid()

    def test_start_second_start_and_stop(self):
        pid = self.start()
        self.assertTrue(zd.process_alive(pid))
        with open("/proc/%d/comm" % pid) as f:
            self.assertEqual(f.read().strip(), "ZorvaSvr")
        # Every message queue of the daemon (log writers, pool, io thread)
        # is its owner's alone.
        zd.wait_for_greeting(self.instance.ftp_port)
        queues = zd.message_queues(pid)
        self.assertGreaterEqual(len(queues), 3)
        self.assertEqual({mode for _, mode in queues}, {0o600}, queues)
        self.assertTrue(os.path.exists(zd.SEM_PATH))
        # The stop semaphore is the daemon's account's alone; the pid file
        # is readable but written by nobody else.
        self.assertEqual(os.stat(zd.SEM_PATH).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(zd.PID_PATH).st_mode & 0o777, 0o644)

        second = zd.Instance()
        try:
            second.run()
            reaped, status = zd.reap_any()
            self.assertNotEqual(reaped, pid)
            self.assertEqual(status, 255, "a second instance fails")
        finally:
            second.cleanup()
        self.assertTrue(zd.process_alive(pid), "the first instance keeps running")

        stop = self.instance.run("-stop")
        self.assertEqual(stop.returncode, 0)
        self.assertEqual(stop.stdout + stop.stderr, b"")
        self.assertFalse(os.path.exists(zd.SEM_PATH),
                         "the name is gone as soon as -stop returns")
        reaped, status = zd.reap_any()
        self.assertEqual((reaped, status), (pid, 0))
        self.assertFalse(os.path.exists(zd.PID_PATH))

        messages = self.syslog_messages()
        self.assertIn(
            "Failed:Opne global mutex lock fail, try Zorvasvr -stop before retry ",
            messages)
        for text in ("Zorvasvr: service start",
                     "Zorvasvr: zorva service start success done!",
                     "Zorvasvr: zorva service stop done"):
            self.assertIn(text, messages)

    def test_sigterm_stops_the_daemon(self):
        pid = self.start()
        os.kill(pid, signal.SIGTERM)
        reaped, status = zd.reap_any()
        self.assertEqual((reaped, status), (pid, 0))
        self.assertFalse(os.path.exists(zd.SEM_PATH))
        self.assertFalse(os.path.exists(zd.PID_PATH))

    def test_missing_config_folder_fails_the_start(self):
        bare = zd.Instance(with_config=False)
        try:
            self.assertEqual(bare.run().returncode, 0)
            _, status = zd.reap_any()
            self.assertEqual(status, 255)
        finally:
            bare.cleanup()
        self.assertFalse(zd.markers_present())
        self.assertIn("Zorvasvr: could not found sub directory of config",
                      self.syslog_messages())

    def test_stop_and_delete_with_nothing_running(self):
        stop = self.instance.run("-stop")
        self.assertEqual(stop.returncode, 255)
        self.assertEqual(stop.stdout + stop.stderr, b"")
        for word in ("delete", "-DELETE"):
            self.assertEqual(self.instance.run(word).returncode, 0)
        version = self.instance.run("--VERSION")
        self.assertEqual(version.returncode, 0)
        self.assertEqual(version.stdout, b"Zorva service:4.00 [release:1]\n")

    def test_delete_clears_markers_of_a_killed_instance(self):
        pid = self.start()
        os.kill(pid, signal.SIGKILL)
        zd.reap_any()
        self.assertTrue(zd.markers_present(), "a killed instance leaves its markers")
        self.instance.run()
        _, status = zd.reap_any()
        self.assertEqual(status, 255, "stale markers block the next start")
        self.assertEqual(self.instance.run("-delete").returncode, 0)
        self.assertFalse(zd.markers_present())
        pid = self.start()
        self.assertEqual(self.instance.run("stop").returncode, 0)
        self.assertEqual(zd.reap_any(), (pid, 0))

    def test_service_log_holds_the_start_and_stop_progress(self):
        pid = self.start()
        self.assertEqual(self.instance.run("-stop").returncode, 0)
        self.assertEqual(zd.reap_any(), (pid, 0))
        log = self.instance.read_config_file("zlog.txt").decode()
        expected = [
            "******Zorva service start******",
            "Zorva service: load config files ...",
            "Zorva service: start memory pool ...",
            "Zorva service: load ssl file ...",
            "Zorva service: start io daemon thread ...",
            "Zorva service: start timer daemon thread ...",
            "Zorva service: success start ...",
            "Zorva service: try to stop",
            "Zorva service: success to stop io daemon thread",
            "Zorva service: success to stop timer daemon thread",
            "Zorva service: success to stop memory pool",
            "Zorva service: success stopped!",
        ]
        at = 0
        for line in expected:
            found = log.find(line, at)
            self.assertGreaterEqual(found, 0, "%r missing or out of order in\n%s" % (line, log))
            at = found + len(line)
        self.assertIn("\r\n", log)
        self.assertTrue(os.path.exists(os.path.join(self.instance.config, "zfail.txt")))

    def test_missing_or_mismatched_key_fails_the_start(self):
        for case in ("missing", "mismatched"):
            inst = zd.Instance()
            try:
                key = os.path.join(inst.config, "sslkey.pem")
                if case == "missing":
                    os.unlink(key)
                else:
                    other = os.path.join(inst.config, "other")
                    os.mkdir(other)
                    zd.make_tls_files(other)
                    os.replace(os.path.join(other, "sslkey.pem"), key)
                inst.run()
                _, status = zd.reap_any()
                self.assertEqual(status, 255, case)
                self.assertFalse(zd.markers_present())
                log = inst.read_config_file("zlog.txt").decode()
                self.assertIn("Zorva service: failed to load ssl file", log)
                self.assertIn("Zorvasvr: failed to load ssl file", self.syslog_messages())
            finally:
                inst.cleanup()

    def test_locked_pid_file_fails_the_start_and_removes_the_name(self):
        fd = os.open(zd.PID_PATH, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.instance.run()
            _, status = zd.reap_any()
            self.assertEqual(status, 255)
            self.assertFalse(os.path.exists(zd.SEM_PATH))
            self.assertIn("Failed:write pid file failed ", self.syslog_messages())
        finally:
            os.close(fd)
            os.unlink(zd.PID_PATH)


if __name__ == "__main__":
    unittest.main()
