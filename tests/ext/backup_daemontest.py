"""The scheduled backup and the backup-area commands of the real daemon,
driven with Python's ftplib.

The backup is decided on the timer thread's 100-second check (a few seconds
in the suite's quick-timer daemon): the first check after the start backs
the pair up, and a BKUP request makes the next check run again, so the
scenario waits for two checks.
"""
import ftplib
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402

CHECK_WAIT = zd.timer_seconds(100) + 30  # one check, the copy and slack
BLOCK = 524288    # the copy buffer


def command(ftp, text):
    """The reply to a command, refusals included."""
    try:
        return ftp.sendcmd(text)
    except ftplib.Error as e:
        return str(e)


def wait_for_file(path, data, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(path, "rb") as f:
                if f.read() == data:
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.5)
    return False


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Backup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.work = tempfile.mkdtemp(prefix="zorva_backup_")
        cls.source = os.path.join(cls.work, "source")
        cls.dest = os.path.join(cls.work, "dest")
        cls.share = os.path.join(cls.work, "share")
        cls.area = os.path.join(cls.work, "area")
        cls.admin_area = os.path.join(cls.work, "adminarea")
        for d in (cls.source, os.path.join(cls.source, "nested"), cls.dest, cls.share,
                  cls.area, os.path.join(cls.area, "2026"), os.path.join(cls.area, "inbox"),
                  cls.admin_area):
            os.mkdir(d)
        write(os.path.join(cls.source, "notes.txt"), b"first version")
        write(os.path.join(cls.source, "nested", "deep.bin"), os.urandom(3 * BLOCK + 17))
        cls.instance = zd.Instance(settings={
            "Zorva_backup": {"Enable_backup": 1, "Backup_source_1": cls.source,
                             "Backup_dest_1": cls.dest}})
        cls.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("admin", "root", "rootpw", 9, cls.admin_area) +
            zd.account_ini("guest", "joe", "joepw", 2, cls.area))
        cls.instance.write_config_file("myshare.txt", "0*docs*%s\n" % cls.share)
        cls.started = time.time()
        cls.instance.start()

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()
        shutil.rmtree(cls.work, ignore_errors=True)

    def login(self, user, password):
        f = zd.ftp_client("127.0.0.1", self.instance.ftp_port)
        f.login(user, password)
        self.addCleanup(f.close)
        return f

    def same_tree(self, a, b):
        for root, _, files in os.walk(a):
            for name in files:
                path = os.path.join(root, name)
                copy = os.path.join(b, os.path.relpath(path, a))
                # The pass may still be running: a copy not there yet is a difference.
                if not os.path.isfile(copy):
                    return False
                with open(path, "rb") as x, open(copy, "rb") as y:
                    if x.read() != y.read():
                        return False
        return True

    def test_1_commands_of_the_backup_area(self):
        joe_area = self.login("joe.BACK", "joepw")
        joe = self.login("joe", "joepw")
        root = self.login("root", "rootpw")

        self.assertEqual(command(joe, "CKUP"), "200 access level:2 0 0 0 0")
        self.assertEqual(command(joe_area, "CKUP"), "200 access level:2 1 0 0 0")
        self.assertEqual(command(joe, "BKUP")[:4], "550 ")
        self.assertEqual(command(root, "BKUP"), "200 done")

        self.assertEqual(command(joe_area, "EDIR 2026"), "200 vdir exist")
        self.assertEqual(command(joe_area, "EDIR 2027"), "500 not exist")
        self.assertEqual(command(joe_area, "EDIR ../x"), "500 unsafe parameter")
        joe_area.cwd("/2026")
        self.assertEqual(command(joe_area, "EDIR"), "200 vdir exist")

        # A bookmark outside the backup area, seen by the account's next session.
        joe.cwd("/docs")
        self.assertEqual(command(joe, "SAVS plan.odt"), "200 command ok")
        again = self.login("joe", "joepw")
        self.assertEqual(command(again, "LDIR"), "201 /docs")
        self.assertEqual(command(again, "LFIL"), "200 plan.odt")
        self.assertEqual(command(joe_area, "LDIR"), "550 must not be backup mode")

        # Media folders, twice with the same name.
        media = {"__doc__", "__pict__", "__media__", "__other__"}
        for _ in range(2):
            self.assertEqual(command(joe_area, "ADIR trip"), "200 done")
        self.assertEqual(set(os.listdir(os.path.join(self.area, "2026", "trip"))), media)
        self.assertEqual(command(joe_area, "ADIR ../../escape"), "450 unsafe parameter")
        self.assertFalse(os.path.exists(os.path.join(self.work, "escape")))

        # Copies queued for the io thread arrive in the current directory.
        exact = os.urandom(BLOCK)
        write(os.path.join(self.area, "2026", "block.bin"), exact)
        write(os.path.join(self.area, "2026", "empty"), b"")
        joe_area.cwd("/inbox")
        self.assertEqual(command(joe_area, "RCPY 0*/2026/block.bin"), "200 command done")
        self.assertEqual(command(joe_area, "RCPY 0*/2026/empty"), "200 command done")
        self.assertTrue(wait_for_file(os.path.join(self.area, "inbox", "block.bin"), exact, 20))
        self.assertTrue(wait_for_file(os.path.join(self.area, "inbox", "empty"), b"", 20))
        self.assertEqual(command(joe_area, "RCPY 7*/2026/empty"), "500 unkown task type")
        self.assertEqual(command(joe_area, "RCPY -1*/x"), "500 need admin account")
        self.assertEqual(command(joe_area, "RCPY 0*/../etc/passwd"), "500 bad parameters")
        root_area = self.login("root.BACK", "rootpw")
        self.assertEqual(command(root_area, "RCPY -1*/x"), "200 command done")

    def test_2_first_check_and_request(self):
        # The first check after the start backs the pair up.
        remaining = CHECK_WAIT - (time.time() - self.started)
        self.assertTrue(wait_for_file(os.path.join(self.dest, "notes.txt"), b"first version",
                                      max(remaining, 5)), "no backup at the first check")
        deadline = time.time() + 30
        while time.time() < deadline and not self.same_tree(self.source, self.dest):
            time.sleep(0.5)
        self.assertTrue(self.same_tree(self.source, self.dest))

        # A changed file goes over at the next check once BKUP asked for it.
        write(os.path.join(self.source, "notes.txt"), b"second, longer version")
        root = self.login("root", "rootpw")
        self.assertEqual(command(root, "BKUP"), "200 done")
        self.assertTrue(wait_for_file(os.path.join(self.dest, "notes.txt"),
                                      b"second, longer version", CHECK_WAIT),
                        "BKUP did not make the next check run")
        leftovers = [n for n in os.listdir(self.dest) if n.endswith(".zorva-part")]
        self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main()
