"""The SMTP server end to end: the built server in a private network
namespace, driven by Python's smtplib, swaks and plain sockets."""

import glob
import os
import signal
import smtplib
import socket
import subprocess
import time
import unittest

import pelmar_harness

USERS = "alice\tSecr3t!pw\nbob\tSecr3t!pw\n"
ALIASES = "team: alice, bob\nmisfiled: alice, /pelmar-misfiled\n"
REPLACE = "Subject: (.*)\tSubject: [list] $1\nX-Drop:\t0\n#Date: (.*)\tnever\n"
ADDITION = "X-Filtered: yes\n"
GREETING = '"$s ESMTP $p $v ready for $h[$a] at $d"'


MAIL_CONF = {
    "ServerName": "mx.local.test",
    "Domain": "local.test",
    "SmtpBindAddr": "127.0.0.1",
    "SmtpPort": "25",
    "LogLevel": "4",
    "QueueAlways": "0",
    "AutoMuaAlways": "0",
    "SmtpGreetingMessage": GREETING,
    # Taken as 1 without this line; the replies to MAIL below are those of 0.
    "NullFrom": "0",
}


class Session(pelmar_harness.LineClient):
    """A raw SMTP client from a chosen source address."""

    def __init__(self, source="127.0.0.1", port=25, host="127.0.0.1"):
        super().__init__(port, host=host, source=source)


class ServerCase(unittest.TestCase):
    CONF = {}
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": cls.mail_conf(),
            "user.conf": USERS,
            "aliases.conf": ALIASES,
            "replace.dat": REPLACE,
            "addition.dat": ADDITION,
            "LAST.DB": f"127.0.0.3,{int(time.time())}\n",
        }, **cls.start_options())
        cls.server.start(tcp=[25])
        cls.data = cls.server.data_dir

    @classmethod
    def mail_conf(cls):
        return pelmar_harness.settings_text(MAIL_CONF, **cls.CONF)

    @classmethod
    def start_options(cls):
        return {}

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def box(self, name):
        return os.path.join(self.data, "mbox", name) if name else os.path.join(self.data, "mqueue")

    def messages(self, name):
        """The stored messages of a box: (record lines, message bytes)."""
        out = []
        for df in sorted(glob.glob(os.path.join(self.box(name), "DF_*"))):
            with open(df, "rb") as f:
                record = f.read().decode("latin-1").split("\r\n")
            with open(df.replace("DF_", "MF_"), "rb") as f:
                out.append((record, f.read()))
        return out

    def count(self, name):
        return len(glob.glob(os.path.join(self.box(name), "MF_*")))

    def log(self):
        return self.server.log_text()

    def wait_log(self, text):
        return self.server.wait_for_log(text, timeout=5)

    def tmp_files(self):
        return os.listdir(os.path.join(self.data, "tmp"))


