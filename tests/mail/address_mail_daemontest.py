"""The address-report mail of the real daemon, end to end.

The host needs a public IPv6 address for the service to report, so the test
runs itself again inside a private network namespace (unshare -n) where it
gives a veth link the documentation address 2001:db8:5::5 and a default
route. The daemon, a fake SMTP server on 127.0.0.1 and the FTP client all
live in that namespace; nothing outside it is contacted. The daemon's markers
are host-wide, so this test is serialised with the other daemon tests.

The mail is decided on the timer thread's minute tick (a few seconds in the
suite's quick-timer daemon): a mail at the first tick after the start, no
second mail after a restart at the same address, one mail on NMAL, and a
failing server recorded in the state file and the service log.
"""
import base64
import ftplib
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import fake_smtp  # noqa: E402
import zorva_daemon as zd  # noqa: E402

INSIDE = "ZORVA_MAIL_NETNS"
ADDRESS = "2001:db8:5::5"
REPORTED = "2001:db8:5:0:0:0:0:5"  # the report writes every group
PASSWORD = "mail-secret-27"
MAIL_TICK = zd.timer_seconds(60)
CHECK_GAP = zd.timer_seconds(60)  # no decision this soon after an attempt
TICK_WAIT = MAIL_TICK + 30  # one tick, the mail thread's work and slack


def namespace_refusal():
    """Why a private network namespace cannot be made here, or None."""
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    probe = subprocess.run(
        ["unshare", "-n", "sh", "-c",
         "ip link add zv0 type veth peer name zv1 && ip link del zv0"],
        capture_output=True, text=True)
    if probe.returncode != 0:
        return "no private network namespace with a veth link: " + \
            (probe.stderr.strip() or "unshare -n failed")
    return None


def address_halves(text):
    """The two numbers the state file keeps for an IPv6 address: each half's
    eight bytes read least significant first."""
    import ipaddress
    raw = ipaddress.IPv6Address(text).packed
    return (int.from_bytes(raw[:8], "little"), int.from_bytes(raw[8:], "little"))


