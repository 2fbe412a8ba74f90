"""Mail filters end to end: the SMTP server as the mail server side of the
milter protocol, against a filter of the test's own that answers each stage
as a case asks (changes, refusals, discard, quarantine, a filter that hangs,
dies half-way or is not there), driven by smtplib."""

import os
import smtplib
import struct
import subprocess
import unittest

import milter_peer
import pelmar_harness

USERS = "alice\tSecr3t!pw\nbob\tSecr3t!pw\ncarol\tSecr3t!pw\n"

BASE_CONF = {
    "ServerName": "mail.test",
    "Domain": "local.test",
    "SmtpBindAddr": "127.0.0.1",
    "SubmissionPort": "587",
    "LogLevel": "2",
    "AutoMuaAlways": "0",
    "AllowHosts": "127.0.0.1",
}

MESSAGE = (b"From: sender@remote.test\r\nTo: alice@local.test\r\nSubject: hello\r\n"
           b"X-Old: one\r\nX-Old: two\r\n\r\nthe body\r\n")


def at_end(replies):
    """A behaviour that continues every stage and answers the end of the
    message with `replies`."""
    def behaviour(milter, code, data):
        return replies if code == "E" else [("c", b"")]
    return behaviour


class MilterCase(unittest.TestCase):
    def serve(self, milters, **conf):
        settings = dict(BASE_CONF, Milters=" ".join(milters), **conf)
        self.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text(settings), "user.conf": USERS})
        self.addCleanup(self.server.close)
        self.server.start(tcp=[25, 587])

    def milter(self, behaviour, **options):
        milter = milter_peer.TestMilter(behaviour, **options)
        self.addCleanup(milter.close)
        return milter

    def send(self, rcpts=("alice@local.test",), message=MESSAGE, port=25, login=None):
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
            if login:
                client.login(*login)
            return client.sendmail("sender@remote.test", list(rcpts), message)

    def stored(self, user):
        return [text for _, text in self.server.messages(user)]

    def test_changes_apply_in_order_to_message_and_envelope(self):
        changes = [
            ("h", milter_peer.nul("X-Filtered", "yes\n\tfolded")),
            ("i", struct.pack("!I", 0) + milter_peer.nul("X-First", "top")),
            ("m", struct.pack("!I", 1) + milter_peer.nul("Subject", "[tagged] hello")),
            ("m", struct.pack("!I", 2) + milter_peer.nul("X-Old", "")),
            ("b", b"new body\r\n"),
            ("+", milter_peer.nul("<bob@local.test>")),
            ("-", milter_peer.nul("<alice@local.test>")),
            ("e", milter_peer.nul("<changed@remote.test>")),
            ("c", b""),
        ]
        milter = self.milter(at_end(changes))
        self.serve([milter.milters_entry()])
        self.send()
        self.assertEqual(self.stored("alice"), [])
        self.assertTrue(pelmar_harness.wait_until(lambda: self.stored("bob")))
        text = self.stored("bob")[0]
        header, body = text.split(b"\r\n\r\n", 1)
        self.assertEqual(body, b"new body\r\n")
        fields = header.split(b"\r\n")
        self.assertLess(fields.index(b"X-First: top"), fields.index(b"From: sender@remote.test"))
        self.assertIn(b"Subject: [tagged] hello", fields)
        self.assertIn(b"X-Old: one", fields)
        self.assertNotIn(b"X-Old: two", fields)
        self.assertIn(b"X-Filtered: yes\r\n\tfolded", header)
        record = os.path.join(self.server.box_dir("bob"), "DF_" + self.server.messages("bob")[0][0])
        with open(record, "rb") as f:
            self.assertIn(b"<changed@remote.test>", b"<" + f.read().split(b"\r\n")[5] + b">")
        # The filter saw the message as received, field by field, then the body.
        self.assertIn(("L", b"Subject\0hello\0"), milter.seen)
        self.assertIn(("B", b"the body\r\n"), milter.seen)
        self.assertTrue(self.server.wait_for_log("deliver: " + milter.milters_entry() + "=continue+body+from+headers:4+rcpts:2"))

    def test_verdicts(self):
        # (answer at the end of the message, reply code the client gets, stored)
        cases = [
            ([("y", milter_peer.nul("550 5.7.1 Not here, thank you"))], 550, False),
            ([("y", milter_peer.nul("450 4.7.1 Later, please"))], 450, False),
            ([("r", b"")], 550, False),
            ([("t", b"")], 451, False),
            ([("d", b"")], 250, False),
            ([("a", b"")], 250, True),
        ]
        for answer, code, stored in cases:
            with self.subTest(answer=answer):
                milter = self.milter(at_end(answer))
                self.serve([milter.milters_entry()])
                try:
                    self.send()
                    got = 250
                except smtplib.SMTPDataError as error:
                    got = error.smtp_code
                    if answer[0][0] == "y":
                        self.assertIn(answer[0][1][4:-1].decode(), error.smtp_error.decode())
                self.assertEqual(got, code)
                self.assertEqual(bool(self.stored("alice")), stored)
                self.server.close()

    def test_envelope_refusals_at_their_command(self):
        def behaviour(milter, code, data):
            if code == "R" and b"carol" in data:
                return [("y", milter_peer.nul("550 5.1.1 Carol takes no mail"))]
            return [("c", b"")]
        milter = self.milter(behaviour)
        self.serve([milter.milters_entry()])
        refused = self.send(rcpts=["alice@local.test", "carol@local.test"])
        self.assertEqual(refused["carol@local.test"][0], 550)
        self.assertTrue(self.stored("alice"))
        self.assertEqual(self.stored("carol"), [])

    def test_a_failing_filter_defers_or_is_passed_over(self):
        # (behaviour, options, reply): the filter hangs at the end of the
        # message, dies in the body, dies at the end after asking for some of
        # its changes, or does not listen at all. A message taken is stored
        # as it came.
        def hang(milter, code, data):
            return "hang" if code == "E" else [("c", b"")]

        def die(milter, code, data):
            return "close" if code == "B" else [("c", b"")]

        def half(milter, code, data):
            if code != "E":
                return [("c", b"")]
            return [("h", milter_peer.nul("X-Half", "done")), ("b", b"half\r\n"), "close"]
        cases = [(hang, ",timeout=2", 451), (die, "", 451), (half, "", 451),
                 (hang, ",timeout=2,fail=accept", 250), (half, ",fail=accept", 250),
                 (None, "", 421), (None, ",fail=accept", 250)]
        for behaviour, options, code in cases:
            with self.subTest(behaviour=behaviour and behaviour.__name__, options=options):
                if behaviour:
                    milters_entry = self.milter(behaviour).milters_entry(options)
                else:
                    milters_entry = "inet:127.0.0.1:9" + options  # nothing listens there
                self.serve([milters_entry])
                try:
                    self.send()
                    got = 250
                except smtplib.SMTPDataError as error:
                    got = error.smtp_code
                except smtplib.SMTPConnectError as error:
                    got = error.smtp_code
                self.assertEqual(got, code)
                stored = self.stored("alice")
                self.assertEqual(len(stored), 1 if code == 250 else 0)
                if stored:
                    self.assertTrue(stored[0].endswith(MESSAGE), stored[0])
                self.assertEqual(os.listdir(os.path.join(self.server.data_dir, "tmp")), [])
                self.assertTrue(self.server.wait_for_log("ERROR Milter " + milters_entry.split(",")[0]))
                self.server.close()

    def test_quarantine_holds_until_released_or_removed(self):
        milter = self.milter(at_end([("q", milter_peer.nul("looks odd")), ("c", b"")]))
        self.serve([milter.milters_entry()], QueueAlways="1")
        self.send()
        self.send()
        self.assertEqual(self.stored("alice"), [])

        def queue(*words):
            return subprocess.run([os.environ["PELMAR_BIN"], "--data-dir", self.server.data_dir,
                                   "queue"] + list(words), capture_output=True, text=True)
        listing = queue("list").stdout
        held = [line.split()[0] for line in listing.splitlines() if " held " in line]
        self.assertEqual(len(held), 2, listing)
        self.assertIn("quarantine: looks odd", listing)
        self.assertEqual(queue("release", held[0]).returncode, 0)
        self.assertTrue(pelmar_harness.wait_until(lambda: len(self.stored("alice")) == 1))
        self.assertEqual(queue("remove", held[1]).returncode, 0)
        # The released copy leaves the held ones just after its delivery.
        self.assertTrue(pelmar_harness.wait_until(lambda: " held " not in queue("list").stdout))
        self.assertIn(b"Received:", self.stored("alice")[0])
        self.assertNotEqual(queue("release", held[1]).returncode, 0)

    def test_submission_hands_the_login_to_the_filters(self):
        milter = self.milter(milter_peer.continue_all)
        self.serve([milter.milters_entry()])
        self.send(port=587, login=("alice", "Secr3t!pw"), rcpts=["bob@local.test"])
        self.assertEqual(milter.macros.get("{auth_authen}"), "alice")
        self.assertEqual(milter.macros.get("{daemon_name}"), "submission")
        self.assertEqual(milter.macros.get("j"), "mail.test")
        self.assertTrue(milter.macros.get("i"))

    def test_left_out_steps_and_asked_macros(self):
        # The filter wants no HELO, headers or body, and only {client_addr} at
        # the connection.
        milter = self.milter(milter_peer.continue_all, steps=0x02 | 0x10 | 0x20,
                             symlists={0: "{client_addr}"})
        self.serve([milter.milters_entry()])
        self.send()
        codes = milter.codes()
        for left_out in "HLB":
            self.assertNotIn(left_out, codes)
        self.assertIn("E", codes)
        self.assertEqual(milter.macros.get("{client_addr}"), "127.0.0.1")
        self.assertNotIn("j", milter.macros)

    def test_check_tries_each_filter(self):
        milter = self.milter(milter_peer.continue_all)
        conf = pelmar_harness.settings_text(
            {"Milters": milter.milters_entry() + " inet:127.0.0.1:9,timeout=2 unix:/nonexistent/sock"})
        with pelmar_harness.PelmarServer({"mail.conf": conf}) as data:
            checked = subprocess.run([os.environ["PELMAR_BIN"], "--data-dir", data.data_dir,
                                      "check"], capture_output=True, text=True, timeout=60)
        lines = [line for line in checked.stdout.splitlines() if "Milters=" in line]
        self.assertEqual(checked.returncode, 0)
        self.assertEqual(len(lines), 2, checked.stdout)
        self.assertIn("Milters=inet:127.0.0.1:9,timeout=2: can't connect: Connection refused",
                      lines[0])
        self.assertIn("Milters=unix:/nonexistent/sock: can't connect:", lines[1])
        self.assertIn("O", milter.codes())


if __name__ == "__main__":
    unittest.main()
