"""Queue delivery end to end: the built server hands queued mail to real
receiving servers found through real authoritative name servers (nsd), all
on loopback inside a private network namespace.

Peers: Postfix's smtp-sink, a second pelmar as the remote domain, and a
scripted SMTP server (tests/lib/smtp_peer.py) that checks SMTP AUTH with
Python's own hmac and base64 and answers chosen commands with chosen codes.
"""

import glob
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time
import unittest

import authdns
from pelmar_harness import PelmarServer, wait_until
from smtp_peer import SmtpPeer

PELMAR = os.environ.get("PELMAR_BIN", "pelmar")
SINK = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
PASSWORD = "Str0ng-Passw0rd"
ROOT = "127.0.0.10"

ZONE = """
@               SOA ns.root. host.root. 1 3600 600 86400 60
@               NS  ns.root.
ns.root.        A   127.0.0.10
mxorder.test.   MX  20 mx3.mxorder.test.
mxorder.test.   MX  10 mx1.mxorder.test.
mxorder.test.   MX  10 mx2.mxorder.test.
mx1.mxorder.test. A 127.0.0.2
mx2.mxorder.test. A 127.0.0.3
mx2.mxorder.test. A 127.0.0.2
mx3.mxorder.test. A 127.0.0.4
literal.test.   MX  10 127.0.0.5.
amx.test.       A   127.0.0.6
sink.test.      MX  10 mx.sink.test.
mx.sink.test.   A   127.0.0.7
remote.test.    MX  10 mx.remote.test.
mx.remote.test. A   127.0.0.12
back.test.      MX  10 mx.back.test.
mx.back.test.   A   127.0.0.13
quiet.test.     NS  ns.quiet.test.
ns.quiet.test.  A   127.0.0.14
"""


def wait_port(address, port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address, port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %s:%d" % (address, port))


class Pelmar(PelmarServer):
    """One server whose queue resolves through the test's name servers."""

    def __init__(self, bind, domain, server_name, users=("alice", "postmaster"),
                 mail_conf="", hosts=None):
        files = {
            "mail.conf": "ServerName=%s\nDomain=%s\nSmtpBindAddr=%s\nLogLevel=4\n"
                         "QueueAlways=1\n%s\n" % (server_name, domain, bind, mail_conf),
            "user.conf": "".join("%s\t%s\n" % (u, PASSWORD) for u in users),
            "dns.conf": "ClientMode=0\nLogLevel=4\nDnssecValidation=0\n",
            "named.ca": authdns.named_ca({"ns.root.": ROOT}),
        }
        if hosts is not None:
            files["hosts.conf"] = hosts
        super().__init__(files)
        self.bind = bind
        self.counter = 0

    def start(self):
        super().start()
        # The listener runs once the signals that ask for passes are taken.
        wait_port(self.bind, 25)
        self.poked = False

    def queue_pass(self):
        self.send_signal(signal.SIGUSR1)
        self.poked = True

    def send(self, sender, recipients, body):
        with smtplib.SMTP(self.bind, 25, timeout=10) as client:
            client.sendmail(sender, recipients, body)

    def inject(self, sender, recipients, text):
        """Puts a ready entry into the queue, as local delivery leaves one."""
        self.counter += 1
        now = int(time.time())
        base = "%10d%s0.000" % (now, "abcdefghijklmnopqrstuvwxyz"[self.counter % 26])
        d = self.box_dir(None)
        os.makedirs(d, exist_ok=True)
        data = text.encode()
        with open(os.path.join(d, "MF_" + base), "wb") as f:
            f.write(data)
        record = ["1", "0", "0", "0", str(now), sender, ";".join(recipients), "localhost",
                  "127.0.0.1", "Mon, 5 Jan 2026 09:03:07 +0900", str(len(data)),
                  "id%d$%s" % (self.counter, base)]
        temp = os.path.join(d, "new-" + base)
        with open(temp, "wb") as f:
            f.write(("\r\n".join(record) + "\r\n").encode())
        os.rename(temp, os.path.join(d, "DF_" + base))
        return data

    def log(self):
        return self.log_text()

    def box(self, name):
        """Every stored message of a box: a list of (record lines, text bytes)."""
        d = self.box_dir(None if name == "queue" else name)
        out = []
        for df in sorted(glob.glob(os.path.join(d, "DF_*"))):
            mf = os.path.join(d, "MF_" + os.path.basename(df)[3:])
            try:
                with open(df, "rb") as f:
                    record = f.read().decode("cp932").split("\r\n")
                with open(mf, "rb") as f:
                    out.append((record, f.read()))
            except FileNotFoundError:
                pass  # removed while listing
        return out

    def wait_for(self, what, timeout=30.0):
        """Waits until `what` gives a true value. While waiting after a pass
        was asked for, it is asked for again every two seconds, in case the
        first request came before the queue thread was up."""
        deadline = time.monotonic() + timeout
        while True:
            value = wait_until(what, 2.0, step=0.05)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out (server exit status %s); log:\n%s"
                                     % (self.process.poll(), self.log()[-4000:]))
            if self.poked:
                self.queue_pass()


