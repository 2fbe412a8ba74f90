"""SPF against the published RFC 7208 test suite (the YAML suite that
Debian's python3-spf ships), each scenario's records served by nsd on
loopback and resolved by the system's own resolver.

Every record of a scenario is put into one root zone on 127.0.0.10, so the
resolver asks the root and gets the answers from it. The suite's "SPF"
entries stand for TXT records unless the name has TXT entries of its own
("TXT: NONE" for none); a name marked TIMEOUT without TXT records is
delegated to 127.0.0.99, where nobody answers.
"""

import gzip
import os
import subprocess
import tempfile
import shutil
import unittest

import yaml

import authdns

BUILD = os.environ.get("PELMAR_BUILD", ".")
DRIVER = os.path.join(BUILD, "tests", "mailauth_driver")
SUITE = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz"
DEAD = "127.0.0.99"


def txt_data(value):
    """A TXT record's strings in master-file form (255 bytes at most each)."""
    strings = value if isinstance(value, list) else [value]
    raw = [s.encode("latin-1") if isinstance(s, str) else s for s in strings]
    pieces = []
    for s in raw:
        chunks = [s[i:i + 255] for i in range(0, len(s), 255)] or [b""]
        pieces += chunks
    def quote(b):
        out = ""
        for byte in b:
            ch = chr(byte)
            out += ch if 0x20 < byte < 0x7f and ch not in '"\\;()' else "\\%03d" % byte
        return '"%s"' % out
    return " ".join(quote(p) for p in pieces)


def escape_name(name):
    """An owner name in master-file form: bytes the format gives a meaning escaped."""
    return "".join(c if 0x20 < ord(c) < 0x7f and c not in '"\\;()@$' else "\\%03d" % ord(c)
                   for c in name)


def zone_lines(zonedata):
    lines = []
    for name, records in zonedata.items():
        owner = escape_name(name.rstrip(".") + ".")
        has_txt = any(isinstance(r, dict) and "TXT" in r for r in records)
        real_txt = any(isinstance(r, dict) and r.get("TXT", "NONE") != "NONE" for r in records)
        timeout = "TIMEOUT" in records
        descendants = any(n.lower().endswith("." + name.lower()) for n in zonedata)
        if timeout and not real_txt and not descendants:
            lines.append("%s IN NS ns.dead." % owner)
            continue
        for record in records:
            if not isinstance(record, dict):
                continue
            (kind, value), = record.items()
            if kind == "SPF" and has_txt:
                continue
            if kind in ("SPF", "TXT"):
                if value == "NONE" or value == []:
                    continue
                lines.append("%s IN TXT %s" % (owner, txt_data(value)))
            elif kind == "MX":
                lines.append("%s IN MX %d %s." % (owner, value[0], value[1].rstrip(".")))
            elif kind in ("PTR", "CNAME"):
                lines.append("%s IN %s %s." % (owner, kind, value.rstrip(".")))
            else:
                lines.append("%s IN %s %s" % (owner, kind, value))
    lines.append("ns.dead. IN A %s" % DEAD)
    return "\n".join(lines) + "\n"


class Driver:
    def __init__(self, hints):
        self.dir = tempfile.mkdtemp(prefix="spf-driver-")
        with open(os.path.join(self.dir, "named.ca"), "w") as f:
            f.write(hints)
        with open(os.path.join(self.dir, "dns.conf"), "w") as f:
            f.write("LogLevel=1\nDnssecValidation=0\n")
        self.proc = subprocess.Popen([DRIVER, self.dir + "/"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, encoding="latin-1")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def ask(self, *fields):
        self.proc.stdin.write("\t".join(fields) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n").split("\t")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SpfSuite(unittest.TestCase):
    def test_rfc7208_suite(self):
        with gzip.open(SUITE) as f:
            scenarios = list(yaml.safe_load_all(f))
        hints = authdns.named_ca({"a.root.": "127.0.0.10"})
        self.maxDiff = None
        failures = []
        count = 0
        for scenario in scenarios:
            zone = authdns.root_zone(zone_lines(scenario.get("zonedata") or {}))
            with authdns.start_nsd({"127.0.0.10": {".": zone}}):
                with Driver(hints) as driver:
                    for name, case in scenario["tests"].items():
                        count += 1
                        sender = case["mailfrom"]
                        helo = case["helo"]
                        domain = sender.rsplit("@", 1)[1] if "@" in sender else helo
                        if not sender:
                            sender = "postmaster@" + helo
                        result, explanation = driver.ask("SPF", case["host"], domain, sender, helo)
                        wanted = case["result"]
                        wanted = wanted if isinstance(wanted, list) else [wanted]
                        if result not in wanted:
                            failures.append("%s: %s, wanted %s" % (name, result, wanted))
                        elif result == "fail" and case.get("explanation", "DEFAULT") != "DEFAULT" \
                                and explanation.lower() != case["explanation"].lower():
                            failures.append("%s: explanation %r, wanted %r"
                                            % (name, explanation, case["explanation"]))
        self.assertGreater(count, 150)
        self.assertEqual("\n".join(failures), "")


if __name__ == "__main__":
    unittest.main()
