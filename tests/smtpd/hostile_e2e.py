"""The SMTP server against attacking clients: raw sockets in the private
network namespace that try to make the server store mail for other
domains, multiply one message, or acknowledge mail it stores nowhere."""

import glob
import os
import smtplib
import socket
import threading
import time
import unittest

import pelmar_harness

MAIL_CONF = {
    "ServerName": "mx.local.test",
    "Domain": "local.test",
    "SmtpBindAddr": "127.0.0.1",
    "SmtpPort": "25",
    "LogLevel": "2",
    "QueueAlways": "0",
    "AutoMuaAlways": "0",
}
USERS = "alice\tSecr3t!pw\nbob\tSecr3t!pw\n"
# "ghosts" names only members that are no users: they are dropped at load.
ALIASES = ("team: alice, bob\n"
           "everyone: team, alice, ALICE, bob@local.test\n"
           "ghosts: nobody, noone@local.test\n"
           "pipes: |/bin/true\n")


class Attacker(pelmar_harness.LineClient):
    def __init__(self, source="127.0.0.1"):
        super().__init__(25, source=source)

    def pipelined(self, lines):
        """Sends all lines at once, then reads one reply per line."""
        self.send("".join(line + "\r\n" for line in lines))
        return [self.reply() for _ in lines]

    def message(self, body=b"Subject: attack\r\n\r\nbody\r\n"):
        self.assertReply(self.cmd("DATA"), "354 ")
        self.send(body + b".\r\n")
        return self.reply()

    @staticmethod
    def assertReply(reply, prefix):
        if not reply.startswith(prefix):
            raise AssertionError("%r does not begin with %r" % (reply, prefix))


class HostileCase(unittest.TestCase):
    FILES = {}
    CONF = {}
    PORTS = [25]

    @classmethod
    def setUpClass(cls):
        cls.server = pelmar_harness.PelmarServer(dict({
            "mail.conf": pelmar_harness.settings_text(MAIL_CONF, **cls.CONF),
            "user.conf": USERS,
            "aliases.conf": ALIASES,
        }, **cls.FILES))
        cls.server.start(tcp=cls.PORTS)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def count(self, user):
        return len(glob.glob(os.path.join(self.server.box_dir(user), "MF_*")))


class LocalDomainTest(HostileCase):
    def test_domain_that_only_begins_with_a_local_domain_is_not_local(self):
        s = Attacker(source="127.0.0.2")  # no relay permission
        s.cmd("MAIL FROM:<evil@remote.test>")
        for rcpt in ["bob@local.test.other.test", "bob@local.testother.test", "bob@local.test.."]:
            self.assertEqual(s.cmd(f"RCPT TO:<{rcpt}>"), f"553 {rcpt}... Relay operation rejected")
        for rcpt in ["bob@LOCAL.TEST", "bob@local.test."]:
            self.assertEqual(s.cmd(f"RCPT TO:<{rcpt}>"), f"250 {rcpt}... Recipient ok")
        s.close()

    def test_relayed_mail_for_a_lookalike_domain_is_queued(self):
        bob, queued = self.count("bob"), self.count(None)
        s = Attacker()  # 127.0.0.1 may relay
        s.cmd("MAIL FROM:<a@remote.test>")
        self.assertEqual(s.cmd("RCPT TO:<bob@local.test.other.test>"),
                         "250 bob@local.test.other.test... Recipient ok")
        self.assertEqual(s.message(), "250 OK")
        s.cmd("QUIT")
        s.close()
        self.assertEqual(self.count("bob"), bob)
        self.assertEqual(self.count(None), queued + 1)


class DuplicateTest(HostileCase):
    def test_a_box_named_a_thousand_times_gets_one_copy(self):
        alice, bob = self.count("alice"), self.count("bob")
        s = Attacker()
        s.cmd("MAIL FROM:<a@remote.test>")
        names = ["alice@local.test"] * 990 + ["ALICE", "alice@Local.Test.", "team@local.test",
                                               "everyone", "bob", "Bob@local.test"]
        replies = s.pipelined([f"RCPT TO:<{n}>" for n in names])
        self.assertTrue(all(r.endswith("... Recipient ok") for r in replies), set(replies))
        self.assertEqual(s.message(), "250 OK")
        s.cmd("QUIT")
        s.close()
        self.assertEqual(self.count("alice"), alice + 1)
        self.assertEqual(self.count("bob"), bob + 1)


class NowhereTest(HostileCase):
    def test_alias_that_reaches_nothing_is_refused_at_rcpt(self):
        s = Attacker()
        s.cmd("MAIL FROM:<a@remote.test>")
        for rcpt in ["ghosts@local.test", "pipes@local.test"]:
            self.assertEqual(s.cmd(f"RCPT TO:<{rcpt}>"), f"550 {rcpt}... User unknown")
        self.assertEqual(s.cmd("DATA"), "503 Need RCPT (recipient)")
        s.cmd("QUIT")
        s.close()
        self.assertTrue(self.server.wait_for_log(
            "SMTP-SERVER ERROR User unknown (ghosts@local.test) from localhost[127.0.0.1]"))
        self.assertEqual(self.count("alice") + self.count("bob") + self.count(None), 0)


