"""The store under a killed server: clients deliver messages for three local
users over SMTP while the server is killed with SIGKILL. Every message that
was answered 250 must be complete in all three mailboxes, no ready message
may be incomplete or stored twice, and after a restart POP3 serves exactly
the ready messages, the same in every mailbox."""

import os
import poplib
import smtplib
import threading
import time
import unittest

from pelmar_harness import PelmarServer, wait_until

USERS = ["alice", "bob", "carol"]
PASSWORD = "Secret1!"
CLIENTS = 8


def message_text(number):
    body = "".join("line %d of message %d\r\n" % (i, number) for i in range(40))
    return ("Subject: message %d\r\n\r\n%sEND-%d\r\n" % (number, body, number)).encode()


def record(directory, base):
    with open(os.path.join(directory, "DF_" + base), "rb") as f:
        return f.read().split(b"\r\n")


class KilledServerTest(unittest.TestCase):
    def setUp(self):
        self.server = PelmarServer({
            "mail.conf": "Domain=example.com\nSmtpBindAddr=127.0.0.1\nPop3BindAddr=127.0.0.1\n",
            "user.conf": "".join("%s\t%s\n" % (u, PASSWORD) for u in USERS),
        })
        self.addCleanup(self.server.close)
        self.server.start(tcp=[25, 110])

    def deliver(self, first, accepted, stop):
        number = first
        while not stop.is_set():
            try:
                with smtplib.SMTP("127.0.0.1", 25, timeout=10) as client:
                    client.sendmail("sender@example.org", ["%s@example.com" % u for u in USERS],
                                    message_text(number))
                accepted.append(number)
            except (OSError, smtplib.SMTPException):
                if stop.is_set():
                    return
            number += CLIENTS

    def check_box(self, user, killed=False):
        """Numbers of the ready messages of a box, each checked complete.

        Right after the kill a box may hold one record without its message
        file: a commit names the record first and the text next, under the
        box's lock, and a kill between the two leaves that record, which the
        next start removes. A copy so cut off was never acknowledged."""
        directory = self.server.box_dir(user)
        numbers, cut = [], []
        for base, text in self.server.messages(user):
            if killed and text is None:
                cut.append(base)
                continue
            self.assertIsNotNone(text, "ready record without message file: %s" % base)
            fields = record(directory, base)
            self.assertGreaterEqual(len(fields), 12, base)
            self.assertEqual(int(fields[10]), len(text), "size of %s" % base)
            subject = [line for line in text.split(b"\r\n") if line.startswith(b"Subject: message ")]
            self.assertEqual(len(subject), 1, base)
            number = int(subject[0].split()[-1])
            self.assertTrue(text.endswith(message_text(number).split(b"\r\n\r\n", 1)[1]),
                            "incomplete message %s" % base)
            numbers.append(number)
        self.assertEqual(len(numbers), len(set(numbers)), "a message stored twice in %s" % user)
        self.assertLessEqual(len(cut), 1, "records without message file in %s: %s" % (user, cut))
        return set(numbers)

    def test_kill_during_delivery(self):
        accepted, stop = [], threading.Event()
        threads = [threading.Thread(target=self.deliver, args=(i, accepted, stop)) for i in range(CLIENTS)]
        for thread in threads:
            thread.start()
        try:
            self.assertTrue(wait_until(lambda: len(accepted) >= 40, timeout=60), "too few deliveries")
            self.server.process.kill()
            self.server.process.wait()
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        acknowledged = set(accepted)
        for user in USERS:
            stored = self.check_box(user, killed=True)
            self.assertEqual(acknowledged - stored, set(), "acknowledged but lost in %s" % user)

        # After a restart the ready messages, and only those, are served;
        # a message is in every box or in none, acknowledged or not.
        self.server.process = None
        self.server.start(tcp=[25, 110])
        boxes = {}
        for user in USERS:
            pop = poplib.POP3("127.0.0.1", 110, timeout=10)
            try:
                pop.user(user)
                pop.pass_(PASSWORD)
                # The login has the box scanned, and a record a kill left
                # without its text removed, before it answers.
                expected = self.check_box(user)
                count, _ = pop.stat()
                self.assertEqual(count, len(expected), user)
                served = set()
                for i in range(1, count + 1):
                    lines = pop.retr(i)[1]
                    subject = [l for l in lines if l.startswith(b"Subject: message ")]
                    number = int(subject[0].split()[-1])
                    self.assertEqual(lines[-1], b"END-%d" % number)
                    served.add(number)
                self.assertEqual(served, expected, user)
                boxes[user] = served
            finally:
                pop.quit()
        for user in USERS[1:]:
            self.assertEqual(boxes[user], boxes[USERS[0]], "%s and %s differ" % (user, USERS[0]))


if __name__ == "__main__":
    unittest.main()
