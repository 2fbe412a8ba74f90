"""DANE for outgoing mail against a real Postfix with STARTTLS, inside a
private network namespace. The exchangers' names live in dane.test., signed
in the test with ldns-signzone under keys made here and served by nsd
(127.0.0.11) below a signed root (127.0.0.10) whose key is pelmar's trust
anchor. Every exchanger is the one Postfix (127.0.0.20:25) with one
certificate from a CA the test makes; what its TLSA record says differs:

    good.dane.test    3 1 1 of the certificate's key: delivered
    ta.dane.test      2 0 1 of the CA's certificate: delivered
    wrong.dane.test   3 1 1 of another key: stays queued, nothing sent
    forged.dane.test  a record altered after signing (bogus): not tried
    plain.dane.test   no TLSA record (proven absent): TLS as before
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import authdns
import postfix_peer
import testca
from outgoing_tls import PELMAR, OutgoingTls, discarding_postfix
from pelmar_harness import PelmarServer
from signedzones import Keys

POSTFIX = "127.0.0.20"
ROOT = "127.0.0.10"
ZONE_SERVER = "127.0.0.11"
DOMAINS = ("good", "ta", "wrong", "forged", "plain")
SOA = "@ IN SOA ns.invalid. hostmaster.invalid. 1 3600 900 86400 300\n"


def der(*command):
    return subprocess.run(["openssl", *command, "-outform", "DER"], check=True,
                          capture_output=True).stdout


def key_digest(certificate):
    key = subprocess.run(["openssl", "x509", "-in", certificate, "-noout", "-pubkey"],
                         check=True, capture_output=True).stdout
    spki = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                          check=True, capture_output=True).stdout
    return hashlib.sha256(spki).hexdigest()


def build_zones(directory, leaf, ca):
    """(servers for start_nsd, named.ca text, trust anchor text)."""
    keys = Keys(directory)
    zone_key = keys.make("dane.test.", "ECDSAP256SHA256")
    root_key = keys.make(".", "ECDSAP256SHA256")
    tlsa = {
        "good": "3 1 1 " + key_digest(leaf),
        "ta": "2 0 1 " + hashlib.sha256(der("x509", "-in", ca)).hexdigest(),
        "wrong": "3 1 1 " + "ab" * 32,
        "forged": "3 1 1 " + key_digest(leaf),
    }
    body = SOA + "@ IN NS ns\nns IN A %s\n" % ZONE_SERVER
    for name in DOMAINS:
        body += "%s IN MX 10 mx.%s\nmx.%s IN A %s\n" % (name, name, name, POSTFIX)
        if name in tlsa:
            body += "_25._tcp.mx.%s IN TLSA %s\n" % (name, tlsa[name])
    signed = keys.sign("dane.test.", body, [zone_key])
    # The signature of forged's record no longer covers what is served.
    forged = re.compile(r"^(_25\._tcp\.mx\.forged\.dane\.test\.\s+\d+\s+IN\s+TLSA\s+3 1 1 )\S+",
                        re.M)
    signed, count = forged.subn(lambda m: m.group(1) + "cd" * 32, signed)
    assert count == 1, signed
    root = SOA + "@ IN NS a.root.\na.root. IN A %s\n" % ROOT
    root += "dane.test. IN NS ns.dane.test.\nns.dane.test. IN A %s\n" % ZONE_SERVER
    root += Keys.ds(zone_key)
    servers = {ROOT: {".": keys.sign(".", root, [root_key])},
               ZONE_SERVER: {"dane.test.": signed}}
    return servers, authdns.named_ca({"a.root.": ROOT}), Keys.dnskey(root_key)


@unittest.skipUnless(postfix_peer.available(), "Postfix needs real root in the namespace")
class DaneDelivery(OutgoingTls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dane-e2e-")
        cls.ca = testca.TestCa(os.path.join(cls.dir, "ca"))
        cert = cls.ca.issue("mx", ["mx.%s.dane.test" % name for name in DOMAINS], ip=None)
        servers, hints, anchor = build_zones(cls.dir, cert.leaf, cls.ca.cert)
        cls.nsd = authdns.start_nsd(servers)
        cls.pelmar = PelmarServer({
            "mail.conf": "ServerName=mx.here.test\nDomain=here.test\nSmtpBindAddr=%s\n"
                         "LogLevel=4\nQueueAlways=1\n" % PELMAR,
            "user.conf": "alice\tAlice-Passw0rd\n",
            "dns.conf": "ClientMode=0\nLogLevel=4\n",
            "named.ca": hints,
            "root.key": anchor,
        })
        # Before Postfix, which listens on port 25 too.
        cls.pelmar.start(tcp=[25])
        cls.postfix = discarding_postfix(POSTFIX, ["%s.dane.test" % name for name in DOMAINS],
                                         cert)
        cls.postfix.start()

    @classmethod
    def tearDownClass(cls):
        cls.pelmar.close()
        cls.postfix.close()
        cls.nsd.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_matching_record_lets_the_mail_go(self):
        for name, record in (("good", "DANE-EE 3 1 1"), ("ta", "DANE-TA 2 0 1")):
            with self.subTest(name):
                recipient = self.send("bob@%s.dane.test" % name, "to " + name)
                self.wait_log(self.delivered(recipient))
                self.assertRegex(self.pelmar.log_text(),
                                 r"host=%s\.dane\.test\[%s\] id=\S+ tls=dane \(%s\)"
                                 % (name, POSTFIX, record))
                self.assertTrue(self.postfix.wait_log("to=<%s>" % recipient), self.postfix.log())
                self.assertFalse(self.queued("to " + name))

    def test_a_certificate_that_does_not_match_keeps_the_mail_queued(self):
        recipient = self.send("bob@wrong.dane.test", "to wrong")
        self.wait_log(re.escape("SMTP-CLIENT ERROR DANE mx.wrong.dane.test: no TLSA record "
                                "matches %s" % POSTFIX))
        self.assertTrue(self.queued("to wrong"))
        # The session ended with the handshake: no envelope reached Postfix.
        self.assertFalse(recipient in self.postfix.log())
        self.assertFalse(re.search(self.delivered(recipient), self.pelmar.log_text()))

    def test_a_bogus_record_keeps_the_mail_queued_untried(self):
        recipient = self.send("bob@forged.dane.test", "to forged")
        self.wait_log(re.escape("QUEUE-THREAD ERROR DANE mx.forged.dane.test.: TLSA records "
                                "bogus; the exchanger is not tried"))
        self.assertTrue(self.queued("to forged"))
        self.assertFalse(recipient in self.postfix.log())

    def test_without_a_record_tls_stays_opportunistic(self):
        recipient = self.send("bob@plain.dane.test", "to plain")
        self.wait_log(self.delivered(recipient))
        self.assertRegex(self.pelmar.log_text(),
                         r"host=plain\.dane\.test\[%s\] id=\S+ tls=opportunistic" % POSTFIX)


if __name__ == "__main__":
    unittest.main()
