"""The mail servers over IPv6: swaks delivering over ::1 (logged, and the
Received line's address literal), relay rules with an IPv6 prefix that
admit one source and refuse another, POP-before-SMTP from an IPv6 peer,
poplib on a "::" listener over both families, and ConnectionsPerHost
counting the addresses of one /64 (or of the network Ipv6PeerPrefix sets)
as one peer."""

import poplib
import smtplib
import subprocess
import unittest

from pelmar_harness import PelmarServer, add_loopback_address, wait_until

PASSWORD = "Str0ng-Passw0rd"
OTHER = "fd00::2"  # a second local address, inside the relay prefix


def swaks(server, source, to, *extra):
    run = subprocess.run(["swaks", "--server", server, "--port", "25", "--local-interface", source,
                          "--from", "a@remote.test", "--to", to, "--helo", "client.test"]
                         + list(extra), capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout


class Ipv6Mail(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        add_loopback_address(OTHER)
        cls.server = PelmarServer({
            "mail.conf": "ServerName=mx.here.test\nDomain=here.test\nLogLevel=4\n"
                         "SmtpBindAddr=127.0.0.1 ::1 %s\nPop3BindAddr=::\n"
                         "AllowHosts=fd00::/64\nPopBeforeSmtp=10\nQueueAlways=0\n"
                         "AutoMuaAlways=0\n" % OTHER,
            "user.conf": "alice\t%s\n" % PASSWORD,
        })
        cls.server.start(tcp=[25, 110])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_swaks_over_ipv6_delivers_with_the_address_literal(self):
        before = len(self.server.messages("alice"))
        code, out = swaks("::1", "::1", "alice@here.test")
        self.assertEqual(code, 0, out)
        messages = self.server.messages("alice")
        self.assertEqual(len(messages), before + 1)
        received = messages[-1][1].split(b"\r\n")[0:3]
        self.assertIn(b"from localhost ([IPv6:::1]) by mx.here.test", b" ".join(received))
        self.assertIn("Connected from localhost[::1]", self.server.log_text())

    def test_relay_prefix_pop_before_smtp_and_pop3_over_both_families(self):
        # In the prefix: relaying allowed; ::1 is outside it.
        code, out = swaks(OTHER, OTHER, "x@remote.test", "--quit-after", "RCPT")
        self.assertEqual(code, 0, out)
        code, out = swaks("::1", "::1", "x@remote.test", "--quit-after", "RCPT")
        self.assertNotEqual(code, 0, out)
        self.assertIn("553 x@remote.test... Relay operation rejected", out)
        self.assertIn("Relay operation rejected (x@remote.test) from localhost[::1]",
                      self.server.log_text())
        # A POP3 login from ::1 on the "::" listener lets ::1 relay.
        for host in ("127.0.0.1", "::1"):
            pop = poplib.POP3(host, 110, timeout=10)
            pop.user("alice")
            pop.pass_(PASSWORD)
            self.assertIsInstance(pop.stat()[0], int)
            pop.quit()
        code, out = swaks("::1", "::1", "x@remote.test", "--quit-after", "RCPT")
        self.assertEqual(code, 0, out)
        self.assertIn("POP Before SMTP Relay operation (x@remote.test) from localhost[::1]",
                      self.server.log_text())


class Ipv6PeerNetworks(unittest.TestCase):
    """Two addresses of one /64 share the bound of sessions; an address of
    another /64 has a bound of its own."""
    NEIGHBOURS = ("fd00:0:0:5::2", "fd00:0:0:5::3")
    STRANGER = "fd00:0:0:6::2"
    SETTINGS = ""

    @classmethod
    def setUpClass(cls):
        for address in cls.NEIGHBOURS + (cls.STRANGER,):
            add_loopback_address(address)
        cls.server = PelmarServer({
            "mail.conf": "ServerName=mx.here.test\nDomain=here.test\nSmtpBindAddr=::1\n"
                         "ConnectionsPerHost=2\nQueueAlways=0\nAutoMuaAlways=0\n" + cls.SETTINGS,
            "user.conf": "alice\t%s\n" % PASSWORD,
        })
        cls.server.start(tcp=[25])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def session(self, source):
        return smtplib.SMTP("::1", 25, source_address=(source, 0), timeout=10)

    def test_one_network_shares_the_bound(self):
        first, second = self.NEIGHBOURS
        held = [self.session(first), self.session(first)]
        try:
            with self.assertRaises(smtplib.SMTPConnectError) as refused:
                self.session(second)
            self.assertEqual(refused.exception.smtp_code, 421)
            self.assertIn(b"Too many connections", refused.exception.smtp_error)
            self.assertIn("ERROR Too many connections from [%s] (2)" % second,
                          self.server.log_text())
            other = self.session(self.STRANGER)
            self.assertEqual(other.noop()[0], 250)
            other.quit()
            # A session of the network that ends leaves its place to another address of it.
            held.pop().quit()
            self.assertTrue(wait_until(lambda: self.admitted(second)))
        finally:
            for client in held:
                client.quit()

    def admitted(self, source):
        try:
            client = self.session(source)
        except smtplib.SMTPConnectError:
            return False
        client.quit()
        return True


class Ipv6PeerNetworksOfASetPrefix(Ipv6PeerNetworks):
    """With Ipv6PeerPrefix=48 two /64s of one /48 share the bound."""
    NEIGHBOURS = ("fd00:0:5:1::2", "fd00:0:5:2::3")
    STRANGER = "fd00:0:6::2"
    SETTINGS = "Ipv6PeerPrefix=48\n"


if __name__ == "__main__":
    unittest.main()
