"""FETCH and SEARCH end to end with Python's imaplib: every FETCH form on
messages stored over APPEND (a nested multipart from Japan with a binary
attachment and a carried message, an EUC-JP reply, a base64 UTF-8 note),
SEARCH with the Japanese charsets an office's clients send, ESEARCH and
SORT."""

import imaplib
import os
import re
import unittest

import pelmar_harness

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "Secr3t!pw"
FILES = ["mixed.eml", "eucjp.eml", "utf8.eml"]

CONF = {
    "ServerName": "mail.test",
    "Domain": "local.test",
    "ImapBindAddr": "127.0.0.1",
    "LogLevel": "4",
    "QueueAlways": "0",
    "AutoMuaAlways": "0",
}


def wire(name):
    """The message as IMAP serves it: CR LF line ends."""
    with open(os.path.join(HERE, "data", name), "rb") as f:
        return re.sub(rb"(?<!\r)\n", b"\r\n", f.read())


class FetchSearchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text(CONF),
            "user.conf": f"alice\t{PASSWORD}\n",
        })
        cls.server.start(tcp=[143])
        imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
        imap.login("alice", PASSWORD)
        for name in FILES:
            typ, _ = imap.append("INBOX", None, None, wire(name))
            assert typ == "OK", name
        imap.logout()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
        self.imap.login("alice", PASSWORD)
        self.imap.select("INBOX", readonly=True)

    def tearDown(self):
        self.imap.logout()

    def fetch_one(self, number, item):
        typ, data = self.imap.fetch(number, "(%s)" % item)
        self.assertEqual(typ, "OK", item)
        self.assertIsInstance(data[0], tuple, item)
        return data[0][0], data[0][1]

    def test_sections_are_the_octets_served(self):
        text = wire("mixed.eml")
        header, _, body = text.partition(b"\r\n\r\n")
        header += b"\r\n\r\n"
        head, whole = self.fetch_one("1", "RFC822.SIZE BODY.PEEK[]")
        self.assertEqual(whole, text)
        self.assertIn(b"RFC822.SIZE %d" % len(text), head)
        cases = [
            ("BODY.PEEK[HEADER]", header),
            ("BODY.PEEK[TEXT]", body),
            ("BODY.PEEK[]<0.10>", text[:10]),
            ("BODY.PEEK[TEXT]<5.20>", body[5:25]),
            ("BODY.PEEK[HEADER.FIELDS (SUBJECT DATE)]",
             b"Subject: =?ISO-2022-JP?B?GyRCMnE1RCROO3FOQRsoQg==?=\r\n"
             b"Date: Mon, 13 Nov 2023 09:30:00 +0900\r\n\r\n"),
            ("BODY.PEEK[1.2]", b"<p>Monday</p>"),
            ("BODY.PEEK[1.2.MIME]", b"Content-Type: text/html; charset=UTF-8\r\n\r\n"),
            ("BODY.PEEK[3.HEADER.FIELDS (Subject)]", b"Subject: the earlier note\r\n\r\n"),
            ("BODY.PEEK[3.TEXT]", b"Forwarded text."),
            ("BINARY.PEEK[2]", bytes(range(16)) + b"\0binary\xff"),
            ("BINARY.PEEK[1.1]", "来週の会議は月曜日です。".encode("shift_jis")),
        ]
        for item, expected in cases:
            with self.subTest(item=item):
                self.assertEqual(self.fetch_one("1", item)[1], expected)
        typ, data = self.imap.fetch("1", "(BINARY.SIZE[2] BINARY.SIZE[1.1])")
        self.assertEqual(data, [b"1 (BINARY.SIZE[2] 24 BINARY.SIZE[1.1] 24)"])
        typ, data = self.imap.fetch("1", "(BINARY.PEEK[4])")
        self.assertEqual(typ, "NO")
        self.assertIn(b"UNKNOWN-CTE", data[0])

    def test_envelope_and_structure(self):
        typ, data = self.imap.fetch("1:3", "(ENVELOPE BODYSTRUCTURE)")
        self.assertEqual(typ, "OK")
        first = b"".join(p[0] + p[1] if isinstance(p, tuple) else p for p in data[:2])
        self.assertIn(b'"<mixed.1@example.test>"', first)
        self.assertIn(b'("application" "octet-stream" ("name" "data.bin") NIL NIL "base64" 32',
                      first)
        self.assertIn(b'"alternative" ("boundary" "inner")', first)
        typ, data = self.imap.fetch("3", "(BODY)")
        self.assertEqual(data, [b'3 (BODY ("text" "plain" ("charset" "UTF-8") NIL NIL "base64" '
                                b'62 1))'])

    def test_searches_in_the_office_charsets(self):
        cases = [
            ("ISO-2022-JP", "SUBJECT", "会議", b"1"),
            ("Shift_JIS", "BODY", "来週の会議", b"1"),
            ("EUC-JP", "TEXT", "議事録", b"2"),
            ("UTF-8", "BODY", "ランチ", b"3"),
            ("UTF-8", "SUBJECT", "lunch", b"3"),
            ("ISO-2022-JP", "FROM", "山田", b"1"),
        ]
        codecs = {"ISO-2022-JP": "iso2022_jp", "Shift_JIS": "shift_jis", "EUC-JP": "euc_jp",
                  "UTF-8": "utf-8"}
        for charset, key, word, expected in cases:
            with self.subTest(charset=charset, key=key):
                self.imap.literal = word.encode(codecs[charset])
                self.assertEqual(self.imap.search(charset, key), ("OK", [expected]))
        typ, data = self.imap.search("X-NONE", "ALL")
        self.assertEqual(typ, "NO")
        self.assertIn(b"BADCHARSET", data[0])

    def test_esearch_and_sort(self):
        typ, _ = self.imap.uid("SEARCH", "RETURN", "(MIN MAX COUNT)", "ALL")
        self.assertEqual(typ, "OK")
        _, data = self.imap.response("ESEARCH")
        self.assertRegex(data[0], rb'^\(TAG "[A-Z0-9]+"\) UID MIN 1 MAX 3 COUNT 3$')
        self.assertEqual(self.imap.sort("(SUBJECT)", "UTF-8", "ALL"), ("OK", [b"3 1 2"]))
        self.assertEqual(self.imap.sort("(REVERSE DATE)", "UTF-8", "ALL"), ("OK", [b"2 1 3"]))
        self.assertEqual(self.imap.uid("SORT", "(FROM)", "UTF-8", "NOT", "3"), ("OK", [b"2 1"]))


