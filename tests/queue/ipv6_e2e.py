"""Mail between pelmar and a real Postfix over IPv6: Postfix relaying to
pelmar on an IPv6 address, and pelmar's queue delivering to a Postfix that
listens on IPv6 only, found through an MX and an AAAA record that nsd
serves on ::1."""

import signal
import smtplib
import unittest

import authdns
import postfix_peer
from pelmar_harness import PelmarServer, add_loopback_address, wait_until

PASSWORD = "Str0ng-Passw0rd"
PELMAR = "fd00::2"
POSTFIX = "fd00::4"  # the exchanger of pf.test, on IPv6 alone
ROOT_ZONE = authdns.SOA + """\
@ IN NS a.root.
a.root. IN AAAA ::1
pf.test. IN MX 10 mx.pf.test.
mx.pf.test. IN AAAA %s
""" % POSTFIX


@unittest.skipUnless(postfix_peer.available(), "Postfix needs real root in the namespace")
class Ipv6Postfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for address in (PELMAR, POSTFIX):
            add_loopback_address(address)
        cls.nsd = authdns.start_nsd({"::1": {".": ROOT_ZONE}})
        cls.server = PelmarServer({
            "mail.conf": "ServerName=mx.here.test\nDomain=here.test\nLogLevel=4\n"
                         "SmtpBindAddr=%s\nAllowHosts=%s\nQueueAlways=1\n" % (PELMAR, PELMAR),
            "user.conf": "alice\t%s\npostmaster\t%s\n" % (PASSWORD, PASSWORD),
            "dns.conf": "ClientMode=0\nLogLevel=4\nDnssecValidation=0\n",
            "named.ca": authdns.named_ca({"a.root.": "::1"}),
        })
        cls.server.start(tcp=[25])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.nsd.stop()

    def postfix(self, address, port, main_cf):
        peer = postfix_peer.PostfixPeer(address, port, main_cf)
        self.addCleanup(peer.close)
        return peer.start()

    def test_postfix_relays_to_pelmar_over_ipv6(self):
        self.postfix("::1", 2525, {
            "relay_domains": "here.test",
            "transport_maps": "inline:{ here.test=smtp:[%s]:25 }" % PELMAR,
        })
        before = len(self.server.messages("alice"))
        with smtplib.SMTP("::1", 2525, timeout=10) as client:
            client.sendmail("someone@pf.test", ["alice@here.test"],
                            "Subject: over IPv6\r\n\r\nbody\r\n")
        self.assertTrue(wait_until(lambda: len(self.server.messages("alice")) > before, 30),
                        self.server.log_text()[-3000:])
        text = self.server.messages("alice")[-1][1]
        self.assertIn(b"([IPv6:%s])" % PELMAR.encode(), text.split(b"\r\n\r\n")[0])

    def test_queue_delivers_to_an_ipv6_only_exchanger_found_by_aaaa(self):
        pf = self.postfix(POSTFIX, 25, {
            "relay_domains": "pf.test",
            "transport_maps": "inline:{ pf.test=discard: }",
        })
        with smtplib.SMTP(PELMAR, 25, source_address=(PELMAR, 0), timeout=10) as client:
            client.sendmail("alice@here.test", ["bob@pf.test"], "Subject: to v6\r\n\r\nbody\r\n")
        delivered = False
        for _ in range(15):
            self.server.send_signal(signal.SIGUSR1)
            if pf.wait_log("status=sent", timeout=2):
                delivered = True
                break
        self.assertTrue(delivered, self.server.log_text()[-3000:] + pf.log()[-2000:])
        self.assertIn("lookup AAAA mx.pf.test. ->%s" % POSTFIX, self.server.log_text())
        self.assertIn("bob@pf.test", pf.log())


if __name__ == "__main__":
    unittest.main()
