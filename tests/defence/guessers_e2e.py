"""Password guessers end to end: a client guessing a thousand times from one
address is blocked after the threshold while a real user from another
address logs in throughout; the block survives a reload, ends on time, is
listed and lifted by `pelmar block`, and its log line is what the shipped
fail2ban filter reads. Behind a trusted shared address only the account with
the wrong password is held back; an IPv6 guesser is blocked, and banned by
fail2ban, with its /64 network. Guessers waiting out their failure pauses
in every session leave a real user in. Driven by smtplib and raw POP3 and
IMAP."""

import base64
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
CROWD = ["10.9.9.%d" % n for n in range(20, 30)]  # guessers the guard does not count
GUESSER6 = "fd00:9:9:9::9"  # its network, fd00:9:9:9::/64, is the source blocked
PASSWORD = "Secr3t!pw"
BLOCK = 20
GUESSERS = 10  # connections at a time
FILTER = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "fail2ban",
                      "pelmar.conf")


def setUpModule():
    for address in [GUESSER, USER_SOURCE, OFFICE] + CROWD:
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)
    subprocess.run(["ip", "addr", "add", GUESSER6 + "/128", "dev", "lo", "nodad"], check=True)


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
        server = "::1" if ":" in source else "127.0.0.1"
        sock = socket.create_connection((server, 110), timeout=10, source_address=(source, 0))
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


class ServedCase(unittest.TestCase):
    """A server on SMTP, submission, POP3 and IMAP with CONF over the
    settings every case shares."""
    CONF = {}

    def setUp(self):
        conf = pelmar_harness.settings_text(dict({
            "ServerName": "mail.test", "Domain": "local.test", "SmtpBindAddr": "0.0.0.0",
            "Pop3BindAddr": "0.0.0.0", "SubmissionPort": "587", "AutoMuaAlways": "0",
            "QueueAlways": "0", "LoginBlockTime": str(BLOCK),
            "AllowHosts": "127.0.0.1 " + OFFICE, "ImapBindAddr": "0.0.0.0",
            "ImapTlsLogin": "0"}, **self.CONF))
        users = "alice\t%s\nbob\t%s\n" % (PASSWORD, PASSWORD)
        self.server = pelmar_harness.PelmarServer({"mail.conf": conf, "user.conf": users})
        self.addCleanup(self.server.close)
        self.server.start(tcp=[25, 587, 110, 143])

    def pelmar(self, *words):
        return subprocess.run([os.environ["PELMAR_BIN"], "--data-dir", self.server.data_dir] +
                              list(words), capture_output=True, text=True)


class GuesserCase(ServedCase):
    CONF = {"AuthTimeOut": "1", "LoginFailures": "5", "ConnectionsPerHost": "0"}

    def fail2ban_matches(self):
        found = subprocess.run(["fail2ban-regex", "--print-all-matched", self.server.log_path(),
                                FILTER], capture_output=True, text=True)
        self.assertEqual(found.returncode, 0, found.stdout + found.stderr)
        return found.stdout

    def test_a_guesser_is_shut_out_while_a_user_logs_in(self):
        # The guesser runs GUESSERS connections at a time, each failure
        # paused by AuthTimeOut, and waits for one more round of the real
        # user's logins every 100 attempts, so that those rounds are spread
        # over the whole guessing.
        stop = threading.Event()
        user_results = []

        def real_user():
            while not stop.is_set():
                round_ = []
                for login, user in ((smtp_login, "alice"), (pop3_login, "bob"),
                                    (imap_login, "alice")):
                    started = time.monotonic()
                    round_.append((login(USER_SOURCE, user, PASSWORD),
                                   time.monotonic() - started))
                user_results.append(round_)
        guesses = [None] * 1000
        attempts = iter(range(1000))
        attempts_lock = threading.Lock()

        def guesser():
            guessers = [smtp_login, pop3_login, imap_login]
            while True:
                with attempts_lock:
                    attempt = next(attempts, None)
                    if attempt is not None and attempt % 100 == 0:
                        rounds = len(user_results)
                        pelmar_harness.wait_until(lambda: len(user_results) > rounds,
                                                  timeout=30)
                if attempt is None:
                    return
                guesses[attempt] = guessers[attempt % 3](
                    GUESSER, ("alice", "bob")[attempt % 2], "guess%d" % attempt)
        user = threading.Thread(target=real_user)
        user.start()
        guessing_began = time.monotonic()
        workers = [threading.Thread(target=guesser) for _ in range(GUESSERS)]
        try:
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
        finally:
            stop.set()
            user.join()
        guessing_ended = time.monotonic()
        # The fifth failure blocks the source; every later attempt is turned
        # away before any password is looked at. Only the attempts already
        # at their password when it came have theirs checked.
        refused = guesses.count("refused")
        self.assertGreaterEqual(refused, 5, guesses[:20])
        self.assertLessEqual(refused, GUESSERS, guesses[:20])
        self.assertNotIn("ok", guesses)
        self.assertEqual(guesses.count("closed"), 1000 - refused, set(guesses))
        self.assertGreaterEqual(len(user_results), 10)
        for round_ in user_results:
            self.assertEqual([result for result, _ in round_], ["ok", "ok", "ok"])
        print("real user: %d rounds of 3 logins, slowest login %.3f s" % (
            len(user_results), max(s for round_ in user_results for _, s in round_)))
        log = self.server.log_text()
        self.assertEqual(log.count("MAIL-SERVER Login block %s for %d seconds after 5 failed logins"
                                   % (GUESSER, BLOCK)), 1, log)
        self.assertIn(GUESSER, self.pelmar("block", "list").stdout)

        # A reload keeps the block; it ends on time.
        self.server.send_signal(signal.SIGHUP)
        started = log.count("SMTP-SERVER Started.")
        self.assertTrue(pelmar_harness.wait_until(
            lambda: self.server.log_text().count("SMTP-SERVER Started.") >= 2 * started,
            timeout=10))
        self.assertEqual(smtp_login(GUESSER, "alice", PASSWORD), "closed")
        self.assertTrue(pelmar_harness.wait_until(
            lambda: smtp_login(GUESSER, "alice", PASSWORD) == "ok", timeout=BLOCK + 5, step=0.2))
        self.assertGreaterEqual(time.monotonic() - guessing_began, BLOCK - 1)
        self.assertLess(time.monotonic() - guessing_ended, BLOCK + 5)

        # The shipped fail2ban filter finds the block line and nothing else.
        found = self.fail2ban_matches()
        self.assertRegex(found, r"Failregex: 1 total")
        self.assertIn(GUESSER, found)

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
        # An account's block is Pelmar's own: fail2ban must not shut the
        # office's address out for it.
        self.assertRegex(self.fail2ban_matches(), r"Failregex: 0 total")



