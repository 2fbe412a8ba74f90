"""DMARC end to end: the built server takes mail from loopback addresses
outside AllowHosts and evaluates the DMARC policy of its From domain with
the SPF and DKIM results, against records served by nsd (one root zone on
127.0.0.10, which the server's named.ca names). A forged From whose domain
publishes p=reject is refused at the end of the data; p=quarantine is
marked; mail that an aligned SPF pass or a DKIM signature of dkimpy
vouches for goes through; the settings pick other actions.
"""

import os
import shutil
import smtplib
import subprocess
import tempfile
import unittest

import authdns
from pelmar_harness import PelmarServer

ROOT = "127.0.0.10"
SERVER = "mx.office.test"


def txt(text):
    return " ".join('"%s"' % text[i:i + 250] for i in range(0, len(text), 250))


class Key:
    """An RSA key pair made by dkimpy's dknewkey, with its key record."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dmarc-key-")
        self.path = os.path.join(self.dir, "k")
        subprocess.run(["dknewkey", "--ktype", "rsa", self.path], check=True,
                       capture_output=True)
        with open(self.path + ".dns") as f:
            self.record = f.read().strip()

    def sign(self, data, domain):
        out = subprocess.run(["dkimsign", "k", domain, self.path + ".key"], input=data,
                             capture_output=True, check=True).stdout
        return out.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def zone(key):
    return authdns.root_zone("""\
sender.test. IN TXT "v=spf1 ip4:127.0.0.1 -all"
_dmarc.sender.test. IN TXT "v=DMARC1; p=reject"
bank.test. IN TXT "v=spf1 ip4:192.0.2.1 -all"
_dmarc.bank.test. IN TXT "v=DMARC1; p=reject; rua=mailto:dmarc@bank.test"
k._domainkey.bank.test. IN TXT %s
_dmarc.shop.test. IN TXT "v=DMARC1; p=quarantine"
""" % txt(key.record))


def message(from_addr):
    return ("From: <%s>\r\nTo: bob@office.test\r\nSubject: your account\r\n"
            "Date: Mon, 5 Jan 2026 09:03:07 +0000\r\nMessage-ID: <2@sender.test>\r\n\r\n"
            "Please confirm.\r\n" % from_addr).encode()


def header(stored):
    text = stored.split(b"\r\n\r\n", 1)[0].decode()
    return text.replace("\r\n\t", " ").replace("\r\n ", " ")


class Dmarc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = Key()
        cls.nsd = authdns.start_nsd({ROOT: {".": zone(cls.key)}})

    @classmethod
    def tearDownClass(cls):
        cls.nsd.stop()
        shutil.rmtree(cls.key.dir, ignore_errors=True)

    def server(self, **settings):
        conf = {"ServerName": SERVER, "Domain": "office.test", "SmtpPort": 25,
                "AllowHosts": "127.0.0.200", "QueueAlways": 0, "AutoMuaAlways": 0}
        conf.update(settings)
        server = PelmarServer({
            "mail.conf": "".join("%s=%s\n" % kv for kv in conf.items()),
            "user.conf": "bob\tB0b-Secret!\n",
            "dns.conf": "ClientMode=0\nDnssecValidation=0\n",
            "named.ca": authdns.named_ca({"a.root.": ROOT}),
        })
        self.addCleanup(server.stop)
        server.start(tcp=[25])
        return server

    def send(self, data, sender="alice@sender.test"):
        with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.sender.test") as smtp:
            smtp.sendmail(sender, ["bob@office.test"], data)

    def test_policies_by_default(self):
        server = self.server()
        # A forged bank: SPF passes for the envelope's domain, which is not the bank's.
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            self.send(message("security@bank.test"))
        self.assertEqual(refused.exception.smtp_code, 550)
        self.assertEqual(refused.exception.smtp_error.decode(),
                         "5.7.1 Refused by the DMARC policy of bank.test: no SPF pass or DKIM "
                         "signature aligned with bank.test")
        self.assertEqual(server.messages("bob"), [])
        self.assertIn("dmarc=fail (p=reject dis=reject) header.from=bank.test",
                      server.log_text())

        cases = [
            # (label, message, wanted in the header, marked)
            ("aligned SPF", message("alice@sender.test"),
             "dmarc=pass (p=reject) header.from=sender.test", False),
            ("aligned DKIM of dkimpy", self.key.sign(message("news@bank.test"), "bank.test"),
             "dmarc=pass (p=reject) header.from=bank.test", False),
            ("quarantine", message("orders@shop.test"),
             "dmarc=fail (p=quarantine dis=quarantine) header.from=shop.test", True),
            ("no policy", message("someone@plain.test"), "dmarc=none header.from=plain.test",
             False),
        ]
        for i, (label, data, wanted, marked) in enumerate(cases):
            self.send(data)
            stored = server.messages("bob")
            self.assertEqual(len(stored), i + 1, label)
            text = header(stored[-1][1])
            self.assertIn("Authentication-Results: %s;" % SERVER, text, label)
            self.assertIn(wanted, text, label)
            self.assertEqual("\r\nX-Spam-Flag: YES\r\n" in "\r\n" + text + "\r\n", marked, label)

    def test_actions_set(self):
        server = self.server(DmarcReject="mark", DmarcQuarantine="deliver")
        self.send(message("security@bank.test"))
        self.send(message("orders@shop.test"))
        bank, shop = [header(m[1]) for m in server.messages("bob")]
        self.assertIn("X-Spam-Flag: YES", bank)
        self.assertIn("dmarc=fail (p=reject dis=reject) header.from=bank.test", bank)
        self.assertNotIn("X-Spam-Flag", shop)
        self.assertIn("dmarc=fail (p=quarantine dis=quarantine) header.from=shop.test", shop)


if __name__ == "__main__":
    unittest.main()
