"""Validation against a signed hierarchy served by nsd, signed in the test
with ldns-signzone under keys made here, inside a private network namespace:

    127.0.0.10  the root (ECDSA P-256, NSEC): delegates test. with a DS
    127.0.0.11  test. (RSA/SHA-256, NSEC3): delegates the zones below, with
                a DS for each signed one but insecure. and missingds. (its DS
                taken out of the signed zone, its NSEC3 still naming it)
    127.0.0.12  secure.test. (Ed25519, NSEC, a wildcard), nsec3.test. (ECDSA
                P-256, NSEC3), insecure.test. (unsigned), expired.test.
                (signatures of 2019), wrongkey.test. (signed with another key
                than its DS names), missingds.test.
    127.0.0.53  Unbound, validating from the same trust anchor
    127.0.0.1   pelmar's DNS server

Every case is asked of pelmar's resolver as the mail engine sees it (the
lookup driver: count and validation state), of pelmar's DNS server with dig
(status and the AD flag), and of Unbound with dig: the three agree.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import authdns
from signedzones import Keys
from pelmar_harness import PelmarServer, wait_until
from unbound_peer import UnboundPeer

BUILD = os.environ.get("PELMAR_BUILD", ".")
DRIVER = os.path.join(BUILD, "tests", "dns_lookup_driver")
DIG = shutil.which("dig") or "/usr/bin/dig"

SOA = "@ IN SOA ns.invalid. hostmaster.invalid. 1 3600 900 86400 300\n"
CHILDREN = ("secure", "nsec3", "insecure", "expired", "wrongkey", "missingds")

# (type, name): what the mail engine sees (count, state) and what dig shows
# (status, AD) from both resolvers.
SECURE = (("A", "www.secure.test"), (1, "Secure"), ("NOERROR", True))
CASES = [
    SECURE,
    (("MX", "secure.test"), (1, "Secure"), ("NOERROR", True)),
    (("A", "nothere.secure.test"), (-2, "Secure"), ("NXDOMAIN", True)),
    (("TXT", "www.secure.test"), (0, "Secure"), ("NOERROR", True)),
    (("A", "host.wild.secure.test"), (1, "Secure"), ("NOERROR", True)),
    (("A", "www.nsec3.test"), (1, "Secure"), ("NOERROR", True)),
    (("A", "nothere.nsec3.test"), (-2, "Secure"), ("NXDOMAIN", True)),
    (("TXT", "www.nsec3.test"), (0, "Secure"), ("NOERROR", True)),
    (("A", "nothere.test"), (-2, "Secure"), ("NXDOMAIN", True)),
    (("A", "www.insecure.test"), (1, "Insecure"), ("NOERROR", False)),
    (("A", "nothere.insecure.test"), (-2, "Insecure"), ("NXDOMAIN", False)),
    (("A", "www.expired.test"), (-1, "Bogus"), ("SERVFAIL", False)),
    (("A", "www.wrongkey.test"), (-1, "Bogus"), ("SERVFAIL", False)),
    (("A", "www.missingds.test"), (-1, "Bogus"), ("SERVFAIL", False)),
]


def build_hierarchy(directory):
    """(servers for start_nsd, named.ca, trust anchor text)."""
    keys = Keys(directory)
    made = {zone: keys.make(zone + ".test.", algorithm) for zone, algorithm in (
        ("secure", "ED25519"), ("nsec3", "ECDSAP256SHA256"), ("expired", "ECDSAP256SHA256"),
        ("wrongkey", "ECDSAP256SHA256"), ("missingds", "ECDSAP256SHA256"))}
    other = keys.make("wrongkey.test.", "ECDSAP256SHA256")
    test_key = keys.make("test.", "RSASHA256")
    root_key = keys.make(".", "ECDSAP256SHA256")

    children = {}
    for zone in CHILDREN:
        body = SOA + "@ IN NS ns\nns IN A 127.0.0.12\nwww IN A 192.0.2.%d\n" % (
            CHILDREN.index(zone) + 1)
        if zone == "secure":
            body += "@ IN MX 10 mail\nmail IN A 192.0.2.25\n*.wild IN A 192.0.2.9\n"
        origin = zone + ".test."
        if zone == "insecure":
            children[origin] = body
        elif zone == "expired":
            children[origin] = keys.sign(origin, body, [made[zone]],
                                         dates=("20190101000000", "20190201000000"))
        elif zone == "wrongkey":
            children[origin] = keys.sign(origin, body, [other])
        else:
            children[origin] = keys.sign(origin, body, [made[zone]], nsec3=zone == "nsec3")

    test = SOA + "@ IN NS ns\nns IN A 127.0.0.11\n"
    for zone in CHILDREN:
        test += "%s IN NS ns.%s\nns.%s IN A 127.0.0.12\n" % (zone, zone, zone)
        if zone in made:
            test += Keys.ds(made[zone])
    test = keys.sign("test.", test, [test_key], nsec3=True)
    # The DS of missingds. goes; the NSEC3 record of the name still lists it.
    test = "".join(line for line in test.splitlines(True)
                   if not (line.startswith("missingds.test.") and
                           ("\tDS\t" in line or "RRSIG\tDS " in line)))

    root = SOA + "@ IN NS a.root.\na.root. IN A 127.0.0.10\n"
    root += "test. IN NS ns.test.\nns.test. IN A 127.0.0.11\n"
    root += Keys.ds(test_key)
    root = keys.sign(".", root, [root_key])
    servers = {
        "127.0.0.10": {".": root},
        "127.0.0.11": {"test.": test},
        "127.0.0.12": children,
    }
    return servers, authdns.named_ca({"a.root.": "127.0.0.10"}), Keys.dnskey(root_key)


def dig(server, qtype, name):
    out = subprocess.run([DIG, "@" + server, "+dnssec", "+tries=1", "+time=5", name, qtype],
                         capture_output=True, text=True, timeout=30).stdout
    status, ad = None, False
    for line in out.splitlines():
        if "status:" in line:
            status = line.split("status:")[1].split(",")[0].strip()
        if line.startswith(";; flags:"):
            ad = "ad" in line.split(";; flags:")[1].split(";")[0].split()
    return status, ad


class Driver:
    """The resolver as the mail engine uses it, in its own process."""

    def __init__(self, directory, named_ca, conf):
        os.makedirs(directory)
        self.dir = directory
        with open(os.path.join(directory, "named.ca"), "w") as f:
            f.write(named_ca)
        with open(os.path.join(directory, "dns.conf"), "w") as f:
            f.write("LogLevel=2\n" + conf)
        self.proc = subprocess.Popen([DRIVER, directory + "/"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def security(self, qtype, name):
        self.proc.stdin.write("SEC %s %s\n" % (qtype, name))
        self.proc.stdin.flush()
        count, state = self.proc.stdout.readline().rstrip("\n").split("\t")
        return int(count), state

    def log(self):
        with open(os.path.join(self.dir, "log", "dns.log"), "rb") as f:
            return f.read().decode("latin-1")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class DnssecTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dnssec-e2e-")
        servers, cls.hints, anchor = build_hierarchy(cls.dir)
        cls.anchor = os.path.join(cls.dir, "root.key")
        with open(cls.anchor, "w") as f:
            f.write(anchor)
        cls.nsd = authdns.start_nsd(servers)

    @classmethod
    def tearDownClass(cls):
        cls.nsd.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def driver(self, name, conf):
        driver = Driver(os.path.join(self.dir, name), self.hints, conf)
        self.addCleanup(driver.close)
        return driver

    def test_verdicts_agree_with_unbound(self):
        driver = self.driver("engine", "TrustAnchorFile=%s\n" % self.anchor)
        server = PelmarServer({
            "dns.conf": "LogLevel=2\nBindAddr=127.0.0.1\nPort=53\nTrustAnchorFile=%s\n"
                        % self.anchor,
            "named.ca": self.hints,
            "mail.conf": "SmtpPort=2525\n",
        })
        self.addCleanup(server.close)
        server.start()
        self.assertTrue(wait_until(
            lambda: server.log_text("dns").count("DNS-SERVER Started.") >= 2, 15),
            server.log_text("dns"))
        with UnboundPeer("127.0.0.53", hints=self.hints, anchor=self.anchor) as unbound:
            for (qtype, name), engine, shown in CASES:
                with self.subTest(name=name, type=qtype):
                    self.assertEqual(driver.security(qtype, name), engine)
                    self.assertEqual(dig("127.0.0.1", qtype, name), shown)
                    self.assertEqual(dig("127.0.0.53", qtype, name), shown, unbound.log())
        # Asked again, the answers come from the cache with their verdicts.
        for (qtype, name), engine, shown in CASES:
            self.assertEqual(dig("127.0.0.1", qtype, name), shown, name)
        # The signatures of expired.test. failed for their dates alone.
        self.assertIn("DNSSEC signatures fail at this machine's clock", driver.log())
        self.assertIn("the signature of expired.test. DNSKEY is valid from 2019-01-01 00:00:00",
                      driver.log())

    def test_validation_off(self):
        driver = self.driver("off", "DnssecValidation=0\nTrustAnchorFile=%s\n" % self.anchor)
        self.assertEqual(driver.security("A", "www.wrongkey.test"), (1, "Unchecked"))
        self.assertEqual(driver.security("A", "www.secure.test"), (1, "Unchecked"))

    def test_a_wrong_anchor_makes_everything_bogus(self):
        wrong = os.path.join(self.dir, "wrong.key")
        with open(wrong, "w") as f:
            f.write(". IN DS 12345 13 2 " + "AB" * 32 + "\n")
        driver = self.driver("wrong", "TrustAnchorFile=%s\n" % wrong)
        self.assertEqual(driver.security("A", "www.secure.test"), (-1, "Bogus"))
        self.assertEqual(driver.security("A", "www.insecure.test"), (-1, "Bogus"))


if __name__ == "__main__":
    unittest.main()
