"""The server's FETCH against a reference IMAP server: the same messages
(those of the MIME library's tests and of ours) are appended to Pelmar over
IMAP and put into a Maildir that Dovecot's IMAP server serves over a pipe;
ENVELOPE, BODY, BODYSTRUCTURE, RFC822.SIZE, every BODY[section] with
partial ranges, and BINARY and BINARY.SIZE of every single part must be
answered alike (strings compared by content, quoted or literal).

Left out where we answer otherwise on purpose: BINARY of a multipart (the
reference decodes the parts inside it and rewrites their header, we give the
multipart's body as it is); BODY[n] of a multipart within a multipart (the
reference adds the line end before the enclosing boundary, which belongs to
that boundary); BINARY.SIZE in a message with a part of an unknown transfer
encoding (the reference refuses it for every part, we for that part)."""

import glob
import imaplib
import os
import re
import subprocess
import unittest

import dovecot_peer
import pelmar_harness
from imap_reference import (OURS_ON_PURPOSE, SECTIONS_ON_PURPOSE, DovecotImap, canonical, crlf,
                            raw_response)

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = sorted(p for p in glob.glob(os.path.join(HERE, "..", "mime", "data", "*.eml")) +
               glob.glob(os.path.join(HERE, "data", "*.eml"))
               if os.path.basename(p) not in OURS_ON_PURPOSE)
DRIVER = os.path.join(os.environ.get("PELMAR_BUILD", "build"), "tests", "mime_structure_driver")
PASSWORD = "Secr3t!pw"
UNKNOWN_ENCODING = {"mixed.eml"}


def parts(path):
    """(part number, kind) of every part: "message", "multipart" or "single"."""
    out = subprocess.run([DRIVER, path, "parts"], stdout=subprocess.PIPE, check=True).stdout
    numbers = [line.split(" ") for line in out.decode().splitlines()]
    listed = [n[0] for n in numbers]
    result = []
    for n in numbers:
        if len(n) > 1:
            result.append((n[0], "message"))
        elif any(other.startswith(n[0] + ".") for other in listed):
            result.append((n[0], "multipart"))
        else:
            result.append((n[0], "single"))
    return result


def items(path):
    name = os.path.basename(path)
    asked = ["ENVELOPE", "BODY", "BODYSTRUCTURE", "RFC822.SIZE", "BODY.PEEK[]<7.40>",
             "BODY.PEEK[TEXT]<4.30>"]
    specs = ["", "HEADER", "TEXT", "HEADER.FIELDS (FROM SUBJECT CONTENT-TYPE)",
             "HEADER.FIELDS.NOT (FROM SUBJECT)"]
    # The copy given to our server is the message as IMAP carries it.
    wire = path + ".wire"
    with open(path, "rb") as f, open(wire, "wb") as out:
        out.write(crlf(f.read()))
    try:
        found = parts(wire)
    finally:
        os.remove(wire)
    for number, kind in found:
        specs += [number + ".MIME"] + ([number] if kind != "multipart" else [])
        if kind == "message":
            specs += [number + ".HEADER", number + ".TEXT", number + ".HEADER.FIELDS (SUBJECT)"]
        if kind == "single":
            asked += ["BINARY.PEEK[%s]" % number]
            if name not in UNKNOWN_ENCODING:
                asked += ["BINARY.SIZE[%s]" % number]
    asked += ["BODY.PEEK[%s]" % s for s in specs if (name, s) not in SECTIONS_ON_PURPOSE]
    return asked


def without_number(response):
    """A FETCH response without its message number, which differs."""
    return re.sub(rb"^\d+ ", b"", response)


@unittest.skipUnless(dovecot_peer.available(), "Dovecot needs real root in the namespace")
class DovecotFetchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ref = DovecotImap(FILES)
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text({
                "ServerName": "mail.test", "Domain": "local.test", "ImapBindAddr": "127.0.0.1",
                "LogLevel": "2", "QueueAlways": "0", "AutoMuaAlways": "0"}),
            "user.conf": f"alice\t{PASSWORD}\n",
        })
        cls.server.start(tcp=[143])
        cls.imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
        cls.imap.login("alice", PASSWORD)
        for path in FILES:
            with open(path, "rb") as f:
                typ, _ = cls.imap.append("INBOX", None, None, crlf(f.read()))
            assert typ == "OK", path
        cls.imap.select("INBOX", readonly=True)

    @classmethod
    def tearDownClass(cls):
        cls.imap.logout()
        cls.server.close()
        cls.ref.close()

    def ours(self, number, item):
        typ, data = self.imap.fetch(str(number), "(%s)" % item)
        if typ != "OK":
            return typ, b""
        return typ, canonical(raw_response(data))

    def test_fetch_answers_as_the_reference(self):
        self.assertEqual(len(self.ref.numbers), len(FILES))
        for number, path in enumerate(FILES, 1):
            name = os.path.basename(path)
            for item in items(path):
                with self.subTest(message=name, item=item):
                    typ, theirs = self.ref.fetch(name, item)
                    ours_typ, ours = self.ours(number, item)
                    self.assertEqual((ours_typ, without_number(ours)),
                                     (typ, without_number(theirs)))


if __name__ == "__main__":
    unittest.main()
