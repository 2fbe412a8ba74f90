"""Dovecot's IMAP server as the reference for what a FETCH answers, and the
means to compare its answers with ours.

    with DovecotImap(paths) as ref:            # the files, one message each
        ref.numbers[name]                      # its message number there
        ref.fetch(name, "BODYSTRUCTURE")       # the response, canonical

The messages go into a Maildir that the imap binary serves over a pipe
(preauthenticated, as over ssh; it opens no socket), switched to the
account `nobody`: it needs real root in the test's namespace, which
dovecot_peer.available() tells.

canonical(text) writes every IMAP string of a response in one quoted form,
so that a string sent quoted and one sent as a literal compare equal.
"""

import imaplib
import os
import pwd
import re
import shutil
import tempfile

IMAP = "/usr/lib/dovecot/imap"
MAIL_USER = "nobody"

# Messages and sections our MIME library answers otherwise on purpose: a
# multipart that can't be split is one text part showing the whole body,
# where the reference shows an empty part; a header without its empty line
# and no field left gives the empty line every HEADER.FIELDS answer ends in.
OURS_ON_PURPOSE = {"no_boundary.eml", "boundary_missing.eml"}
SECTIONS_ON_PURPOSE = {("header_only.eml", "HEADER.FIELDS.NOT (FROM SUBJECT)")}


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
        m = re.match(rb"~?\{(\d+)\}\r\n", text[i:])
        if m:
            start = i + m.end()
            out += b'"' + text[start:start + int(m.group(1))] + b'"'
            i = start + int(m.group(1))
            continue
        out += c
        i += 1
    return bytes(out)


def raw_response(data):
    """FETCH responses as they came, their literals put back in place."""
    out = b""
    for piece in data:
        if isinstance(piece, tuple):
            out += piece[0] + b"\r\n" + piece[1]
        else:
            out += piece
    return out


def crlf(text):
    """A message as IMAP carries it: every line ended by CR LF."""
    return re.sub(rb"(?<!\r)\n", b"\r\n", text)


class DovecotImap:
    def __init__(self, paths):
        self.dir = tempfile.mkdtemp(prefix="imap-reference-")
        os.chmod(self.dir, 0o755)
        account = pwd.getpwnam(MAIL_USER)
        maildir = os.path.join(self.dir, "Maildir")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        texts = {}
        for i, path in enumerate(paths):
            shutil.copy(path, os.path.join(maildir, "new", "%d.M%dP1.ref" % (1700000000 + i, i)))
            with open(path, "rb") as f:
                texts[os.path.basename(path)] = crlf(f.read())
        config = os.path.join(self.dir, "dovecot.conf")
        with open(config, "w") as f:
            f.write(f"""\
base_dir = {self.dir}/run
state_dir = {self.dir}/state
log_path = {self.dir}/log
ssl = no
mail_location = maildir:{maildir}:INDEX=MEMORY
mail_uid = {account.pw_uid}
mail_gid = {account.pw_gid}
""")
        for root, dirs, files in os.walk(self.dir):
            for n in [root] + [os.path.join(root, x) for x in dirs + files]:
                os.chown(n, account.pw_uid, account.pw_gid)
        command = ("setpriv --reuid=%d --regid=%d --clear-groups env -i USER=%s HOME=%s %s -c %s"
                   % (account.pw_uid, account.pw_gid, MAIL_USER, self.dir, IMAP, config))
        self.imap = imaplib.IMAP4_stream(command)
        typ, _ = self.imap.select("INBOX", readonly=True)
        assert typ == "OK"
        # Messages found by their text: the order of a Maildir is its own.
        self.numbers = {}
        _, found = self.imap.search(None, "ALL")
        for n in found[0].split():
            _, data = self.imap.fetch(n, "(BODY.PEEK[])")
            for name, text in texts.items():
                if text == data[0][1]:
                    self.numbers[name] = n.decode()

    def fetch(self, name, item):
        """(status, canonical response) of FETCH (item) of that message."""
        typ, data = self.imap.fetch(self.numbers[name], "(%s)" % item)
        # It tells a message's UID of its own accord when it first reads it.
        data = [d for d in data if isinstance(d, tuple) or not re.fullmatch(rb"\d+ \(UID \d+\)", d)]
        return typ, canonical(raw_response(data)) if typ == "OK" else b""

    def close(self):
        self.imap.logout()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
