"""Forwarding end to end: an alias of the office forwards mail from an
outside sender to another host (a second pelmar, the exchanger of
remote.test found through nsd). The forwarded copy leaves with its sender
rewritten by SRS (so the receiver's SPF check asks about the office's
domain and passes) and sealed with an ARC set made with the office's key,
which dkimpy's ARC verifier accepts and a changed copy fails. A forward the
receiver refuses bounces to the SRS address, and the office passes the
bounce on to the original sender (whose exchanger is the second pelmar
too); an SRS address with a wrong hash is refused. The same forward to an
outside Postfix (the exchanger of pf.test) is stored there with the SRS
sender and a chain dkimpy accepts.
"""

import os
import pwd
import re
import shutil
import smtplib
import socket
import subprocess
import tempfile
import unittest

import authdns
import postfix_peer
from pelmar_harness import PelmarServer, wait_until

ROOT = "127.0.0.10"
PELMAR = os.environ.get("PELMAR_BIN", "pelmar")

ARCPY = """
import sys, dkim
records = dict(line.split(" ", 1) for line in open(sys.argv[1]).read().splitlines())
def dns(name, timeout=5):
    return records.get(name.decode().rstrip("."), "").encode()
cv, results, comment = dkim.arc_verify(sys.stdin.buffer.read(), dnsfunc=dns)
print(cv.decode(), comment)
"""


def txt(text):
    return " ".join('"%s"' % text[i:i + 250] for i in range(0, len(text), 250))


def keygen(data_dir, *args):
    out = subprocess.run([PELMAR, "--data-dir", data_dir + "/", "dkim", "keygen"] + list(args),
                         capture_output=True, text=True, check=True).stdout
    return out.split()[0].rstrip("."), "".join(re.findall(r'"([^"]*)"', out))


def port_open(address):
    try:
        socket.create_connection((address, 25), timeout=0.2).close()
        return True
    except OSError:
        return False


def header(stored):
    return stored.split(b"\r\n\r\n", 1)[0].decode().replace("\r\n\t", " ").replace("\r\n ", " ")


