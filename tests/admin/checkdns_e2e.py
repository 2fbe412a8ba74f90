"""pelmar check --dns against zones served by nsd in the namespace (a root
on 127.0.0.10 that delegates each zone to a server of its own, the only
root the server's named.ca names). A domain whose records are all in order
gives no line; each missing or wrong record (the server's address, a
reverse name, MX, SPF, a DKIM key, DMARC) is reported with the record to
publish instead, and once those records are published, the check finds
nothing more than what no record mends.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import authdns
from pelmar_harness import PelmarServer

BIN = os.environ["PELMAR_BIN"]
SERVER = "mx.office.test"


def txt(text):
    return " ".join('"%s"' % text[i:i + 250] for i in range(0, len(text), 250))


def other_key_record():
    """The key record of a key pair dkimpy's dknewkey made (not ours)."""
    directory = tempfile.mkdtemp(prefix="checkdns-key-")
    try:
        path = os.path.join(directory, "k")
        subprocess.run(["dknewkey", "--ktype", "rsa", path], check=True, capture_output=True)
        with open(path + ".dns") as f:
            return f.read().strip()
    finally:
        shutil.rmtree(directory)


def owner_type(line, zone):
    words = line.split()
    owner = words[0].lower()
    if owner == "@":
        owner = zone
    elif not owner.endswith("."):
        owner += "." + zone
    return owner, words[2].upper()


class Zones:
    """Zone texts by zone; records can be replaced by the lines the check prints."""

    def __init__(self, zones):
        self.zones = {zone: text.strip().splitlines() for zone, text in zones.items()}
        self.published = set()

    def texts(self):
        return {zone: "\n".join(lines) + "\n" for zone, lines in self.zones.items()}

    def publish(self, record):
        """Adds `record` (one line): an address beside the others, any other
        record in place of those of its name and type."""
        owner, kind = owner_type(record, ".")
        zone = max((z for z in self.zones if owner.endswith("." + z) or owner == z), key=len)
        lines = self.zones[zone]
        if kind not in ("A", "AAAA"):
            lines[:] = [line for line in lines
                        if line in self.published or owner_type(line, zone) != (owner, kind)]
        lines.append(record)
        self.published.add(record)


