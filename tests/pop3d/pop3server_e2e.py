"""The POP3 server end to end: the built server in a private network
namespace, driven by Python's poplib, curl, fetchmail and plain sockets."""

import base64
import hashlib
import os
import poplib
import re
import shutil
import signal
import smtplib
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import pelmar_harness

PASSWORD = "Secr3t!pw"
USERS = f"alice\t{PASSWORD}\nbob\t{PASSWORD}\ncarol\tno\ndave\t{PASSWORD}\n"
SIGN_OFF = "+OK Pop Server at pop.local.test signing off."
STOP_LINE = "-ERR [SYS/TEMP] Server shutting down"


MAIL_CONF = {
    "ServerName": "pop.local.test",
    "Domain": "local.test",
    "SmtpBindAddr": "127.0.0.1",
    "Pop3BindAddr": "127.0.0.1",
    "LogLevel": "4",
    "AuthTimeOut": "1",
    "QueueAlways": "0",
    "AutoMuaAlways": "0",
    "Apop": "2",
    "Chps": "1",
    "PopBeforeSmtp": "10",
}


def message(number, body_lines=3):
    """A stored message text with transparency dots, CR LF line ends."""
    body = "".join(f"line {i} of message {number}\r\n" for i in range(body_lines))
    return (f"From: <sender@local.test>\r\nTo: <alice@local.test>\r\n"
            f"Subject: message {number}\r\n\r\n..leading dot kept\r\n{body}"
            f"...\r\n").encode("ascii")


class Raw(pelmar_harness.LineClient):
    """A raw POP3 client."""

    def __init__(self, port=110, timeout=10):
        super().__init__(port, timeout=timeout)

    def raw_lines(self):
        """The lines of a multi-line reply up to the "." (raw, with CR LF)."""
        lines = []
        while True:
            line = self.file.readline()
            if line in (b".\r\n", b""):
                return lines
            lines.append(line)

    def login(self, user="alice", password=PASSWORD):
        assert self.cmd("USER " + user).startswith("+OK"), user
        return self.cmd("PASS " + password)


class ServerCase(unittest.TestCase):
    CONF = {}
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text(MAIL_CONF, **cls.CONF),
            "user.conf": USERS,
        })
        cls.server.start(tcp=[25, 110], log_text="POP3-SERVER Started.")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        for user in ("alice", "bob"):
            directory = self.server.box_dir(user)
            os.makedirs(directory, exist_ok=True)
            for name in os.listdir(directory):
                os.remove(os.path.join(directory, name))

    def store(self, user, count, first=1, body_lines=3):
        """Stores ready messages directly in the box; returns their texts."""
        texts = []
        for number in range(first, first + count):
            base = "1700000000%06d" % number
            text = message(number, body_lines)
            record = (f"1\r\n0\r\n0\r\n0\r\n1700000000\r\nsender@local.test\r\n{user}@local.test\r\n"
                      f"localhost\r\n127.0.0.1\r\nTue, 14 Nov 2023 22:13:20 +0000\r\n{len(text)}\r\n"
                      f"uid{number}$fixture\r\n").encode("ascii")
            self.server.write_file(os.path.join("mbox", user, "MF_" + base), text)
            self.server.write_file(os.path.join("mbox", user, "DF_" + base), record)
            texts.append(text)
        return texts

    def files(self, user):
        return sorted(os.listdir(self.server.box_dir(user)))

    def login_file(self, user):
        return os.path.join(self.server.box_dir(user), "LOGIN")

    def assertNoLoginFileSoon(self, user):
        self.assertTrue(pelmar_harness.wait_until(
            lambda: not os.path.exists(self.login_file(user)), 5), "LOGIN file left")

    def pop(self):
        return poplib.POP3("127.0.0.1", 110, timeout=10)


