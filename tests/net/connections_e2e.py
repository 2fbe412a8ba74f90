"""Connection workers in the built server, driven by Python's smtplib and
plain sockets: the worker registry's limit, bad peers that end only their
own session, and a stop while every session waits for a line."""

import smtplib
import socket
import struct
import time
import unittest

import pelmar_harness

CONF = ("ServerName=mx.local.test\nDomain=local.test\nSmtpBindAddr=127.0.0.1\n"
        "SmtpPort=25\nLogLevel=4\nQueueAlways=0\nAutoMuaAlways=0\nSmtpServerTimeOut=2\n"
        "ConnectionsPerHost=0\n")
# Sessions the worker registry takes; its other slots stay for the clients.
MAX_SESSIONS = 200


def smtp():
    return smtplib.SMTP("127.0.0.1", 25, timeout=10)


def closed_by_server(sock):
    """True when the server has closed the connection (orderly or by reset)."""
    sock.settimeout(5)
    try:
        return sock.recv(512) == b""
    except ConnectionError:
        return True


class Connections(unittest.TestCase):
    def setUp(self):
        self.server = pelmar_harness.PelmarServer({"mail.conf": CONF,
                                                   "user.conf": "alice\tSecr3t!pw\n"})
        self.addCleanup(self.server.close)
        self.server.start(tcp=[25])
        self.clients = []
        self.addCleanup(self.close_clients)

    def close_clients(self):
        for c in self.clients:
            try:
                c.close()
            except OSError:
                pass

    def try_session(self):
        try:
            self.clients.append(smtp())
            return True
        except (smtplib.SMTPServerDisconnected, smtplib.SMTPConnectError, ConnectionError):
            return False

    def fill(self):
        """Opens sessions until the server turns one away; that one's error.
        Each begins a transaction, so that none gives its place to the next."""
        for _ in range(MAX_SESSIONS + 1):
            try:
                client = smtp()
            except (smtplib.SMTPConnectError, smtplib.SMTPServerDisconnected, ConnectionError) as e:
                return e
            self.clients.append(client)
            self.assertEqual(client.mail("a@remote.test")[0], 250)
        self.fail("more than %d sessions were greeted" % MAX_SESSIONS)

    def test_full_registry_turns_the_next_connection_away_with_421(self):
        refused = self.fill()
        self.assertIsInstance(refused, smtplib.SMTPConnectError)
        self.assertEqual((refused.smtp_code, refused.smtp_error),
                         (421, b"mx.local.test Too many connections, closing transmission channel"))
        self.assertEqual(len(self.clients), MAX_SESSIONS)
        # The turned-away connection got no session.
        self.assertTrue(self.server.wait_for_log(
            "SMTP-SERVER Turned away [127.0.0.1] (no session free)"))
        self.assertEqual(self.server.log_text().count("SMTP-SERVER Connected from"),
                         len(self.clients))
        # The others go on, and a freed slot takes a new session.
        for c in self.clients:
            self.assertEqual(c.noop()[0], 250)
        self.clients.pop().quit()
        # The slot is free once the ended session's worker is gone.
        self.assertTrue(pelmar_harness.wait_until(self.try_session))
        self.assertEqual(self.clients[-1].noop()[0], 250)

    def test_stop_while_every_session_waits_for_a_line(self):
        self.fill()
        started = time.monotonic()
        self.assertEqual(self.server.stop(), 0)
        self.assertLess(time.monotonic() - started, 5.0)
        # Each session was told before the close.
        for c in self.clients:
            self.assertEqual(c.noop(), (421, b"mx.local.test Service not available, closing "
                                              b"transmission channel"))

    def test_bad_peers_end_only_their_own_session(self):
        good = smtp()
        self.clients.append(good)
        silent = pelmar_harness.connect(25)
        flood = pelmar_harness.connect(25)
        reset = pelmar_harness.connect(25)
        for s in (silent, flood, reset):
            self.assertTrue(s.recv(512).startswith(b"220"))
        try:
            flood.sendall(b"x" * (10 << 20))
        except ConnectionError:
            pass  # the server ends the session before it has read it all
        reset.sendall(b"NOOP")
        time.sleep(0.2)
        reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        reset.close()
        # The good client keeps talking inside its 2-second time-out.
        for _ in range(6):
            self.assertEqual(good.noop()[0], 250)
            time.sleep(0.5)
        self.assertTrue(self.server.wait_for_log("SMTP-SERVER ERROR LineRecv ( timeout )"))
        self.assertTrue(self.server.wait_for_log("SMTP-SERVER ERROR LineRecv ( buffer over )"))
        self.assertTrue(pelmar_harness.wait_until(lambda: self.server.log_text().count(
            "SMTP-SERVER DisConnect") >= 3))
        for s in (silent, flood):
            self.assertTrue(closed_by_server(s))
            s.close()
        self.assertEqual(good.noop()[0], 250)


if __name__ == "__main__":
    unittest.main()
