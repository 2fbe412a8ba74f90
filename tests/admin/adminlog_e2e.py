"""`pelmar log`: the CP932 log files shown in UTF-8, the DNS log, the file a
daily file type names, and -f following what the running server writes."""

import contextlib
import os
import signal
import subprocess
import time
import unittest

from pelmar_harness import PelmarServer, wait_until

BIN = os.environ["PELMAR_BIN"]
REFUSAL = "MAIL-SERVER ERROR パスワードは、8 文字以上必要です。　( dave は無効です)"


def log(server, *args):
    return subprocess.run([BIN, "--data-dir", server.data_dir, "log"] + list(args),
                          capture_output=True, timeout=30)


class LogTest(unittest.TestCase):
    def test_files_are_shown_in_utf8(self):
        cases = [
            ("SmtpPort=2525\n", ["log", "mail.log"]),
            ("SmtpPort=2525\nLogType=2\nMailLogDir=logs\n",
             ["logs", time.strftime("mail.%Y.%m.%d.Log")]),
        ]
        for conf, path in cases:
            with self.subTest(conf=conf), PelmarServer({"mail.conf": conf, "user.conf": "dave\tshort\n"}) as server:
                server.start(tcp=[2525])
                self.assertTrue(wait_until(lambda: REFUSAL in log(server).stdout.decode()))
                self.assertEqual(server.stop(), 0)
                out = log(server, "mail")
                self.assertEqual(out.returncode, 0, out.stderr)
                with open(server.path(*path), "rb") as f:
                    self.assertEqual(out.stdout, f.read().decode("cp932").replace("\r\n", "\n").encode())
                # The DNS service's log: named.ca is missing.
                self.assertIn("「named.ca」が見つかりません", log(server, "dns").stdout.decode())

    def test_mistakes(self):
        with PelmarServer() as server:
            out = log(server)
            self.assertEqual(out.returncode, 1)
            self.assertIn("no log file %s/log/mail.log" % server.data_dir, out.stderr.decode())
            out = log(server, "queue")
            self.assertEqual((out.returncode, out.stderr), (2, b"pelmar: usage: pelmar log [mail|dns] [-f]\n"))

    def test_follow_shows_the_tail_then_each_new_line(self):
        with PelmarServer({"mail.conf": "SmtpPort=2525\n"}) as server:
            # Waits for a file that is not there yet.
            with self.follow(server) as follower:
                server.start(tcp=[2525])
                self.assertIn(b"SMTP-SERVER Started. [127.0.0.1:2525(TCP)]",
                              self.read_until(follower, "SMTP-SERVER Started."))
                # A reload's lines come as they are written, Japanese in UTF-8.
                server.write_file("user.conf", "dave\tshort\n")
                server.send_signal(signal.SIGHUP)
                self.assertIn(REFUSAL.encode(), self.read_until(follower, "dave"))
            # Started again, it shows the last ten lines first.
            with open(server.log_path(), "rb") as f:
                tail = f.read().decode("cp932").replace("\r\n", "\n").splitlines(keepends=True)[-10:]
            with self.follow(server) as follower:
                shown = b"".join(follower.stdout.readline() for _ in tail)
                self.assertEqual(shown.decode(), "".join(tail))
            self.assertEqual(server.stop(), 0)

    @contextlib.contextmanager
    def follow(self, server):
        """`pelmar log -f` on the server's data directory, ended by its process id."""
        with subprocess.Popen([BIN, "--data-dir", server.data_dir, "log", "-f"],
                              stdout=subprocess.PIPE) as follower:
            try:
                yield follower
            finally:
                follower.terminate()

    @staticmethod
    def read_until(follower, text):
        """The lines the follower shows, up to the first one holding `text`."""
        shown = b""
        while True:
            line = follower.stdout.readline()
            if not line:
                raise AssertionError("the follower ended: %r" % shown)
            shown += line
            if text.encode() in line:
                return shown


if __name__ == "__main__":
    unittest.main()
