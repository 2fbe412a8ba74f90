"""MTA-STS for outgoing mail, inside a private network namespace: the
policies are served over HTTPS by Python's http.server (127.0.0.40:443,
every mta-sts.NAME host, a certificate from a CA the test makes, trusted
through TlsCaFile), the names by nsd (127.0.0.10 the root, 127.0.0.11
sts.test.), and every exchanger is one Postfix (127.0.0.20:25) whose
certificate from the same CA names all of them but mx.badcert.sts.test:

    enforce.sts.test  enforce, names its exchanger: delivered over TLS
    stray.sts.test    enforce, names another host: stays queued, not tried
    badcert.sts.test  enforce, the certificate does not name it: queued
    testing.sts.test  testing, names another host: delivered, reported
    six.sts.test      enforce, its policy host has only an IPv6 address (::1)
"""

import http.server
import os
import re
import shutil
import socket
import ssl
import tempfile
import threading
import unittest

import authdns
import postfix_peer
import testca
from outgoing_tls import PELMAR, OutgoingTls, discarding_postfix
from pelmar_harness import PelmarServer

POSTFIX = "127.0.0.20"
POLICY_SERVER = "127.0.0.40"
POLICY_SERVER6 = "::1"
POLICIES = {
    "enforce": "version: STSv1\r\nmode: enforce\r\nmx: mx.enforce.sts.test\r\nmax_age: 86400\r\n",
    "stray": "version: STSv1\nmode: enforce\nmx: elsewhere.sts.test\nmax_age: 86400\n",
    "badcert": "version: STSv1\nmode: enforce\nmx: *.badcert.sts.test\nmax_age: 86400\n",
    "testing": "version: STSv1\nmode: testing\nmx: elsewhere.sts.test\nmax_age: 86400\n",
    "six": "version: STSv1\nmode: enforce\nmx: mx.six.sts.test\nmax_age: 86400\n",
}


def zone():
    text = ""
    for name in POLICIES:
        text += ("%s IN MX 10 mx.%s\nmx.%s IN A %s\n_mta-sts.%s IN TXT \"v=STSv1; id=1\"\n"
                 % (name, name, name, POSTFIX, name))
        text += ("mta-sts.%s IN AAAA %s\n" % (name, POLICY_SERVER6) if name == "six" else
                 "mta-sts.%s IN A %s\n" % (name, POLICY_SERVER))
    return text


class PolicyServer(http.server.ThreadingHTTPServer):
    """Serves each domain's policy by the Host the request names."""

    def __init__(self, certificate, address):
        self.requests = []
        self.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                host = handler.headers.get("Host", "")
                self.requests.append((host, handler.path))
                name = host[len("mta-sts."):-len(".sts.test")]
                body = POLICIES.get(name)
                if handler.path != "/.well-known/mta-sts.txt" or body is None:
                    handler.send_error(404)
                    return
                data = body.encode()
                handler.send_response(200)
                handler.send_header("Content-Type", "text/plain")
                handler.send_header("Content-Length", str(len(data)))
                handler.end_headers()
                handler.wfile.write(data)

            def log_message(handler, *args):
                pass

        super().__init__((address, 443), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate.chain, certificate.key)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join()


