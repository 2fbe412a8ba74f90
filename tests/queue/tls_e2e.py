"""TLS on the client side end to end: the queue hands mail to a smart host
with STARTTLS and AUTH (port 587) and with TLS from the first byte (465),
checks the smart host's certificate against the extra CA file, uses TLS
opportunistically towards an exchanger, and auto-receive fetches over POP3
with TLS (995) and STLS. The peer is a second instance of the built server
with a certificate from a CA the test makes."""

import signal
import smtplib
import unittest

import pelmar_harness
import smtp_peer
import testca
from pelmar_harness import wait_until

PASSWORD = "Secr3t!pw"
RELAY = "127.0.0.2"  # the certificate names this address
WRONG = "127.0.0.3"  # the relay listens here too; its certificate does not name it


def setUpModule():
    global CA, CERT
    CA = testca.TestCa.temporary()
    CERT = CA.issue("relay", ["relay.test"], ip=RELAY)


def tearDownModule():
    CA.remove()


class ClientTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text({
                "ServerName": "relay.test", "Domain": "relay.test relay465.test [127.0.0.3]",
                "SmtpBindAddr": f"{RELAY} {WRONG}", "Pop3BindAddr": RELAY, "LogLevel": "4",
                "QueueAlways": "0", "AutoMuaAlways": "0", "TlsCertFile": CERT.chain,
                "TlsKeyFile": CERT.key, "SubmissionPort": "587", "SmtpsPort": "465",
                "Pop3sPort": "995", "Pop3TlsLogin": "1", "AllowHosts": "192.0.2.1"}),
            "user.conf": f"carol\t{PASSWORD}\ndave\t{PASSWORD}\n"})
        cls.relay.start(tcp=[25, 110, 465, 587, 995])
        cls.office = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text({
                "ServerName": "office.test", "Domain": "office.test", "SmtpBindAddr": "127.0.0.1",
                "LogLevel": "4", "QueueAlways": "0", "AutoMuaAlways": "1",
                "TlsCaFile": CA.cert, "QueueAge": "0"}),
            "user.conf": f"alice\t{PASSWORD}\n",
            "hosts.conf": (f"relay.test\t{RELAY}\t587\tcarol\t{PASSWORD}\n"
                           f"relay465.test\t{RELAY}\t465\tcarol\t{PASSWORD}\n"
                           f"wrong.test\t{WRONG}\t587\tcarol\t{PASSWORD}\n"),
            "auto0000.conf": (f"Interval=0\nServer={RELAY}\nPort=995\nUser=dave\n"
                              f"Pass={PASSWORD}\nDistnation=alice\nAction=flush\n"),
            "auto0001.conf": (f"Interval=0\nServer={RELAY}\nPort=110\nUser=carol\n"
                              f"Pass={PASSWORD}\nDistnation=alice\nAction=keep 0\n")})
        cls.office.start(tcp=[25], log_text=f"AUTO-MUA Started. [{RELAY}:110(carol)]")

    @classmethod
    def tearDownClass(cls):
        cls.office.close()
        cls.relay.close()

    def submit(self, to, subject):
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as smtp:
            smtp.sendmail("alice@office.test", [to], f"Subject: {subject}\r\n\r\nbody\r\n")

    def relay_has(self, user, subject):
        return [m for _, m in self.relay.messages(user) if f"Subject: {subject}".encode() in m]

    def deliver(self, to, subject):
        self.submit(to, subject)
        self.office.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: self.relay_has("carol", subject), 20),
                        self.office.log_text())
        return self.relay_has("carol", subject)[0]

    def test_smart_host_with_starttls_and_auth(self):
        message = self.deliver("carol@relay.test", "via 587")
        self.assertIn(b"(using TLSv1.3", message.replace(b"\r\n", b""))
        self.assertRegex(self.office.log_text(),
                         rf"SMTP-CLIENT TLS TLSv1\.3 \S+ \(\d+ bits\) {RELAY} .* verify=OK")
        log = self.relay.log_text()
        self.assertIn("SMTP-SERVER AUTH carol Login from localhost[127.0.0.1]", log)
        # STARTTLS came before AUTH.
        self.assertLess(log.index("SMTP-SERVER < STARTTLS"), log.index("SMTP-SERVER < AUTH"))
        self.assertNotIn(PASSWORD, self.office.log_text())

    def test_smart_host_on_465(self):
        message = self.deliver("carol@relay465.test", "via 465")
        self.assertIn(b"(using TLSv1.3", message.replace(b"\r\n", b""))
        self.assertIn("SMTP-SERVER TLS", self.relay.log_text())

    def test_exchanger_gets_tls_without_a_matching_certificate(self):
        self.deliver("carol@[127.0.0.3]", "opportunistic")
        self.assertRegex(self.office.log_text(),
                         rf"SMTP-CLIENT TLS TLSv1\.3 \S+ \(\d+ bits\) {WRONG} .* verify=IP address mismatch")

    def test_exchanger_whose_tls_fails_gets_the_next_attempt_in_clear(self):
        peer = smtp_peer.SmtpPeer("127.0.0.4", 25, broken_starttls=True)
        self.addCleanup(peer.stop)
        self.submit("carol@[127.0.0.4]", "broken tls")
        self.office.send_signal(signal.SIGUSR1)
        self.assertTrue(self.office.wait_for_log(
            "SMTP-CLIENT ERROR TLS handshake failed (error:0A00010B:SSL routines::wrong version "
            "number) 127.0.0.4", timeout=20), self.office.log_text())
        self.assertEqual(peer.delivered(), [])
        self.assertTrue(wait_until(lambda: any(b"Subject: broken tls" in m for _, m in
                                               self.office.messages(None)), 10))
        self.office.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: peer.delivered(), 20), self.office.log_text())
        self.assertIn("QUEUE-THREAD 127.0.0.4 without TLS: its TLS handshake failed before",
                      self.office.log_text())
        self.assertEqual(peer.commands.count("STARTTLS"), 1)

    def test_smart_host_whose_certificate_does_not_match_is_refused(self):
        self.submit("carol@wrong.test", "refused")
        self.office.send_signal(signal.SIGUSR1)
        self.assertTrue(self.office.wait_for_log(
            f"SMTP-CLIENT ERROR TLS handshake failed", timeout=20), self.office.log_text())
        self.assertTrue(self.office.wait_for_log("certificate verify failed", timeout=20))
        self.assertEqual(self.relay_has("carol", "refused"), [])
        # Not returned: it waits in the queue for a later try.
        self.assertTrue(any(b"Subject: refused" in m for _, m in self.office.messages(None, ready_only=False)))
        # The session ended with the handshake, before anything was sent.
        self.assertIn("SMTP-SERVER ERROR TLS handshake failed (error:0A000412:SSL routines::sslv3 "
                      "alert bad certificate)", self.relay.log_text())

    def test_auto_receive_over_995_and_stls(self):
        with smtplib.SMTP(RELAY, 25, timeout=10) as smtp:
            smtp.sendmail("x@relay.test", ["dave@relay.test"], "Subject: for dave\r\n\r\nd\r\n")
            smtp.sendmail("x@relay.test", ["carol@relay.test"], "Subject: for carol\r\n\r\nc\r\n")
        self.office.send_signal(signal.SIGUSR2)
        subjects = lambda: b"".join(m for _, m in self.office.messages("alice"))
        self.assertTrue(wait_until(lambda: b"Subject: for dave" in subjects()
                                   and b"Subject: for carol" in subjects(), 30),
                        self.office.log_text())
        log = self.office.log_text()
        self.assertRegex(log, rf"POP3-CLIENT TLS TLSv1\.3 \S+ \(\d+ bits\) {RELAY}:995 .* verify=OK")
        self.assertIn("POP3-CLIENT > STLS", log)
        # Pop3TlsLogin on the relay: no login was taken in clear.
        self.assertNotIn("Command not permitted before TLS", self.relay.log_text())


if __name__ == "__main__":
    unittest.main()