class TransactionTest(ServerCase):
    def test_list_uidl_top_retr_with_poplib(self):
        texts = self.store("alice", 3)
        sizes = [len(t) for t in texts]
        p = self.pop()
        self.assertRegex(p.getwelcome().decode(), r"^\+OK Pelmar \(Version \S+\) ready <\d+l\.\d+l@pop\.local\.test>$")
        p.user("alice")
        self.assertEqual(p.pass_(PASSWORD), f"+OK alice has 3 message ({sum(sizes)} octets).".encode())
        self.assertEqual(p.stat(), (3, sum(sizes)))
        self.assertEqual(p.list()[1], [f"{i + 1} {s}".encode() for i, s in enumerate(sizes)])
        self.assertEqual(p.list(2), f"+OK 2 {sizes[1]}".encode())
        self.assertEqual(p.uidl()[1], [b"1 uid1$fixture", b"2 uid2$fixture", b"3 uid3$fixture"])
        self.assertEqual(p.uidl(3), b"+OK 3 uid3$fixture")
        response, lines, _ = p.top(1, 0)
        self.assertEqual(response, f"+OK {sizes[0]} octets".encode())
        self.assertEqual(lines, [b"From: <sender@local.test>", b"To: <alice@local.test>",
                                 b"Subject: message 1", b""])
        self.assertEqual(p.top(1, 2)[1][4:], [b".leading dot kept", b"line 0 of message 1"])
        self.assertEqual(p.retr(2)[1][-1], b"..")
        self.assertEqual(p.noop(), b"+OK")
        self.assertEqual(p.quit().decode(), SIGN_OFF)
        self.assertEqual(len(self.files("alice")), 6)
        self.assertNoLoginFileSoon("alice")

    def test_retr_sends_the_stored_bytes(self):
        texts = self.store("alice", 2)
        s = Raw()
        self.assertTrue(s.login().startswith("+OK"))
        for number, text in enumerate(texts, 1):
            self.assertEqual(s.cmd(f"RETR {number}"), f"+OK {len(text)} octets")
            self.assertEqual(b"".join(s.raw_lines()), text)
        s.cmd("QUIT")
        s.close()

    def test_message_from_smtplib_unchanged_through_poplib(self):
        original = ("From: Sender <sender@local.test>\r\nTo: <alice@local.test>\r\n"
                    "Date: Tue, 22 Dec 2026 10:00:00 +0000\r\nMessage-ID: <abc@client.test>\r\n"
                    "Subject: round trip\r\n\r\n.a line that begins with a dot\r\n.\r\n"
                    "..two dots\r\n\r\n" + "x" * 900 + "\r\nlast line\r\n")
        with smtplib.SMTP("127.0.0.1", 25) as c:
            c.sendmail("sender@local.test", ["alice@local.test"], original)
        p = self.pop()
        p.user("alice")
        p.pass_(PASSWORD)
        lines = p.retr(1)[1]
        p.quit()
        stamped = ("Return-Path:", "Received:", "X-UIDL:")
        kept, skipping = [], False
        for line in lines:
            text = line.decode("latin-1")
            if text.startswith(stamped):
                skipping = True
                continue
            if skipping and text[:1] in (" ", "\t"):
                continue
            skipping = False
            kept.append(text)
        self.assertEqual(kept, original.split("\r\n")[:-1])

    def test_dele_twice_rset_and_quit_deletes_files(self):
        texts = self.store("alice", 3)
        before = self.files("alice")
        s = Raw()
        s.login()
        self.assertEqual(s.cmd("DELE 1"), f"+OK {len(texts[0])} octets")
        self.assertEqual(s.cmd("DELE 1"), "-ERR Message 1 does not exist.")
        self.assertEqual(s.cmd("RETR 1"), "-ERR Message 1 does not exist.")
        self.assertEqual(s.cmd("STAT"), f"+OK 2 {len(texts[1]) + len(texts[2])}")
        self.assertEqual(s.cmd("LIST"), f"+OK 2 message ({len(texts[1]) + len(texts[2])} octets)")
        self.assertEqual(s.raw_lines(), [f"2 {len(texts[1])}\r\n".encode(), f"3 {len(texts[2])}\r\n".encode()])
        total = sum(len(t) for t in texts)
        self.assertEqual(s.cmd("RSET"), f"+OK alice has 3 message ({total} octets).")
        self.assertEqual(s.cmd("LIST 1"), f"+OK 1 {len(texts[0])}")
        self.assertEqual(s.cmd("DELE 3"), f"+OK {len(texts[2])} octets")
        self.assertEqual(s.cmd("DELE 1"), f"+OK {len(texts[0])} octets")
        self.assertEqual(self.files("alice"), sorted(before + ["LOGIN"]))
        self.assertEqual(s.cmd("QUIT"), SIGN_OFF)
        s.close()
        self.assertEqual(self.files("alice"), [before[1], before[4]])  # DF_ and MF_ of message 2

    def test_dropped_connection_deletes_nothing(self):
        self.store("alice", 2)
        before = self.files("alice")
        s = Raw()
        s.login()
        self.assertTrue(s.cmd("DELE 1").startswith("+OK"))
        self.assertTrue(s.cmd("DELE 2").startswith("+OK"))
        s.sock.shutdown(socket.SHUT_RDWR)
        s.close()
        self.assertNoLoginFileSoon("alice")
        self.assertEqual(self.files("alice"), before)
        p = self.pop()
        p.user("alice")
        p.pass_(PASSWORD)
        self.assertEqual(p.stat()[0], 2)
        p.quit()

    def test_double_login_refused_first_session_kept(self):
        self.store("alice", 1)
        first = self.pop()
        first.user("alice")
        first.pass_(PASSWORD)
        second = Raw()
        self.assertEqual(second.login(), "-ERR Double login")
        self.assertEqual(second.reply(), SIGN_OFF)
        self.assertEqual(second.reply(), "")  # closed
        second.close()
        self.assertTrue(self.server.wait_for_log(
            "POP3-SERVER ERROR alice Double login from localhost[127.0.0.1]"))
        self.assertEqual(first.stat()[0], 1)
        first.quit()
        # QUIT frees the mailbox before its reply: logging in again at once works.
        again = self.pop()
        again.user("alice")
        self.assertTrue(again.pass_(PASSWORD).startswith(b"+OK"))
        again.quit()

    def test_numbers_out_of_range_and_bad_arguments(self):
        self.store("alice", 2)
        before = self.files("alice")
        s = Raw()
        s.login()
        cases = [
            ("LIST 0", "-ERR Message 0 does not exist."),
            ("LIST 9999", "-ERR Message 9999 does not exist."),
            ("UIDL 3", "-ERR Message 3 does not exist."),
            ("RETR abc", "-ERR Message 0 does not exist."),
            ("DELE -1", "-ERR Message -1 does not exist."),
            ("DELE 99999999999999", "-ERR Message 2147483647 does not exist."),
            ("TOP 1 -1", "-ERR Linenumber range over: -1"),
            ("TOP 7 1", "-ERR Message 7 does not exist."),
            ("TOP 1", "-ERR Too few arguments for the top command."),
            ("RETR", "-ERR Too few arguments for the retr command."),
            ("DELE", "-ERR Too few arguments for the dele command."),
            ("XYZZY 1", '-ERR Unknown command "XYZZY"'),
            ("STLS", '-ERR Unknown command "stls"'),
            ("USER bob", '-ERR Unknown command "user"'),
            ("PASS x", '-ERR Unknown command "pass"'),
            ("APOP bob 0123", '-ERR Unknown command "apop"'),
            ("CHPS", "-ERR Too few arguments for the chps command."),
            ("STAT", "+OK 2 %d" % sum(os.path.getsize(os.path.join(self.server.box_dir("alice"), f))
                                      for f in before if f.startswith("MF_"))),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(s.cmd(line), expected)
        self.assertEqual(s.cmd("QUIT"), SIGN_OFF)
        s.close()
        self.assertNoLoginFileSoon("alice")
        self.assertEqual(self.files("alice"), before)

    def test_commands_in_the_wrong_phase(self):
        s = Raw()
        cases = [
            ("STAT", '-ERR Unknown command "stat"'),
            ("PASS " + PASSWORD, '-ERR Unknown command "pass"'),
            ("RETR 1", '-ERR Unknown command "retr"'),
            ("USER", "-ERR Too few arguments for the user command."),
            ("APOP alice", "-ERR Too few arguments for the apop command."),
            ("HELO x", '-ERR Unknown command "HELO"'),
            ("USER alice", "+OK Password required for alice."),
            ("USER bob", '-ERR Unknown command "user"'),
            ("LIST", '-ERR Unknown command "list"'),
            ("PASS", "-ERR Too few arguments for the pass command."),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(s.cmd(line), expected)
        self.assertEqual(s.cmd("QUIT"), SIGN_OFF)
        s.close()
        self.assertFalse(os.path.exists(self.login_file("alice")))

    def test_ten_megabyte_line_ends_the_session_only(self):
        self.store("alice", 1)
        before = self.files("alice")
        s = Raw()
        s.login()
        try:
            s.sock.sendall(b"DELE " + b"1" * (10 * 1024 * 1024) + b"\r\n")
        except OSError:
            pass  # the server stops reading and closes
        try:
            self.assertEqual(s.reply(), "")
        except OSError:
            pass
        s.close()
        self.assertNoLoginFileSoon("alice")
        self.assertEqual(self.files("alice"), before)
        self.assertTrue(self.server.wait_for_log("POP3-SERVER ERROR LineRecv"))
        p = self.pop()
        p.user("alice")
        p.pass_(PASSWORD)
        self.assertEqual(p.stat()[0], 1)
        p.quit()

    def test_login_recorded_for_pop_before_smtp(self):
        p = self.pop()
        p.user("bob")
        p.pass_(PASSWORD)
        p.quit()
        self.assertIn(b"127.0.0.1,", self.server.read_file("LAST.DB"))
        self.assertTrue(self.server.wait_for_log("POP3-SERVER bob Login from localhost[127.0.0.1]"))

    def test_curl_lists_and_retrieves(self):
        texts = self.store("bob", 2)
        url = "pop3://127.0.0.1:110/"
        listing = subprocess.run(["curl", "-sS", "--max-time", "20", "-u", f"bob:{PASSWORD}", url],
                                 capture_output=True, check=True).stdout
        self.assertEqual(listing, f"1 {len(texts[0])}\r\n2 {len(texts[1])}\r\n".encode())
        body = subprocess.run(["curl", "-sS", "--max-time", "20", "-u", f"bob:{PASSWORD}", url + "2"],
                              capture_output=True, check=True).stdout
        # curl removes the transparency dots.
        self.assertEqual(body, texts[1].replace(b"\r\n..", b"\r\n."))
        self.assertNoLoginFileSoon("bob")

    def test_fetchmail_fetches_and_deletes(self):
        texts = self.store("bob", 3)
        home = tempfile.mkdtemp(prefix="pop3-fetchmail-")
        try:
            rc, out = os.path.join(home, "fetchmailrc"), os.path.join(home, "out")
            with open(rc, "w") as f:
                f.write(f'poll 127.0.0.1 protocol pop3 port 110 user "bob" password "{PASSWORD}"'
                        f' sslproto "" mda "cat >> {out}"\n')
            os.chmod(rc, 0o600)
            result = subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "--pidfile", os.path.join(home, "pid"), "-i", os.path.join(home, "ids")],
                                    capture_output=True, timeout=60, env=dict(os.environ, HOME=home))
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(out, "rb") as f:
                fetched = f.read()
            for text in texts:
                # Handed on with LF line ends and without transparency dots.
                self.assertIn(text.replace(b"\r\n", b"\n").replace(b"\n..", b"\n."), fetched)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        self.assertNoLoginFileSoon("bob")
        self.assertEqual(self.files("bob"), [])


