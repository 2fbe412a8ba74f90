"""Clients that trickle a TLS handshake from a few addresses and take every
session: a handshake has a deadline of its own, and a newcomer takes the place
of the oldest session that has neither logged in nor begun a transaction, so
that smtplib and poplib still get served and a logged-in session is kept."""

import poplib
import select
import smtplib
import socket
import time
import unittest

import pelmar_harness
import testca

SOURCES = ["127.0.0.%d" % n for n in range(2, 17)]  # 15 addresses
PASSWORD = "Secr3t!pw"
SESSIONS = 200  # the sessions SMTP and POP3 share
CONF = {
    "ServerName": "mail.test",
    "Domain": "local.test",
    "SmtpBindAddr": "127.0.0.1",
    "Pop3BindAddr": "127.0.0.1",
    "LogLevel": "3",
    "QueueAlways": "0",
    "AutoMuaAlways": "0",
    "ConnectionsPerHost": "20",
    "SmtpsPort": "465",
    "Pop3sPort": "995",
}


def setUpModule():
    global CA, CERT
    CA = testca.TestCa.temporary()
    CERT = CA.issue("mx", ["mail.test"])


def tearDownModule():
    CA.remove()


def closed_within(sock, seconds):
    """Whether the server closes `sock` within `seconds` (reading whatever comes)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([sock], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            continue
        try:
            if not sock.recv(4096):
                return True
        except OSError:
            return True
    return False


class TricklerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        conf = dict(CONF, TlsCertFile=CERT.chain, TlsKeyFile=CERT.key)
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text(conf),
            "user.conf": f"alice\t{PASSWORD}\n",
        })
        cls.server.start(tcp=[25, 110, 465, 995])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.held = []

    def tearDown(self):
        for sock in self.held:
            sock.close()

    def trickle(self, count, port=465):
        """Opens `count` connections from the 15 addresses, each with the first
        bytes of a TLS record and nothing more."""
        for n in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                            source_address=(SOURCES[n % len(SOURCES)], 0))
            sock.sendall(b"\x16\x03\x01")
            self.held.append(sock)

    def connected(self):
        return self.server.log_text().count("SERVER Connected from")

    def test_a_trickled_handshake_is_cut_off_by_its_own_deadline(self):
        before = self.connected()
        sock = socket.create_connection(("127.0.0.1", 465), timeout=10,
                                        source_address=(SOURCES[0], 0))
        self.held.append(sock)
        self.assertTrue(pelmar_harness.wait_until(lambda: self.connected() > before, 10))
        # A byte a second keeps the line time-out (300 s) from ever firing.
        end = time.monotonic() + 30
        closed = False
        for byte in (b"\x16\x03\x01\x02\x00" + b"\x01" * 64):
            try:
                sock.sendall(bytes([byte]))
            except OSError:
                closed = True
                break
            if closed_within(sock, 1) or time.monotonic() > end:
                closed = True
                break
        self.assertTrue(closed)
        self.assertTrue(pelmar_harness.wait_until(
            lambda: "ERROR TLS handshake failed (handshake timeout)" in self.server.log_text(), 5))

    def test_newcomers_take_the_places_of_handshake_tricklers(self):
        before = self.connected()
        # The oldest session of all, logged in: it keeps its place.
        kept = smtplib.SMTP("127.0.0.1", 25, timeout=10)
        kept.ehlo("kept.test")
        kept.login("alice", PASSWORD)
        self.trickle(SESSIONS - 1)
        self.assertTrue(pelmar_harness.wait_until(
            lambda: self.connected() >= before + SESSIONS, 20), self.connected() - before)

        # Each newcomer takes the place of the oldest trickler; once it sent
        # MAIL (or logged in) it keeps its own place against the next one.
        smtp = smtplib.SMTP_SSL("127.0.0.1", 465, context=CA.client_context(), timeout=10)
        smtp.sendmail("bob@remote.test", ["alice@local.test"], b"Subject: through\r\n\r\nhi\r\n")
        pop = poplib.POP3_SSL("127.0.0.1", 995, context=CA.client_context(), timeout=10)
        pop.user("alice")
        pop.pass_(PASSWORD)
        self.assertEqual(pop.stat()[0], 1)
        self.assertIn(b"Subject: through", b"\n".join(pop.retr(1)[1]))
        self.assertEqual(smtp.noop()[0], 250)
        smtp.quit()
        pop.quit()
        self.assertEqual(kept.noop()[0], 250)
        kept.quit()

        log = self.server.log_text()
        self.assertIn("SMTP-SERVER Dropped [127.0.0.2] for a new session (no session free)", log)
        self.assertIn("POP3-SERVER Dropped [127.0.0.3] for a new session (no session free)", log)
        # The oldest tricklers are the ones cut off.
        self.assertTrue(closed_within(self.held[0], 5))
        self.assertTrue(closed_within(self.held[1], 5))


if __name__ == "__main__":
    unittest.main()
