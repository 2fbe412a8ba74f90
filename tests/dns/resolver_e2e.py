"""The resolver against real authoritative servers (nsd) and a real recursive
forwarder (unbound) on loopback, inside a private network namespace.

    127.0.0.10  the root: delegates test. and in-addr.arpa.
    127.0.0.11  test. and in-addr.arpa.: delegate example.test., bank.test.,
                slow.test. and 2.0.192.in-addr.arpa.
    127.0.0.12  example.test., slow.test., 2.0.192.in-addr.arpa., and a forged
                bank.test. that it was never delegated
    127.0.0.13  the real bank.test.
    127.0.0.14  a server of slow.test. that never answers
    127.0.0.53  unbound, recursive from the same root (forwarding mode)

The resolver runs in tests/dns_lookup_driver (the DNS service with its own
data directory); what it sent is read from the "DNS-SERVER Search" lines of
its trace log, one per question.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

import authdns
from unbound_peer import UnboundPeer

BUILD = os.environ.get("PELMAR_BUILD", ".")
DRIVER = os.path.join(BUILD, "tests", "dns_lookup_driver")

SOA = authdns.SOA

ROOT = authdns.root_zone("""\
test. IN NS ns.test.
ns.test. IN A 127.0.0.11
in-addr.arpa. IN NS ns.test.
""")

TEST = SOA + """
@ IN NS ns
ns IN A 127.0.0.11
example IN NS ns1.example
ns1.example IN A 127.0.0.12
bank IN NS ns.bank
ns.bank IN A 127.0.0.13
slow IN NS dead.slow
slow IN NS ns.slow
dead.slow IN A 127.0.0.14
ns.slow IN A 127.0.0.12
"""

IN_ADDR = SOA + """
@ IN NS ns.test.
2.0.192 IN NS ns1.example.test.
"""

EXAMPLE = SOA + """
@ IN NS ns1
ns1 IN A 127.0.0.12
www IN A 192.0.2.80
www IN A 192.0.2.81
@ IN MX 20 mx2
@ IN MX 10 mail
mail IN A 192.0.2.25
mx2 IN A 192.0.2.26
web IN CNAME www
alias IN CNAME www.bank.test.
loop1 IN CNAME loop2
loop2 IN CNAME loop1
""" + "".join("mid IN A 198.51.100.%d\n" % i for i in range(1, 41)) \
    + "".join("big IN A 203.0.113.%d\n" % i for i in range(1, 91)) \
    + "".join("huge IN A 198.18.0.%d\n" % i for i in range(1, 121))

REVERSE = SOA + """
@ IN NS ns1.example.test.
80 IN PTR www.example.test.
"""

SLOW = SOA + """
@ IN NS dead
@ IN NS ns
dead IN A 127.0.0.14
ns IN A 127.0.0.12
host IN A 192.0.2.99
"""

# What 127.0.0.12 claims about a zone it does not serve for anybody.
FORGED_BANK = SOA + """
@ IN NS ns
ns IN A 127.0.0.12
www IN A 127.0.0.66
"""

BANK = SOA + """
@ IN NS ns
ns IN A 127.0.0.13
www IN A 192.0.2.77
"""

SERVERS = {
    "127.0.0.10": {".": ROOT},
    "127.0.0.11": {"test.": TEST, "in-addr.arpa.": IN_ADDR},
    "127.0.0.12": {"example.test.": EXAMPLE, "slow.test.": SLOW,
                   "2.0.192.in-addr.arpa.": REVERSE, "bank.test.": FORGED_BANK},
    "127.0.0.13": {"bank.test.": BANK},
}

class Driver:
    """The resolver in its own process, with a fresh cache."""

    def __init__(self, named_ca, conf=""):
        self.dir = tempfile.mkdtemp(prefix="resolver-e2e-")
        with open(os.path.join(self.dir, "named.ca"), "w") as f:
            f.write(named_ca)
        with open(os.path.join(self.dir, "dns.conf"), "w") as f:
            f.write("LogLevel=4\nDnssecValidation=0\n" + conf)
        self.log_path = os.path.join(self.dir, "log", "dns.log")
        self.proc = subprocess.Popen([DRIVER, self.dir + "/"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.seen = 0

    def ask(self, kind, name):
        """(results, servers asked): results as (value, name, ttl) tuples."""
        self.proc.stdin.write("%s %s\n" % (kind, name))
        self.proc.stdin.flush()
        fields = self.proc.stdout.readline().rstrip("\n").split("\t")
        results = [tuple(f.split(" ")) for f in fields[1:]]
        # The count is -1, with no results, when the lookup failed.
        assert max(int(fields[0]), 0) == len(results), fields
        return results, self.asked()

    def asked(self):
        lines = self.log_lines()
        new = lines[self.seen:]
        self.seen = len(lines)
        return [l.split("Server=")[1] for l in new if "DNS-SERVER Search" in l]

    def log_lines(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1").splitlines()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Silent:
    """A UDP socket on port 53 that takes questions and never answers."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.1)
        self.received = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.sock.recvfrom(65535)
                self.received += 1
            except socket.timeout:
                pass

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class ResolverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nsd = authdns.start_nsd(SERVERS)
        cls.silent = Silent("127.0.0.14")
        cls.named_ca = authdns.named_ca({"a.root.": "127.0.0.10"})

    @classmethod
    def tearDownClass(cls):
        cls.silent.stop()
        cls.nsd.stop()

    def setUp(self):
        self.driver = Driver(self.named_ca)

    def tearDown(self):
        self.driver.close()

    def test_address_from_the_root_down_then_from_the_cache(self):
        results, asked = self.driver.ask("A", "www.example.test")
        self.assertEqual(sorted(r[0] for r in results), ["192.0.2.80", "192.0.2.81"])
        self.assertEqual(results[0][2], "3600")
        self.assertEqual(asked, ["127.0.0.10", "127.0.0.11", "127.0.0.12"])
        again, asked = self.driver.ask("A", "www.example.test.")
        self.assertEqual(again, results)
        self.assertEqual(asked, [])

    def test_mail_exchangers_with_preferences(self):
        results, _ = self.driver.ask("MX", "example.test")
        ordered = sorted((int(r[0]), r[1]) for r in results)
        self.assertEqual(ordered, [(10, "mail.example.test."), (20, "mx2.example.test.")])
        addresses, asked = self.driver.ask("A", "mail.example.test")
        self.assertEqual([r[0] for r in addresses], ["192.0.2.25"])
        self.assertLessEqual(len(asked), 1)

    def test_alias_gives_the_canonical_address(self):
        results, _ = self.driver.ask("A", "web.example.test")
        self.assertEqual(sorted(r[0] for r in results), ["192.0.2.80", "192.0.2.81"])

    def test_alias_loop_ends_without_asking_again(self):
        results, asked = self.driver.ask("A", "loop1.example.test")
        self.assertEqual(results, [])
        self.assertEqual(asked, ["127.0.0.10", "127.0.0.11", "127.0.0.12"])
        results, asked = self.driver.ask("A", "loop2.example.test")
        self.assertEqual(results, [])
        self.assertEqual(asked, [])

    def test_reverse_lookup_and_peer_name(self):
        results, _ = self.driver.ask("PTR", "192.0.2.80")
        self.assertEqual(results, [("-", "www.example.test.", "3600")])
        peer, asked = self.driver.ask("PEER", "192.0.2.80")
        self.assertEqual(peer[0][1], "www.example.test.")
        self.assertEqual(asked, [])
        peer, _ = self.driver.ask("PEER", "127.0.0.1")
        self.assertEqual(peer[0][1], "localhost")

    def test_missing_name_ends_at_the_first_no(self):
        self.driver.ask("A", "www.example.test")
        results, asked = self.driver.ask("A", "nothing.example.test")
        self.assertEqual(results, [])
        self.assertEqual(asked, ["127.0.0.12"])
        results, asked = self.driver.ask("A", "nothing.test")
        self.assertEqual(results, [])
        self.assertEqual(asked, ["127.0.0.11"])
        self.assertIn("DNS-SERVER Lookup faild.", self.driver.log_lines()[-1])

    def test_large_answers_come_whole(self):
        # 40 addresses need EDNS(0) (over 512 bytes); 90 need TCP (over 1232).
        # 120 come whole over TCP too, and a lookup hands on its first 100.
        for name, count, asked_tcp in (("mid.example.test", 40, False),
                                       ("big.example.test", 90, True),
                                       ("huge.example.test", 100, True)):
            with self.subTest(name=name):
                results, asked = self.driver.ask("A", name)
                self.assertEqual(len(results), count)
                self.assertEqual("127.0.0.12 (TCP)" in asked, asked_tcp, asked)
                again, asked = self.driver.ask("A", name)
                self.assertEqual(sorted(again), sorted(results))
                self.assertEqual(asked, [])

    def test_forged_records_are_not_taken(self):
        # 127.0.0.12 follows the alias into its own forged bank.test. and
        # adds that zone's servers and addresses to its answer.
        results, _ = self.driver.ask("A", "alias.example.test")
        self.assertEqual([r[0] for r in results], ["192.0.2.77"])
        for name, want in (("www.bank.test", "192.0.2.77"), ("ns.bank.test", "127.0.0.13")):
            results, asked = self.driver.ask("A", name)
            self.assertEqual([r[0] for r in results], [want], name)
            self.assertEqual(asked, [], name)
        results, _ = self.driver.ask("NS", "bank.test")
        self.assertEqual([r[1] for r in results], ["ns.bank.test."])

    def test_the_server_that_answers_is_asked_before_a_silent_one(self):
        # slow.test.'s other server (127.0.0.12) answered the earlier
        # questions, so it goes first; the silent one is tried now and then
        # at most, and never holds the answer up for the whole time limit.
        before = self.silent.received
        results, asked = self.driver.ask("A", "host.slow.test")
        self.assertEqual([r[0] for r in results], ["192.0.2.99"])
        self.assertEqual(asked[-1], "127.0.0.12")
        self.assertLessEqual(asked.count("127.0.0.14"), 1)
        self.assertEqual(self.silent.received, before + asked.count("127.0.0.14"))


class ForwardingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nsd = authdns.start_nsd(SERVERS)
        hints = authdns.named_ca({"a.root.": "127.0.0.10"})
        cls.unbound = UnboundPeer("127.0.0.53", hints=hints).start()

    @classmethod
    def tearDownClass(cls):
        cls.unbound.close()
        cls.nsd.stop()

    def test_only_the_forwarder_is_asked(self):
        driver = Driver(authdns.named_ca({"fwd.": "127.0.0.53"}), "ClientMode=1\n")
        try:
            results, asked = driver.ask("A", "www.example.test")
            self.assertEqual(sorted(r[0] for r in results), ["192.0.2.80", "192.0.2.81"])
            self.assertEqual(asked, ["127.0.0.53"])
            results, asked = driver.ask("MX", "example.test")
            self.assertEqual(sorted(int(r[0]) for r in results), [10, 20])
            self.assertEqual(asked, ["127.0.0.53"])
        finally:
            driver.close()


class DelegatedZonesTest(unittest.TestCase):
    """The shortcut other tests use to serve their own zones."""

    def test_mail_exchanger_of_a_delegated_zone(self):
        servers, hints = authdns.delegated_zones({
            "mail.test.": "@ IN MX 10 mx\nmx IN A 127.0.0.25\n",
            "other.test": "www IN A 127.0.0.26\n"})
        with authdns.start_nsd(servers):
            driver = Driver(hints)
            try:
                results, asked = driver.ask("MX", "mail.test")
                self.assertEqual(results, [("10", "mx.mail.test.", "3600")])
                self.assertEqual(asked, ["127.0.0.10", "127.0.0.11"])
                results, _ = driver.ask("A", "mx.mail.test")
                self.assertEqual([r[0] for r in results], ["127.0.0.25"])
                results, asked = driver.ask("A", "www.other.test")
                self.assertEqual([r[0] for r in results], ["127.0.0.26"])
                self.assertEqual(asked, ["127.0.0.10", "127.0.0.12"])
            finally:
                driver.close()


if __name__ == "__main__":
    unittest.main()