class LoginTest(ServerCase):
    def test_apop_with_poplib(self):
        p = self.pop()
        self.assertTrue(p.apop("alice", PASSWORD).startswith(b"+OK alice has 0 message"))
        p.quit()

    def test_failed_logins_answer_after_the_pause(self):
        def apop(upper):
            def lines(stamp):
                digest = hashlib.md5((stamp + PASSWORD).encode()).hexdigest()
                return [f"APOP alice {digest.upper() if upper else '0' * 32}"]
            return lines
        cases = [
            ("wrong password", "alice", lambda stamp: ["USER alice", "PASS wrong"]),
            ("password no", "carol", lambda stamp: ["USER carol", "PASS no"]),
            ("no such user", "nobody", lambda stamp: ["USER nobody", "PASS " + PASSWORD]),
            ("queue box", "x@remote.test", lambda stamp: ["USER x@remote.test", "PASS " + PASSWORD]),
            ("wrong digest", "alice", apop(False)),
            ("upper-case digest", "alice", apop(True)),
        ]
        for label, user, make_lines in cases:
            with self.subTest(label):
                s = Raw()
                lines = make_lines(re.search(r"<[^>]+>", s.greeting).group(0))
                for line in lines[:-1]:
                    self.assertTrue(s.cmd(line).startswith("+OK"))
                started = time.monotonic()
                s.sock.sendall((lines[-1] + "\r\n").encode())
                s.sock.settimeout(0.8)
                with self.assertRaises(socket.timeout):
                    s.file.readline()  # nothing before the pause is over
                s.sock.settimeout(10)
                s.file = s.sock.makefile("rb")
                self.assertEqual(s.reply(), f'-ERR [AUTH] Password supplied for "{user}" is incorrect.')
                self.assertGreaterEqual(time.monotonic() - started, 1.0)
                self.assertEqual(s.reply(), SIGN_OFF)
                self.assertEqual(s.reply(), "")
                s.close()
        log = self.server.log_text()
        self.assertIn("POP3-SERVER ERROR [AUTH] ", log)
        auth_lines = [l for l in log.splitlines() if "POP3-SERVER ERROR [AUTH]" in l]
        self.assertGreaterEqual(len(auth_lines), len(cases))
        for line in auth_lines:
            self.assertIn("localhost[127.0.0.1]", line)
            self.assertNotIn("wrong", line)
            self.assertNotIn(PASSWORD, line)
        for _, user, _ in cases:
            self.assertTrue(any(user in line for line in auth_lines), user)

    def test_chps_policy_and_change(self):
        s = Raw()
        self.assertTrue(s.login("dave").startswith("+OK"))
        refusal = s.cmd("CHPS abc")
        self.assertTrue(refusal.startswith("-ERR ") and len(refusal) > 5, refusal)
        new = "N3w!Passw0rd"
        self.assertEqual(s.cmd("CHPS " + new), "+OK Password changed.")
        self.assertEqual(s.cmd("QUIT"), SIGN_OFF)
        s.close()
        conf = self.server.read_file("user.conf")
        self.assertIn(f"dave\t=={base64.b64encode(new.encode()).decode()}\r\n".encode(), conf)
        self.assertIn(b"alice\t", conf)
        self.assertEqual(stat.S_IMODE(os.stat(self.server.path("user.conf")).st_mode), 0o600)
        p = self.pop()
        p.user("dave")
        self.assertTrue(p.pass_(new).startswith(b"+OK"))
        p.quit()
        p = self.pop()
        self.assertTrue(p.apop("dave", new).startswith(b"+OK"))
        p.quit()

    def test_secrets_are_masked_in_the_trace(self):
        p = self.pop()
        p.user("bob")
        p.pass_(PASSWORD)
        p.quit()
        p = self.pop()
        stamp = re.search(rb"<[^>]+>", p.getwelcome()).group(0)
        digest = hashlib.md5(stamp + PASSWORD.encode()).hexdigest()
        p.apop("bob", PASSWORD)
        secret = "Zq9!hidden-new"
        self.assertEqual(p._shortcmd("CHPS " + secret), b"+OK Password changed.")
        p._shortcmd("CHPS " + PASSWORD)
        p.quit()
        self.assertTrue(self.server.wait_for_log("POP3-SERVER < CHPS ****"))
        log = self.server.log_text()
        self.assertIn("POP3-SERVER < PASS ****", log)
        self.assertIn("POP3-SERVER < APOP bob ****", log)
        for hidden in (PASSWORD, digest, secret):
            self.assertNotIn(hidden, log)


