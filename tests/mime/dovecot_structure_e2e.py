"""The MIME library against a reference IMAP server: every message under
data/ is put into a Maildir that Dovecot's IMAP server serves over a pipe
(preauthenticated, as over ssh; it opens no socket), and what it answers for
ENVELOPE, BODY, BODYSTRUCTURE and the BODY[section] of every part must be
what our library gives for the same file (mime_structure_driver). Strings
are compared by content, whether sent quoted or as literals.

IMAP carries CRLF line ends, so the reference serves a message stored with
bare LF ends with CRLF: ours is given that form of it to compare.

Two messages are told apart on purpose: a multipart that can't be split is
served by us as one text part that shows the whole body, where the
reference shows an empty part; the unit tests hold ours.
"""

import os
import subprocess
import unittest

import dovecot_peer
from imap_reference import OURS_ON_PURPOSE, SECTIONS_ON_PURPOSE, DovecotImap, canonical, crlf

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
DRIVER = os.path.join(os.environ.get("PELMAR_BUILD", "build"), "tests", "mime_structure_driver")


def driver(path, *item):
    r = subprocess.run([DRIVER, path] + list(item), stdout=subprocess.PIPE, check=False)
    return r.stdout if r.returncode == 0 else None


def sections(path):
    """Every section worth asking of the message."""
    # Names in capitals, as the reference writes them back in its response.
    specs = ["", "HEADER", "TEXT", "HEADER.FIELDS (FROM SUBJECT CONTENT-TYPE)",
             "HEADER.FIELDS.NOT (FROM SUBJECT)"]
    for line in driver(path, "parts").decode().splitlines():
        number, _, kind = line.partition(" ")
        specs += [number, number + ".MIME"]
        if kind == "message":
            specs += [number + ".HEADER", number + ".TEXT",
                      number + ".HEADER.FIELDS (SUBJECT TO)", number + ".HEADER.FIELDS.NOT (TO)"]
    return specs


@unittest.skipUnless(dovecot_peer.available(), "Dovecot needs real root in the namespace")
class DovecotStructureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = sorted(n for n in os.listdir(DATA) if n.endswith(".eml"))
        cls.ref = DovecotImap([os.path.join(DATA, n) for n in cls.files])
        # Ours is given each message as IMAP carries it, as the reference serves it.
        cls.wire = {}
        for name in cls.files:
            cls.wire[name] = os.path.join(cls.ref.dir, name + ".wire")
            with open(os.path.join(DATA, name), "rb") as f, open(cls.wire[name], "wb") as out:
                out.write(crlf(f.read()))

    @classmethod
    def tearDownClass(cls):
        cls.ref.close()

    def fetch(self, name, item):
        typ, response = self.ref.fetch(name, item)
        self.assertEqual(typ, "OK", item)
        return response

    def test_structure_matches(self):
        self.assertEqual(sorted(self.ref.numbers), self.files)
        for name in self.files:
            if name in OURS_ON_PURPOSE:
                continue
            path = self.wire[name]
            for item in ("ENVELOPE", "BODY", "BODYSTRUCTURE"):
                with self.subTest(message=name, item=item):
                    theirs = self.fetch(name, item)
                    ours = b"%s (%s %s)" % (self.ref.numbers[name].encode(), item.encode(),
                                            canonical(driver(path, item.lower())))
                    self.assertEqual(ours, theirs)

    def test_sections_match(self):
        for name in self.files:
            if name in OURS_ON_PURPOSE:
                continue
            path = self.wire[name]
            for section in sections(path):
                if (name, section) in SECTIONS_ON_PURPOSE:
                    continue
                with self.subTest(message=name, section=section):
                    theirs = self.fetch(name, "BODY.PEEK[%s]" % section)
                    ours = driver(path, "section", section)
                    self.assertIsNotNone(ours)
                    prefix = b"%s (BODY[%s] " % (self.ref.numbers[name].encode(), section.encode())
                    self.assertEqual(prefix + b'"' + ours + b'")', theirs)


if __name__ == "__main__":
    unittest.main()
