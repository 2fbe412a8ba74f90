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

import imaplib
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

import dovecot_peer

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
DRIVER = os.path.join(os.environ.get("PELMAR_BUILD", "build"), "tests", "mime_structure_driver")
IMAP = "/usr/lib/dovecot/imap"
OURS_ON_PURPOSE = {"no_boundary.eml", "boundary_missing.eml"}
# A header without its empty line and no field left: the reference gives
# nothing, we give the empty line that every other HEADER.FIELDS answer ends in.
SECTIONS_ON_PURPOSE = {("header_only.eml", "HEADER.FIELDS.NOT (FROM SUBJECT)")}
MAIL_USER = "nobody"


def canonical(text):
    """IMAP response text with every string in one quoted form."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i:i + 1]
        if c == b'"':
            j = i + 1
            s = bytearray()
            while text[j:j + 1] != b'"':
                if text[j:j + 1] == b"\\":
                    j += 1
                s += text[j:j + 1]
                j += 1
            out += b'"' + s + b'"'
            i = j + 1
            continue
        m = re.match(rb"\{(\d+)\}\r\n", text[i:])
        if m:
            start = i + m.end()
            out += b'"' + text[start:start + int(m.group(1))] + b'"'
            i = start + int(m.group(1))
            continue
        out += c
        i += 1
    return bytes(out)


def raw_response(data):
    """One FETCH response as it came, its literals put back in place."""
    out = b""
    for piece in data:
        if isinstance(piece, tuple):
            out += piece[0] + b"\r\n" + piece[1]
        else:
            out += piece
    return out


def driver(path, *item):
    r = subprocess.run([DRIVER, path] + list(item), stdout=subprocess.PIPE, check=False)
    return r.stdout if r.returncode == 0 else None


def sections(path):
    """Every section spec worth asking of the message."""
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
        cls.assertTrue(os.path.exists(IMAP), "dovecot-imapd is not installed")
        cls.dir = tempfile.mkdtemp(prefix="mime-dovecot-")
        os.chmod(cls.dir, 0o755)
        account = pwd.getpwnam(MAIL_USER)
        maildir = os.path.join(cls.dir, "Maildir")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        cls.files = sorted(n for n in os.listdir(DATA) if n.endswith(".eml"))
        cls.wire = {}  # each message as IMAP carries it
        os.makedirs(os.path.join(cls.dir, "wire"))
        for i, name in enumerate(cls.files):
            shutil.copy(os.path.join(DATA, name),
                        os.path.join(maildir, "new", "%d.M%dP1.mime" % (1700000000 + i, i)))
            with open(os.path.join(DATA, name), "rb") as f:
                text = re.sub(rb"(?<!\r)\n", b"\r\n", f.read())
            cls.wire[name] = os.path.join(cls.dir, "wire", name)
            with open(cls.wire[name], "wb") as f:
                f.write(text)
        config = os.path.join(cls.dir, "dovecot.conf")
        with open(config, "w") as f:
            f.write(f"""\
base_dir = {cls.dir}/run
state_dir = {cls.dir}/state
log_path = {cls.dir}/log
ssl = no
mail_location = maildir:{maildir}:INDEX=MEMORY
mail_uid = {account.pw_uid}
mail_gid = {account.pw_gid}
""")
        for root, dirs, files in os.walk(cls.dir):
            for n in [root] + [os.path.join(root, x) for x in dirs + files]:
                os.chown(n, account.pw_uid, account.pw_gid)
        command = ("setpriv --reuid=%d --regid=%d --clear-groups env -i USER=%s HOME=%s %s -c %s"
                   % (account.pw_uid, account.pw_gid, MAIL_USER, cls.dir, IMAP, config))
        cls.imap = imaplib.IMAP4_stream(command)
        typ, _ = cls.imap.select("INBOX", readonly=True)
        assert typ == "OK"
        cls.numbers = {}
        typ, count = cls.imap.search(None, "ALL")
        for n in count[0].split():
            typ, data = cls.imap.fetch(n, "(BODY.PEEK[])")
            text = data[0][1]
            for name in cls.files:
                with open(cls.wire[name], "rb") as f:
                    if f.read() == text:
                        cls.numbers[name] = n.decode()

    @classmethod
    def tearDownClass(cls):
        cls.imap.logout()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def fetch(self, name, item):
        typ, data = self.imap.fetch(self.numbers[name], "(%s)" % item)
        self.assertEqual(typ, "OK", item)
        return canonical(raw_response(data))

    def test_structure_matches(self):
        self.assertEqual(sorted(self.numbers), self.files)
        for name in self.files:
            if name in OURS_ON_PURPOSE:
                continue
            path = self.wire[name]
            for item in ("ENVELOPE", "BODY", "BODYSTRUCTURE"):
                with self.subTest(message=name, item=item):
                    theirs = self.fetch(name, item)
                    ours = b"%s (%s %s)" % (self.numbers[name].encode(), item.encode(),
                                            canonical(driver(path, item.lower())))
                    self.assertEqual(ours, theirs)

    def test_sections_match(self):
        for name in self.files:
            if name in OURS_ON_PURPOSE:
                continue
            path = self.wire[name]
            for spec in sections(path):
                if (name, spec) in SECTIONS_ON_PURPOSE:
                    continue
                with self.subTest(message=name, section=spec):
                    theirs = self.fetch(name, "BODY.PEEK[%s]" % spec)
                    ours = driver(path, "section", spec)
                    self.assertIsNotNone(ours)
                    prefix = b"%s (BODY[%s] " % (self.numbers[name].encode(), spec.encode())
                    self.assertEqual(prefix + b'"' + ours + b'")', theirs)


if __name__ == "__main__":
    unittest.main()