class CheckDns(unittest.TestCase):
    def setUp(self):
        self.server = PelmarServer()
        self.addCleanup(self.server.close)
        self.keys = {domain: self.keygen(domain, "sel")
                     for domain in ("office.test", "missing.test", "wrong.test")}

    def keygen(self, domain, selector):
        out = subprocess.run([BIN, "--data-dir", self.server.data_dir, "dkim", "keygen", domain,
                              selector], capture_output=True, check=True, timeout=30)
        return out.stdout.decode().strip().replace("\n    ", " ")

    def check(self, zones, domains, addresses=()):
        servers, hints = authdns.delegated_zones(zones.texts())
        self.server.write_file("mail.conf", "ServerName=%s\r\nDomain=%s\r\n"
                               % (SERVER, " ".join(domains)))
        self.server.write_file("dns.conf", "DnssecValidation=0\r\n")
        self.server.write_file("named.ca", hints)
        with authdns.start_nsd(servers):
            result = subprocess.run(
                [BIN, "--data-dir", self.server.data_dir, "check", "--dns"] + list(addresses),
                capture_output=True, timeout=120)
        self.assertEqual(result.stderr, b"")
        return result.returncode, result.stdout.decode()

    def office(self):
        return {
            "office.test.": """\
@ IN MX 10 mx
mx IN A 127.0.0.25
@ IN TXT "v=spf1 ip4:127.0.0.25 -all"
_dmarc IN TXT "v=DMARC1; p=reject; rua=mailto:dmarc@office.test"
other IN A 127.0.0.26
%s
""" % self.keys["office.test"],
            "0.0.127.in-addr.arpa.": """\
25 IN PTR mx.office.test.
26 IN PTR other.office.test.
""",
        }

    def test_records_in_order_give_no_line(self):
        # The office's own view of its names is not what the world sees.
        self.server.write_file("zones/office.test.zone", "@ IN MX 10 mail.elsewhere.test.\n")
        status, out = self.check(Zones(self.office()), ["office.test", "localhost"])
        self.assertEqual(out, "%s/: no problems found\n" % self.server.data_dir)
        self.assertEqual(status, 0)

    def test_each_missing_or_wrong_record_and_what_mends_it(self):
        zones = self.office()
        zones["missing.test."] = "www IN A 127.0.0.80\n"
        zones["wrong.test."] = """\
@ IN MX 10 mail.elsewhere.test.
@ IN TXT "v=spf1 ip4:127.0.0.99 -all"
sel._domainkey IN TXT %s
_dmarc IN TXT "v=DMARC1; p=reject"
""" % txt(other_key_record())
        zones["nokey.test."] = """\
@ IN MX 10 mx.office.test.
@ IN TXT "v=spf1 ip4:127.0.0.25 -all"
@ IN TXT "v=spf1 a:mx.office.test -all"
_dmarc IN TXT "v=DMARC1; p=block"
"""
        zones = Zones(zones)
        domains = ["office.test", "missing.test", "wrong.test", "nokey.test"]
        sending = ["127.0.0.25", "127.0.0.26", "127.0.0.27"]
        status, out = self.check(zones, domains, sending)
        self.assertEqual(status, 1, out)
        wanted = [
            # (name, problem, the record to publish)
            (SERVER, "resolves to 127.0.0.25, not to every sending address",
             "mx.office.test. IN A 127.0.0.26"),
            ("127.0.0.26", "has the reverse name other.office.test, not the HELO name",
             "26.0.0.127.in-addr.arpa. IN PTR mx.office.test."),
            ("127.0.0.27", "has no reverse name (PTR record)",
             "27.0.0.127.in-addr.arpa. IN PTR mx.office.test."),
            ("office.test", "has an SPF record that gives fail for 127.0.0.26, 127.0.0.27",
             'office.test. IN TXT ( "v=spf1 ip4:127.0.0.26 ip4:127.0.0.27 ip4:127.0.0.25 -all" )'),
            ("missing.test", "has no MX record", "missing.test. IN MX 10 mx.office.test."),
            ("missing.test", "has no SPF record",
             'missing.test. IN TXT ( "v=spf1 ip4:127.0.0.25 ip4:127.0.0.26 ip4:127.0.0.27 ~all" )'),
            ("sel._domainkey.missing.test", "has no DKIM key record",
             self.keys["missing.test"]),
            ("_dmarc.missing.test", "has no DMARC record",
             '_dmarc.missing.test. IN TXT ( "v=DMARC1; p=none; rua=mailto:postmaster@missing.test" )'),
            ("wrong.test", "has MX records for mail.elsewhere.test, none of them this server",
             "wrong.test. IN MX 10 mx.office.test."),
            ("wrong.test", "has an SPF record that gives fail for 127.0.0.25, 127.0.0.26, "
             "127.0.0.27", None),
            ("sel._domainkey.wrong.test", "has another DKIM key than dkim/wrong.test/sel.pem",
             self.keys["wrong.test"]),
            ("wrong.test", "fails its DMARC policy p=reject for mail from this server", None),
            ("nokey.test", "has 2 SPF records", None),
            ("nokey.test", "has no DKIM key, so its mail leaves unsigned; make one with pelmar "
             "dkim keygen nokey.test", None),
            ("_dmarc.nokey.test", "has a DMARC record that can't be read", None),
        ]
        problems = [line for line in out.splitlines() if not line.startswith("  ")]
        self.assertEqual(len(problems), len(wanted), out)
        for name, problem, record in wanted:
            self.assertIn("\n%s: %s" % (name, problem), "\n" + out, out)
            if record:
                self.assertIn("  publish: " + record, out.replace("\n    ", " "), out)

        # What the check asks for, published, leaves only what no record mends.
        for line in out.replace("\n    ", " ").splitlines():
            if line.startswith("  publish: "):
                zones.publish(line[len("  publish: "):])
        status, out = self.check(zones, domains, sending)
        self.assertEqual(out, "nokey.test: has no DKIM key, so its mail leaves unsigned; make one "
                         "with pelmar dkim keygen nokey.test\n")
        self.assertEqual(status, 1)

    def test_no_answer_is_said_so(self):
        # named.ca names a root nobody serves.
        self.server.write_file("mail.conf", "ServerName=%s\r\nDomain=office.test\r\n" % SERVER)
        self.server.write_file("dns.conf", "DnssecValidation=0\r\n")
        self.server.write_file("named.ca", authdns.named_ca({"a.root.": "127.0.0.9"}))
        result = subprocess.run([BIN, "--data-dir", self.server.data_dir, "check", "--dns"],
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertIn("%s: no name server answered for its addresses (named.ca" % SERVER,
                      result.stdout.decode())


if __name__ == "__main__":
    unittest.main()
