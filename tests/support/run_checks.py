#!/usr/bin/env python3
"""The checks around a test run, over the run folder (ZORVA_RUN_DIR).

  run_checks.py begin   empties the folder's sanitizer reports and skips
  run_checks.py end     fails when a daemon left a sanitizer report; lists
                        every skipped test with its reason, and fails a CI
                        run (CI=true) with a skip whose reason is not on
                        tests/allowed_skips.txt

The daemons the tests start detach from the test's output, so their
sanitizers write report files into <run>/sanitizer-reports instead; the
skips are recorded in <run>/skips by the test mains and the daemon-test
runner.
"""
import glob
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ALLOWED_FILE = os.path.join(HERE, "..", "allowed_skips.txt")
REPORT_LINES = 25


def run_dir():
    path = os.environ.get("ZORVA_RUN_DIR")
    if not path:
        sys.exit("ZORVA_RUN_DIR must name the run folder")
    return path


def reports_dir(run):
    return os.path.join(run, "sanitizer-reports")


def skips_dir(run):
    return os.path.join(run, "skips")


def allowed_reasons():
    with open(ALLOWED_FILE) as f:
        return [line.strip() for line in f
                if line.strip() and not line.lstrip().startswith("#")]


def skip_allowed(reason, allowed=None):
    allowed = allowed_reasons() if allowed is None else allowed
    return any(reason.startswith(a) for a in allowed)


def in_ci():
    return os.environ.get("CI", "").lower() == "true"


def report_files(run):
    return sorted(p for p in glob.glob(os.path.join(reports_dir(run), "*"))
                  if os.path.isfile(p))


def describe_report(path):
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    head = "\n".join("    " + line for line in lines[:REPORT_LINES])
    more = "\n    ..." if len(lines) > REPORT_LINES else ""
    return "%s:\n%s%s" % (path, head, more)


def recorded_skips(run):
    """[(test, reason)] from every record of the run."""
    out = []
    for path in sorted(glob.glob(os.path.join(skips_dir(run), "*.txt"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                test, _, reason = line.rstrip("\n").partition("\t")
                if test:
                    out.append((test, reason))
    return out


def begin(run):
    for folder in (reports_dir(run), skips_dir(run)):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder, exist_ok=True)
    return 0


def end(run):
    status = 0
    reports = report_files(run)
    for path in reports:
        print("sanitizer report of a daemon: " + describe_report(path))
    if reports:
        print("FAILED: %d sanitizer report(s) in %s" % (len(reports), reports_dir(run)))
        status = 1
    skips = recorded_skips(run)
    allowed = allowed_reasons()
    if skips:
        print("Skipped tests (%d):" % len(skips))
    for test, reason in skips:
        ok = skip_allowed(reason, allowed)
        mark = "" if ok or not in_ci() else "   <- not allowed in CI"
        print("  %s: %s%s" % (test, reason or "(no reason given)", mark))
        if not ok and in_ci():
            status = 1
    if status == 0:
        print("run checks passed: no sanitizer report, %d skip(s)%s" %
              (len(skips), ", all allowed" if skips and in_ci() else ""))
    elif skips and in_ci():
        print("allowed reasons are listed in %s" % os.path.normpath(ALLOWED_FILE))
    return status


def main(argv):
    if len(argv) != 2 or argv[1] not in ("begin", "end"):
        sys.exit("usage: run_checks.py begin|end")
    run = run_dir()
    return begin(run) if argv[1] == "begin" else end(run)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