class CatastrophicRuleTest(HostileCase):
    # Without bounds each line this rule is tried on costs seconds of CPU.
    FILES = {"replace.dat": "X-Evil: (a+)+$\tX-Evil: matched\nSubject: (.*)\tSubject: [ok] $1\n"}
    LIMIT = "SMTP-SERVER ERROR Header Replace [X-Evil: (a+)+$] over its match limit"

    def test_rule_over_its_limit_does_not_match_and_is_logged_once_per_message(self):
        evil = b"X-Evil: " + b"a" * 40 + b"!\r\n"
        for n in (1, 2):
            s = Attacker()
            s.cmd("MAIL FROM:<a@remote.test>")
            s.cmd("RCPT TO:<alice@local.test>")
            self.assertEqual(s.message(evil * 200 + b"Subject: hi\r\nX-Evil: aaa\r\n\r\nbody\r\n"),
                             "250 OK")
            s.cmd("QUIT")
            s.close()
            self.assertTrue(pelmar_harness.wait_until(
                lambda: self.server.log_text().count(self.LIMIT) == n), self.server.log_text())
        _, text = self.server.messages("alice")[-1]
        self.assertEqual(text.count(evil), 200)
        # The rule is given up for the rest of that message; the others apply.
        self.assertIn(b"\r\nSubject: [ok] hi\r\nX-Evil: aaa\r\n", text)


def closed_within(sock, seconds):
    """Whether the server closes the connection within `seconds` (reading
    and dropping whatever it sends before)."""
    sock.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if sock.recv(4096) == b"":
                return True
        except socket.timeout:
            continue
        except ConnectionError:
            return True
    return False


class TrickleTest(HostileCase):
    """Each line must come whole within the time-out (2 s) and the data keep
    512 bytes a second after it; the gaps alone never run out here."""
    CONF = {"SmtpServerTimeOut": 2}

    def trickle(self, sock, pieces, every=0.5, within=6.0):
        """Sends the pieces one by one, `every` seconds apart, until the
        server closes; whether it closed within `within` seconds."""
        stop = threading.Event()

        def send():
            for piece in pieces:
                if stop.wait(every):
                    return
                try:
                    sock.sendall(piece)
                except OSError:
                    return
        sender = threading.Thread(target=send)
        sender.start()
        try:
            return closed_within(sock, within)
        finally:
            stop.set()
            sender.join()

    def test_command_line_trickled_byte_by_byte_is_cut_off(self):
        s = Attacker(source="127.0.0.2")
        started = time.monotonic()
        self.assertTrue(self.trickle(s.sock, [bytes([c]) for c in b"NOOP NOOP NOOP NOOP\r\n"]))
        self.assertLess(time.monotonic() - started, 4)
        s.close()
        self.assertTrue(self.server.wait_for_log("SMTP-SERVER ERROR LineRecv ( timeout )"))

    def test_data_trickled_line_by_line_is_cut_off_and_stores_nothing(self):
        s = Attacker(source="127.0.0.2")
        s.cmd("MAIL FROM:<a@remote.test>")
        s.cmd("RCPT TO:<alice@local.test>")
        self.assertEqual(s.cmd("DATA"), '354 Enter mail,end with "." on a line by ltself')
        self.assertTrue(self.trickle(s.sock, [b"x\r\n"] * 30))
        s.close()
        self.assertEqual(self.count("alice"), 0)

    def test_slow_but_steady_client_gets_through(self):
        # About 2 KiB a second, four times the rate kept, for twice the grace.
        s = Attacker(source="127.0.0.3")
        s.cmd("MAIL FROM:<a@remote.test>")
        s.cmd("RCPT TO:<bob@local.test>")
        s.cmd("DATA")
        s.send(b"Subject: slow\r\n\r\n")
        for _ in range(16):
            time.sleep(0.25)
            s.send(b"y" * 510 + b"\r\n")
        s.send(b".\r\n")
        self.assertEqual(s.reply(), "250 OK")
        s.close()
        self.assertEqual(self.count("bob"), 1)


class ConnectionBoundTest(HostileCase):
    CONF = {"ConnectionsPerHost": 5, "Pop3BindAddr": "127.0.0.1"}
    PORTS = [25, 110]

    def test_peer_past_its_bound_hears_421_and_others_are_served(self):
        held = [Attacker(source="127.0.0.2") for _ in range(5)]
        self.assertTrue(all(h.greeting.startswith("220 ") for h in held))
        for _ in range(3):
            more = Attacker(source="127.0.0.2")
            self.assertEqual(more.greeting,
                             "421 mx.local.test Too many connections, closing transmission channel")
            self.assertTrue(closed_within(more.sock, 5))
            more.close()
        pop = pelmar_harness.LineClient(110, source="127.0.0.2")
        self.assertTrue(pop.greeting.startswith("+OK "), pop.greeting)  # its own bound
        pop.close()
        # A legitimate client from another address delivers meanwhile.
        with smtplib.SMTP("127.0.0.1", 25, source_address=("127.0.0.3", 0), timeout=10) as smtp:
            self.assertEqual(smtp.sendmail("a@remote.test", ["alice@local.test"],
                                           b"Subject: fine\r\n\r\nbody\r\n"), {})
        self.assertEqual(self.count("alice"), 1)
        self.assertTrue(self.server.wait_for_log(
            "SMTP-SERVER ERROR Too many connections from [127.0.0.2] (5)"))
        self.assertEqual(self.server.log_text().count(
            "SMTP-SERVER ERROR Too many connections from [127.0.0.2]"), 1)

        # A freed session takes a new one.
        def greeted():
            s = Attacker(source="127.0.0.2")
            s.close()
            return s.greeting.startswith("220 ")
        held.pop().cmd("QUIT")
        self.assertTrue(pelmar_harness.wait_until(greeted, 5))
        for h in held:
            h.close()

    def test_pop3_peer_past_its_bound_hears_err(self):
        held = [pelmar_harness.LineClient(110, source="127.0.0.4") for _ in range(5)]
        more = pelmar_harness.LineClient(110, source="127.0.0.4")
        self.assertEqual(more.greeting, "-ERR [SYS/TEMP] Too many connections, try again later")
        self.assertTrue(closed_within(more.sock, 5))
        more.close()
        for h in held:
            h.close()


if __name__ == "__main__":
    unittest.main()
