"""Two thousand IMAP sessions waiting in IDLE over IMAPS at once, from a few
addresses, with Python's imaplib, on a server started with the 1024 open
files a service manager gives: they hold no worker thread of the server,
SMTP and POP3 sessions are served meanwhile, a delivery reaches every IDLE
session of its box, and the IMAP sessions' own bounds hold (sessions of a
user from one address, logged-in sessions in all), however many devices
share one address."""

import imaplib
import poplib
import re
import resource
import smtplib
import socket
import unittest

import pelmar_harness
import testca

PASSWORD = "Secr3t!pw"
ADDRESSES = [f"127.0.0.{i}" for i in range(2, 10)]
USERS = [f"u{i:02}" for i in range(25)]
PER_USER = 10  # the default bound of a user's sessions from one address
SESSIONS = len(ADDRESSES) * len(USERS) * PER_USER


class SourcedImap(imaplib.IMAP4_SSL):
    """IMAPS from a given local address."""

    def __init__(self, source, context):
        self.source = source
        super().__init__("127.0.0.1", 993, ssl_context=context, timeout=30)

    def _create_socket(self, timeout):
        sock = socket.create_connection((self.host, self.port), timeout,
                                        source_address=(self.source, 0))
        return self.ssl_context.wrap_socket(sock, server_hostname=self.host)


def pelmar_threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class ManyIdleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = testca.TestCa.temporary()
        cert = cls.ca.issue("mail", ["mail.test"])
        cls.context = cls.ca.client_context()
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text({
                "ServerName": "mail.test", "Domain": "local.test",
                "SmtpBindAddr": "127.0.0.1", "Pop3BindAddr": "127.0.0.1",
                "ImapBindAddr": "127.0.0.1", "TlsCertFile": cert.chain, "TlsKeyFile": cert.key,
                "ImapSessions": str(SESSIONS), "LogLevel": "3", "QueueAlways": "0",
                "AutoMuaAlways": "0", "AuthTimeOut": "1"}),
            "user.conf": "".join(f"{u}\t{PASSWORD}\n" for u in USERS),
        })
        # The server starts with the limit of a service; this process needs
        # a descriptor for each of its sessions.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 1024), hard))
        cls.server.start(tcp=[25, 110, 993])
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, SESSIONS + 1000)), hard))
        cls.idle = {}  # (address, user) -> [imaplib session in IDLE]
        for address in ADDRESSES:
            for user in USERS:
                for _ in range(PER_USER):
                    cls.idle.setdefault((address, user), []).append(cls.start_idle(address, user))

    @classmethod
    def start_idle(cls, address, user):
        imap = SourcedImap(address, cls.context)
        imap.login(user, PASSWORD)
        imap.select("INBOX")
        imap.send(b"i IDLE\r\n")
        assert imap.readline() == b"+ idling\r\n"
        return imap

    @classmethod
    def tearDownClass(cls):
        for sessions in cls.idle.values():
            for imap in sessions:
                imap.shutdown()
        cls.server.close()
        cls.ca.remove()

    def test_idle_sessions_hold_no_thread_and_the_others_are_served(self):
        self.assertLess(pelmar_threads(self.server.process.pid), 100)
        smtp = [smtplib.SMTP("127.0.0.1", 25, timeout=30) for _ in range(15)]
        for s in smtp:
            self.assertEqual(s.ehlo()[0], 250)
        pop = poplib.POP3("127.0.0.1", 110, timeout=30)
        pop.user(USERS[0])
        pop.pass_(PASSWORD)
        self.assertEqual(pop.stat(), (0, 0))
        pop.quit()
        for s in smtp:
            s.quit()

    def test_delivery_reaches_every_idle_session_of_the_box(self):
        user = USERS[1]
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as smtp:
            smtp.sendmail("sender@local.test", [f"{user}@local.test"],
                          b"Subject: pushed\r\nFrom: sender@local.test\r\n\r\nnew\r\n")
        for address in ADDRESSES:
            for imap in self.idle[(address, user)]:
                self.assertEqual(imap.readline(), b"* 1 EXISTS\r\n")
        # The others heard nothing: DONE ends their IDLE at once.
        imap = self.idle[(ADDRESSES[0], USERS[2])][0]
        imap.send(b"DONE\r\n")
        self.assertEqual(imap.readline(), b"i OK IDLE terminated\r\n")
        imap.send(b"j IDLE\r\n")
        self.assertEqual(imap.readline(), b"+ idling\r\n")

    def test_bounds_of_one_user_from_one_address_and_of_all(self):
        imap = SourcedImap(ADDRESSES[0], self.context)
        with self.assertRaisesRegex(imaplib.IMAP4.error, r"\[LIMIT\]"):
            imap.login(USERS[0], PASSWORD)
        imap.logout()
        line = re.compile(rf"IMAP-SERVER ERROR Too many sessions of {USERS[0]} from "
                          rf"\S*\[{re.escape(ADDRESSES[0])}\] \({PER_USER}\)")
        self.assertTrue(pelmar_harness.wait_until(lambda: line.search(self.server.log_text())))
        # A new address for the user: the user's bound allows it, the bound of all does not.
        imap = SourcedImap("127.0.0.10", self.context)
        with self.assertRaisesRegex(imaplib.IMAP4.error, r"\[UNAVAILABLE\]"):
            imap.login(USERS[0], PASSWORD)
        imap.logout()


if __name__ == "__main__":
    unittest.main()
