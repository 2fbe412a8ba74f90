"""Mail on the defaults: on a fresh data directory, mail for this machine's
own names and for postmaster and abuse is delivered; a return that nobody
can take waits in the queue, shown by `pelmar queue list`, until the
postmaster can be reached."""

import signal
import smtplib
import socket
import subprocess
import os
import unittest

from pelmar_harness import PelmarServer, wait_until

BIN = os.environ["PELMAR_BIN"]


def verb(server, *args, password=None):
    command = [BIN, "--data-dir", server.data_dir] + list(args)
    if password is not None:
        command.append("--stdin")
    return subprocess.run(command, input=(password or "").encode() + b"\n", capture_output=True,
                          timeout=30)


def send(recipients, sender="someone@remote.test"):
    with smtplib.SMTP("127.0.0.1", 25, timeout=30) as client:
        client.sendmail(sender, recipients, b"Subject: hello\r\n\r\nbody\r\n")


class LocalMailTest(unittest.TestCase):
    def test_own_names_postmaster_and_abuse_on_a_fresh_data_directory(self):
        host = socket.gethostname()
        with PelmarServer() as server:
            # No user yet: postmaster and abuse have boxes of their own.
            server.start(tcp=[25])
            send(["postmaster", "abuse@localhost"])
            self.assertTrue(wait_until(lambda: len(server.messages("postmaster")) == 1))
            self.assertTrue(wait_until(lambda: len(server.messages("abuse")) == 1))
            self.assertEqual(server.stop(), 0)

            added = verb(server, "user", "add", "alice", password="Secret1!x")
            self.assertEqual(added.returncode, 0, added.stderr)
            server.start(tcp=[25])
            recipients = ["alice@localhost", "Alice@LOCALHOST.localdomain", "alice@" + host,
                          "alice@" + host.split(".")[0] + ".", "alice@[127.0.0.1]", "Postmaster",
                          "postmaster@localhost", "abuse@" + host]
            for to in recipients:
                with self.subTest(to=to):
                    send([to])
            self.assertTrue(wait_until(lambda: len(server.messages("alice")) == len(recipients)),
                            server.log_text())
            with self.assertRaises(smtplib.SMTPRecipientsRefused):
                send(["bob@localhost"])
            self.assertEqual(server.messages(None, ready_only=False), [])
            self.assertNotIn("QUEUE-THREAD ERROR", server.log_text())
            self.assertEqual(server.stop(), 0)

    def test_a_return_nobody_can_take_waits_in_the_queue(self):
        files = {
            "mail.conf": "QueueAge=0\r\nQueueTimeout=0\r\n",
            "user.conf": "alice\tSecret1!x\r\n",
            # The postmaster's file can't be written: /dev/null is no folder.
            "aliases.conf": "postmaster: /dev/null/postmaster\r\n",
            # Nothing listens there: the message expires at its first attempts.
            "hosts.conf": "remote.test\t127.0.0.1\t9\t\t\r\n",
        }
        with PelmarServer(files) as server:
            server.start(tcp=[25])
            # The sender names nobody here: its return goes to the postmaster.
            send(["bob@remote.test"], sender="nobody@localhost")

            def kept():
                verb(server, "queue", "flush")
                lines = verb(server, "queue", "list").stdout.decode().splitlines()[1:]
                return lines if lines and "-> <postmaster>" in lines[0] else None
            lines = wait_until(kept, timeout=60, step=0.5)
            self.assertTrue(lines, server.log_text())
            self.assertEqual(len(lines), 1, lines)
            entry = lines[0].split(None, 7)
            self.assertEqual(entry[3:7], ["ready", "<MAILER-DAEMON@localhost.localdomain>", "->",
                                          "<postmaster>"])
            self.assertEqual(entry[7], "return mail that nobody could take, kept for the postmaster "
                                       "<nobody@localhost>")
            self.assertIn("kept in the queue", server.log_text())

            # Once the postmaster can be reached again, the next pass delivers it.
            server.write_file("aliases.conf", "postmaster: alice\r\n")
            starts = server.log_text().count("SMTP-SERVER Started")
            server.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: server.log_text().count("SMTP-SERVER Started") > starts))

            def delivered():
                verb(server, "queue", "flush")
                return server.messages("alice")
            (_, text), = wait_until(delivered, timeout=60, step=0.5)
            self.assertIn(b"From: Mail Delivery Subsystem <MAILER-DAEMON@localhost.localdomain>", text)
            self.assertIn(b"Subject: hello", text)
            self.assertEqual(server.messages(None, ready_only=False), [])
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