class DialogueTest(ServerCase):
    CONF = {"PopBeforeSmtp": 10}

    def test_greeting_helo_and_session_commands(self):
        s = Session()
        self.assertRegex(s.greeting,
                         r"^220 mx\.local\.test ESMTP Pelmar \S+ ready for localhost\[127\.0\.0\.1\] at "
                         r"\w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
        self.assertEqual(s.cmd("NOOP"), "250 OK")
        ehlo = [s.cmd("EHLO client.test")]
        while ehlo[-1].startswith("250-"):
            ehlo.append(s.reply())
        self.assertEqual(ehlo, ["250-mx.local.test Helo localhost[127.0.0.1], Pleased to meet you.",
                                "250-PIPELINING", "250-8BITMIME", "250 AUTH PLAIN LOGIN CRAM-MD5"])
        self.assertEqual(s.cmd("HELO again"), "503 mx.local.test Duplicate HELO/EHLO")
        self.assertEqual(s.cmd("RSET"), "250 Reset state")
        self.assertEqual(s.cmd("helo again"), "503 mx.local.test Duplicate HELO/EHLO")
        self.assertEqual(s.cmd("VRFY alice"), "500 Command unrecognized")
        self.assertEqual(s.cmd("AUTH PLAIN c2VjcmV0LXRva2Vu"), "501 Cannot decode response")
        self.assertEqual(s.cmd("QUITE"), "221 closing connection")
        s.close()
        self.assertTrue(self.wait_log("SMTP-SERVER DisConnect"))
        log = self.log()
        self.assertIn("SMTP-SERVER Started. [127.0.0.1:25(TCP)]", log)
        self.assertIn("SMTP-SERVER Connected from localhost[127.0.0.1]", log)
        self.assertIn("SMTP-SERVER client.test Connected from localhost[127.0.0.1]", log)
        self.assertIn("SMTP-SERVER < AUTH ****", log)
        self.assertNotIn("c2VjcmV0LXRva2Vu", log)

    def test_mail_and_rcpt_replies(self):
        cases = [
            ("RCPT TO:<alice@local.test>", "503 Need MAIL before RCPT"),
            ("DATA", "503 Need MAIL command"),
            ("MAIL  FROM:<a@remote.test>", '501 Syntax error in parameters scanning "MAIL"'),
            ("MAIL TO:<a@remote.test>", '501 Syntax error in parameters scanning "MAIL"'),
            ("MAIL", '501 Syntax error in parameters scanning "MAIL"'),
            ("MAIL FROM:<>", '501 Syntax error in parameters scanning "From"'),
            ("MAIL FROM:<user>", "553 user... Domain part missing"),
            ("MAIL FROM:<user@>", "553 user@... Domain part missing"),
            # ";" separates the recipients of a stored copy: an address holding
            # one would turn a returned message into one for each piece.
            ("MAIL FROM:<a@remote.test;b@other.test>",
             '501 Syntax error in parameters scanning "From"'),
            ("MAIL FROM: <a@remote.test> SIZE=100", "250 a@remote.test... Sender ok"),
            ("MAIL FROM:<b@remote.test>", "503 Sender already specified"),
            ("DATA", "503 Need RCPT (recipient)"),
            ("RCPT  TO:<alice@local.test>", '501 Syntax error in parameters scanning "RCPT"'),
            ("RCPT FROM:<alice@local.test>", '501 Syntax error in parameters scanning "RCPT"'),
            ("RCPT TO:<>", '501 Syntax error in parameters scanning "To"'),
            ("RCPT TO:<a@remote.test;alice@local.test>",
             '501 Syntax error in parameters scanning "To"'),
            ("RCPT TO:<nobody@local.test>", "550 nobody@local.test... User unknown"),
            ("RCPT TO:<host!user@remote.test>",
             "553 5.3.0 host!user@remote.test... UUCP addressing is not supported"),
            ("RCPT TO:<ALICE@Local.Test>", "250 ALICE@Local.Test... Recipient ok"),
            ("RCPT TO:<team@local.test>", "250 team@local.test... Recipient ok"),
            ("RCPT TO:bob", "250 bob... Recipient ok"),
            ("RSET", "250 Reset state"),
            ("RCPT TO:<alice@local.test>", "503 Need MAIL before RCPT"),
        ]
        s = Session()
        for line, want in cases:
            self.assertEqual(s.cmd(line), want, line)
        s.cmd("QUIT")
        s.close()
        self.assertTrue(self.wait_log("SMTP-SERVER ERROR User unknown (nobody@local.test) "
                                      "from localhost[127.0.0.1]"))
        self.assertIn("SMTP-SERVER ERROR UUDP address disconnect (host!user@remote.test) "
                      "from localhost[127.0.0.1]", self.log())

    def test_binary_and_long_lines_are_answered(self):
        s = Session()
        for junk in [b"\x00\x00\x00\x00", b"\xff\xfe\x81\x40 x", b"MAI\x00 FROM:<a@b>", b"\r", b""]:
            s.send(junk + b"\r\n")
            self.assertEqual(s.reply(), "500 Command unrecognized", junk)
        long_sender = "s" * 65000 + "@remote.test"
        self.assertEqual(s.cmd("MAIL FROM:<" + long_sender + ">"), "250 " + long_sender + "... Sender ok")
        # The line ends at a NUL.
        self.assertEqual(s.cmd("RCPT TO:<bob\x00x@remote.test>"), "250 bob... Recipient ok")
        self.assertEqual(s.cmd("NOOP"), "250 OK")
        s.cmd("QUIT")
        s.close()

    def test_relay_by_host_list_and_pop_before_smtp(self):
        for source, want in [("127.0.0.1", "250 x@remote.test... Recipient ok"),
                             ("127.0.0.2", "553 x@remote.test... Relay operation rejected"),
                             ("127.0.0.3", "250 x@remote.test... Recipient ok")]:
            s = Session(source)
            self.assertEqual(s.cmd("MAIL FROM:<a@remote.test>"), "250 a@remote.test... Sender ok")
            self.assertEqual(s.cmd("RCPT TO:<x@remote.test>"), want, source)
            # Local recipients need no relay permission.
            self.assertEqual(s.cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test... Recipient ok")
            s.cmd("QUIT")
            s.close()
        self.assertTrue(self.wait_log(
            "SMTP-SERVER ERROR Relay operation rejected (x@remote.test) from [127.0.0.2]"))
        self.assertIn("SMTP-SERVER POP Before SMTP Relay operation (x@remote.test) from [127.0.0.3]",
                      self.log())

    def test_swaks_relay_refused(self):
        run = subprocess.run(["swaks", "--server", "127.0.0.1:25", "--local-interface", "127.0.0.2",
                              "--from", "a@remote.test", "--to", "x@remote.test"],
                             capture_output=True, text=True, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("553 x@remote.test... Relay operation rejected", run.stdout)


class DeliveryTest(ServerCase):
    def test_local_users_and_aliases_byte_exact(self):
        before = {u: self.count(u) for u in ("alice", "bob")}
        data = (b"Subject: hello\r\n"
                b" folded second line\r\n"
                b"X-Drop: this line goes\r\n"
                b"From: Sender <a@remote.test>\r\n"
                b"\r\n"
                b"Subject: not a header\r\n"
                b".leading dot, doubled on the wire\r\n"
                b"last line\r\n")
        with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.test") as smtp:
            refused = smtp.sendmail("a@remote.test", ["alice@local.test", "team@local.test"], data)
            self.assertEqual(refused, {})
        # alice, named directly and through the alias, gets one copy.
        self.assertEqual(self.count("alice"), before["alice"] + 1)
        self.assertEqual(self.count("bob"), before["bob"] + 1)
        want = (b"Subject: [list] hello\r\n"
                b" folded second line\r\n"
                b"From: Sender <a@remote.test>\r\n"
                b"X-Filtered: yes\r\n"
                b"\r\n"
                b"Subject: not a header\r\n"
                b"..leading dot, doubled on the wire\r\n"
                b"last line\r\n")
        record, text = self.messages("bob")[-1]
        self.assertEqual(record[0], "1")
        self.assertEqual(record[5], "a@remote.test")
        self.assertEqual(record[6], "BOB")  # the alias member
        self.assertEqual(record[8], "127.0.0.1")
        self.assertTrue(text.endswith(want), text)
        stamps = text[:-len(want)].split(b"\r\n")
        self.assertTrue(stamps[0].startswith(b"Return-Path: a@remote.test"), stamps)
        self.assertTrue(all(s[:1] == b" " or b":" in s for s in stamps if s))
        self.assertTrue(self.wait_log("SMTP-SERVER Header Replace [Subject: (.*)]->[Subject: [list] hello]"))
        self.assertIn("SMTP-SERVER Header Replace [X-Drop:]->[]", self.log())
        self.assertIn("SMTP-SERVER Header Adition [X-Filtered: yes]", self.log())
        self.assertEqual(self.tmp_files(), [])

    def test_alias_that_delivery_refuses_is_refused_at_rcpt(self):
        # A file member without a directory is never appended to: the alias
        # is refused before the message is taken, and the other recipient
        # still gets it.
        before = {u: self.count(u) for u in ("alice", "bob")}
        with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.test") as smtp:
            refused = smtp.sendmail("a@remote.test", ["misfiled@local.test", "bob@local.test"],
                                    b"Subject: s\r\n\r\nbody\r\n")
        self.assertEqual(refused, {"misfiled@local.test": (
            550, b"5.3.5 misfiled@local.test... Alias misconfigured")})
        self.assertEqual(self.count("alice"), before["alice"])
        self.assertEqual(self.count("bob"), before["bob"] + 1)
        self.assertTrue(self.wait_log("SMTP-SERVER ERROR Alias misconfigured "
                                      "(misfiled@local.test: /pelmar-misfiled) "
                                      "from localhost[127.0.0.1]"))
        self.assertFalse(os.path.exists("/pelmar-misfiled"))

    def test_swaks_delivers_to_a_user_without_domain(self):
        before = self.count("alice")
        run = subprocess.run(["swaks", "--server", "127.0.0.1:25", "--from", "s@remote.test",
                              "--to", "alice", "--header", "Subject: via swaks",
                              "--body", "hello from swaks"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("<-  250 OK", run.stdout)
        self.assertEqual(self.count("alice"), before + 1)
        record, text = self.messages("alice")[-1]
        self.assertEqual(record[6], "alice")
        self.assertIn(b"Subject: [list] via swaks\r\n", text)
        self.assertIn(b"\r\nhello from swaks\r\n", text)

    def test_sixty_remote_recipients_give_two_queued_copies(self):
        before = self.count(None)
        rcpts = [f"user-{i:02d}-with-a-longer-local-part@remote.test" for i in range(60)]
        with smtplib.SMTP("127.0.0.1", 25) as smtp:
            smtp.sendmail("a@remote.test", rcpts, b"Subject: many\r\n\r\nbody\r\n")
        self.assertEqual(self.count(None), before + 2)
        groups = sorted((rec[6] for rec, _ in self.messages(None)[-2:]), key=len, reverse=True)
        self.assertEqual(groups, [";".join(rcpts[:50]), ";".join(rcpts[50:])])
        _, text = self.messages(None)[-1]
        self.assertFalse(text.startswith(b"Return-Path:"))

    def test_smuggled_end_of_data_gives_one_message(self):
        smuggled = b"MAIL FROM:<evil@remote.test>\r\nRCPT TO:<bob@local.test>\r\nDATA\r\nsmuggled\r\n"
        variants = {
            "LF.LF": b"body\n.\n",
            "LF.CRLF": b"body\n.\r\n",
            "CRLF.LF": b"body\r\n.\n",
            "CR.CR": b"body\r.\r",
            "bare CR": b"body\r\r.\r\r\n",
        }
        for name, end in variants.items():
            alice, bob = self.count("alice"), self.count("bob")
            s = Session()
            s.cmd("HELO client.test")
            s.cmd("MAIL FROM:<a@remote.test>")
            s.cmd("RCPT TO:<alice@local.test>")
            self.assertEqual(s.cmd("DATA"), '354 Enter mail,end with "." on a line by ltself')
            s.send(b"Subject: " + name.encode() + b"\r\n\r\n" + end + smuggled + b".\r\n")
            self.assertEqual(s.reply(), "250 OK", name)
            self.assertEqual(s.cmd("QUIT"), "221 closing connection", name)
            s.close()
            self.assertEqual(self.count("alice"), alice + 1, name)
            self.assertEqual(self.count("bob"), bob, name)
            _, text = self.messages("alice")[-1]
            self.assertIn(b"MAIL FROM:<evil@remote.test>", text)
            # No lone "." survives that another receiver could take for the end.
            for line in text.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n"):
                self.assertNotEqual(line, b".", name)
        self.assertIn("SMTP-SERVER ERROR Lone", self.log())

    def test_client_gone_inside_data_stores_nothing(self):
        alice = self.count("alice")
        s = Session()
        s.cmd("MAIL FROM:<a@remote.test>")
        s.cmd("RCPT TO:<alice@local.test>")
        s.cmd("DATA")
        s.send(b"Subject: cut\r\n\r\npartial body\r\n.")
        s.close()
        self.assertTrue(self.wait_log("SMTP-SERVER DisConnect"))
        time.sleep(0.2)
        self.assertEqual(self.count("alice"), alice)
        self.assertEqual(self.tmp_files(), [])

    def test_ten_megabyte_line_ends_the_session(self):
        alice = self.count("alice")
        s = Session()
        s.cmd("MAIL FROM:<a@remote.test>")
        s.cmd("RCPT TO:<alice@local.test>")
        s.cmd("DATA")
        try:
            s.send(b"x" * (10 * 1024 * 1024))
        except OSError:
            pass  # the server closes while the line is still arriving
        s.sock.settimeout(10)
        try:
            self.assertEqual(s.file.read(), b"")
        except OSError:
            pass
        s.close()
        self.assertTrue(self.wait_log("SMTP-SERVER ERROR LineRecv ( buffer over )"))
        self.assertEqual(self.count("alice"), alice)
        self.assertTrue(self.wait_tmp_empty())

    def wait_tmp_empty(self):
        deadline = time.time() + 5
        while time.time() < deadline and self.tmp_files():
            time.sleep(0.05)
        return self.tmp_files() == []

    def test_sessions_past_the_peer_bound_are_turned_away_and_recover(self):
        # One address holds at most ConnectionsPerHost (20) sessions; the next
        # connection hears 421 and is closed. The address is this test's own:
        # sessions of other tests may still be ending.
        idle = []
        while True:
            s = Session(source="127.0.0.9")
            if not s.greeting.startswith("220 "):
                break
            idle.append(s)
            self.assertLessEqual(len(idle), 20)
        self.assertEqual(len(idle), 20)
        self.assertEqual(s.greeting, "421 mx.local.test Too many connections, closing transmission channel")
        self.assertEqual(s.file.read(), b"")
        s.close()
        # Another address is served meanwhile.
        other = Session(source="127.0.0.2")
        self.assertTrue(other.greeting.startswith("220 "), other.greeting)
        other.close()
        for s in idle[:10]:
            s.cmd("QUIT")
            s.close()
        deadline = time.time() + 5
        while True:
            try:
                with smtplib.SMTP("127.0.0.1", 25, timeout=5,
                                  source_address=("127.0.0.9", 0)) as smtp:
                    smtp.sendmail("a@remote.test", ["alice@local.test"], b"Subject: after\r\n\r\nx\r\n")
                break
            except (smtplib.SMTPServerDisconnected, smtplib.SMTPConnectError, ConnectionError):
                self.assertLess(time.time(), deadline)
                time.sleep(0.05)
        for s in idle[10:]:
            s.close()


class BindTest(ServerCase):
    CONF = {"SmtpBindAddr": "127.0.0.1 127.0.0.2"}

    def test_one_listener_per_bind_address(self):
        # A start fails while a listener can't open; a reload runs on with the
        # listeners it could open. 192.0.2.1 is no address of this namespace.
        self.server.write_file("mail.conf", pelmar_harness.settings_text(
            MAIL_CONF, SmtpBindAddr="127.0.0.1 127.0.0.2 192.0.2.1"))
        self.server.send_signal(signal.SIGHUP)
        # The listeners start in order; the last line comes last.
        self.assertTrue(self.wait_log("SMTP-SERVER Faild. [192.0.2.1:25(TCP)]"))
        log = self.log().split("SMTP-SERVER Started. [127.0.0.2:25(TCP)]", 1)[1]
        self.assertIn("SMTP-SERVER Started. [127.0.0.1:25(TCP)]", log)
        self.assertIn("SMTP-SERVER Started. [127.0.0.2:25(TCP)]", log)
        s = Session(source="127.0.0.2", host="127.0.0.2")
        self.assertTrue(s.greeting.startswith("220 mx.local.test ESMTP"), s.greeting)
        self.assertEqual(s.cmd("HELO c"), "250 mx.local.test Helo [127.0.0.2], Pleased to meet you.")
        s.cmd("QUIT")
        s.close()


class LimitsTest(ServerCase):
    CONF = {"Size": 100, "NullFrom": 1}

    def test_size_limit_refused_at_end_with_nothing_stored(self):
        alice = self.count("alice")
        header = b"Subject: s\r\n\r\n"            # counts 10 + 0
        exact = header + b"y" * 90 + b"\r\n"     # 100 characters in all
        with smtplib.SMTP("127.0.0.1", 25) as smtp:
            smtp.sendmail("a@remote.test", ["alice@local.test"], exact)
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                smtp.sendmail("a@remote.test", ["alice@local.test"], header + b"y" * 91 + b"\r\n")
            self.assertEqual(refused.exception.smtp_code, 552)
            self.assertEqual(refused.exception.smtp_error,
                             b"Requested mail action aborted: exceeded storage allocation")
        self.assertEqual(self.count("alice"), alice + 1)
        self.assertTrue(self.wait_log(
            "SMTP-SERVER 552 Requested mail action aborted: exceeded storage allocation size=101byte"))
        self.assertEqual(self.tmp_files(), [])

    def test_recipients_past_the_limit_are_refused_with_452(self):
        # Each accepted recipient costs memory and, for local ones, a stored
        # copy: a transaction takes 1000 and no more.
        s = Session()
        self.assertEqual(s.cmd("MAIL FROM:<a@remote.test>"), "250 a@remote.test... Sender ok")
        batch = "".join(f"RCPT TO:<r{i}@remote.test>\r\n" for i in range(1000))
        s.send(batch)
        replies = [s.reply() for _ in range(1000)]
        self.assertEqual(replies[-1], "250 r999@remote.test... Recipient ok")
        self.assertEqual(s.cmd("RCPT TO:<alice@local.test>"), "452 Too many recipients")
        self.assertEqual(s.cmd("RSET"), "250 Reset state")
        self.assertEqual(s.cmd("MAIL FROM:<a@remote.test>"), "250 a@remote.test... Sender ok")
        self.assertEqual(s.cmd("RCPT TO:<alice@local.test>"), "250 alice@local.test... Recipient ok")
        s.cmd("QUIT")
        s.close()
        self.assertTrue(self.wait_log(
            "SMTP-SERVER ERROR Too many recipients (alice@local.test) from localhost[127.0.0.1]"))

    def test_temporary_file_not_made_answers_451(self):
        tmp = os.path.join(self.data, "tmp")
        os.rename(tmp, tmp + ".away")
        open(tmp, "w").close()  # a file where the directory was: nothing can be made in it
        try:
            s = Session()
            self.assertEqual(s.cmd("MAIL FROM:<a@remote.test>"), "451 Local Error")
            self.assertEqual(s.cmd("RCPT TO:<alice@local.test>"), "503 Need MAIL before RCPT")
            s.cmd("QUIT")
            s.close()
        finally:
            os.remove(tmp)
            os.rename(tmp + ".away", tmp)

    def test_null_sender_accepted_with_null_from(self):
        s = Session()
        self.assertEqual(s.cmd("MAIL FROM:<>"), "250 ... Sender ok")
        s.cmd("RSET")
        self.assertEqual(s.cmd("MAIL FROM:<user>"), "250 user... Sender ok")
        s.cmd("QUIT")
        s.close()


class StalledReaderTest(ServerCase):
    CONF = {"SmtpServerTimeOut": 2}

    def test_client_that_reads_no_reply_loses_its_session(self):
        # Commands sent and no reply read: once the replies fill the socket
        # buffers the server waits to send, for its time-out and no longer.
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", 25))
        s.settimeout(1.0)
        chunk = b"NOOP\r\n" * 10000
        deadline = time.time() + 30
        try:
            while time.time() < deadline:
                s.sendall(chunk)  # times out once the server stops reading
        except (socket.timeout, OSError):
            pass
        self.assertTrue(self.server.wait_for_log("SMTP-SERVER DisConnect", timeout=10))
        s.close()
        again = Session()
        self.assertEqual(again.cmd("NOOP"), "250 OK")
        again.close()


class NullDomainTest(ServerCase):
    CONF = {"NullDomainFrom": 1}

    def test_sender_without_domain_accepted(self):
        s = Session()
        self.assertEqual(s.cmd("MAIL FROM:<>"), '501 Syntax error in parameters scanning "From"')
        self.assertEqual(s.cmd("MAIL FROM:<user>"), "250 user... Sender ok")
        s.cmd("QUIT")
        s.close()


class SenderRulesTest(ServerCase):
    """Without a NullFrom line the null sender is taken, a sender without a
    domain only with NullDomainFrom=1; NullFrom=1 in a file takes both."""

    CASES = (
        ({}, {"<>": True, "<user>": False, "<user@>": False}),
        ({"NullDomainFrom": "1"}, {"<>": True, "<user>": True}),
        ({"NullFrom": "1"}, {"<>": True, "<user>": True}),
        ({"NullFrom": "0"}, {"<>": False, "<user>": False}),
    )

    @classmethod
    def mail_conf(cls):
        return "".join(f"{k}={v}\n" for k, v in MAIL_CONF.items() if k != "NullFrom")

    def test_null_and_domainless_senders(self):
        for extra, senders in self.CASES:
            self.server.write_file("mail.conf", self.mail_conf() + "".join(
                f"{k}={v}\n" for k, v in extra.items()))
            starts = self.server.log_text().count("SMTP-SERVER Started.")
            self.server.send_signal(signal.SIGHUP)
            self.assertTrue(pelmar_harness.wait_until(
                lambda: self.server.log_text().count("SMTP-SERVER Started.") > starts))
            for sender, taken in senders.items():
                s = Session()
                reply = s.cmd(f"MAIL FROM:{sender}")
                s.cmd("QUIT")
                s.close()
                self.assertEqual(reply.startswith("250 "), taken, (extra, sender, reply))
                if not taken:
                    self.assertTrue(reply.startswith("501 ") or reply.endswith("Domain part missing"),
                                    reply)


class StopTest(ServerCase):
    def test_stop_inside_data_stores_nothing(self):
        s = Session()
        s.cmd("MAIL FROM:<a@remote.test>")
        s.cmd("RCPT TO:<alice@local.test>")
        s.cmd("DATA")
        s.send(b"Subject: interrupted\r\n\r\nbody\r\n")
        started = time.time()
        self.assertEqual(self.server.stop(), 0)
        self.assertLess(time.time() - started, 5)
        # The reply line comes before the close, which may be a reset (the
        # server had not read all the data).
        self.assertEqual(s.file.readline(), b"421 mx.local.test Service not available, closing "
                                            b"transmission channel\r\n")
        s.close()
        self.assertEqual(self.count("alice"), 0)
        # A stop is nobody's fault: no error line.
        self.assertNotIn("SMTP-SERVER ERROR", self.log())


# Writes past 64 KiB fail (EFBIG) as on a full disk; the signal that would
# end the process is ignored, which the program inherits across exec.
LIMITED = ["-c", 'trap "" XFSZ; ulimit -f 64; exec "$0" "$@"', os.environ.get("PELMAR_BIN", ""),
           "--service"]


class FailingDiskTest(ServerCase):
    CONF = {"LogLevel": 2}

    @classmethod
    def start_options(cls):
        return {"binary": "/bin/bash", "args": LIMITED}

    def test_write_failure_mid_data_answers_450(self):
        alice = self.count("alice")
        smtp = smtplib.SMTP("127.0.0.1", 25)
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            smtp.sendmail("a@remote.test", ["alice@local.test"],
                          b"Subject: big\r\n\r\n" + (b"z" * 998 + b"\r\n") * 200)
        self.assertEqual(refused.exception.smtp_code, 450)
        self.assertEqual(refused.exception.smtp_error, b"")  # "450 " as the reply line
        self.assertTrue(self.wait_log("SMTP-SERVER ERROR write to temporary file failed"))
        # The rest of the data was read as commands; this session is done.
        smtp.close()
        self.assertEqual(self.count("alice"), alice)
        self.assertEqual(self.tmp_files(), [])
        # The server goes on: a small message still gets through.
        with smtplib.SMTP("127.0.0.1", 25) as smtp:
            smtp.sendmail("a@remote.test", ["alice@local.test"], b"Subject: small\r\n\r\nok\r\n")
        self.assertEqual(self.count("alice"), alice + 1)


if __name__ == "__main__":
    unittest.main()
