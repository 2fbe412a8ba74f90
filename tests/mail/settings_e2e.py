"""Settings files as the running server reads them, end to end: files in their
stored form (CP932, CR LF) with the faults hand editing and hostile input
leave in them, driven by smtplib and a raw SMTP client, on loopback inside a
private network namespace.
"""

import os
import signal
import smtplib
import socket
import time
import unittest

from pelmar_harness import PelmarServer, wait_until
from smtp_peer import SmtpPeer

PASSWORD = "Secret1!"


def smtp_dialogue(lines, port=25):
    """Sends each line (bytes) and returns the replies, one per line after
    the greeting."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        stream = conn.makefile("rb")

        def reply():
            text = b""
            while True:
                line = stream.readline()
                text += line
                if len(line) < 4 or line[3:4] != b"-":
                    return text

        replies = [reply()]
        for line in lines:
            conn.sendall(line + b"\r\n")
            replies.append(reply())
        return replies


class SettingsTest(unittest.TestCase):
    def serve(self, files):
        self.server = PelmarServer(files)
        self.addCleanup(self.server.close)
        return self.server

    def test_a_user_name_holding_nul_is_refused_and_a_stop_still_stops(self):
        # Before, the user got a box whose path ended at the NUL; mail for it
        # then searched for a free name for ever and SIGTERM went unheard.
        self.serve({
            "mail.conf": "Domain=example.test\nSmtpBindAddr=127.0.0.1\n",
            "user.conf": b"# \x83\x86\x81\x5b\x83\x55\r\nal\x00ice\t" + PASSWORD.encode() +
                         b"\r\nbob\t" + PASSWORD.encode() + b"\r\n",
        })
        self.server.start(tcp=[25])
        replies = smtp_dialogue([b"HELO attacker.test", b"MAIL FROM:<x@attacker.test>",
                                 b"RCPT TO:<al\x00ice@example.test>", b"RCPT TO:<bob@example.test>",
                                 b"DATA", b"Subject: t\r\n\r\nbody\r\n.", b"QUIT"])
        self.assertTrue(replies[3].startswith(b"550"), replies)
        self.assertTrue(replies[6].startswith(b"250"), replies)
        self.assertEqual(len(self.server.messages("bob")), 1)
        self.assertIn("MAIL-SERVER ERROR Control Character [%s:2]" % self.server.path("user.conf"),
                      self.server.log_text())
        started = time.monotonic()
        self.assertEqual(self.server.stop(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertFalse(os.path.exists(self.server.path("mbox", "al")))

    def test_an_account_file_with_a_nul_password_is_left_as_it_is(self):
        # Before, the start wrote it back in Base64 and the next start read
        # the password cut at the NUL.
        account = (b"Server=127.0.0.1\r\nPort=1110\r\nUser=bob\r\nPass=ab\x00cd\r\n"
                   b"Distnation=alice\r\nFlg=1\r\n")
        quoted = (b"Server=127.0.0.1\r\nPort=1110\r\nUser=\"\x89\xd4\x8e\x71 \x91\xbe\x98\x59\"\r\n"
                  b"Pass=\"two words\"\r\nDistnation=alice\r\nFlg=1\r\n")
        self.serve({
            "mail.conf": "Domain=example.test\nSmtpBindAddr=127.0.0.1\n",
            "user.conf": "alice\t%s\n" % PASSWORD,
            "auto0000.conf": account,
            "auto0001.conf": quoted,
        })
        for _ in range(2):
            self.server.start(tcp=[25], log_text="AUTO-MUA ERROR Control Character [auto0000.conf:4]")
            self.assertEqual(self.server.stop(), 0)
            self.assertEqual(self.server.read_file("auto0000.conf"), account)
        # The quoted values came back whole: the second start still names
        # the user with its blank.
        self.assertIn("AUTO-MUA Started. [127.0.0.1:1110(花子 太郎)] auto0001.conf",
                      self.server.log_text())

    def test_smart_hosts_after_a_blank_line_authenticate_with_user_and_password_0(self):
        # Before, the blank first line hid every entry, and "0" read as empty.
        peer = SmtpPeer("127.0.0.9", 2525, users={"0": "0"}, mechanisms=("PLAIN",))
        self.addCleanup(peer.stop)
        self.serve({
            "mail.conf": "Domain=here.test\nSmtpBindAddr=127.0.0.1\nQueueAlways=1\nLogLevel=4\n",
            "user.conf": "alice\t%s\n" % PASSWORD,
            "dns.conf": "ClientMode=0\n",
            "hosts.conf": b"\r\n# \x83\x7a\x83\x58\x83\x67\r\n\r\nzero.test\t127.0.0.9\t2525\t0\t0\r\n",
        })
        # "# ..." is a disabled entry of hosts.conf, not a comment: it stays
        # in the list and is never used.
        self.server.start(tcp=[25])
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as client:
            client.sendmail("alice@here.test", ["bob@zero.test"],
                            "From: alice@here.test\r\nSubject: s\r\n\r\nbody\r\n")
        self.server.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: peer.delivered(), 20), self.server.log_text())
        self.assertEqual(peer.auth_results, [("PLAIN", "0", True)])


if __name__ == "__main__":
    unittest.main()
