"""The mail servers over IPv6: swaks delivering over ::1 (logged, and the
Received line's address literal), relay rules with an IPv6 prefix that
admit one source and refuse another, POP-before-SMTP from an IPv6 peer, and
poplib on a "::" listener over both families."""

import poplib
import subprocess
import unittest

from pelmar_harness import PelmarServer, add_loopback_address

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


if __name__ == "__main__":
    unittest.main()