class ApopOnlyTest(ServerCase):
    CONF = {"Apop": 1}

    def test_greeting_stamp_and_user_refused(self):
        s = Raw()
        self.assertRegex(s.greeting, r"^\+OK Pelmar \(Version \S+\) ready <\d+l\.\d+l@pop\.local\.test>$")
        self.assertEqual(s.cmd("USER alice"), '-ERR Unknown command "user"')
        self.assertEqual(s.cmd("PASS " + PASSWORD), '-ERR Unknown command "pass"')
        stamp = re.search(r"<[^>]+>", s.greeting).group(0)
        digest = hashlib.md5((stamp + PASSWORD).encode()).hexdigest()
        self.assertEqual(s.cmd(f"APOP alice {digest}"), "+OK alice has 0 message (0 octets).")
        s.cmd("QUIT")
        s.close()
        p = self.pop()
        self.assertTrue(p.apop("bob", PASSWORD).startswith(b"+OK"))
        p.quit()


class UserOnlyTest(ServerCase):
    CONF = {"Apop": 0, "Chps": 0}

    def test_no_stamp_and_apop_refused(self):
        s = Raw()
        self.assertRegex(s.greeting, r"^\+OK Pelmar \(Version \S+\) ready$")
        self.assertEqual(s.cmd("APOP alice 0123456789abcdef0123456789abcdef"),
                         '-ERR Unknown command "apop"')
        self.assertEqual(s.cmd("PASS x"), '-ERR Unknown command "pass"')
        self.assertEqual(s.login(), "+OK alice has 0 message (0 octets).")
        self.assertEqual(s.cmd("CHPS N3w!Passw0rd"), '-ERR Unknown command "chps"')
        s.cmd("QUIT")
        s.close()