class ResyncTest(unittest.TestCase):
    """A client that comes back learns what changed while it was away."""

    def test_qresync_select_after_changes(self):
        with pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text(CONF),
            "user.conf": f"alice\t{PASSWORD}\n",
        }) as server:
            server.start(tcp=[143])
            imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
            imap.login("alice", PASSWORD)
            for name in FILES:
                imap.append("INBOX", None, None, wire(name))
            imap.select("INBOX")
            validity = int(imap.response("UIDVALIDITY")[1][0])
            modseq = int(imap.response("HIGHESTMODSEQ")[1][0])
            imap.store("1", "+FLAGS", "(\\Flagged)")
            imap.store("2", "+FLAGS", "(\\Deleted)")
            imap.expunge()
            imap.logout()

            imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
            imap.login("alice", PASSWORD)
            self.assertEqual(imap.enable("QRESYNC")[0], "OK")
            typ, _ = imap._simple_command("SELECT", "INBOX",
                                          "(QRESYNC (%d %d 1:3))" % (validity, modseq))
            self.assertEqual(typ, "OK")
            self.assertEqual(imap.untagged_responses.get("VANISHED"), [b"(EARLIER) 2"])
            changed = imap.untagged_responses.get("FETCH")
            self.assertEqual(len(changed), 1)
            self.assertRegex(changed[0], rb"^1 \(UID 1 FLAGS \(\\Flagged\) MODSEQ \(\d+\)\)$")
            imap.logout()


if __name__ == "__main__":
    unittest.main()
