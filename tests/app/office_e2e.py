"""A small office on loopback: two pelmar servers for two domains, found
through a real authoritative name server (nsd) and driven by the clients
that people use (smtplib, poplib, dig), all inside a private network
namespace:
    127.0.0.10  nsd: the root, with the MX and address records of both domains
    127.0.0.2   pelmar for a.test (SMTP, POP3; DNS server on 127.0.0.53)
    127.0.0.3   pelmar for b.test (SMTP, POP3)
Each scenario follows mail the whole way: submission, queue, MX lookup,
the other server, the mailbox, POP3, and delivery status messages back.
"""

import email
import os
import poplib
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import threading
import time
import unittest

import authdns
from pelmar_harness import PelmarServer, wait_until

DIG = shutil.which("dig") or "/usr/bin/dig"
PASSWORD = "Off1ce-Passw0rd"
ROOT = "127.0.0.10"
A, B, A_DNS = "127.0.0.2", "127.0.0.3", "127.0.0.53"

ZONE = authdns.SOA + """
@           NS  ns.root.
ns.root.    A   127.0.0.10
a.test.     MX  10 mx.a.test.
mx.a.test.  A   127.0.0.2
b.test.     MX  10 mx.b.test.
mx.b.test.  A   127.0.0.3
"""


class Office(PelmarServer):
    """One office server: SMTP and POP3 on its own address, its queue
    resolving through the test's root server."""

    def __init__(self, address, domain, users, aliases="", mail_conf="", dns_conf=""):
        super().__init__({
            "mail.conf": "ServerName=mx.%s\nDomain=%s\nSmtpBindAddr=%s\nPop3BindAddr=%s\n"
                         "AuthTimeOut=0\n%s" % (domain, domain, address, address, mail_conf),
            "user.conf": "".join("%s\t%s\n" % (u, PASSWORD) for u in users),
            "aliases.conf": aliases,
            "dns.conf": "ClientMode=0\nDnssecValidation=0\n" + dns_conf,
            "named.ca": authdns.named_ca({"ns.root.": ROOT}),
        })
        self.address = address
        self.domain = domain
        self.users = list(users)

    def start(self):
        super().start()
        self.wait_listening()
        return self

    def wait_listening(self):
        for port in (25, 110):
            if not wait_until(lambda: self._connects(port), 10):
                raise AssertionError("%s:%d does not listen:\n%s"
                                     % (self.address, port, self.log_text()[-3000:]))

    def _connects(self, port):
        try:
            socket.create_connection((self.address, port), timeout=0.5).close()
            return True
        except OSError:
            return False

    def send(self, sender, recipients, text, source=None):
        with smtplib.SMTP(self.address, 25, timeout=30,
                          source_address=(source, 0) if source else None) as client:
            return client.sendmail(sender, recipients, text)

    def pop(self, user, source=None):
        """A logged-in poplib client."""
        client = SourcePop3(self.address, source)
        client.user(user)
        client.pass_(PASSWORD)
        return client

    def fetch(self, user, delete=True):
        """Every message of a user's mailbox over POP3, as bytes."""
        client = self.pop(user)
        try:
            count, _ = client.stat()
            texts = [b"\r\n".join(client.retr(i)[1]) + b"\r\n" for i in range(1, count + 1)]
            for i in range(1, count + 1):
                if delete:
                    client.dele(i)
        finally:
            client.quit()
        return texts

    def queue_empty(self):
        try:
            return not os.listdir(self.box_dir(None))
        except FileNotFoundError:
            return True

    def tmp_files(self):
        try:
            return os.listdir(self.path("tmp"))
        except FileNotFoundError:
            return []


class SourcePop3(poplib.POP3):
    """poplib from a chosen loopback source address."""

    def __init__(self, host, source=None):
        self.source = source
        super().__init__(host, 110, timeout=30)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout,
                                        source_address=(self.source, 0) if self.source else None)