class LargeMailboxTest(ServerCase):
    # Sends in buffered runs (no protocol trace).
    CONF = {"LogLevel": 2}

    def test_first_999_listed_and_only_those_deleted(self):
        texts = self.store("alice", 1001, body_lines=1)
        listed = sum(len(t) for t in texts[:999])
        s = Raw(timeout=30)
        self.assertEqual(s.login(), f"+OK alice has 999 message ({listed} octets).")
        self.assertEqual(s.cmd("STAT"), f"+OK 999 {listed}")
        self.assertEqual(s.cmd("LIST"), f"+OK 999 message ({listed} octets)")
        self.assertEqual(len(s.raw_lines()), 999)
        self.assertEqual(s.cmd("LIST 1000"), "-ERR Message 1000 does not exist.")
        self.assertEqual(s.cmd("DELE 1000"), "-ERR Message 1000 does not exist.")
        self.assertEqual(s.cmd("RETR 999"), f"+OK {len(texts[998])} octets")
        self.assertEqual(b"".join(s.raw_lines()), texts[998])
        # Pipelined: every DELE is answered in order.
        s.sock.sendall("".join(f"DELE {n}\r\n" for n in range(1, 1000)).encode())
        for n in range(1, 1000):
            self.assertEqual(s.reply(), f"+OK {len(texts[n - 1])} octets")
        self.assertEqual(s.cmd("STAT"), "+OK 0 0")
        self.assertEqual(s.cmd("QUIT"), SIGN_OFF)
        s.close()
        left = [f for f in self.files("alice") if f.startswith("MF_")]
        self.assertEqual(left, ["MF_1700000000001000", "MF_1700000000001001"])
        p = self.pop()
        p.user("alice")
        self.assertEqual(p.pass_(PASSWORD), f"+OK alice has 2 message ({len(texts[999]) + len(texts[1000])} octets).".encode())
        p.quit()


