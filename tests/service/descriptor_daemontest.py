"""Open-file limits of the real daemon: a low soft limit is raised for what
the settings may need, a hard limit that is too low is reported in the
service log, and listeners that run out of descriptors pause instead of
spinning on their ready sockets."""
import os
import resource
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# A hard limit that leaves the raised soft limit room to grow.
ROOMY_HARD_LIMIT = 2048


def nofile_limits(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-file limit for %d" % pid)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class DescriptorLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()

    def setUp(self):
        self.instance = zd.Instance()
        self.pid = None

    def tearDown(self):
        # A daemon the test left running is stopped with the usual checks.
        if self.instance.pid is not None:
            self.instance.stop_and_remove()
        else:
            self.instance.cleanup()

    def start_with_limits(self, soft, hard):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        result = subprocess.run([self.instance.exe], capture_output=True, timeout=30,
                                stdin=subprocess.DEVNULL, preexec_fn=limit)
        self.assertEqual(result.returncode, 0)
        self.pid = self.instance.pid = zd.read_pid()
        zd.wait_for_greeting(self.instance.ftp_port)

    def service_log(self):
        self.instance.stop()
        return self.instance.read_config_file("zlog.txt").decode("latin-1")

    def test_a_low_soft_limit_is_raised(self):
        # Without privileges a hard limit can only go down: keep our own, or
        # raise it where we may.
        hard_wanted = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard_wanted != resource.RLIM_INFINITY and hard_wanted < ROOMY_HARD_LIMIT:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard_wanted, ROOMY_HARD_LIMIT))
            except (ValueError, OSError):
                self.skipTest("hard open-file limit %d is too low for this check, and "
                              "cannot be raised here" % hard_wanted)
            hard_wanted = ROOMY_HARD_LIMIT
        self.start_with_limits(256, hard_wanted)
        soft, hard = nofile_limits(self.pid)
        self.assertEqual(hard, hard_wanted)
        self.assertGreater(soft, 256)
        self.assertNotIn("Warning: open file limit", self.service_log())

    def test_a_hard_limit_too_low_is_reported(self):
        self.start_with_limits(200, 200)
        self.assertEqual(nofile_limits(self.pid), (200, 200))
        self.assertRegex(self.service_log(),
                         r"Warning: open file limit 200 \(hard 200\) is below the \d+ "
                         r"descriptors the settings may need")

    def test_listeners_pause_when_descriptors_run_out(self):
        self.pid = self.instance.start()
        # Ten descriptors to spare: later connections wait in the backlog
        # while the listener meets "too many open files".
        spare = open_descriptors(self.pid) + 10
        soft, hard = nofile_limits(self.pid)
        subprocess.run(["prlimit", "--pid", str(self.pid), "--nofile=%d:%d" % (spare, hard)],
                       check=True)
        held = []
        try:
            for _ in range(30):
                held.append(socket.create_connection(("127.0.0.1", self.instance.ftp_port),
                                                     timeout=5))
            time.sleep(1)
            before = cpu_seconds(self.pid)
            time.sleep(3)
            used = cpu_seconds(self.pid) - before
            self.assertLess(used, 1.0, "the daemon spun on its listeners (%.2fs of CPU in 3s)"
                            % used)
        finally:
            for s in held:
                s.close()
        subprocess.run(["prlimit", "--pid", str(self.pid), "--nofile=%d:%d" % (soft, hard)],
                       check=True)
        # Once descriptors are free again, new clients are served.
        deadline = time.time() + 20
        while True:
            try:
                zd.wait_for_greeting(self.instance.ftp_port, timeout=5)
                break
            except TimeoutError:
                if time.time() > deadline:
                    raise


if __name__ == "__main__":
    unittest.main()
