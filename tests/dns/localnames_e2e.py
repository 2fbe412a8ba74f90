"""The office's own names, served by the DNS server of the pelmar binary
from the files of its DNS directory, inside a private network namespace:

    127.0.0.1     pelmar; 127.0.0.1 and 127.0.0.3 are the office
    127.0.0.2     a source outside the office
    127.0.0.4     outside the office too, but has names resolved
    127.0.0.3     Unbound, forwarding every question to pelmar
    127.0.0.10/11 nsd: the root and example.test., the world's names
    192.168.77.1  an address of the machine (on lo), which the mail
                  server's own name is given

Asked by dig over UDP and TCP, by the C library (getent, with a
resolv.conf naming pelmar bound over /etc/resolv.conf in a mount namespace
of its own) and through Unbound; a zone file broken by an edit is refused
at the reload and by `pelmar check`, and the names it held stay served.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import authdns
from pelmar_harness import PelmarServer, wait_until
from unbound_peer import UnboundPeer

DIG = shutil.which("dig") or "/usr/bin/dig"
MACHINE = "192.168.77.1"

ZONES, HINTS = authdns.delegated_zones({
    "example.test.": "www IN A 192.0.2.80\nmail IN A 192.0.2.25\n@ IN MX 10 mail\n",
})

OFFICE_ZONE = """$TTL 600
@ IN SOA ns hostmaster 7 3600 900 86400 120
www IN A 192.168.1.10
www IN AAAA fd00::10
alias IN CNAME www
away IN CNAME www.example.test.
info IN TXT "front desk" "room 2"
*.dev IN A 192.168.1.50
"""

HOSTS = "# the office's machines\n192.168.1.20 printer.office.lan printer\nfd00::20 printer.office.lan\n"

FILES = {
    "dns.conf": "LogLevel=3\nDnssecValidation=0\nBindAddr=127.0.0.1\nPort=53\n"
                "RecursionHosts=127.0.0.1 127.0.0.3 127.0.0.4\nLocalZoneHosts=127.0.0.1 127.0.0.3\n"
                "MailRecords=1\n",
    "named.ca": HINTS,
    "mail.conf": "ServerName=mail.example.test\nDomain=example.test\nSmtpBindAddr=127.0.0.1\n"
                 "SmtpPort=2525\nSubmissionPort=2587\nImapBindAddr=127.0.0.1\nImapPort=2143\n"
                 "ImapsPort=0\n",
    "zones/office.lan": OFFICE_ZONE,
    "hosts": HOSTS,
    "outside/hosts": "203.0.113.25 mail.example.test\n",
}


def dig(name, qtype, source="127.0.0.1", server="127.0.0.1", tcp=False):
    """(status, flags, answer lines "name type data", authority types) as dig shows them."""
    command = [DIG, "@" + server, "-b", source, "+noall", "+comments", "+answer", "+authority",
               "+time=5", "+tries=1", name, qtype] + (["+tcp"] if tcp else [])
    out = subprocess.run(command, capture_output=True, text=True, timeout=20).stdout
    status = re.search(r"status: (\w+)", out)
    flags = re.search(r";; flags: ([a-z ]+);", out)
    answers, authority, section = [], [], None
    for line in out.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            section = answers
        elif line.startswith(";; AUTHORITY SECTION"):
            section = authority
        elif line.startswith(";") or not line.strip():
            section = None if not line.strip() else section
        elif section is not None:
            fields = line.split()
            section.append(" ".join([fields[0].lower(), fields[3]] + fields[4:]))
    return (status.group(1) if status else out, flags.group(1).split() if flags else [],
            sorted(answers), [a.split()[1] for a in authority])


class LocalNamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "addr", "add", MACHINE + "/32", "dev", "lo"], check=True)
        cls.nsd = authdns.start_nsd(ZONES)
        cls.server = PelmarServer(FILES)
        cls.server.start()
        if not wait_until(lambda: "DNS-SERVER Started. [127.0.0.1:53(UDP)]"
                          in cls.server.log_text("dns"), 15):
            raise AssertionError(cls.server.log_text("dns"))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.nsd.stop()
        subprocess.run(["ip", "addr", "del", MACHINE + "/32", "dev", "lo"], check=True)

    def test_dig_gets_each_view_authoritatively(self):
        office, outside = "127.0.0.1", "127.0.0.2"
        cases = [
            (office, "www.office.lan", "A", "NOERROR", ["www.office.lan. A 192.168.1.10"]),
            (office, "WWW.office.LAN", "AAAA", "NOERROR", ["www.office.lan. AAAA fd00::10"]),
            (office, "alias.office.lan", "A", "NOERROR",
             ["alias.office.lan. CNAME www.office.lan.", "www.office.lan. A 192.168.1.10"]),
            (office, "info.office.lan", "TXT", "NOERROR",
             ['info.office.lan. TXT "front desk" "room 2"']),
            (office, "printer.office.lan", "AAAA", "NOERROR", ["printer.office.lan. AAAA fd00::20"]),
            (office, "printer", "A", "NOERROR", ["printer. A 192.168.1.20"]),
            (office, "Box.dev.office.lan", "A", "NOERROR", ["box.dev.office.lan. A 192.168.1.50"]),
            (office, "10.1.168.192.in-addr.arpa", "PTR", "NOERROR",
             ["10.1.168.192.in-addr.arpa. PTR www.office.lan."]),
            (office, "20.1.168.192.in-addr.arpa", "PTR", "NOERROR",
             ["20.1.168.192.in-addr.arpa. PTR printer.office.lan."]),
            (office, "1.77.168.192.in-addr.arpa", "PTR", "NOERROR",
             ["1.77.168.192.in-addr.arpa. PTR mail.example.test."]),
            (office, "mail.example.test", "A", "NOERROR", ["mail.example.test. A " + MACHINE]),
            (office, "example.test", "MX", "NOERROR", ["example.test. MX 10 mail.example.test."]),
            (office, "_submission._tcp.example.test", "SRV", "NOERROR",
             ["_submission._tcp.example.test. SRV 10 1 2587 mail.example.test."]),
            (office, "_imap._tcp.example.test", "SRV", "NOERROR",
             ["_imap._tcp.example.test. SRV 10 1 2143 mail.example.test."]),
            (office, "_imaps._tcp.example.test", "SRV", "NOERROR",
             ["_imaps._tcp.example.test. SRV 0 0 0 ."]),
            (office, "_pop3._tcp.example.test", "SRV", "NOERROR", ["_pop3._tcp.example.test. SRV 0 0 0 ."]),
            (office, "www.office.lan", "MX", "NOERROR", []),
            (office, "nothere.office.lan", "A", "NXDOMAIN", []),
            (office, "99.1.168.192.in-addr.arpa", "PTR", "NXDOMAIN", []),
            (outside, "mail.example.test", "A", "NOERROR", ["mail.example.test. A 203.0.113.25"]),
        ]
        for source, name, qtype, status, answers in cases:
            for tcp in (False, True):
                with self.subTest(source=source, name=name, qtype=qtype, tcp=tcp):
                    got = dig(name, qtype, source, tcp=tcp)
                    self.assertEqual(got[0], status)
                    self.assertIn("aa", got[1])
                    self.assertEqual(got[2], sorted(answers))
                    # Negative answers carry the zone's SOA for the asker's cache.
                    self.assertEqual(got[3], ["SOA"] if not answers else [])

    def test_the_world_is_asked_only_for_its_own_names(self):
        # The mail domain's MX is the office's own; its other names are the world's.
        status, flags, answers, _ = dig("www.example.test", "A")
        self.assertEqual((status, answers), ("NOERROR", ["www.example.test. A 192.0.2.80"]))
        self.assertNotIn("aa", flags)
        status, flags, answers, _ = dig("away.office.lan", "A")
        self.assertEqual((status, answers), ("NOERROR", [
            "away.office.lan. CNAME www.example.test.", "www.example.test. A 192.0.2.80"]))
        # An outsider learns nothing of the office's names and has none resolved.
        for name in ("www.office.lan", "printer.office.lan", "10.1.168.192.in-addr.arpa",
                     "www.example.test"):
            with self.subTest(name=name):
                status, _, answers, _ = dig(name, "A", source="127.0.0.2")
                self.assertEqual((status, answers), ("REFUSED", []))
        # One that has names resolved gets the world's, never the office's,
        # and the outside view's names.
        for name, address in (("www.example.test", "192.0.2.80"),
                              ("mail.example.test", "203.0.113.25")):
            status, _, answers, _ = dig(name, "A", source="127.0.0.4")
            self.assertEqual((status, answers), ("NOERROR", ["%s. A %s" % (name, address)]))
        for name in ("www.office.lan", "nothere.office.lan", "10.1.168.192.in-addr.arpa"):
            with self.subTest(name=name, source="127.0.0.4"):
                status, _, answers, _ = dig(name, "A", source="127.0.0.4")
                self.assertEqual((status, answers), ("REFUSED", []))

    def test_the_c_library_resolves_through_pelmar(self):
        directory = tempfile.mkdtemp(prefix="resolv-")
        try:
            with open(os.path.join(directory, "resolv.conf"), "w") as f:
                f.write("nameserver 127.0.0.1\noptions attempts:1 timeout:5\n")
            script = ("mount --bind %s/resolv.conf /etc/resolv.conf && "
                      "getent ahostsv4 printer.office.lan && getent hosts www.office.lan && "
                      "getent hosts 192.168.1.10" % directory)
            run = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr + run.stdout)
            self.assertIn("192.168.1.20    STREAM printer.office.lan", run.stdout)
            self.assertRegex(run.stdout, r"fd00::10\s+www\.office\.lan")
            self.assertRegex(run.stdout, r"192\.168\.1\.10\s+www\.office\.lan")
        finally:
            shutil.rmtree(directory)

    def test_unbound_forwarding_to_pelmar(self):
        options = ['local-zone: "168.192.in-addr.arpa." nodefault']
        with UnboundPeer("127.0.0.3", forward="127.0.0.1", options=options,
                         probe=("office.lan.", 6)):
            for name, qtype, answers in [
                ("www.office.lan", "A", ["www.office.lan. A 192.168.1.10"]),
                ("printer.office.lan", "AAAA", ["printer.office.lan. AAAA fd00::20"]),
                ("20.1.168.192.in-addr.arpa", "PTR",
                 ["20.1.168.192.in-addr.arpa. PTR printer.office.lan."]),
                ("_imap._tcp.example.test", "SRV",
                 ["_imap._tcp.example.test. SRV 10 1 2143 mail.example.test."]),
            ]:
                with self.subTest(name=name):
                    status, _, got, _ = dig(name, qtype, source="127.0.0.3", server="127.0.0.3")
                    self.assertEqual((status, got), ("NOERROR", answers))
            status, _, _, authority = dig("nothere.office.lan", "A", source="127.0.0.3",
                                          server="127.0.0.3")
            self.assertEqual((status, authority), ("NXDOMAIN", ["SOA"]))

    def test_a_broken_zone_file_changes_nothing_served(self):
        server = self.server
        path = server.path("zones", "office.lan")
        with open(path) as f:
            good = f.read()
        try:
            with open(path, "w") as f:
                f.write(good.replace("192.168.1.10", "192.168.1.300") + "new IN A 192.168.1.30\n")
            check = subprocess.run([server.binary, "--data-dir", server.data_dir, "check"],
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(check.returncode, 1, check.stdout)
            self.assertIn(path + ":3: A not an address", check.stdout)
            refused = "DNS-SERVER ERROR %s: refused: the names it held when last read are still served" % path
            before = server.log_text("dns").count(refused)
            server.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: server.log_text("dns").count(refused) > before, 15),
                            server.log_text("dns"))
            self.assertIn("DNS-SERVER ERROR %s:3: A not an address" % path, server.log_text("dns"))
            self.assertTrue(wait_until(lambda: dig("www.office.lan", "A")[2] ==
                                       ["www.office.lan. A 192.168.1.10"], 15))
            self.assertEqual(dig("new.office.lan", "A")[0], "NXDOMAIN")
        finally:
            with open(path, "w") as f:
                f.write(good + "new IN A 192.168.1.30\n")
        server.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: dig("new.office.lan", "A")[2] ==
                                   ["new.office.lan. A 192.168.1.30"], 15), server.log_text("dns"))
        with open(path, "w") as f:
            f.write(good)
        server.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: dig("new.office.lan", "A")[0] == "NXDOMAIN", 15))


if __name__ == "__main__":
    unittest.main()
