"""Auto-receive end to end: the built server fetches a remote account from
a second instance of the built server acting as the POP3 server, both in a
private network namespace; mail is put into the remote box with smtplib."""

import os
import re
import signal
import smtplib
import stat
import unittest

import pelmar_harness
from pelmar_harness import wait_until

PASSWORD = "Secr3t!pw"
REMOTE = "127.0.0.2"


def conf(domain, address, smtp_port, pop3_port):
    return (f"ServerName=mx.{domain}\nDomain={domain}\nSmtpBindAddr={address}\n"
            f"Pop3BindAddr={address}\nSmtpPort={smtp_port}\nPop3Port={pop3_port}\n"
            "LogLevel=4\nAuthTimeOut=1\nQueueAlways=0\nAutoMuaAlways=1\n")


def account(action="keep 0", password=PASSWORD):
    # The password in plain text: the server rewrites it in "==" form.
    return (f"Interval=0\nServer={REMOTE}\nPort=1110\nUser=bob\nPass={password}\n"
            f"Distnation=alice\nAction={action}\n")


class AutoMuaTest(unittest.TestCase):
    def setUp(self):
        self.remote = pelmar_harness.PelmarServer({
            "mail.conf": conf("remote.test", REMOTE, 2525, 1110),
            "user.conf": f"bob\t{PASSWORD}\n"})
        self.addCleanup(self.remote.close)
        self.remote.start(tcp=[2525, 1110])

    def start_local(self, account_text, **more_files):
        self.local = pelmar_harness.PelmarServer({
            "mail.conf": conf("local.test", "127.0.0.1", 25, 110),
            "user.conf": f"alice\t{PASSWORD}\n",
            "auto0000.conf": account_text, **more_files})
        self.addCleanup(self.local.close)
        self.local.start(tcp=[25, 110], log_text="AUTO-MUA Started. [127.0.0.2:1110(bob)]")

    def send_remote(self, count):
        with smtplib.SMTP(REMOTE, 2525, timeout=10) as client:
            for i in range(count):
                body = (f"Subject: message {i}\r\n\r\n..a leading dot\r\n"
                        f">From the body\r\nline {i}\r\n")
                client.sendmail("carol@elsewhere.test", ["bob@remote.test"], body)
        self.assertTrue(wait_until(lambda: len(self.remote.messages("bob")) == count))

    def sessions(self):
        """Fetch sessions that have ended (the remote logs each sign-off)."""
        return self.remote.log_text().count("POP3-SERVER DisConnect")

    def fetch(self):
        """Asks for a pass and waits until its session has ended."""
        before = self.sessions()
        self.local.send_signal(signal.SIGUSR2)
        # Every message of the session was delivered locally before the
        # client sent its next command, so before the remote's sign-off.
        self.assertTrue(wait_until(lambda: self.sessions() > before, 20),
                        self.local.log_text())

    def test_keep_fetches_byte_exact_once_and_hides_the_password(self):
        self.send_remote(2)
        self.start_local(account())
        self.assertEqual(self.local.messages("alice"), [])  # interval 0: nothing by itself
        self.fetch()
        self.assertTrue(wait_until(lambda: len(self.local.messages("alice")) == 2))
        remote = [text for _, text in self.remote.messages("bob")]
        local = [text for _, text in self.local.messages("alice")]
        self.assertEqual(local, remote)
        # Stored as the remote holds it: in transmission form, body ">From" kept.
        self.assertIn(b"\r\n...a leading dot\r\n>From the body\r\n", local[0])
        self.assertEqual(len(self.remote.messages("bob")), 2)

        uid_file = self.local.path(f"Uid.{REMOTE}.bob")
        # The store is written when the client ends, just after the sign-off.
        self.assertTrue(wait_until(lambda: os.path.exists(uid_file)))
        self.assertEqual(len(self.local.read_file(f"Uid.{REMOTE}.bob").splitlines()), 2)
        self.fetch()
        self.assertEqual(len(self.local.messages("alice")), 2)
        # Nor after a restart: the store outlives the server.
        self.local.stop()
        self.local.start(tcp=[25, 110])
        self.fetch()
        self.assertEqual(len(self.local.messages("alice")), 2)
        self.assertTrue(os.path.exists(uid_file))

        log = self.local.log_text()
        self.assertIn("POP3-CLIENT > PASS ********", log)
        self.assertNotIn(PASSWORD, log)
        self.assertIn(f"AUTOMUA-THREAD {REMOTE}[{REMOTE}]:1110 bob->alice", log)
        self.assertIn(f"POP3-CLIENT Connected {REMOTE}:1110 (User:bob)", log)
        text = self.local.read_file("auto0000.conf").decode()
        self.assertNotIn(PASSWORD, text)
        self.assertIn("Pass===U2VjcjN0IXB3\r\n", text)
        mode = os.stat(self.local.path("auto0000.conf")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)

    def test_flush_deletes_on_the_server(self):
        self.send_remote(3)
        self.start_local(account("flush"))
        self.fetch()
        self.assertTrue(wait_until(lambda: len(self.remote.messages("bob")) == 0))
        self.assertEqual(len(self.local.messages("alice")), 3)
        self.assertTrue(wait_until(
            lambda: os.path.exists(self.local.path(f"Uid.{REMOTE}.bob"))))
        self.assertEqual(len(self.local.read_file(f"Uid.{REMOTE}.bob").splitlines()), 3)
        # The next session lists nothing: the records of deleted messages go.
        self.fetch()
        self.assertTrue(wait_until(
            lambda: self.local.read_file(f"Uid.{REMOTE}.bob") == b"", 5))
        self.assertEqual(len(self.local.messages("alice")), 3)

    def test_sync_deletes_what_was_removed_locally(self):
        self.send_remote(2)
        self.start_local(account("sync"))
        self.fetch()
        self.assertTrue(wait_until(lambda: len(self.local.messages("alice")) == 2))
        self.assertEqual(len(self.remote.messages("bob")), 2)
        first = self.local.messages("alice")[0][0]
        for prefix in ("DF_", "MF_"):
            os.remove(os.path.join(self.local.box_dir("alice"), prefix + first))
        self.fetch()
        self.assertTrue(wait_until(lambda: len(self.remote.messages("bob")) == 1))
        self.assertEqual(len(self.local.messages("alice")), 1)

    def test_wrong_password_and_closed_port_change_nothing(self):
        self.send_remote(1)
        # A second account whose server port has no listener, and a third
        # whose file lacks its Server line.
        closed = account().replace("Port=1110", "Port=1111")
        self.start_local(account(password="wrong-one"), **{
            "auto0001.conf": closed, "auto0002.conf": "User=x\nPass=y\nDistnation=alice\n"})
        self.fetch()
        self.assertTrue(self.local.wait_for_log(f"POP3-CLIENT DisConnect {REMOTE}:1111 (User:bob)"))
        self.assertIn("AUTO-MUA Syntax Error (Server= is a must.) [auto0002.conf]",
                      self.local.log_text())
        self.assertEqual(self.local.read_file("auto0002.conf"),
                         b"User=x\r\nPass=y\r\nDistnation=alice\r\n")
        self.assertTrue(self.local.wait_for_log(f"POP3-CLIENT DisConnect {REMOTE}:1110 (User:bob)"))
        self.assertEqual(self.local.messages("alice"), [])
        self.assertEqual(len(self.remote.messages("bob")), 1)
        self.assertFalse(os.path.exists(self.local.path(f"Uid.{REMOTE}.bob")))
        self.assertNotIn("wrong-one", self.local.log_text())
        self.assertFalse(re.search(r"POP3-CLIENT > (RETR|DELE|QUIT)", self.local.log_text()))


if __name__ == "__main__":
    unittest.main()