class Forwarding(unittest.TestCase):
    def setUp(self):
        self.keys = tempfile.mkdtemp(prefix="forward-keys-")
        self.addCleanup(shutil.rmtree, self.keys, True)
        key = os.path.join(self.keys, "s")
        subprocess.run(["dknewkey", "--ktype", "rsa", key], check=True, capture_output=True)
        self.sender_key = key + ".key"
        with open(key + ".dns") as f:
            self.records = {"s._domainkey.sender.test": f.read().strip()}
        hints = authdns.named_ca({"a.root.": ROOT})
        self.office = PelmarServer({
            "mail.conf": "ServerName=mx.office.test\nDomain=office.test\nSmtpBindAddr=127.0.0.1\n"
                         "SmtpPort=25\nAllowHosts=127.0.0.200\nAutoMuaAlways=0\n",
            "user.conf": "carol\tC4rol-Secret!\n",
            "aliases.conf": "fwd: bob@remote.test\nlost: nobody@remote.test\npf: bob@pf.test\n",
            "dns.conf": "ClientMode=0\nDnssecValidation=0\n",
            "named.ca": hints,
        })
        self.addCleanup(self.office.stop)
        name, record = keygen(self.office.data_dir, "office.test", "arc1")
        self.records[name] = record
        zone = "".join("%s. IN TXT %s\n" % (n, txt(r)) for n, r in self.records.items())
        zone += ("office.test. IN TXT \"v=spf1 ip4:127.0.0.1 -all\"\n"
                 "sender.test. IN TXT \"v=spf1 ip4:127.0.0.3 -all\"\n"
                 "sender.test. IN MX 10 mx.remote.test.\n"
                 "remote.test. IN MX 10 mx.remote.test.\nmx.remote.test. IN A 127.0.0.12\n"
                 "pf.test. IN MX 10 mx.pf.test.\nmx.pf.test. IN A 127.0.0.13\n")
        nsd = authdns.start_nsd({ROOT: {".": authdns.root_zone(zone)}})
        self.addCleanup(nsd.stop)
        self.remote = PelmarServer({
            "mail.conf": "ServerName=mx.remote.test\nDomain=remote.test sender.test\n"
                         "SmtpBindAddr=127.0.0.12\nSmtpPort=25\nAllowHosts=127.0.0.200\n"
                         "QueueAlways=0\nAutoMuaAlways=0\n",
            "user.conf": "bob\tB0b-Secret!\nalice\tAl1ce-Secret!\n",
            "dns.conf": "ClientMode=0\nDnssecValidation=0\n",
            "named.ca": hints,
        })
        self.addCleanup(self.remote.stop)
        self.remote.start()
        self.office.start()
        wait_until(lambda: port_open("127.0.0.12") and port_open("127.0.0.1"))

    def send(self, rcpt):
        text = ("From: Alice <alice@sender.test>\r\nTo: %s\r\nSubject: minutes\r\n"
                "Date: Mon, 5 Jan 2026 09:03:07 +0000\r\nMessage-ID: <7@sender.test>\r\n\r\n"
                "The minutes of Monday.\r\n" % rcpt).encode()
        signed = subprocess.run(["dkimsign", "s", "sender.test", self.sender_key], input=text,
                                capture_output=True, check=True).stdout
        signed = signed.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        with smtplib.SMTP("127.0.0.1", 25, local_hostname="mail.sender.test",
                          source_address=("127.0.0.3", 0)) as smtp:
            smtp.sendmail("alice@sender.test", [rcpt], signed)

    def arc_verify(self, message):
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write("".join("%s %s\n" % kv for kv in self.records.items()))
        self.addCleanup(os.unlink, f.name)
        return subprocess.run(["/usr/bin/python3", "-c", ARCPY, f.name], input=message,
                              capture_output=True, check=True).stdout.decode().split()[0]

    def test_forwarded_with_srs_and_arc(self):
        self.send("fwd@office.test")
        self.assertTrue(wait_until(lambda: self.remote.messages("bob"), timeout=20),
                        self.office.log_text())
        stored = self.remote.messages("bob")[0][1]
        text = header(stored)
        self.assertRegex(text, r"spf=pass smtp\.mailfrom=\"SRS0=[a-z2-7]{6}=[a-z2-7]{2}="
                               r"sender\.test=alice@office\.test\"")
        self.assertIn("arc=pass", text)
        self.assertRegex(text, r"ARC-Seal: i=1; a=rsa-sha256; t=\d+; cv=none; d=office\.test; "
                               r"s=arc1; b=")
        self.assertIn("ARC-Authentication-Results: i=1; mx.office.test;", text)
        self.assertIn("dkim=pass header.d=sender.test", text)
        # What the office sent, without the receiver's own fields above it.
        sent = stored[stored.index(b"ARC-Seal:"):]
        self.assertEqual(self.arc_verify(sent), "pass")
        self.assertEqual(self.arc_verify(sent.replace(b"Monday", b"Tuesday")), "fail")

    def test_forwarded_to_postfix(self):
        mail = tempfile.mkdtemp(prefix="forward-postfix-")
        self.addCleanup(shutil.rmtree, mail, True)
        shutil.chown(mail, "nobody", "nogroup")
        account = pwd.getpwnam("nobody")
        postfix = postfix_peer.PostfixPeer("127.0.0.13", 25, {
            "virtual_mailbox_domains": "pf.test",
            "virtual_mailbox_base": mail,
            "virtual_mailbox_maps": "static:bob/Maildir/",
            "virtual_uid_maps": "static:%d" % account.pw_uid,
            "virtual_gid_maps": "static:%d" % account.pw_gid,
            "virtual_minimum_uid": "1",
        })
        self.addCleanup(postfix.close)
        postfix.start()
        self.send("pf@office.test")
        new = os.path.join(mail, "bob", "Maildir", "new")
        self.assertTrue(wait_until(lambda: os.path.isdir(new) and os.listdir(new), timeout=20),
                        self.office.log_text() + postfix.log())
        with open(os.path.join(new, os.listdir(new)[0]), "rb") as f:
            stored = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        self.assertRegex(header(stored), r"^Return-Path: <SRS0=[a-z2-7]{6}=[a-z2-7]{2}="
                                         r"sender\.test=alice@office\.test>")
        # What the office sent, below what Postfix added.
        self.assertEqual(self.arc_verify(stored[stored.index(b"ARC-Seal:"):]), "pass")

    def test_bounce_returns_to_the_original_sender(self):
        self.send("lost@office.test")
        self.assertTrue(wait_until(lambda: self.remote.messages("alice"), timeout=20),
                        self.office.log_text())
        bounce = self.remote.messages("alice")[0][1]
        self.assertIn(b"nobody@remote.test", bounce)
        self.assertIn(b"The minutes of Monday.", bounce)
        self.assertRegex(self.office.log_text(),
                         r"MAIL-SERVER SRS SRS0=[a-z2-7]{6}=[a-z2-7]{2}=sender\.test=alice"
                         r"@office\.test -> alice@sender\.test")
        with smtplib.SMTP("127.0.0.1", 25, source_address=("127.0.0.3", 0)) as smtp:
            smtp.mail("")
            code, _ = smtp.rcpt("SRS0=aaaaaa=aa=sender.test=alice@office.test")
            self.assertEqual(code, 550)
        with open(os.path.join(self.office.data_dir, "srs.secret")) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{64}\n$")
        self.assertEqual(os.stat(os.path.join(self.office.data_dir, "srs.secret")).st_mode & 0o777,
                         0o600)


if __name__ == "__main__":
    unittest.main()
