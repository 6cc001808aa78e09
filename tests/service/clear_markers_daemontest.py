"""The steps the systemd unit runs around a start: before it, stale markers
of a killed instance go while those of a running instance stay; after it,
the start check waits for the pid file and reports a service that ended."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402


def packaged_script(name):
    """The configured script beside the built daemon, else its source."""
    built = os.path.join(os.path.dirname(zd.binary()), "packaging", name)
    if os.path.exists(built):
        return built
    return os.path.join(zd.SOURCE_ROOT, "packaging", name + ".in")


def helper_path():
    return packaged_script("zorvasvr-clear-markers")


def run_helper(env=None):
    return subprocess.run(["sh", helper_path()], capture_output=True, text=True,
                          timeout=60, env=env)


# A child that holds a resource until it is killed; it prints "ready" first.
HOLD_FCNTL_LOCK = """
import fcntl, sys, time
f = open(sys.argv[1], "r+")
fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("ready", flush=True)
time.sleep(120)
"""
HOLD_MAPPING = """
import mmap, sys, time
f = open(sys.argv[1], "r+b")
m = mmap.mmap(f.fileno(), 32)
print("ready", flush=True)
time.sleep(120)
"""

HOLD_BOTH = """
import fcntl, mmap, sys, time
lock = open(sys.argv[1], "r+")
fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
f = open(sys.argv[2], "r+b")
m = mmap.mmap(f.fileno(), 32)
print("ready", flush=True)
time.sleep(120)
"""


class FakeMarkers(unittest.TestCase):
    """The helper pointed at markers in a temporary folder."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zorva_markers_")
        self.pid_file = os.path.join(self.dir, "Zorvasvr.pid")
        self.sem_file = os.path.join(self.dir, "sem.Zorvasvr_mutex")
        self.env = dict(os.environ, ZORVA_PID_FILE=self.pid_file,
                        ZORVA_SEM_FILE=self.sem_file)
        self.children = []

    def tearDown(self):
        for child in self.children:
            child.kill()
            child.wait()
            if child.stdout is not None:
                child.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_markers(self, pid):
        with open(self.pid_file, "w") as f:
            f.write("%d\n" % pid)
        with open(self.sem_file, "wb") as f:
            f.write(b"\0" * 32)

    def spawn(self, args, wait_ready=False):
        child = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.children.append(child)
        if wait_ready:
            self.assertEqual(child.stdout.readline().strip(), "ready")
        return child

    def dead_pid(self):
        child = subprocess.Popen(["true"])
        child.wait()
        return child.pid

    def markers(self):
        return (os.path.exists(self.pid_file), os.path.exists(self.sem_file))

    def test_stale_or_missing_markers_are_cleared(self):
        self.assertEqual(run_helper(self.env).returncode, 0, "nothing to clear")
        # A dead pid, and a live pid that is not the service (a reused pid),
        # without the lock: both are leftovers of a killed instance.
        other = self.spawn(["sleep", "120"])
        for pid in (self.dead_pid(), other.pid):
            self.write_markers(pid)
            result = run_helper(self.env)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.markers(), (False, False), pid)
            self.assertIn("removed the stale", result.stdout)
        # A semaphore alone (killed before it wrote its pid file).
        with open(self.sem_file, "wb") as f:
            f.write(b"\0" * 32)
        self.assertEqual(run_helper(self.env).returncode, 0)
        self.assertEqual(self.markers(), (False, False))

    def test_markers_of_a_running_instance_stay(self):
        # The pid file's fcntl lock is held, whatever the pid in it says.
        self.write_markers(self.dead_pid())
        self.spawn([sys.executable, "-c", HOLD_FCNTL_LOCK, self.pid_file], True)
        result = run_helper(self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is running", result.stderr)
        self.assertEqual(self.markers(), (True, True))

    def test_live_service_pid_or_mapped_semaphore_keeps_markers(self):
        # The pid in the file is alive and its executable is ZorvaSvr.
        fake = os.path.join(self.dir, "ZorvaSvr")
        shutil.copy2(shutil.which("sleep"), fake)
        service = self.spawn([fake, "120"])
        self.write_markers(service.pid)
        self.assertEqual(run_helper(self.env).returncode, 1)
        self.assertEqual(self.markers(), (True, True))
        # No pid file yet, but a process has the semaphore open (mapped).
        os.unlink(self.pid_file)
        self.spawn([sys.executable, "-c", HOLD_MAPPING, self.sem_file], True)
        service.kill()
        self.assertEqual(run_helper(self.env).returncode, 1)
        self.assertEqual(self.markers(), (False, True))

    def test_markers_of_the_same_names_in_another_mount_namespace_do_not_count(self):
        # Another instance in a container (here a private mount namespace
        # with a tmpfs over the folder) locks and maps files of the same
        # names; ours are stale all the same.
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace: unshare --mount failed")
        elsewhere = ("mount -t tmpfs other %s && "
                     "printf '1\\n' > %s && head -c 32 /dev/zero > %s && "
                     "exec %s -c '%s' %s %s" % (
                         self.dir, self.pid_file, self.sem_file, sys.executable,
                         HOLD_BOTH.replace("'", "\"'\"'"), self.pid_file, self.sem_file))
        self.spawn(["unshare", "--mount", "--propagation", "private", "sh", "-c", elsewhere],
                   True)
        self.write_markers(self.dead_pid())
        result = run_helper(self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.markers(), (False, False))


class RealDaemon(unittest.TestCase):
    """The helper with the real markers of the real daemon."""

    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()

    def setUp(self):
        self.instance = zd.Instance()

    def tearDown(self):
        self.instance.stop_if_running()
        self.instance.cleanup()

    def test_running_instance_kept_killed_instance_cleared(self):
        pid = self.instance.start()
        result = run_helper()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertTrue(os.path.exists(zd.SEM_PATH))
        self.assertTrue(os.path.exists(zd.PID_PATH))
        zd.wait_for_greeting(self.instance.ftp_port)

        os.kill(pid, signal.SIGKILL)
        self.instance.pid = None
        self.assertEqual(zd.reap_any()[0], pid)
        self.assertTrue(zd.markers_present(), "a killed instance leaves markers")
        self.instance.run()
        self.assertEqual(zd.reap_any()[1], 255, "the markers block a start")

        result = run_helper()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(zd.markers_present())
        self.instance.start()
        self.instance.stop()
        self.assertTrue(zd.wait_gone(zd.PID_PATH))



def wait_start_path():
    return packaged_script("zorvasvr-wait-start")


class StartCheck(unittest.TestCase):
    """The start check against a stand-in service: a copy of sleep named
    ZorvaSvr, and a pid file in a temporary folder."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zorva_start_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.exe = os.path.join(self.dir, "ZorvaSvr")
        shutil.copy(shutil.which("sleep"), self.exe)
        self.pid_file = os.path.join(self.dir, "Zorvasvr.pid")
        self.env = dict(os.environ, ZORVA_PID_FILE=self.pid_file, ZORVA_EXE=self.exe)

    def service(self, seconds):
        child = subprocess.Popen([self.exe, str(seconds)])
        self.addCleanup(child.kill)
        # Reaped at once when it ends, as a detached daemon would be.
        threading.Thread(target=child.wait, daemon=True).start()
        return child

    def check(self):
        began = time.monotonic()
        result = subprocess.run(["sh", wait_start_path()], env=self.env,
                                capture_output=True, text=True, timeout=60)
        return result.returncode, time.monotonic() - began

    def write_pid(self, pid, delay=0.0):
        def write():
            time.sleep(delay)
            with open(self.pid_file, "w") as f:
                f.write("%d\n" % pid)
        threading.Thread(target=write).start()

    def test_outcomes(self):
        # No service at all: reported at once, not after the 30 s wait.
        code, took = self.check()
        self.assertEqual(code, 1)
        self.assertLess(took, 5)

        # The pid file comes a moment after the start and the service stays.
        alive = self.service(30)
        self.write_pid(alive.pid, delay=0.5)
        code, took = self.check()
        self.assertEqual(code, 0)
        self.assertGreaterEqual(took, 1.0)
        alive.kill()
        os.remove(self.pid_file)

        # The service writes its pid file, then ends during its start.
        brief = self.service(0.4)
        self.write_pid(brief.pid)
        code, _ = self.check()
        self.assertEqual(code, 1)
        os.remove(self.pid_file)

        # It ends before writing anything: no wait for the pid file.
        self.service(0.3)
        code, took = self.check()
        self.assertEqual(code, 1)
        self.assertLess(took, 5)

if __name__ == "__main__":
    unittest.main()