class Ipv6GuesserCase(ServedCase):
    CONF = {"AuthTimeOut": "0", "LoginFailures": "3", "Pop3BindAddr": "::"}

    def test_an_ipv6_guesser_is_blocked_and_banned_with_its_network(self):
        for attempt in range(3):
            self.assertEqual(pop3_login(GUESSER6, "bob", "guess%d" % attempt), "refused")
        self.assertEqual(pop3_login(GUESSER6, "bob", PASSWORD), "closed")
        line = "MAIL-SERVER Login block fd00:9:9:9::/64 for %d seconds after 3 failed logins" % BLOCK
        self.assertIn(line, self.server.log_text())
        found = subprocess.run(["fail2ban-regex", "--print-all-matched", "-v",
                                self.server.log_path(), FILTER], capture_output=True, text=True)
        self.assertEqual(found.returncode, 0, found.stdout + found.stderr)
        self.assertRegex(found.stdout, r"\|\s+fd00:9:9:9::/64\s")


class PausedGuessersCase(ServedCase):
    """Without the guard, guessers from ten addresses open as many sessions
    as SMTP and POP3 share, each with a failed AUTH waiting out the default
    pause; a real user still logs in over SMTP, POP3 and IMAP, time after
    time."""
    CONF = {"LoginFailures": "0"}
    SESSIONS = 200  # the sessions SMTP and POP3 share, 20 per address

    def test_guessers_waiting_out_their_pause_leave_a_user_in(self):
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        for n in range(self.SESSIONS):
            sock = socket.create_connection(("127.0.0.1", 25), timeout=10,
                                            source_address=(CROWD[n % len(CROWD)], 0))
            # CRAM-MD5, as clear-text mechanisms need TLS from outside.
            sock.sendall(b"EHLO guesser.test\r\nAUTH CRAM-MD5\r\n%s\r\n"
                         % base64.b64encode(b"alice " + b"0" * 32))
            held.append(sock)
        self.assertTrue(pelmar_harness.wait_until(
            lambda: self.server.log_text().count("ERROR [AUTH] Login refused for alice")
            >= self.SESSIONS, timeout=30))
        for _ in range(19):
            self.assertEqual((smtp_login(USER_SOURCE, "alice", PASSWORD),
                              pop3_login(USER_SOURCE, "bob", PASSWORD),
                              imap_login(USER_SOURCE, "alice", PASSWORD)), ("ok", "ok", "ok"))
        # Waiting out a pause takes no session: nobody was dropped for the user.
        self.assertNotIn("for a new session (no session free)", self.server.log_text())


if __name__ == "__main__":
    unittest.main()