def tried(record):
    """A queue record tried at least once and, between attempts, not being
    sent: a pass asked for again while the first one ran may start another
    attempt right after the first."""
    return int(record[1]) >= 1 and record[0] != "2"


def message(subject, extra=""):
    return ("From: alice@here.test\r\nSubject: %s\r\n\r\nline one\r\n"
            "..a line that begins with a dot\r\n%s" % (subject, extra))


class QueueDelivery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # smtp-sink runs as an unprivileged user of a nested user namespace
        # and must still be able to listen on port 25 of this namespace.
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
            f.write("0")
        cls.dns = authdns.start_nsd({ROOT: {".": ZONE}})

    @classmethod
    def tearDownClass(cls):
        cls.dns.stop()

    def setUp(self):
        self.cleanup = []
        self.server = self.pelmar()

    def tearDown(self):
        for action in reversed(self.cleanup):
            action()

    def pelmar(self, bind="127.0.0.1", domain="here.test", name="mx.here.test", **kw):
        server = Pelmar(bind, domain, name, **kw)
        self.cleanup.append(server.close)
        return server

    def peer(self, address, port=25, **kw):
        peer = SmtpPeer(address, port, **kw)
        self.cleanup.append(peer.stop)
        return peer

    def queued(self, server, count=1):
        """Waits until `count` entries are queued and have been tried once."""
        return server.wait_for(
            lambda: (lambda q: q if len(q) == count and all(tried(r) for r, _ in q)
                     else None)(server.box("queue")))

    def returned(self, server, box="alice", count=1):
        return server.wait_for(lambda: (lambda m: m if len(m) >= count else None)(
            server.box(box)))

    # -- tests ---------------------------------------------------------
    def test_mx_order_shared_address_once_and_bytes_unchanged(self):
        s = self.server
        s.start()
        text = s.inject("alice@here.test", ["bob@mxorder.test"], message("order"))
        s.queue_pass()
        # Nothing listens yet: every exchanger address is tried once.
        (record, _), = self.queued(s)
        # The first attempt ends with the raised counter.
        log = s.log().split("raise numerical value of a counter")[0]
        tried = re.findall(r"SMTP-CLIENT DisConnect (127\.0\.0\.\d+)", log)
        self.assertEqual(tried, ["127.0.0.2", "127.0.0.3", "127.0.0.4"])
        self.assertEqual(record[0], "1")  # ready again after the attempt
        # Now the second preference-10 address answers.
        peer = self.peer("127.0.0.3")
        s.queue_pass()
        s.wait_for(lambda: not s.box("queue"))
        (tx,) = peer.delivered()
        self.assertEqual(tx.data, text)
        self.assertEqual(tx.mail_from, "<alice@here.test>")
        self.assertEqual(tx.rcpts, ["bob@mxorder.test"])
        # Logged right after the entry went.
        self.assertTrue(s.wait_for_log("Relay Success"))

    def test_accepted_message_is_relayed_at_once(self):
        # No pass is asked for: each message goes out within seconds of its
        # acceptance, while the queue's turns are 15 s apart (the first one
        # came with the start).
        s = self.server
        s.start()
        peer = self.peer("127.0.0.5")
        for count, subject in enumerate(("first", "second"), 1):
            s.send("alice@here.test", ["bob@literal.test"], message(subject))
            self.assertTrue(wait_until(lambda: len(peer.delivered()) == count, 8.0),
                            s.log()[-4000:])
        s.wait_for(lambda: not s.box("queue"))

    def test_large_message_bytes_unchanged_without_trace(self):
        # Below the trace level the message goes out in large blocks.
        s = self.pelmar(mail_conf="LogLevel=2")
        s.start()
        peer = self.peer("127.0.0.5")
        body = "".join("..%04d %s\r\n" % (i, "x" * 990) for i in range(120))
        text = s.inject("alice@here.test", ["bob@literal.test"], message("large", body))
        s.queue_pass()
        s.wait_for(lambda: not s.box("queue"))
        (tx,) = peer.delivered()
        self.assertEqual(tx.data, text)
        self.assertNotIn("SMTP-CLIENT >", s.log())

    def test_smtp_sink_receives_the_queued_file(self):
        s = self.server
        s.start()
        text = s.inject("alice@here.test", ["bob@sink.test"], message("sink"))
        s.queue_pass()
        self.queued(s)
        dumps = tempfile.mkdtemp(prefix="sink-")
        self.cleanup.append(lambda: shutil.rmtree(dumps, ignore_errors=True))
        sink = subprocess.Popen(
            ["unshare", "--user", "--map-user=1000", "--map-group=1000", SINK,
             "-d", os.path.join(dumps, "%H%M%S"), "127.0.0.7:25", "10"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cleanup.append(lambda: (os.kill(sink.pid, signal.SIGTERM), sink.wait()))
        wait_port("127.0.0.7", 25)
        s.queue_pass()
        s.wait_for(lambda: not s.box("queue"))
        dump = s.wait_for(lambda: glob.glob(os.path.join(dumps, "*")))
        with open(dump[0], "rb") as f:
            lines = f.read().split(b"\n")
        # smtp-sink writes its own header lines, then what it received with
        # LF line ends and the dots of the transparency rule removed.
        start = next(i for i, l in enumerate(lines) if l.startswith(b"Received: from"))
        start += 1
        while lines[start].startswith(b"\t"):
            start += 1
        received = b"\n".join(lines[start:])
        expected = b"".join(
            (l[1:] if l.startswith(b".") else l) + b"\n"
            for l in text.split(b"\r\n")[:-1]) + b"\n"
        self.assertEqual(received, expected)

    def test_queue_list_shows_the_last_refusal_until_delivery(self):
        s = self.server
        s.start()

        def sink(*options):
            process = subprocess.Popen(
                ["unshare", "--user", "--map-user=1000", "--map-group=1000", SINK,
                 *options, "127.0.0.7:25", "10"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_port("127.0.0.7", 25)
            return lambda: (os.kill(process.pid, signal.SIGTERM), process.wait())

        def listing():
            result = subprocess.run([PELMAR, "--data-dir", s.data_dir, "queue", "list"],
                                    capture_output=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout.decode().splitlines()

        stop = sink("-r", "RCPT")  # every RCPT gets a 4xx
        s.inject("alice@here.test", ["bob@sink.test"], message("later"))
        s.queue_pass()
        self.queued(s)
        stop()
        refusal = re.search(r"SMTP-CLIENT ERROR Replay \((4\d\d [^)]*)\)", s.log())
        self.assertIsNotNone(refusal, s.log()[-4000:])
        header, entry = listing()
        self.assertTrue(header.endswith("LAST ERROR"), header)
        self.assertIn("<bob@sink.test>", entry)
        self.assertTrue(entry.endswith("  127.0.0.7: " + refusal.group(1)), entry)
        self.assertEqual(len(glob.glob(os.path.join(s.box_dir(None), "ER_*"))), 1)

        self.cleanup.append(sink())
        s.queue_pass()
        # Delivered: the record, its text and its last error go.
        s.wait_for(lambda: not glob.glob(os.path.join(s.box_dir(None), "*_*")))
        self.assertEqual(len(listing()), 1)

    def test_full_path_to_a_second_pelmar(self):
        remote = self.pelmar("127.0.0.12", "remote.test", "mx.remote.test", users=("bob",))
        remote.start()
        s = self.server
        s.start()
        s.inject("alice@here.test", ["bob@remote.test"], message("full path"))
        s.queue_pass()
        (record, text), = self.returned(remote, "bob")
        self.assertEqual(record[5], "alice@here.test")
        self.assertIn(b"Subject: full path\r\n", text)
        self.assertIn(b"\r\n..a line that begins with a dot\r\n", text)
        s.wait_for(lambda: not s.box("queue"))

    def test_rcpt_250_550_550_gives_one_copy_and_two_returns(self):
        s = self.server
        s.start()
        peer = self.peer("127.0.0.5", rcpt_replies={"b@literal.test": "550 no such user b",
                                                    "c@literal.test": "550 no such user c"})
        s.inject("alice@here.test", ["a@literal.test", "b@literal.test", "c@literal.test"],
               message("three"))
        s.queue_pass()
        returns = self.returned(s, "alice", 2)
        s.wait_for(lambda: not s.box("queue"))
        (tx,) = peer.delivered()
        self.assertEqual(tx.rcpts, ["a@literal.test"])
        self.assertEqual(len(returns), 2)
        texts = b"".join(t for _, t in returns)
        self.assertIn(b"550 no such user b", texts)
        self.assertIn(b"550 no such user c", texts)
        for record, text in returns:
            self.assertIn(b"From: Mail Delivery Subsystem <MAILER-DAEMON@mx.here.test>", text)
            self.assertIn(b"boundary=\"Pelmar-Boundary\"", text)
            self.assertIn(b"Subject: three", text)
            self.assertEqual(record[3], "1")  # Bounce

    def test_every_rcpt_refused_sends_no_data(self):
        s = self.server
        s.start()
        peer = self.peer("127.0.0.6", rcpt_replies={"a@amx.test": "550 no a",
                                                    "b@amx.test": "550 no b"})
        s.inject("alice@here.test", ["a@amx.test", "b@amx.test"], message("none"))
        s.queue_pass()
        self.returned(s, "alice", 2)
        s.wait_for(lambda: not s.box("queue"))
        self.assertFalse(any(c.upper().startswith("DATA") for c in peer.commands))
        self.assertFalse(peer.delivered())

    def test_552_to_data_returns_once(self):
        s = self.server
        s.start()
        self.peer("127.0.0.6", data_reply="552 message too big")
        s.inject("alice@here.test", ["a@amx.test", "b@amx.test"], message("big"))
        s.queue_pass()
        (record, text), = self.returned(s)
        s.wait_for(lambda: not s.box("queue"))
        self.assertIn(b"552 message too big", text)
        time.sleep(1)
        self.assertEqual(len(s.box("alice")), 1)

    def test_temporary_failures_are_retried(self):
        s = self.server
        s.start()
        for kw in ({"rcpt_replies": {"a@amx.test": "451 try later"}},
                   {"close_after_dot": True}):
            peer = self.peer("127.0.0.6", **kw)
            s.inject("alice@here.test", ["a@amx.test"], message("retry"))
            s.queue_pass()
            self.queued(s)
            peer.stop()
            self.cleanup.remove(peer.stop)
            good = self.peer("127.0.0.6")
            s.queue_pass()
            s.wait_for(lambda: not s.box("queue"))
            self.assertEqual(len(good.delivered()), 1)
            good.stop()
            self.cleanup.remove(good.stop)
        self.assertEqual(s.box("alice"), [])

    def test_at_most_multiple_plus_one_deliveries_at_once(self):
        s = self.pelmar(mail_conf="Multiple=2")
        s.start()
        peer = self.peer("127.0.0.6", dot_delay=0.3)
        for i in range(8):
            s.inject("alice@here.test", ["m%d@amx.test" % i], message("slot %d" % i))
        s.queue_pass()
        s.wait_for(lambda: not s.box("queue"))
        self.assertEqual(len(peer.delivered()), 8)
        self.assertEqual(peer.max_sessions, 3)

    def test_messages_to_one_destination_share_a_connection(self):
        s = self.pelmar(mail_conf="Multiple=1")  # two deliveries at once
        s.start()
        peer = self.peer("127.0.0.6", rcpt_replies={"r3@amx.test": "550 no r3",
                                                    "r5@amx.test": "451 later"})
        for i in range(8):
            s.inject("alice@here.test", ["r%d@amx.test" % i], message("reuse %d" % i))
        s.queue_pass()
        # r5 stays queued, tried; r3 is returned; the others go once each.
        (record, _), = s.wait_for(lambda: (lambda q: q if len(q) == 1 and int(q[0][0][1]) >= 1
                                           else None)(s.box("queue")))
        self.assertEqual(record[6], "r5@amx.test")
        (_, text), = self.returned(s, "alice")
        self.assertIn(b"\r\n<r3@amx.test>\r\n(reason:: 550 no r3)", text)
        subjects = sorted(tx.data.split(b"Subject: ")[1].split(b"\r\n")[0]
                          for tx in peer.delivered())
        self.assertEqual(subjects, [b"reuse %d" % i for i in (0, 1, 2, 4, 6, 7)])
        # Two connections to start with; each refusal ends one (the 451'd
        # message is tried once more on a connection of its own).
        self.assertLessEqual(peer.connections, 5, s.log()[-6000:])
        self.assertIn("RSET", peer.commands)

    def test_silent_server_ends_with_the_line_time_out(self):
        s = self.pelmar(mail_conf="SmtpClientTimeOut=1")
        s.start()
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.6", 25))
        silent.listen(5)
        self.cleanup.append(silent.close)
        s.inject("alice@here.test", ["a@amx.test"], message("silent"))
        s.queue_pass()
        (record, _), = self.queued(s)
        self.assertIn("SMTP-CLIENT ERROR LineRecv ( timeout )", s.log())
        self.assertEqual(record[0], "1")
        self.assertEqual(s.box("alice"), [])

    def test_unknown_domain_is_returned_at_once(self):
        s = self.server
        s.start()
        s.inject("alice@here.test", ["bob@nothere.test"], message("nowhere"))
        s.queue_pass()
        (record, text), = self.returned(s)
        self.assertIn(b"550 <bob@nothere.test>... Host unknown(Name server: nothere.test: "
                      b"host not found)", text)
        s.wait_for(lambda: not s.box("queue"))

    def test_domain_whose_name_server_never_answers_stays_queued(self):
        # The only server of quiet.test. takes every question and answers none.
        quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        quiet.bind(("127.0.0.14", 53))
        self.cleanup.append(quiet.close)
        s = self.server
        s.start()
        s.inject("alice@here.test", ["bob@quiet.test"], message("quiet"))
        s.queue_pass()
        (record, _), = self.queued(s)
        self.assertIn("QUEUE-THREAD ERROR Name server not answering (quiet.test)", s.log())
        self.assertEqual(record[0], "1")  # ready for the next try
        self.assertEqual(s.box("alice"), [])
        self.assertNotIn("Host unknown", s.log())

    def test_mx_only_takes_no_address_records_of_the_domain(self):
        s = self.pelmar(mail_conf="MxOnly=1")
        s.start()
        s.inject("alice@here.test", ["bob@amx.test"], message("mx only"))
        s.queue_pass()
        (record, text), = self.returned(s)
        self.assertIn(b"550 <bob@amx.test>... Host unknown", text)

    def test_address_literal(self):
        s = self.server
        s.start()
        peer = self.peer("127.0.0.8")
        s.inject("alice@here.test", ["bob@[127.0.0.8]"], message("literal"))
        s.queue_pass()
        s.wait_for(lambda: peer.delivered())
        self.assertEqual(peer.delivered()[0].rcpts, ["bob@[127.0.0.8]"])
        self.assertNotIn("lookup MX [127.0.0.8]", s.log())

    def test_bounce_of_a_bounce_goes_to_the_postmaster_and_error_from(self):
        s = self.pelmar(mail_conf="ErrorFrom=bounces@here.test")
        s.start()
        refuse_all = self.peer("127.0.0.13", rcpt_replies={"carol@back.test": "550 no carol"})
        self.peer("127.0.0.6", rcpt_replies={"a@amx.test": "550 no a"})
        s.inject("carol@back.test", ["a@amx.test"], message("from afar"))
        s.queue_pass()
        # The first return goes into the queue for carol, from ErrorFrom ...
        s.wait_for(lambda: any(c.startswith("MAIL From: <bounces@here.test>")
                               for c in refuse_all.commands) or None)
        s.queue_pass()
        # ... is refused in turn, and the postmaster gets the second one.
        (record, text), = self.returned(s, "postmaster")
        self.assertEqual(record[5], "MAILER-DAEMON@mx.here.test")
        self.assertIn(b"550 no carol", text)
        s.wait_for(lambda: not s.box("queue"))
        self.assertFalse(refuse_all.delivered())

    def test_error_from_is_the_return_path_of_a_local_return(self):
        s = self.pelmar(mail_conf="ErrorFrom=bounces@here.test")
        s.start()
        s.inject("alice@here.test", ["bob@nothere.test"], message("nowhere"))
        s.queue_pass()
        (record, text), = self.returned(s)
        self.assertEqual(record[5], "bounces@here.test")
        self.assertIn(b"From: Mail Delivery Subsystem <MAILER-DAEMON@mx.here.test>", text)

    def test_expiry_returns_with_its_transcript(self):
        s = self.server
        s.start()
        s.inject("alice@here.test", ["bob@amx.test"], message("old"))
        s.queue_pass()
        self.queued(s)
        s.stop()
        # Let the entry look as if it arrived eight hours and a minute ago.
        (df,) = glob.glob(os.path.join(s.box_dir(None), "DF_*"))
        with open(df, "rb") as f:
            lines = f.read().split(b"\r\n")
        lines[4] = b"%d" % (time.time() - 8 * 3600 - 60)
        with open(df, "wb") as f:
            f.write(b"\r\n".join(lines))
        s.start()
        s.queue_pass()
        (record, text), = self.returned(s)
        self.assertIn(b"Message could not be delivered for 480 minutes", text)
        self.assertIn(b"bob@amx.test... Deferred: Connection refused by mx.here.test", text)
        s.wait_for(lambda: not s.box("queue"))

    def test_stop_or_crash_during_delivery_delivers_once_after_restart(self):
        for sig, status in ((signal.SIGTERM, "1"), (signal.SIGKILL, "2")):
            s = self.pelmar()
            s.start()
            stalled = self.peer("127.0.0.6", reply_to_data=None)  # never answers DATA
            s.inject("alice@here.test", ["a@amx.test"], message("stop"))
            s.queue_pass()
            s.wait_for(lambda: any(c == "DATA" for c in stalled.commands) or None)
            if sig == signal.SIGKILL:
                s.send_signal(sig)
                s.process.wait()
            s.stop()
            stalled.stop()
            self.cleanup.remove(stalled.stop)
            # A stop sets the entry ready again; after a crash it is still
            # "being delivered", and the next start makes it ready.
            ((record, _),) = s.box("queue")
            self.assertEqual(record[0], status, sig)
            good = self.peer("127.0.0.6")
            s.start()
            s.queue_pass()
            s.wait_for(lambda: not s.box("queue"))
            time.sleep(1)
            self.assertEqual(len(good.delivered()), 1, sig)
            good.stop()
            self.cleanup.remove(good.stop)
            s.stop()

    def test_crash_once_the_receiver_took_the_message_sends_it_once(self):
        s = self.server
        s.start()
        # Takes the message, then never answers QUIT.
        peer = self.peer("127.0.0.6", quit_reply=None)
        s.inject("alice@here.test", ["a@amx.test"], message("taken"))
        s.queue_pass()
        s.wait_for(lambda: "QUIT" in peer.commands or None)
        s.send_signal(signal.SIGKILL)
        s.process.wait()
        s.stop()
        # The 250 to the end of data removed the entry before QUIT went out.
        self.assertEqual(s.box("queue"), [])
        s.start()
        s.queue_pass()
        time.sleep(1)
        self.assertEqual(len(peer.delivered()), 1)

    def test_stop_waits_only_briefly_for_the_answer_to_the_data(self):
        s = self.server  # SmtpClientTimeOut 120 s, the default
        s.start()
        silent = self.peer("127.0.0.6", dot_delay=3600)  # never answers the final "."
        s.inject("alice@here.test", ["a@amx.test"], message("unanswered"))
        s.queue_pass()
        s.wait_for(lambda: any(c == "DATA" for c in silent.commands) or None)
        time.sleep(0.5)  # the data is out
        # Ends well within systemd's stop time-out, not after the line time-out.
        self.assertEqual(s.stop(timeout=60), 0)
        # Not answered: still queued, and sent at the next start.
        self.assertEqual(len(s.box("queue")), 1)
        silent.stop()
        self.cleanup.remove(silent.stop)
        good = self.peer("127.0.0.6")
        s.start()
        s.queue_pass()
        s.wait_for(lambda: not s.box("queue"))
        self.assertEqual(len(good.delivered()), 1)


class SmartHostAuth(unittest.TestCase):
    def setUp(self):
        self.cleanup = []
        hosts = "".join("%s\t127.0.0.9\t%d\t%s\t%s\n" % entry for entry in [
            ("plain.test", 2525, "user", PASSWORD),
            ("login.test", 2526, "user", PASSWORD),
            ("cram.test", 2527, "user", PASSWORD),
            ("wrong.test", 2527, "user", "not-the-password"),
        ])
        self.server = Pelmar("127.0.0.1", "here.test", "mx.here.test", hosts=hosts)
        self.cleanup.append(self.server.close)
        self.peers = {}
        for port, mechanism in ((2525, "PLAIN"), (2526, "LOGIN"), (2527, "CRAM-MD5")):
            peer = SmtpPeer("127.0.0.9", port, users={"user": PASSWORD},
                            mechanisms=(mechanism,))
            self.cleanup.append(peer.stop)
            self.peers[mechanism] = peer
        self.server.start()

    def tearDown(self):
        for action in reversed(self.cleanup):
            action()

    def test_each_method_authenticates_and_the_secret_is_never_logged(self):
        s = self.server
        for domain in ("plain.test", "login.test", "cram.test"):
            s.inject("alice@here.test", ["bob@" + domain], message(domain))
        s.queue_pass()
        s.wait_for(lambda: not s.box("queue"))
        for mechanism, peer in self.peers.items():
            self.assertEqual(peer.auth_results, [(mechanism, "user", True)], mechanism)
            self.assertEqual(len(peer.delivered()), 1, mechanism)
            self.assertEqual(peer.delivered()[0].auth_user, "user")
        log = s.log()
        self.assertIn("Domain address found (plain.test -> 127.0.0.9:2525) from host.dat", log)
        import base64
        for secret in (PASSWORD, base64.b64encode(PASSWORD.encode()).decode(),
                       base64.b64encode(b"user\0user\0" + PASSWORD.encode()).decode()):
            self.assertNotIn(secret, log)

    def test_wrong_password_keeps_the_message_queued(self):
        s = self.server
        s.inject("alice@here.test", ["bob@wrong.test"], message("wrong"))
        s.queue_pass()
        # Tried once and kept, as after a 4xx; nothing goes back to alice.
        (record, _), = s.wait_for(
            lambda: (lambda q: q if q and tried(q[0][0]) else None)(s.box("queue")))
        self.assertEqual(record[0], "1")
        self.assertIn("SMTP-CLIENT ERROR AUTH refused by 127.0.0.9 for user user "
                      "(535 authentication failed)", s.log())
        self.assertNotIn("not-the-password", s.log())
        self.assertEqual(s.box("alice"), [])
        self.assertEqual(self.peers["CRAM-MD5"].auth_results, [("CRAM-MD5", "user", False)])


if __name__ == "__main__":
    unittest.main()