@unittest.skipUnless(postfix_peer.available(), "Postfix needs real root in the namespace")
class MtaStsDelivery(OutgoingTls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mtasts-e2e-")
        cls.ca = testca.TestCa(os.path.join(cls.dir, "ca"))
        web = cls.ca.issue("web", ["mta-sts.%s.sts.test" % name for name in POLICIES], ip=None)
        mx = cls.ca.issue("mx", ["mx.%s.sts.test" % name for name in POLICIES
                                 if name != "badcert"], ip=None)
        servers, hints = authdns.delegated_zones({"sts.test.": zone()})
        cls.nsd = authdns.start_nsd(servers)
        cls.web = PolicyServer(web, POLICY_SERVER)
        cls.web6 = PolicyServer(web, POLICY_SERVER6)
        cls.pelmar = PelmarServer({
            "mail.conf": "ServerName=mx.here.test\nDomain=here.test\nSmtpBindAddr=%s\n"
                         "LogLevel=4\nQueueAlways=1\nTlsCaFile=%s\n" % (PELMAR, cls.ca.cert),
            "user.conf": "alice\tAlice-Passw0rd\n",
            "dns.conf": "ClientMode=0\nLogLevel=4\nDnssecValidation=0\n",
            "named.ca": hints,
        })
        # Before Postfix, which listens on port 25 too.
        cls.pelmar.start(tcp=[25])
        cls.postfix = discarding_postfix(POSTFIX, ["%s.sts.test" % name for name in POLICIES], mx)
        cls.postfix.start()

    @classmethod
    def tearDownClass(cls):
        cls.pelmar.close()
        cls.postfix.close()
        cls.web.close()
        cls.web6.close()
        cls.nsd.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def fetches(self, name):
        return self.web.requests.count(("mta-sts.%s.sts.test" % name, "/.well-known/mta-sts.txt"))

    def test_enforce_delivers_to_a_named_exchanger_over_verified_tls(self):
        recipient = self.send("bob@enforce.sts.test", "enforced")
        self.wait_log(self.delivered(recipient))
        self.assertRegex(self.pelmar.log_text(), r"host=enforce\.sts\.test\[%s\] id=\S+ "
                                                 r"tls=mta-sts \(verified\)" % POSTFIX)
        self.assertIn("QUEUE-THREAD MTA-STS enforce.sts.test: policy 1 fetched (mode enforce, "
                      "max_age 86400)", self.pelmar.log_text())
        with open(self.pelmar.path("mta-sts", "enforce.sts.test"), "rb") as f:
            self.assertEqual(f.read().split(b"\n", 1)[1], POLICIES["enforce"].encode())
        # The policy held serves the next message: no second fetch.
        second = self.send("bob@enforce.sts.test", "enforced again")
        self.wait_log(self.delivered(second) + r"[\s\S]*" + self.delivered(second))
        self.assertEqual(self.fetches("enforce"), 1)

    def test_a_policy_host_of_ipv6_only(self):
        recipient = self.send("bob@six.sts.test", "six")
        self.wait_log(self.delivered(recipient))
        self.assertRegex(self.pelmar.log_text(), r"host=six\.sts\.test\[%s\] id=\S+ "
                                                 r"tls=mta-sts \(verified\)" % POSTFIX)
        self.assertEqual(self.web6.requests,
                         [("mta-sts.six.sts.test", "/.well-known/mta-sts.txt")])

    def test_enforce_keeps_mail_from_an_exchanger_it_does_not_name(self):
        recipient = self.send("bob@stray.sts.test", "stray")
        self.wait_log(re.escape("QUEUE-THREAD ERROR MTA-STS stray.sts.test: mx.stray.sts.test. is "
                                "not an exchanger the MTA-STS policy names"))
        self.assertTrue(self.queued("stray"))
        self.assertFalse(recipient in self.postfix.log())

    def test_enforce_keeps_mail_from_an_exchanger_with_a_wrong_certificate(self):
        recipient = self.send("bob@badcert.sts.test", "bad certificate")
        self.wait_log(r"SMTP-CLIENT ERROR TLS handshake failed .*certificate verify failed.* "
                      r"%s \(From:<alice@here.test> To<%s>\)" % (POSTFIX, re.escape(recipient)))
        self.assertTrue(self.queued("bad certificate"))
        self.assertFalse(re.search(self.delivered(recipient), self.pelmar.log_text()))

    def test_testing_only_reports(self):
        recipient = self.send("bob@testing.sts.test", "testing")
        self.wait_log(self.delivered(recipient))
        self.assertIn("QUEUE-THREAD MTA-STS testing.sts.test (testing): mx.testing.sts.test. is "
                      "not an exchanger the policy names", self.pelmar.log_text())
        self.assertRegex(self.pelmar.log_text(), r"host=testing\.sts\.test\[%s\] id=\S+ "
                                                 r"tls=opportunistic \(mta-sts testing: verify=OK\)"
                         % POSTFIX)


if __name__ == "__main__":
    unittest.main()
