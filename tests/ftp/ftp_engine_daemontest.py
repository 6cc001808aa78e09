"""FTP clients against the real daemon: greeting, the loop's own replies,
gated and unknown commands over IPv4 and IPv6, and a connection flood."""
import ftplib
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorva_daemon as zd  # noqa: E402


class FtpEngine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        cls.instance = zd.Instance()
        cls.pid = cls.instance.start()

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop_and_remove()

    def client(self, host):
        return zd.ftp_client(host, self.instance.ftp_port, timeout=10)

    def test_ftplib_over_both_families(self):
        for host in ("127.0.0.1", "::1"):
            f = self.client(host)
            self.assertEqual(f.getwelcome(), "220 Welcome to zorva server 4.00 |0")
            self.assertEqual(f.sendcmd("NOOP"), "200 Command OK")
            with self.assertRaises(ftplib.error_perm) as unknown:
                f.sendcmd("ABCD")
            self.assertEqual(str(unknown.exception), "550 unkown command")
            with self.assertRaises(ftplib.error_perm) as gated:
                f.sendcmd("PWD")
            self.assertEqual(str(gated.exception), "550 login first")
            self.assertEqual(f.quit(), "200 Command OK")

    def test_flood_of_connections_leaves_the_daemon_serving(self):
        def hammer(count):
            for i in range(count):
                try:
                    s = socket.create_connection(
                        ("127.0.0.1" if i % 2 else "::1", self.instance.ftp_port),
                        timeout=5)
                    if i % 3 == 0:
                        s.sendall(b"NOOP\r\n\x00\xff garbage")
                    s.close()
                except OSError:
                    pass

        threads = [threading.Thread(target=hammer, args=(50,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(zd.process_alive(self.pid))
        for attempt in range(50):
            try:
                f = self.client("127.0.0.1")
                break
            except (OSError, EOFError):
                import time
                time.sleep(0.1)
        self.assertEqual(f.sendcmd("NOOP"), "200 Command OK")
        f.quit()


if __name__ == "__main__":
    unittest.main()
