#!/usr/bin/env python3
"""Runs one daemon test module (tests/<area>/<name>_daemontest.py) as the
CTest test of that name:  daemon_test_runner.py <module name>

Where the machine allows it, the module runs in a private mount and IPC
namespace with its own /run and /dev: the daemon's pid file, semaphore,
message queues and /dev/log are then this run's alone, so the daemon tests
of a suite, and of several suites, run at the same time. Elsewhere the
module runs on the host and takes turns with the others through the host
lock (zorva_daemon.hold_host_lock); its syslog checks then need a host
without a system log of its own.

Exit status: 0 passed; 1 failed; 77, CTest's skip code, when a case was
skipped and none failed. Every skip is written to the run's skip folder
(ZORVA_RUN_DIR/skips); with CI=true a skip whose reason is not allowed
(tests/allowed_skips.txt) fails the test.
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_checks  # noqa: E402

INSIDE = "ZORVA_ISOLATED"
NOT_ISOLATED = "ZORVA_NOT_ISOLATED"
SKIP_CODE = 77
UNSHARE = ["unshare", "--mount", "--ipc", "--propagation", "private"]
# Entries of the host's /dev that the private one makes anew.
DEV_OWN = ("shm", "mqueue", "log")


def namespace_refusal():
    """Why no private mount and IPC namespace can be made here, or None."""
    try:
        probe = subprocess.run(UNSHARE + ["true"], capture_output=True, text=True)
    except OSError as e:
        return "no private mount namespace: %s" % e
    if probe.returncode != 0:
        return "no private mount namespace: " + (probe.stderr.strip() or "unshare failed")
    return None


def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


def private_dev():
    """A tmpfs on /dev holding the host's entries (bound), except a fresh
    /dev/shm and /dev/mqueue and no /dev/log."""
    host = tempfile.mkdtemp(prefix="zorva-hostdev-")
    mount("--rbind", "/dev", host)
    mount("-t", "tmpfs", "-o", "mode=0755", "zorva-dev", "/dev")
    for name in os.listdir(host):
        if name in DEV_OWN:
            continue
        source, target = os.path.join(host, name), os.path.join("/dev", name)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        elif os.path.isdir(source):
            os.mkdir(target)
            mount("--rbind", source, target)
        else:
            open(target, "w").close()
            mount("--bind", source, target)
    os.mkdir("/dev/shm")
    mount("-t", "tmpfs", "-o", "mode=1777", "zorva-shm", "/dev/shm")
    os.mkdir("/dev/mqueue")
    try:
        mount("-t", "mqueue", "mqueue", "/dev/mqueue")
    except subprocess.CalledProcessError:
        pass  # nothing of the service uses it
    mount("--make-rprivate", host)
    subprocess.run(["umount", "-l", host], check=True, capture_output=True)
    os.rmdir(host)


def prepare_namespace():
    mount("-t", "tmpfs", "-o", "mode=0755", "zorva-run", "/run")
    if os.path.realpath("/var/run") != "/run":
        mount("-t", "tmpfs", "-o", "mode=0755", "zorva-varrun", "/var/run")
    private_dev()


def record_skips(name, skips):
    run = os.environ.get("ZORVA_RUN_DIR")
    if not run:
        return
    folder = run_checks.skips_dir(run)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "%s-%d.txt" % (name, os.getpid())), "a") as f:
        for test, reason in skips:
            f.write("%s\t%s\n" % (test.id(), " ".join(str(reason).split())))


def run_module(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite)
    if result.skipped:
        record_skips(name, result.skipped)
    if not result.wasSuccessful() or result.testsRun == 0:
        return 1
    if result.skipped:
        refused = [(t, r) for t, r in result.skipped if not run_checks.skip_allowed(str(r))]
        if refused and run_checks.in_ci():
            for test, reason in refused:
                print("skip not allowed in CI: %s: %s" % (test.id(), reason), file=sys.stderr)
            return 1
        return SKIP_CODE
    return 0


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: daemon_test_runner.py <module>")
    name = argv[1]
    if os.environ.get(INSIDE) != "1" and not os.environ.get(NOT_ISOLATED):
        refusal = namespace_refusal()
        if refusal is None:
            env = dict(os.environ, **{INSIDE: "1"})
            os.execvpe(UNSHARE[0], UNSHARE + [sys.executable, os.path.abspath(__file__), name],
                       env)
        os.environ[NOT_ISOLATED] = refusal
        print("running on the host: %s" % refusal, file=sys.stderr)
    if os.environ.get(INSIDE) == "1":
        prepare_namespace()
    return run_module(name)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
