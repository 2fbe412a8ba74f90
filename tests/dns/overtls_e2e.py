"""DNS over TLS (RFC 7858) of the pelmar binary, asked by dig +tls, with nsd
behind it, inside a private network namespace:

    127.0.0.10  the root: delegates example.test.
    127.0.0.11  example.test.
    127.0.0.1   pelmar: DNS on port 53 and, with TlsPort=853, over TLS with
                the mail server's certificate (issued here for dns.test)

dig checks the certificate against the test's CA, asks two questions on one
connection, and without TlsPort nothing answers on 853.
"""

import shutil
import subprocess
import unittest

import authdns
from pelmar_harness import PelmarServer, wait_until
from testca import TestCa

DIG = shutil.which("dig") or "/usr/bin/dig"

ZONE = """\
www IN A 192.0.2.80
mail IN A 192.0.2.25
"""


def dig(*args):
    out = subprocess.run([DIG, "@127.0.0.1", "+tries=1", "+time=5"] + list(args),
                         capture_output=True, text=True, timeout=30)
    return out.stdout + out.stderr


def start(ca, tls_port):
    cert = ca.issue("dns", ["dns.test"])
    dns_conf = "LogLevel=3\nDnssecValidation=0\nBindAddr=127.0.0.1\nPort=53\n"
    if tls_port:
        dns_conf += "TlsPort=%d\n" % tls_port
    server = PelmarServer({
        "dns.conf": dns_conf,
        "named.ca": authdns.delegated_zones({"example.test.": ZONE})[1],
        "mail.conf": "SmtpBindAddr=127.0.0.1\nSmtpPort=2525\nTlsCertFile=%s\nTlsKeyFile=%s\n"
                     % (cert.chain, cert.key),
    })
    # The mail engine, whose certificate the DNS server takes, is up once
    # SMTP listens.
    server.start(tcp=[2525])
    listeners = 3 if tls_port else 2
    if not wait_until(lambda: server.log_text("dns").count("DNS-SERVER Started.") >= listeners,
                      15):
        server.close()
        raise AssertionError(server.log_text("dns"))
    return server


class OverTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        servers, _ = authdns.delegated_zones({"example.test.": ZONE})
        cls.nsd = authdns.start_nsd(servers)
        cls.ca = TestCa.temporary()

    @classmethod
    def tearDownClass(cls):
        cls.nsd.stop()
        cls.ca.remove()

    def test_answers_over_tls_with_the_mail_certificate(self):
        server = start(self.ca, 853)
        try:
            self.assertIn("DNS-SERVER Started. [127.0.0.1:853(TLS)]", server.log_text("dns"))
            out = dig("-p", "853", "+tls", "+tls-ca=%s" % self.ca.cert, "+tls-hostname=dns.test",
                      "+short", "www.example.test", "A")
            self.assertEqual(out.split(), ["192.0.2.80"], out)
            # A name the certificate does not carry: dig refuses the server.
            out = dig("-p", "853", "+tls", "+tls-ca=%s" % self.ca.cert, "+tls-hostname=other.test",
                      "+short", "www.example.test", "A")
            self.assertNotIn("192.0.2.80", out)
            # Two questions, one connection.
            out = dig("-p", "853", "+tls", "+keepopen", "+short", "www.example.test", "A",
                      "mail.example.test", "A")
            self.assertEqual(out.split(), ["192.0.2.80", "192.0.2.25"], out)
            log = server.log_text("dns")
            self.assertIn("DNS-SERVER Connected(TLS) from localhost[127.0.0.1] Query "
                          "mail.example.test. A (RCode=0)", log)
            # The plain listeners answer as before.
            self.assertEqual(dig("+short", "www.example.test", "A").split(), ["192.0.2.80"])
        finally:
            server.close()

    def test_off_unless_set(self):
        server = start(self.ca, 0)
        try:
            self.assertNotIn("(TLS)", server.log_text("dns"))
            out = dig("-p", "853", "+tls", "+short", "www.example.test", "A")
            self.assertNotIn("192.0.2.80", out)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