class InsertCrTest(ServerCase):
    CONF = {"InsertCR": 1, "LogLevel": 2}

    def test_base64_body_rewrapped(self):
        payload = base64.b64encode(os.urandom(300)).decode()  # one 400-character line
        text = (f"Subject: b64\r\nContent-Transfer-Encoding: base64\r\n\r\n{payload}\r\n").encode()
        record = (f"1\r\n0\r\n0\r\n0\r\n1700000000\r\ns@local.test\r\nalice@local.test\r\n"
                  f"localhost\r\n127.0.0.1\r\nTue, 14 Nov 2023 22:13:20 +0000\r\n{len(text)}\r\nb64$x\r\n")
        self.server.write_file("mbox/alice/MF_1700000000000001", text)
        self.server.write_file("mbox/alice/DF_1700000000000001", record.encode())
        p = self.pop()
        p.user("alice")
        p.pass_(PASSWORD)
        lines = p.retr(1)[1]
        p.quit()
        self.assertEqual(lines[3:], [payload[i:i + 76].encode() for i in range(0, len(payload), 76)])


class QuitDuringStopTest(ServerCase):
    CONF = {"LogLevel": 2}

    def quit_with_signal(self, sig):
        """Marks 999 messages, sends QUIT and the signal while they are being
        deleted; the reply (or b"" when the connection closed without one)
        and the messages left."""
        self.store("alice", 999, body_lines=1)
        s = Raw(timeout=30)
        s.login()
        s.sock.sendall("".join(f"DELE {n}\r\n" for n in range(1, 1000)).encode())
        for _ in range(999):
            s.reply()
        starts = self.server.log_text().count("POP3-SERVER Started.")
        s.send("QUIT\r\n")
        time.sleep(0.002)
        self.server.send_signal(sig)
        reply = s.reply()
        s.close()
        if sig == signal.SIGHUP:
            self.assertTrue(pelmar_harness.wait_until(
                lambda: self.server.log_text().count("POP3-SERVER Started.") > starts, 10))
        else:
            self.server.process.wait(10)
        return reply, [f for f in self.files("alice") if f.startswith("MF_")]

    def test_quit_is_answered_when_a_reload_or_stop_comes_during_it(self):
        for sig in (signal.SIGHUP, signal.SIGHUP, signal.SIGTERM):
            reply, left = self.quit_with_signal(sig)
            # Either the QUIT was carried out and answered, or (the signal came
            # before it was read) the stop was said or the line closed and
            # nothing was deleted; never deleted unanswered.
            if reply == SIGN_OFF:
                self.assertEqual(left, [], sig)
            else:
                self.assertIn(reply, ("", STOP_LINE), sig)
                self.assertEqual(len(left), 999, sig)
            self.setUp()


if __name__ == "__main__":
    unittest.main(verbosity=2)
