"""The IMAP server end to end with Python's imaplib: login rules, INBOX shared
with SMTP delivery and POP3, FETCH, STORE, SEARCH, EXPUNGE, and the
folder state surviving a restart and a kill."""

import imaplib
import os
import poplib
import signal
import smtplib
import socket
import unittest

import pelmar_harness

PASSWORD = "Secr3t!pw"
USERS = f"alice\t{PASSWORD}\nbob\t{PASSWORD}\n"

CONF = {
    "ServerName": "mail.test",
    "Domain": "local.test",
    "SmtpBindAddr": "127.0.0.1",
    "Pop3BindAddr": "127.0.0.1",
    "ImapBindAddr": "127.0.0.1",
    "LogLevel": "4",
    "QueueAlways": "0",
    "AutoMuaAlways": "0",
    "AuthTimeOut": "1",
}


def deliver(user, subject, body="body"):
    with smtplib.SMTP("127.0.0.1", 25, timeout=10) as smtp:
        smtp.sendmail("sender@local.test", [f"{user}@local.test"],
                      f"Subject: {subject}\r\nFrom: sender@local.test\r\n\r\n{body}\r\n".encode())


class ImapCase(unittest.TestCase):
    EXTRA = {}

    def setUp(self):
        self.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text(CONF, **self.EXTRA),
            "user.conf": USERS,
        })
        self.server.start(tcp=[25, 110, 143])

    def tearDown(self):
        self.server.close()

    def login(self, user="alice"):
        imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
        imap.login(user, PASSWORD)
        return imap


class LoginTest(ImapCase):
    def test_capabilities_and_login_from_loopback(self):
        imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
        self.assertIn("IMAP4REV1", imap.capabilities)
        self.assertIn("AUTH=PLAIN", imap.capabilities)
        self.assertNotIn("LOGINDISABLED", imap.capabilities)
        self.assertEqual(imap.login("alice", PASSWORD)[0], "OK")
        self.assertEqual(imap.logout()[0], "BYE")
        self.assertIn("IMAP-SERVER alice Login from localhost[127.0.0.1]", self.server.log_text())
        self.assertNotIn(PASSWORD, self.server.log_text())

    def test_wrong_password_waits_and_fails(self):
        imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
        with self.assertRaises(imaplib.IMAP4.error) as caught:
            imap.login("alice", "wrong")
        self.assertIn("AUTHENTICATIONFAILED", str(caught.exception))
        self.assertIn("IMAP-SERVER ERROR [AUTH] Login refused for alice", self.server.log_text())
        # The session goes on: the right password is taken now.
        self.assertEqual(imap.login("alice", PASSWORD)[0], "OK")
        imap.logout()

    def test_authenticate_plain_and_cram_md5(self):
        imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
        self.assertEqual(imap.authenticate("PLAIN", lambda _: f"\0alice\0{PASSWORD}")[0], "OK")
        imap.logout()
        imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
        self.assertEqual(imap.login_cram_md5("bob", PASSWORD)[0], "OK")
        imap.logout()


