"""Credentials go only over TLS, end to end. A smart host with AUTH whose
EHLO offers no STARTTLS (as when a middlebox strips it) gets no AUTH and no
message: the message stays queued with the reason, in the log and in
`pelmar queue list`. A remote POP3 server without STLS gets no USER/PASS.
Loopback servers and those named in PlainAuthHosts still get them in clear.
The peers never offer STARTTLS or STLS: an SMTP server of the tests and a
second instance of the built server without TLS keys."""

import os
import signal
import smtplib
import subprocess
import unittest

import pelmar_harness
import smtp_peer
from pelmar_harness import wait_until

PASSWORD = "Secr3t!pw"
FAR = "10.9.9.9"     # neither loopback nor listed
LISTED = "10.9.9.8"  # named in PlainAuthHosts
NEAR = "127.0.0.5"   # loopback
REFUSED = "no STARTTLS offered: AUTH not sent in clear"


def setUpModule():
    for address in (FAR, LISTED):
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)


class PlainAuthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.smtp = {address: smtp_peer.SmtpPeer(address, 25, users={"carol": PASSWORD})
                    for address in (FAR, LISTED, NEAR)}
        # One user per account, each with one message waiting.
        cls.pop3 = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text({
                "ServerName": "pop.test", "Domain": "pop.test", "SmtpBindAddr": "127.0.0.6",
                "Pop3BindAddr": f"{FAR} {LISTED} {NEAR}", "QueueAlways": "0",
                "AutoMuaAlways": "0", "AllowHosts": "127.0.0.1", "LogLevel": "4"}),
            "user.conf": "".join(f"{user}\t{PASSWORD}\n" for user in ("dave", "erin", "frank"))})
        cls.pop3.start(tcp=[25, 110])
        with smtplib.SMTP("127.0.0.6", 25, timeout=10) as client:
            for user in ("dave", "erin", "frank"):
                client.sendmail("x@pop.test", [f"{user}@pop.test"],
                                f"Subject: for {user}\r\n\r\nb\r\n")
        accounts = {"auto0000.conf": (FAR, "dave"), "auto0001.conf": (LISTED, "erin"),
                    "auto0002.conf": (NEAR, "frank")}
        cls.office = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text({
                "ServerName": "office.test", "Domain": "office.test",
                "SmtpBindAddr": "127.0.0.1", "LogLevel": "4", "QueueAlways": "0",
                "AutoMuaAlways": "1", "QueueAge": "0", "PlainAuthHosts": LISTED}),
            "user.conf": f"alice\t{PASSWORD}\n",
            "hosts.conf": "".join(f"{domain}\t{address}\t25\tcarol\t{PASSWORD}\n"
                                  for domain, address in (("far.test", FAR),
                                                          ("listed.test", LISTED),
                                                          ("near.test", NEAR))),
            **{name: (f"Interval=0\nServer={address}\nPort=110\nUser={user}\n"
                      f"Pass={PASSWORD}\nDistnation=alice\nAction=flush\n")
               for name, (address, user) in accounts.items()}})
        cls.office.start(tcp=[25], log_text=f"AUTO-MUA Started. [{NEAR}:110(frank)]")

    @classmethod
    def tearDownClass(cls):
        cls.office.close()
        cls.pop3.close()
        for peer in cls.smtp.values():
            peer.stop()

    def test_smart_host_without_starttls_gets_no_credentials(self):
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as client:
            for domain in ("far.test", "listed.test", "near.test"):
                client.sendmail("alice@office.test", [f"carol@{domain}"],
                                f"Subject: to {domain}\r\n\r\nb\r\n")
        self.office.send_signal(signal.SIGUSR1)
        for address in (LISTED, NEAR):
            with self.subTest(address):
                peer = self.smtp[address]
                self.assertTrue(wait_until(peer.delivered, 20), self.office.log_text())
                self.assertEqual(peer.delivered()[0].auth_user, "carol")
        self.assertTrue(self.office.wait_for_log(
            f"SMTP-CLIENT ERROR {FAR} for user carol: {REFUSED}; the message stays queued",
            timeout=20), self.office.log_text())
        far = self.smtp[FAR]
        self.assertEqual(far.delivered(), [])
        self.assertEqual([c for c in far.commands if c.upper().startswith("AUTH")], [])
        self.assertEqual(far.auth_results, [])
        listing = lambda: subprocess.run(
            [os.environ["PELMAR_BIN"], "--data-dir", self.office.data_dir, "queue", "list"],
            capture_output=True, text=True, timeout=30).stdout
        self.assertTrue(wait_until(lambda: f"{FAR}: {REFUSED}" in listing(), 10), listing())
        self.assertIn("<carol@far.test>", listing())
        self.assertNotIn("listed.test", listing())

    def test_pop3_server_without_stls_gets_no_password(self):
        self.office.send_signal(signal.SIGUSR2)
        subjects = lambda: b"".join(m for _, m in self.office.messages("alice"))
        self.assertTrue(wait_until(lambda: b"Subject: for erin" in subjects()
                                   and b"Subject: for frank" in subjects(), 30),
                        self.office.log_text())
        self.assertTrue(self.office.wait_for_log(
            f"POP3-CLIENT ERROR no STLS offered: password not sent in clear {FAR} (User:dave)",
            timeout=20), self.office.log_text())
        self.assertNotIn(b"Subject: for dave", subjects())
        log = self.pop3.log_text()
        self.assertIn("POP3-SERVER < USER erin", log)
        self.assertNotIn("POP3-SERVER < USER dave", log)
        self.assertNotIn(PASSWORD, log)
        self.assertEqual(len(self.pop3.messages("dave")), 1)


if __name__ == "__main__":
    unittest.main()
