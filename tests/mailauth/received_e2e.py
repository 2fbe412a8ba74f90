"""Mail authentication of received mail, end to end: the built server takes
mail over SMTP from loopback addresses that are not in AllowHosts, checks
SPF and DKIM through its own resolver against records served by nsd, and
stores the message with its Authentication-Results field.

Signatures come from independent signers: dkimpy's dkimsign (rsa-sha256 and
ed25519-sha256), OpenDKIM's opendkim-testmsg (which signs with rsa-sha1,
under a key record that allows it) and opendkim itself as the signing
filter of another pelmar (rsa-sha256, relaxed/relaxed). Everything is in
one root zone on 127.0.0.10 (nsd), which the server's named.ca names.
"""

import os
import shutil
import smtplib
import subprocess
import tempfile
import unittest

import authdns
import filter_peers
from pelmar_harness import PelmarServer, wait_until

ROOT = "127.0.0.10"
SERVER = "mx.office.test"


def run(args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


class Keys:
    """Key pairs made by dkimpy's dknewkey, with their key records."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dkim-keys-")
        self.records = {}
        for name, kind in (("rsa", "rsa"), ("ed", "ed25519")):
            run(["dknewkey", "--ktype", kind, os.path.join(self.dir, name)])
            with open(os.path.join(self.dir, name + ".dns")) as f:
                self.records[name] = f.read().strip()

    def path(self, name):
        return os.path.join(self.dir, name + ".key")


def txt(text):
    return " ".join('"%s"' % text[i:i + 250] for i in range(0, len(text), 250))


def zone(keys):
    return authdns.root_zone("""\
sender.test. IN TXT "v=spf1 ip4:127.0.0.1 -all"
client.sender.test. IN TXT "v=spf1 a -all"
client.sender.test. IN A 127.0.0.1
forged.test. IN TXT "v=spf1 ip4:192.0.2.1 -all"
soft.test. IN TXT "v=spf1 ~all"
rsa._domainkey.sender.test. IN TXT %s
ed._domainkey.sender.test. IN TXT %s
od._domainkey.sender.test. IN TXT %s
""" % (txt(keys.records["rsa"]), txt(keys.records["ed"]),
       txt(keys.records["rsa"].replace(" h=sha256;", ""))))


def message(sender="alice@sender.test", extra=""):
    return ("From: Alice <%s>\r\nTo: bob@office.test\r\nSubject: hello\r\n"
            "Date: Mon, 5 Jan 2026 09:03:07 +0000\r\nMessage-ID: <1@sender.test>\r\n%s\r\n"
            "Hello Bob,\r\n\r\nsee you.\r\n" % (sender, extra)).encode()


def dkimpy_signed(keys, text, name, alg):
    field = run(["dkimsign", "--signalg", alg, name, "sender.test", keys.path(name)], text)
    # dkimsign prints the whole message with its field on top.
    return field.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def opendkim_signed(keys, text):
    out = run(["opendkim-testmsg", "-C", "-d", "sender.test", "-s", "od", "-k",
               keys.path("rsa")], text.replace(b"\r\n", b"\n"))
    return out.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def opendkim_milter_signed(keys, text):
    """The message as opendkim signs it, the filter of a pelmar on port 2525
    that takes it from 127.0.0.1 (AllowHosts: opendkim's internal host)."""
    with filter_peers.OpendkimMilter("sender.test", "rsa", keys.path("rsa")) as opendkim:
        signer = PelmarServer({
            "mail.conf": "ServerName=signer.test\nDomain=office.test\nSmtpBindAddr=127.0.0.1\n"
                         "SmtpPort=2525\nAllowHosts=127.0.0.1\nAutoMuaAlways=0\nMilters=%s\n"
                         % opendkim.milters_entry,
            "user.conf": "bob\tB0b-Secret!\n"})
        try:
            signer.start(tcp=[2525])
            with smtplib.SMTP("127.0.0.1", 2525) as smtp:
                smtp.sendmail("alice@sender.test", ["bob@office.test"], text)
            wait_until(lambda: signer.messages("bob"))
            stored = signer.messages("bob")[0][1]
        finally:
            signer.close()
    # What the signing server put above the signature is its own.
    return stored[stored.index(b"DKIM-Signature:"):]


def auth_results(stored):
    header = stored.split(b"\r\n\r\n", 1)[0].decode()
    unfolded = header.replace("\r\n\t", " ").replace("\r\n ", " ")
    return [line for line in unfolded.split("\r\n") if line.startswith("Authentication-Results:")]


class ReceivedAuth(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()
        cls.nsd = authdns.start_nsd({ROOT: {".": zone(cls.keys)}})

    @classmethod
    def tearDownClass(cls):
        cls.nsd.stop()
        shutil.rmtree(cls.keys.dir, ignore_errors=True)

    def server(self, **settings):
        conf = {"ServerName": SERVER, "Domain": "office.test", "SmtpPort": 25,
                "AllowHosts": "127.0.0.200", "QueueAlways": 0, "AutoMuaAlways": 0}
        conf.update(settings)
        files = {
            "mail.conf": "".join("%s=%s\n" % kv for kv in conf.items()),
            "user.conf": "bob\tB0b-Secret!\n",
            "dns.conf": "ClientMode=0\nDnssecValidation=0\n",
            "named.ca": authdns.named_ca({"a.root.": ROOT}),
        }
        server = PelmarServer(files)
        self.addCleanup(server.stop)
        server.start(tcp=[25])
        return server

    def send(self, data, sender="alice@sender.test", source="127.0.0.1",
             helo="client.sender.test"):
        with smtplib.SMTP("127.0.0.1", 25, local_hostname=helo,
                          source_address=(source, 0)) as smtp:
            smtp.sendmail(sender, ["bob@office.test"], data)

    def stored(self, server, count):
        messages = server.messages("bob")
        self.assertEqual(len(messages), count)
        return messages[-1][1]

    def test_signed_mail_from_independent_signers(self):
        by_opendkim = opendkim_milter_signed(self.keys, message())
        server = self.server()
        cases = [
            ("dkimpy rsa-sha256", dkimpy_signed(self.keys, message(), "rsa", "rsa-sha256"),
             "dkim=pass header.d=sender.test header.s=rsa header.a=rsa-sha256"),
            ("dkimpy ed25519-sha256", dkimpy_signed(self.keys, message(), "ed", "ed25519-sha256"),
             "dkim=pass header.d=sender.test header.s=ed header.a=ed25519-sha256"),
            # opendkim-testmsg signs with rsa-sha1: verified, and still no pass.
            ("OpenDKIM", opendkim_signed(self.keys, message()),
             'dkim=policy reason="rsa-sha1 is not accepted" header.d=sender.test header.s=od '
             'header.a=rsa-sha1'),
            ("opendkim filter", by_opendkim,
             "dkim=pass header.d=sender.test header.s=rsa header.a=rsa-sha256"),
            ("opendkim filter, body changed", by_opendkim.replace(b"Hello Bob", b"Hello Rob"),
             'dkim=fail reason="body hash did not verify" header.d=sender.test'),
            ("body changed", dkimpy_signed(self.keys, message(), "rsa", "rsa-sha256")
             .replace(b"see you", b"see me"),
             'dkim=fail reason="body hash did not verify" header.d=sender.test'),
            ("header changed", dkimpy_signed(self.keys, message(), "ed", "ed25519-sha256")
             .replace(b"Subject: hello", b"Subject: Hello"),
             'dkim=fail reason="signature did not verify" header.d=sender.test'),
            ("unsigned", message(), "dkim=none"),
        ]
        for i, (label, data, wanted) in enumerate(cases):
            self.send(data)
            results = auth_results(self.stored(server, i + 1))
            self.assertEqual(len(results), 1, label)
            self.assertTrue(results[0].startswith("Authentication-Results: %s; " % SERVER), label)
            self.assertIn("spf=pass smtp.mailfrom=alice@sender.test", results[0], label)
            self.assertIn("spf=pass smtp.helo=client.sender.test", results[0], label)
            self.assertIn(wanted, results[0], label)

    def test_spf_results_recorded(self):
        server = self.server()
        cases = [
            ("127.0.0.1", "alice@sender.test", "spf=pass"),
            ("127.0.0.2", "alice@sender.test", "spf=fail"),
            ("127.0.0.1", "carol@forged.test", "spf=fail"),
            ("127.0.0.1", "dave@soft.test", "spf=softfail"),
            ("127.0.0.1", "erin@none.test", "spf=none"),
        ]
        for i, (source, sender, wanted) in enumerate(cases):
            self.send(message(sender), sender=sender, source=source)
            results = auth_results(self.stored(server, i + 1))
            self.assertIn("%s smtp.mailfrom=%s" % (wanted, sender), results[0], sender)
        self.assertIn("SMTP-SERVER Authentication-Results spf=fail", server.log_text())

    def test_forged_results_of_this_server_removed(self):
        server = self.server()
        forged = ("Authentication-Results: %s; dkim=pass header.d=bank.test\r\n"
                  "Authentication-Results: (comment) MX.Office.Test; spf=pass\r\n"
                  "Authentication-Results: other.test; spf=pass\r\n" % SERVER)
        self.send(message(extra=forged))
        stored = self.stored(server, 1)
        results = auth_results(stored)
        self.assertEqual(len(results), 2)
        self.assertTrue(results[0].startswith("Authentication-Results: %s; spf=pass" % SERVER))
        self.assertEqual(results[1], "Authentication-Results: other.test; spf=pass")
        self.assertIn(b"\r\n\r\nHello Bob,\r\n\r\nsee you.\r\n", stored)

    def test_trusted_and_spf_reject(self):
        # From AllowHosts: not checked, no field.
        server = self.server(AllowHosts="127.0.0.1", SpfReject=1)
        self.send(message("carol@forged.test"), sender="carol@forged.test")
        self.assertEqual(auth_results(self.stored(server, 1)), [])
        # From outside with SpfReject: a failing sender is refused at MAIL.
        with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.sender.test",
                          source_address=("127.0.0.3", 0)) as smtp:
            code, reply = smtp.mail("carol@forged.test")
            self.assertEqual(code, 550)
            self.assertTrue(reply.startswith(b"5.7.23"))
            self.assertEqual(smtp.mail("erin@none.test")[0], 250)


if __name__ == "__main__":
    unittest.main()