class MailboxTest(ImapCase):
    def test_delivered_mail_fetch_store_search_expunge(self):
        deliver("alice", "first", "line one\r\n.leading dot")
        deliver("alice", "second")
        imap = self.login()
        typ, data = imap.select("INBOX")
        self.assertEqual((typ, data), ("OK", [b"2"]))
        typ, data = imap.fetch("1", "(UID FLAGS RFC822.SIZE BODY.PEEK[])")
        self.assertEqual(typ, "OK")
        head, text = data[0]
        self.assertIn(b"FLAGS ()", head)
        self.assertIn(b"\r\n.leading dot\r\n", text)
        self.assertIn(b"RFC822.SIZE %d" % len(text), head)
        typ, data = imap.fetch("2", "(BODY[HEADER.FIELDS (SUBJECT)])")
        self.assertEqual(data[0][1], b"Subject: second\r\n\r\n")
        # BODY[] without PEEK marked message 2 seen.
        self.assertEqual(imap.search(None, "SEEN"), ("OK", [b"2"]))
        self.assertEqual(imap.search(None, "SUBJECT", "FIRST"), ("OK", [b"1"]))
        typ, data = imap.uid("SEARCH", None, "ALL")
        uids = data[0].split()
        self.assertEqual(len(uids), 2)
        imap.store("1", "+FLAGS", "(\\Deleted $Work)")
        self.assertEqual(imap.search(None, "KEYWORD", "$Work"), ("OK", [b"1"]))
        typ, data = imap.expunge()
        self.assertEqual(data, [b"1"])
        self.assertEqual(len(self.server.messages("alice")), 1)
        imap.logout()

    def test_uids_and_flags_survive_a_kill(self):
        deliver("alice", "kept")
        imap = self.login()
        imap.select("INBOX")
        imap.store("1", "+FLAGS", "\\Flagged")
        validity = imap.response("UIDVALIDITY")
        _, data = imap.uid("SEARCH", None, "ALL")
        imap.logout()
        self.server.send_signal(signal.SIGKILL)
        self.server.process.wait()
        self.server.process = None
        self.server.start(tcp=[25, 143])
        imap = self.login()
        imap.select("INBOX")
        self.assertEqual(imap.response("UIDVALIDITY"), validity)
        self.assertEqual(imap.uid("SEARCH", None, "FLAGGED")[1], data)
        imap.logout()

    def test_pop3_and_imap_see_the_same_box(self):
        deliver("alice", "shared")
        deliver("alice", "second")
        imap = self.login()
        imap.select("INBOX")
        pop = poplib.POP3("127.0.0.1", 110, timeout=10)
        pop.user("alice")
        pop.pass_(PASSWORD)
        self.assertEqual(pop.stat()[0], 2)
        self.assertIn(b"Subject: shared", pop.retr(1)[1])
        # While POP3 holds the box an expunge is refused; flags still change.
        imap.store("1", "+FLAGS", "\\Deleted")
        typ, data = imap.expunge()
        self.assertEqual(typ, "NO")
        self.assertIn(b"[INUSE]", data[0])
        # RETR marked the message seen.
        self.assertIn(b"\\Seen", imap.fetch("1", "FLAGS")[1][0])
        pop.dele(1)
        pop.quit()
        # The POP3 deletion reaches the IMAP session as an expunge.
        typ, data = imap.noop()
        self.assertEqual(imap.response("EXPUNGE")[1], [b"1"])
        # Once POP3 is gone, IMAP's expunge goes through and POP3 sees it.
        self.assertIn(b"Subject: second",
                      imap.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1][0][1])
        imap.store("1", "+FLAGS", "\\Deleted")
        self.assertEqual(imap.expunge(), ("OK", [b"1"]))
        deliver("alice", "third")
        pop = poplib.POP3("127.0.0.1", 110, timeout=10)
        pop.user("alice")
        pop.pass_(PASSWORD)
        self.assertEqual(pop.stat()[0], 1)
        self.assertIn(b"Subject: third", pop.retr(1)[1])
        pop.quit()
        imap.noop()
        self.assertEqual(imap.response("EXISTS")[1][-1], b"1")
        imap.logout()


class IdleTest(ImapCase):
    def test_delivery_reaches_every_idle_session(self):
        sessions = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", 143), timeout=10)
            f = s.makefile("rb")
            f.readline()
            s.sendall(f"a LOGIN alice {PASSWORD}\r\nb SELECT INBOX\r\nc IDLE\r\n".encode())
            while not f.readline().startswith(b"+ idling"):
                pass
            sessions.append((s, f))
        deliver("alice", "pushed")
        for s, f in sessions:
            self.assertEqual(f.readline(), b"* 1 EXISTS\r\n")
            s.sendall(b"DONE\r\n")
            self.assertEqual(f.readline(), b"c OK IDLE terminated\r\n")
            s.close()


if __name__ == "__main__":
    unittest.main()
