"""The DNS server and its resolver over IPv6: the root on ::1 delegates to a
name server known only by its AAAA glue, dig asks pelmar on an IPv6
address over UDP and TCP, RecursionHosts with an IPv6 entry admits one
source and refuses another, and Unbound forwards to pelmar over IPv6."""

import subprocess
import unittest

import authdns
from pelmar_harness import PelmarServer, add_loopback_address, wait_until
from unbound_peer import UnboundPeer

ROOT = "::1"
ZONE_SERVER = "fd00::3"  # reached only through the root's AAAA glue
PELMAR = "fd00::2"
DIG = "dig"

ROOT_ZONE = authdns.SOA + """\
@ IN NS a.root.
a.root. IN AAAA ::1
v6.test. IN NS ns.v6.test.
ns.v6.test. IN AAAA fd00::3
"""
V6_ZONE = authdns.SOA + """\
@ IN NS ns
ns IN AAAA fd00::3
www IN A 192.0.2.80
www IN AAAA fd00::80
"""


def dig(server, *args, source=None):
    command = [DIG, "@" + server, "+tries=1", "+time=5"] + (["-b", source] if source else [])
    return subprocess.run(command + list(args), capture_output=True, text=True, timeout=30).stdout


def status(text):
    for line in text.splitlines():
        if "status:" in line:
            return line.split("status:")[1].split(",")[0].strip()
    return None


def answers(text):
    return sorted(line.split()[3] + " " + line.split()[4]
                  for line in text.splitlines() if line and not line.startswith(";")
                  and len(line.split()) >= 5)


class Ipv6Dns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for address in (ZONE_SERVER, PELMAR):
            add_loopback_address(address)
        cls.nsd = authdns.start_nsd({ROOT: {".": ROOT_ZONE}, ZONE_SERVER: {"v6.test.": V6_ZONE}})
        cls.server = PelmarServer({
            "dns.conf": "LogLevel=4\nDnssecValidation=0\nClientMode=0\nBindAddr=%s\nPort=53\n"
                        "RecursionHosts=%s/128 127.0.0.0/8\n" % (PELMAR, PELMAR),
            "named.ca": authdns.named_ca({"a.root.": ROOT}),
            "mail.conf": "SmtpBindAddr=127.0.0.1\nSmtpPort=2525\n",
        })
        try:
            cls.server.start()
            if not wait_until(lambda: authdns.query(PELMAR, "test.", 6, timeout=0.2), 15):
                raise AssertionError("pelmar does not answer on %s:\n%s"
                                     % (PELMAR, cls.server.log_text("dns")))
        except BaseException:
            cls.server.close()
            cls.nsd.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.nsd.stop()

    def test_resolves_through_ipv6_name_servers_over_udp_and_tcp(self):
        for transport in ("+notcp", "+tcp"):
            text = dig(PELMAR, transport, "www.v6.test", "AAAA", source=PELMAR)
            self.assertEqual(status(text), "NOERROR", text + self.server.log_text("dns"))
            self.assertEqual(answers(text), ["AAAA fd00::80"], text)
        text = dig(PELMAR, "www.v6.test", "A", source=PELMAR)
        self.assertEqual(answers(text), ["A 192.0.2.80"], text)
        # The glue was an IPv6 address only, and that is where the question went.
        self.assertIn("Server=fd00::3", self.server.log_text("dns"))

    def test_recursion_hosts_with_an_ipv6_entry(self):
        cases = [(PELMAR, "NOERROR"), (ROOT, "REFUSED")]
        for source, want in cases:
            text = dig(PELMAR, "www.v6.test", "A", source=source)
            self.assertEqual(status(text), want, "%s: %s" % (source, text))

    def test_unbound_forwards_here_over_ipv6(self):
        with UnboundPeer("127.0.0.53", forward=PELMAR, probe=("www.v6.test.", 1)) as unbound:
            text = dig("127.0.0.53", "www.v6.test", "AAAA")
            self.assertEqual(status(text), "NOERROR", text + unbound.log())
            self.assertEqual(answers(text), ["AAAA fd00::80"], text)
        self.assertIn("Connected(UDP) from [%s]" % PELMAR, self.server.log_text("dns"))


if __name__ == "__main__":
    unittest.main()
