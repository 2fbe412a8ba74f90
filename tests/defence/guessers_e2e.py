"""Password guessers end to end: a client guessing a thousand times from one
address is blocked after the threshold while a real user from another
address logs in throughout; the block survives a reload, ends on time, is
listed and lifted by `pelmar block`, and its log line is what the shipped
fail2ban filter reads. Behind a trusted shared address only the account with
the wrong password is held back. Driven by smtplib and raw POP3 and IMAP."""

import os
import signal
import smtplib
import socket
import subprocess
import threading
import time
import unittest

import pelmar_harness

GUESSER = "10.9.9.9"
USER_SOURCE = "10.9.9.10"
OFFICE = "10.9.9.11"  # one address for a whole office (AllowHosts)
PASSWORD = "Secr3t!pw"
BLOCK = 4
FILTER = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "fail2ban",
                      "pelmar.conf")


def setUpModule():
    for address in (GUESSER, USER_SOURCE, OFFICE):
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)


def smtp_login(source, user, password):
    """"ok", "refused" (535) or "closed" (421 before or at AUTH)."""
    try:
        with smtplib.SMTP("127.0.0.1", 587, timeout=10, source_address=(source, 0)) as client:
            client.login(user, password)
            return "ok"
    except smtplib.SMTPAuthenticationError:
        return "refused"
    except (smtplib.SMTPConnectError, smtplib.SMTPServerDisconnected):
        return "closed"
    except smtplib.SMTPResponseException as error:
        return "closed" if error.smtp_code == 421 else "error %d" % error.smtp_code


def pop3_login(source, user, password):
    """The same for USER and PASS over a raw connection (poplib can't choose
    its source address)."""
    try:
        sock = socket.create_connection(("127.0.0.1", 110), timeout=10,
                                        source_address=(source, 0))
    except OSError:
        return "closed"
    reader = sock.makefile("rb")
    try:
        greeting = reader.readline()
        if not greeting.startswith(b"+OK"):
            return "closed"
        sock.sendall(b"USER %s\r\nPASS %s\r\n" % (user.encode(), password.encode()))
        reader.readline()
        answer = reader.readline()
        sock.sendall(b"QUIT\r\n")
        reader.readline()  # the mailbox is free again once QUIT is answered
        return "ok" if answer.startswith(b"+OK") else "refused"
    finally:
        reader.close()
        sock.close()


def imap_login(source, user, password):
    """The same for IMAP LOGIN over a raw connection."""
    try:
        sock = socket.create_connection(("127.0.0.1", 143), timeout=10,
                                        source_address=(source, 0))
    except OSError:
        return "closed"
    reader = sock.makefile("rb")
    try:
        if not reader.readline().startswith(b"* OK"):
            return "closed"
        sock.sendall(b'a LOGIN %s "%s"\r\n' % (user.encode(), password.encode()))
        answer = reader.readline()
        while answer.startswith(b"*"):
            answer = reader.readline()
        sock.sendall(b"b LOGOUT\r\n")
        return "ok" if answer.startswith(b"a OK") else "refused"
    finally:
        reader.close()
        sock.close()


