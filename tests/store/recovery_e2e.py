"""Start-up clean-up of a mailbox carried over from elsewhere, in the stored
form (CP932 texts, CR LF): a record cut short stays with its message and is
logged at every start, a complete record still in `Status` 0 from a crash
goes, and POP3 serves the ready message."""

import os
import poplib
import time
import unittest

from pelmar_harness import PelmarServer

PASSWORD = "Secret1!"
HOUR_AGO = int(time.time()) - 7200


def record(status, host):
    lines = [str(status), "0", "0", "0", str(HOUR_AGO), "\u5c71\u7530@example.jp", "alice",
             host, "10.0.0.9", "Tue, 1 Jan 2030 00:00:00 +0900", "0", "pel0001A$%d$00abc" % HOUR_AGO]
    return "".join(line + "\r\n" for line in lines).encode("cp932")


TEXT = "Subject: \u3042\u3044\r\n\r\n\u672c\u6587\r\n".encode("cp932")
READY, CUT, UNCOMMITTED = "%d0a.000" % HOUR_AGO, "%da0.000" % HOUR_AGO, "%db0.000" % HOUR_AGO
CUT_RECORD = record(1, "\u30c6\u30b9\u30c8.example.jp")[:60]


class RecoveryTest(unittest.TestCase):
    def setUp(self):
        ready = record(1, "client.example.jp").replace(b"\r\n0\r\npel", b"\r\n%d\r\npel" % len(TEXT))
        self.server = PelmarServer({
            "mail.conf": "Domain=example.com\nSmtpBindAddr=127.0.0.1\nPop3BindAddr=127.0.0.1\n",
            "user.conf": "alice\t%s\n" % PASSWORD,
            "mbox/alice/DF_" + READY: ready,
            "mbox/alice/MF_" + READY: TEXT,
            "mbox/alice/DF_" + CUT: CUT_RECORD,
            "mbox/alice/MF_" + CUT: TEXT,
            "mbox/alice/DF_" + UNCOMMITTED: record(0, "client.example.jp"),
            "mbox/alice/MF_" + UNCOMMITTED: TEXT,
        })
        for name in os.listdir(self.server.box_dir("alice")):
            os.utime(os.path.join(self.server.box_dir("alice"), name), (HOUR_AGO, HOUR_AGO))
        self.addCleanup(self.server.close)

    def test_unreadable_record_is_kept_and_logged_at_every_start(self):
        line = "MAIL-BOX ERROR unreadable record [%s]" % os.path.join(self.server.box_dir("alice"), "DF_" + CUT)
        for start in (1, 2):
            self.server.start(tcp=[25, 110])
            self.assertTrue(self.server.wait_for_log(line), self.server.log_text())
            pop = poplib.POP3("127.0.0.1", 110, timeout=10)
            pop.user("alice")
            pop.pass_(PASSWORD)
            self.assertEqual(pop.stat(), (1, len(TEXT)))
            self.assertEqual(b"\r\n".join(pop.retr(1)[1]) + b"\r\n", TEXT)
            pop.quit()
            self.assertEqual(self.server.stop(), 0)
            self.assertEqual(self.server.log_text().count(line), start)
            box = self.server.box_dir("alice")
            self.assertEqual(self.server.read_file("mbox/alice/DF_" + CUT), CUT_RECORD)
            self.assertEqual(self.server.read_file("mbox/alice/MF_" + CUT), TEXT)
            self.assertFalse(os.path.exists(os.path.join(box, "DF_" + UNCOMMITTED)))
            self.assertFalse(os.path.exists(os.path.join(box, "MF_" + UNCOMMITTED)))


if __name__ == "__main__":
    unittest.main()