def drive_queues(servers, done, timeout=45.0):
    """Asks the servers for queue passes until `done()` holds."""
    deadline = time.monotonic() + timeout
    while True:
        for server in servers:
            server.send_signal(signal.SIGUSR1)
        if wait_until(done, 1.0, step=0.05):
            return True
        if time.monotonic() > deadline:
            raise AssertionError("mail did not arrive; logs:\n" + "\n".join(
                s.log_text()[-3000:] for s in servers))


def letter(sender, subject, body="Hello.\r\n"):
    return ("From: %s\r\nSubject: %s\r\n\r\n%s" % (sender, subject, body)).encode()


def header_lines(text):
    return text.split(b"\r\n\r\n", 1)[0].split(b"\r\n")


class OfficeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dns = authdns.start_nsd({ROOT: {".": ZONE}})
        cls.servers = []
        try:
            cls.a = cls.office(Office(A, "a.test", ["alice", "anna", "postmaster"],
                                      aliases="loop: back@b.test\n",
                                      mail_conf="PopBeforeSmtp=5\nLogLevel=3\n",
                                      dns_conf="BindAddr=%s\nPort=53\nLogLevel=3\n" % A_DNS))
            cls.b = cls.office(Office(B, "b.test", ["bob", "carol", "postmaster"],
                                      aliases="sales: bob, carol\nback: loop@a.test\n",
                                      mail_conf="LogLevel=3\n"))
            for server in cls.servers:
                server.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def office(cls, server):
        cls.servers.append(server)
        return server

    @classmethod
    def tearDownClass(cls):
        failed = []
        for server in cls.servers:
            if server.process is not None and server.stop() != 0:
                failed.append(server.output()[-3000:])
            server.close()
        cls.dns.stop()
        if failed:
            raise AssertionError("a server did not end cleanly:\n" + "\n".join(failed))

    def setUp(self):
        for server in self.servers:
            for user in server.users:
                server.fetch(user)

    def tearDown(self):
        for server in self.servers:
            self.assertIsNone(server.process.poll(), server.output())
            self.assertEqual(server.tmp_files(), [])

    def wait_boxes(self, counts, servers=None):
        """Drives the queues until each (server, user) holds the given count."""
        def ready():
            return all(len(server.messages(user)) >= n for (server, user), n in counts.items())
        drive_queues(servers or self.servers, ready)

    @staticmethod
    def reload(server, files):
        """Writes settings files and restarts the server with SIGHUP."""
        for name, content in files.items():
            server.write_file(name, content)
        starts = server.log_text().count("SMTP-SERVER Started.")
        server.send_signal(signal.SIGHUP)
        if not wait_until(lambda: server.log_text().count("SMTP-SERVER Started.") > starts, 10):
            raise AssertionError("no restart:\n" + server.log_text()[-3000:])
        server.wait_listening()

    # -- scenarios ------------------------------------------------------
    def test_two_domains_alias_reply_and_return(self):
        a, b = self.a, self.b
        text = letter("Alice <alice@a.test>", "plans",
                      "First line.\r\n.a line that begins with a dot\r\n")
        self.assertEqual(a.send("alice@a.test", ["bob@b.test", "sales@b.test", "nobody@b.test"],
                                text), {})
        self.wait_boxes({(b, "bob"): 1, (b, "carol"): 1, (a, "alice"): 1})
        drive_queues(self.servers, lambda: a.queue_empty() and b.queue_empty())

        bob = b.fetch("bob")
        carol = b.fetch("carol")
        # One copy each: bob is named directly and through the alias.
        self.assertEqual(len(bob), 1)
        self.assertEqual(len(carol), 1)
        for got in bob + carol:
            self.assertTrue(got.endswith(text), got)
            stamps = header_lines(got[:-len(text)] + b"\r\n")
            self.assertEqual(stamps[0], b"Return-Path: alice@a.test")
            # b.test stamps its box copy (Return-Path, Received, X-UIDL) in
            # front of what a.test's queue copy got: Received and the
            # missing Message-ID, To and Date.
            names = [s.split(b":")[0] for s in stamps if not s.startswith((b" ", b"\t"))]
            self.assertEqual(names, [b"Return-Path", b"Received", b"X-UIDL", b"Received",
                                     b"Message-ID", b"To", b"Date"], stamps)
            joined = b" ".join(stamps)
            self.assertLess(joined.index(b"by mx.b.test"), joined.index(b"by mx.a.test"), stamps)
            self.assertRegex(joined, rb"Message-ID: <pel[0-9A-F]{5,}\$\d+\$[0-9a-f]{5,}@mx\.a\.test>")

        # bob answers; alice finds the answer and the return for nobody.
        reply = letter("bob@b.test", "Re: plans", "Agreed.\r\n")
        self.assertEqual(b.send("bob@b.test", ["alice@a.test"], reply), {})
        self.wait_boxes({(a, "alice"): 2})
        mails = a.fetch("alice")
        self.assertEqual(len(mails), 2)
        answers = [m for m in mails if m.endswith(reply)]
        returns = [m for m in mails if b"Pelmar-Boundary" in m]
        self.assertEqual(len(answers), 1, mails)
        self.assertEqual(len(returns), 1, mails)
        dsn = email.message_from_bytes(returns[0])
        self.assertIn("MAILER-DAEMON@mx.a.test", dsn["From"])
        self.assertIn(b"nobody@b.test", returns[0])
        self.assertNotIn(b"bob@b.test...", returns[0])
        self.assertIn(b"Subject: plans", returns[0])  # the returned message rides along

    def test_alias_loop_between_the_servers_ends_in_a_return(self):
        a, b = self.a, self.b
        a.send("alice@a.test", ["loop@a.test"], letter("alice@a.test", "round and round"))
        # Each pass hands the message to the other server once.
        deadline = time.monotonic() + 40
        while not a.messages("alice"):
            self.assertLess(time.monotonic(), deadline, "the loop did not end")
            for server in self.servers:
                server.send_signal(signal.SIGUSR1)
            time.sleep(0.03)
        drive_queues(self.servers, lambda: a.queue_empty() and b.queue_empty())
        (returned,) = a.fetch("alice")
        self.assertIn(b"Pelmar-Boundary", returned)
        self.assertIn(b"554 Too many hops", returned)
        self.assertIn("SMTP-SERVER ERROR Too many hops (101)", a.log_text() + b.log_text())

    def test_pop_before_smtp_relaying(self):
        a, b = self.a, self.b
        outsider = "127.0.0.5"
        with self.assertRaises(smtplib.SMTPRecipientsRefused) as refused:
            a.send("anna@a.test", ["bob@b.test"], letter("anna@a.test", "early"), source=outsider)
        self.assertEqual(refused.exception.recipients["bob@b.test"][0], 553)
        # Local mail needs no relay right.
        self.assertEqual(a.send("bob@b.test", ["anna@a.test"], letter("x", "in"), source=outsider), {})
        # A POP3 login from that address opens relaying for it.
        a.pop("anna", source=outsider).quit()
        text = letter("anna@a.test", "after pop")
        self.assertEqual(a.send("anna@a.test", ["bob@b.test"], text, source=outsider), {})
        self.wait_boxes({(b, "bob"): 1})
        (got,) = b.fetch("bob")
        self.assertTrue(got.endswith(text))
        self.assertIn(b"[%s]" % outsider.encode(), got)
        self.assertIn("POP Before SMTP", a.log_text())
        # Another address is still refused.
        with self.assertRaises(smtplib.SMTPRecipientsRefused):
            a.send("anna@a.test", ["bob@b.test"], letter("x", "other"), source="127.0.0.6")

    def test_dns_server_answers_while_the_queue_resolves(self):
        a, b = self.a, self.b
        results, failures = [], []

        def ask(name, qtype, want):
            for _ in range(10):
                out = subprocess.run([DIG, "@" + A_DNS, "+tries=1", "+time=5", "+short",
                                      name, qtype], capture_output=True, text=True, timeout=30)
                (results if out.stdout.split() == want else failures).append(
                    (name, qtype, out.stdout))

        askers = [threading.Thread(target=ask, args=q) for q in [
            ("b.test", "MX", ["10", "mx.b.test."]),
            ("mx.b.test", "A", [B]),
            ("a.test", "MX", ["10", "mx.a.test."]),
            ("mx.a.test", "A", [A])]]
        for t in askers:
            t.start()
        texts = [letter("alice@a.test", "dns %d" % i) for i in range(8)]
        for text in texts:
            a.send("alice@a.test", ["carol@b.test"], text)
        self.wait_boxes({(b, "carol"): len(texts)})
        for t in askers:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(results), 40)
        got = b.fetch("carol")
        self.assertEqual(sorted(g[-len(texts[0]):] for g in got), sorted(texts))

    def test_sighup_during_sessions(self):
        b = self.b
        # A session in the middle of its envelope and a POP3 session.
        smtp = smtplib.SMTP(B, 25, timeout=30)
        smtp.ehlo("client.test")
        smtp.mail("x@a.test")
        smtp.rcpt("bob@b.test")
        b.send("x@a.test", ["carol@b.test"], letter("x", "kept"))
        pop = b.pop("carol")
        saved = {name: b.read_file(name) for name in ("user.conf", "aliases.conf")}
        self.addCleanup(self.reload, b, saved)
        b.write_file("user.conf", "".join("%s\t%s\n" % (u, PASSWORD)
                                          for u in ["bob", "carol", "dave", "postmaster"]))
        b.write_file("aliases.conf", "sales: dave\n")
        logged = len(b.log_text())
        self.reload(b, {})
        # Nothing was cut off while the new engine started.
        self.assertNotIn("LineRecv", b.log_text()[logged:].split("POP3-SERVER Started.")[0])
        # Both sessions finish what they began: the message is stored, the
        # POP3 session reads and deletes.
        self.assertEqual(smtp.data(letter("x", "across"))[0], 250)
        self.assertEqual(smtp.quit()[0], 221)
        self.assertEqual(pop.stat()[0], 1)
        self.assertTrue((b"\r\n".join(pop.retr(1)[1]) + b"\r\n").endswith(letter("x", "kept")))
        pop.dele(1)
        self.assertTrue(pop.quit().startswith(b"+OK"))
        # The new user and alias are in effect.
        self.assertEqual(b.send("x@a.test", ["dave@b.test", "sales@b.test"], letter("x", "new")), {})
        self.assertEqual(len(b.fetch("dave")), 1)  # named twice, stored once
        self.assertEqual(b.fetch("carol"), [])
        self.assertEqual([m.endswith(letter("x", "across")) for m in b.fetch("bob")], [True])

    def test_sighup_under_load_loses_nothing_accepted(self):
        a, b = self.a, self.b
        acked, lost = [], []
        stop = threading.Event()

        def send(n):
            i = 0
            while not stop.is_set() and i < 200:
                tag = "hup-%d-%03d" % (n, i)
                try:
                    a.send("alice@a.test", ["anna@a.test", "bob@b.test"],
                           letter("alice@a.test", tag))
                    acked.append(tag)
                except (smtplib.SMTPException, OSError):
                    lost.append(tag)  # refused or cut: the sender knows
                i += 1

        threads = [threading.Thread(target=send, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for server in (a, b, a):
            wait_until(lambda: len(acked) > 20, 10)
            drive_queues([a], lambda: True)
            self.reload(server, {})
        stop.set()
        for t in threads:
            t.join()
        self.assertGreater(len(acked), 20)
        drive_queues(self.servers, lambda: a.queue_empty() and
                     len(b.messages("bob")) >= len(acked), timeout=60)

        def tags(texts):
            return sorted(re.search(rb"Subject: (hup-\d+-\d+)", t).group(1).decode()
                          for t in texts)
        for server, user in ((a, "anna"), (b, "bob")):
            got = tags(server.fetch(user))
            self.assertEqual(len(got), len(set(got)), (user, got))
            self.assertEqual(sorted(set(got) & set(acked)), sorted(acked), user)
            self.assertEqual(set(got) - set(acked) - set(lost), set(), user)
            self.assertEqual(server.messages(user, ready_only=False), [])

    def test_load_local_and_remote_with_readers(self):
        a, b = self.a, self.b
        senders, each = 20, 50
        local, remote = ["alice", "anna"], ["bob", "carol"]
        acked, errors = [], []
        read = {user: [] for user in local}
        stop = threading.Event()

        def send(n):
            try:
                with smtplib.SMTP(A, 25, timeout=60) as client:
                    for i in range(each):
                        tag = "load-%02d-%02d" % (n, i)
                        to = ["%s@a.test" % local[i % 2], "%s@b.test" % remote[(i // 2) % 2]]
                        client.sendmail("alice@a.test", to, letter("alice@a.test", tag,
                                                                   "body of %s\r\n" % tag))
                        acked.append((tag, to))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        def reader(user):
            while True:
                finished = stop.is_set()
                try:
                    read[user].extend(a.fetch(user))
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append("%s: %r" % (user, e))
                if finished:
                    return
                time.sleep(0.2)

        threads = [threading.Thread(target=send, args=(n,)) for n in range(senders)]
        readers = [threading.Thread(target=reader, args=(u,)) for u in local]
        for t in threads + readers:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        for t in readers:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(acked), senders * each)
        want = {u: sorted(t for t, to in acked if "%s@a.test" % u in to) for u in local}
        want.update({u: sorted(t for t, to in acked if "%s@b.test" % u in to) for u in remote})
        drive_queues(self.servers, lambda: all(len(b.messages(u)) >= len(want[u]) for u in remote)
                     and a.queue_empty(), timeout=60)

        def tags(texts):
            return sorted(re.search(rb"Subject: (load-\d+-\d+)", t).group(1).decode() for t in texts)
        for user in local:
            self.assertEqual(tags(read[user]), want[user], user)
            self.assertEqual(a.messages(user, ready_only=False), [])
        for user in remote:
            self.assertEqual(tags(b.fetch(user)), want[user], user)
        for server in self.servers:
            self.assertTrue(server.queue_empty())
            self.assertEqual(server.tmp_files(), [])


class DefaultsTest(unittest.TestCase):
    """The program copied into an empty folder and started as the README
    says: its folder is its data directory."""

    def test_first_start_on_defaults(self):
        with PelmarServer(copy_binary=True) as server:
            server.start(tcp=[25], log_text="SMTP-SERVER Started. [127.0.0.1:25(TCP)]")
            self.assertTrue(wait_until(lambda: os.path.isdir(server.path("tmp"))))
            # Without root hints the resolver asks nobody, and says why.
            self.assertIn("named.ca", server.log_text("dns"))
            self.assertNotIn("ERROR", server.log_text())
            for name in ("user.conf", "hosts.conf"):
                if os.path.exists(server.path(name)):
                    self.assertEqual(os.stat(server.path(name)).st_mode & 0o777, 0o600, name)
            with smtplib.SMTP("127.0.0.1", 25, timeout=10) as client:
                code, greeting = client.ehlo("client.test")
                self.assertEqual(code, 250)
                self.assertTrue(greeting.startswith(b"localhost.localdomain"), greeting)
            # Only SMTP on 127.0.0.1 runs: no POP3 and no DNS server.
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", 110), timeout=1).close()
            out = subprocess.run([DIG, "@127.0.0.1", "+tries=1", "+time=1", "x.test"],
                                 capture_output=True, text=True, timeout=30)
            self.assertNotIn("status:", out.stdout)
            self.assertEqual(server.stop(), 0)
            self.assertTrue(os.path.isfile(server.log_path()), os.listdir(server.path("log")))
            self.assertFalse(os.path.exists(server.path("tmp")))


if __name__ == "__main__":
    unittest.main()