class GuesserCase(unittest.TestCase):
    def setUp(self):
        conf = pelmar_harness.settings_text({
            "ServerName": "mail.test", "Domain": "local.test", "SmtpBindAddr": "0.0.0.0",
            "Pop3BindAddr": "0.0.0.0", "SubmissionPort": "587", "AutoMuaAlways": "0",
            "QueueAlways": "0", "AuthTimeOut": "0", "LoginFailures": "5",
            "LoginBlockTime": str(BLOCK), "AllowHosts": "127.0.0.1 " + OFFICE,
            "ConnectionsPerHost": "0", "ImapBindAddr": "0.0.0.0", "ImapTlsLogin": "0"})
        users = "alice\t%s\nbob\t%s\n" % (PASSWORD, PASSWORD)
        self.server = pelmar_harness.PelmarServer({"mail.conf": conf, "user.conf": users})
        self.addCleanup(self.server.close)
        self.server.start(tcp=[25, 587, 110, 143])

    def pelmar(self, *words):
        return subprocess.run([os.environ["PELMAR_BIN"], "--data-dir", self.server.data_dir] +
                              list(words), capture_output=True, text=True)

    def test_a_guesser_is_shut_out_while_a_user_logs_in(self):
        stop = threading.Event()
        user_results = []

        def real_user():
            while not stop.is_set():
                started = time.monotonic()
                result = (smtp_login(USER_SOURCE, "alice", PASSWORD),
                          pop3_login(USER_SOURCE, "bob", PASSWORD),
                          imap_login(USER_SOURCE, "alice", PASSWORD))
                user_results.append((result, time.monotonic() - started))
        thread = threading.Thread(target=real_user)
        thread.start()
        guesses = []
        try:
            guessers = [smtp_login, pop3_login, imap_login]
            for attempt in range(1000):
                login = guessers[attempt % 3]
                guesses.append(login(GUESSER, ("alice", "bob")[attempt % 2], "guess%d" % attempt))
        finally:
            stop.set()
            thread.join()
        # The fifth failure blocks the source; every later attempt is turned
        # away before any password is looked at.
        self.assertEqual(guesses.count("refused"), 5, guesses[:10])
        self.assertNotIn("ok", guesses)
        self.assertTrue(all(g == "closed" for g in guesses[5:]), set(guesses[5:]))
        self.assertTrue(user_results)
        for result, seconds in user_results:
            self.assertEqual(result, ("ok", "ok", "ok"))
        print("real user: %d logins, slowest %.3f s" % (len(user_results),
                                                         max(s for _, s in user_results)))
        log = self.server.log_text()
        self.assertEqual(log.count("MAIL-SERVER Login block %s for %d seconds after 5 failed logins"
                                   % (GUESSER, BLOCK)), 1, log)
        self.assertIn(GUESSER, self.pelmar("block", "list").stdout)

        # A reload keeps the block; it ends on time.
        blocked_at = time.monotonic()
        self.server.send_signal(signal.SIGHUP)
        started = log.count("SMTP-SERVER Started.")
        self.assertTrue(pelmar_harness.wait_until(
            lambda: self.server.log_text().count("SMTP-SERVER Started.") >= 2 * started,
            timeout=10))
        self.assertEqual(smtp_login(GUESSER, "alice", PASSWORD), "closed")
        self.assertTrue(pelmar_harness.wait_until(
            lambda: smtp_login(GUESSER, "alice", PASSWORD) == "ok", timeout=BLOCK + 5, step=0.2))
        self.assertLess(time.monotonic() - blocked_at, BLOCK + 5)

        # The shipped fail2ban filter finds the block line and nothing else.
        found = subprocess.run(["fail2ban-regex", "--print-all-matched", self.server.log_path(),
                                FILTER],
                               capture_output=True, text=True)
        self.assertEqual(found.returncode, 0, found.stdout + found.stderr)
        self.assertRegex(found.stdout, r"Failregex: 1 total")
        self.assertIn(GUESSER, found.stdout)

    def test_a_shared_trusted_address_holds_back_only_the_account(self):
        for _ in range(6):
            self.assertIn(pop3_login(OFFICE, "bob", "old password"), ("refused", "closed"))
        self.assertEqual(pop3_login(OFFICE, "alice", PASSWORD), "ok")
        self.assertEqual(smtp_login(OFFICE, "alice", PASSWORD), "ok")
        self.assertEqual(pop3_login(OFFICE, "bob", PASSWORD), "refused")  # bob from there: blocked
        self.assertEqual(pop3_login(USER_SOURCE, "bob", PASSWORD), "ok")
        self.assertIn("MAIL-SERVER Login block %s user bob for" % OFFICE, self.server.log_text())
        listed = self.pelmar("block", "list").stdout
        self.assertIn(OFFICE, listed)
        self.assertEqual(self.pelmar("block", "remove", OFFICE).returncode, 0)
        self.assertTrue(pelmar_harness.wait_until(
            lambda: pop3_login(OFFICE, "bob", PASSWORD) == "ok", timeout=5))
        self.assertNotEqual(self.pelmar("block", "remove", OFFICE).returncode, 0)


if __name__ == "__main__":
    unittest.main()