class AddressMail(unittest.TestCase):
    def test_report_mail_on_start_restart_request_and_failure(self):
        if os.environ.get(INSIDE) == "1":
            self.run_inside()
            return
        refusal = namespace_refusal()
        if refusal is not None:
            self.skipTest(refusal)
        env = dict(os.environ, **{INSIDE: "1"})
        result = subprocess.run(
            ["unshare", "-n", sys.executable, "-m", "unittest", "-v",
             "%s.AddressMail.test_report_mail_on_start_restart_request_and_failure"
             % __name__],
            env=env, cwd=os.getcwd(), capture_output=True, text=True, timeout=560)
        sys.stderr.write(result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, "the scenario in the namespace failed")
        self.assertNotIn("skipped", result.stderr)

    # ---------------------------------------------------- inside the namespace

    def ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    def make_network(self):
        self.ip("link", "set", "lo", "up")
        self.ip("link", "add", "zv0", "type", "veth", "peer", "name", "zv1")
        self.ip("link", "set", "zv0", "up")
        self.ip("link", "set", "zv1", "up")
        self.ip("-6", "addr", "add", ADDRESS + "/64", "dev", "zv0", "nodad")
        self.ip("-6", "route", "add", "default", "via", "2001:db8:5::1", "dev", "zv0")

    def state(self):
        """Mail_dns of config/zmaildns.ini as a dict, {} while it is missing."""
        try:
            text = self.instance.read_config_file("zmaildns.ini").decode()
        except FileNotFoundError:
            return {}
        section = text.split("[Mail_dns]", 1)
        if len(section) < 2:
            return {}
        body = section[1].split("[", 1)[0]
        return dict(re.findall(r"^(\w+)=(-?\d+)", body, re.M))

    def wait_for_state_result(self, result, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.state().get("result") == str(result):
                return True
            time.sleep(1)
        return False

    def request_mail(self):
        f = zd.ftp_client("127.0.0.1", self.instance.ftp_port)
        f.login("root", "rootpw")
        self.assertEqual(f.sendcmd("NMAL"), "200 resend dns mail")
        f.quit()

    def stop(self):
        self.instance.stop()

    def run_inside(self):
        zd.refuse_if_foreign_instance()
        zd.become_subreaper()
        self.make_network()
        smtp = fake_smtp.FakeSmtp("127.0.0.1")
        self.addCleanup(smtp.close)
        self.instance = zd.Instance(settings={
            "ZSvrMailSet": {"Enable_Sendmail": 1, "Tls_Sendmail": 0,
                            "Ipv6_Sendmail": 0, "Server_addr": "127.0.0.1",
                            "Server_port": smtp.port, "Mail_username": "owner",
                            "Mail_password": PASSWORD,
                            "Mail_from": "zorva@host.test",
                            "Mail_sendto": "owner@host.test",
                            "Mail_subject": "addresses of the file server"}})
        self.addCleanup(self.instance.cleanup)
        self.instance.write_config_file(
            "myaccount.ini",
            zd.account_ini("admin", "root", "rootpw", 9))

        # A first start mails the report at the first minute tick.
        self.addCleanup(self.instance.stop_if_running)
        self.instance.start()
        self.assertTrue(smtp.wait_for_messages(1, TICK_WAIT), "no mail after the start")
        mail = smtp.messages[0]
        self.assertEqual(smtp.logins[0], ("owner", PASSWORD))
        self.assertEqual(mail["to"], ["owner@host.test"])
        self.assertIn("Ipv6 [internet] :" + REPORTED, mail["text"])
        self.assertIn("Ftp port [ipv4:ipv6]=%d:%d" % (self.instance.ftp_port,
                                                      self.instance.ftp_port), mail["text"])
        self.assertIn("addresses of the file server", mail["text"])
        self.assertTrue(self.wait_for_state_result(1, 10))
        ip0, ip1 = address_halves(ADDRESS)
        state = self.state()
        self.assertEqual((int(state["ip0"]), int(state["ip1"])), (ip0, ip1))

        # A restart at the same address sends nothing, past the gap after the
        # last attempt and a few ticks that compare the address. (Nothing to
        # wait for here: the check is that nothing comes.)
        self.stop()
        self.instance.start()
        time.sleep(CHECK_GAP + 3 * MAIL_TICK)
        self.assertEqual(smtp.message_count(), 1, "a restart mailed the same address again")

        # The owner's request sends one at the next tick.
        self.request_mail()
        self.assertTrue(smtp.wait_for_messages(2, TICK_WAIT), "NMAL sent no mail")
        self.assertIn(REPORTED, smtp.messages[1]["text"])

        # A server that refuses the password leaves the failure on record.
        smtp.refuse_password = True
        self.request_mail()
        self.assertTrue(self.wait_for_state_result(-100, TICK_WAIT),
                        "the failed mail was not recorded: %r" % self.state())
        # The file keeps the address of the last mail that went out.
        state = self.state()
        self.assertEqual((int(state["ip0"]), int(state["ip1"])), (ip0, ip1))
        self.stop()

        log = self.instance.read_config_file("zlog.txt").decode("latin-1")
        self.assertIn("Send mail: success to send mail", log)
        self.assertRegex(log, r"Send mail: failed to send mail,error=-?\d+ \[535 ")
        secret_forms = (PASSWORD, base64.b64encode(PASSWORD.encode()).decode())
        for name in os.listdir(self.instance.config):
            if name == "set.ini":
                continue
            with open(os.path.join(self.instance.config, name), "rb") as f:
                data = f.read().decode("latin-1")
            for secret in secret_forms:
                self.assertNotIn(secret, data, "%s holds the mail password" % name)


if __name__ == "__main__":
    unittest.main()
