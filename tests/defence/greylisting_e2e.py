"""Greylisting end to end: a first try is deferred with 451, a retry after
the delay passes and puts the client's network on the pass list, which
outlasts a restart; trusted and logged-in clients are never greylisted.
Driven by smtplib from loopback addresses of two networks."""

import smtplib
import time
import unittest

import pelmar_harness

DELAY = 2
USERS = "bob\tB0b-Secret!\n"


def send(source, sender="alice@sender.test", rcpt="bob@office.test", login=None, port=25):
    """250, or the code the recipient was refused with."""
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=30, source_address=(source, 0)) as client:
            if login:
                client.login(*login)
            client.sendmail(sender, [rcpt], b"Subject: hi\r\n\r\nhello\r\n")
            return 250
    except smtplib.SMTPRecipientsRefused as error:
        return error.recipients[rcpt][0]


class GreylistingCase(unittest.TestCase):
    def setUp(self):
        conf = pelmar_harness.settings_text({
            "ServerName": "mail.test", "Domain": "office.test", "AllowHosts": "127.0.0.200",
            "SubmissionPort": "587", "QueueAlways": "0", "AutoMuaAlways": "0", "MailAuth": "0",
            "Greylisting": "1", "GreylistDelay": str(DELAY)})
        self.server = pelmar_harness.PelmarServer({"mail.conf": conf, "user.conf": USERS})
        self.addCleanup(self.server.close)
        self.server.start(tcp=[25, 587])

    def test_a_retry_after_the_delay_passes_and_the_network_stays_passed(self):
        first = time.monotonic()
        self.assertEqual(send("127.0.1.60"), 451)
        self.assertEqual(self.server.messages("bob"), [])
        self.assertIn("SMTP-SERVER Greylisted (alice@sender.test -> bob@office.test)",
                      self.server.log_text())
        self.assertTrue(pelmar_harness.wait_until(lambda: send("127.0.1.60") == 250,
                                                  timeout=DELAY + 10, step=0.3))
        # Whole seconds are counted: a retry may come up to one second sooner.
        self.assertGreaterEqual(time.monotonic() - first, DELAY - 1)
        self.assertEqual(len(self.server.messages("bob")), 1)
        # Another server of the same network, another sender: passed at once.
        self.assertEqual(send("127.0.1.61", sender="carol@other.test"), 250)
        # Another network is greylisted on its own; the pass list outlasts a restart.
        self.assertEqual(send("127.0.2.60"), 451)
        self.server.stop()
        self.server.start(tcp=[25])
        self.assertEqual(send("127.0.1.62", sender="dave@third.test"), 250)
        self.assertEqual(send("127.0.2.60"), 451)  # its first try is remembered too...
        self.assertTrue(pelmar_harness.wait_until(lambda: send("127.0.2.60") == 250,
                                                  timeout=DELAY + 10, step=0.3))

    def test_trusted_and_logged_in_clients_are_never_greylisted(self):
        self.assertEqual(send("127.0.0.200"), 250)
        self.assertEqual(send("127.0.3.1", login=("bob", "B0b-Secret!"), port=587), 250)
        self.assertEqual(len(self.server.messages("bob")), 2)


if __name__ == "__main__":
    unittest.main()
