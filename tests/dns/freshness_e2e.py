"""Answers that outlive their TTL, asked by dig of the pelmar binary with nsd
behind it, inside a private network namespace:

    127.0.0.10  the root: delegates fresh.test.
    127.0.0.11  fresh.test.: www (TTL 10), old (TTL 2)
    127.0.0.1   pelmar, iterative from the root, StaleAnswers=3600

An answer in use is asked for again shortly before it runs out, so that it
is still there after its first end although its server has stopped since;
a record its server can no longer be asked for is answered stale (TTL 30),
and a name never asked for is a server failure.
"""

import shutil
import subprocess
import time
import unittest

import authdns
from pelmar_harness import PelmarServer, wait_until

DIG = shutil.which("dig") or "/usr/bin/dig"

FRESH = """\
www 10 IN A 192.0.2.10
old 2 IN A 192.0.2.2
never 10 IN A 192.0.2.3
"""


def dig(name):
    out = subprocess.run([DIG, "@127.0.0.1", "+tries=1", "+time=5", "+noall", "+answer",
                          "+comments", name, "A"], capture_output=True, text=True, timeout=30)
    return out.stdout


def answer(out):
    """(status, [(ttl, address)]) of a dig output."""
    status = out.split("status: ", 1)[1].split(",", 1)[0] if "status: " in out else None
    fields = [line.split() for line in out.splitlines() if not line.startswith(";")]
    records = [(int(f[1]), f[4]) for f in fields if len(f) == 5 and f[3] == "A"]
    return status, records


class FreshnessTest(unittest.TestCase):
    def test_renewed_before_the_end_and_stale_once_unreachable(self):
        servers, hints = authdns.delegated_zones({"fresh.test.": FRESH})
        nsd = authdns.start_nsd(servers)
        server = PelmarServer({
            "dns.conf": "LogLevel=4\nDnssecValidation=0\nBindAddr=127.0.0.1\nPort=53\n"
                        "StaleAnswers=3600\n",
            "named.ca": hints,
            "mail.conf": "SmtpBindAddr=127.0.0.1\nSmtpPort=2525\n",
        })
        try:
            server.start()
            self.assertTrue(wait_until(
                lambda: server.log_text("dns").count("DNS-SERVER Started.") >= 2, 15))
            searches = lambda: server.log_text("dns").count(
                "DNS-SERVER Search Target=www.fresh.test. Type=A")
            self.assertEqual(answer(dig("old.fresh.test")), ("NOERROR", [(2, "192.0.2.2")]))
            first = time.monotonic()
            self.assertEqual(answer(dig("www.fresh.test")), ("NOERROR", [(10, "192.0.2.10")]))
            self.assertEqual(searches(), 1)
            # In use: asked for every fraction of a second until the answer is
            # renewed in its last second.
            renewed = wait_until(lambda: dig("www.fresh.test") and searches() >= 2, 20, 0.2)
            self.assertTrue(renewed, server.log_text("dns"))
            self.assertIn("DNS-SERVER Prefetch www.fresh.test. A", server.log_text("dns"))
            nsd.stop()
            # Past its first end the renewed answer still holds.
            time.sleep(max(0.0, first + 10.5 - time.monotonic()))
            self.assertEqual(answer(dig("www.fresh.test")), ("NOERROR", [(10, "192.0.2.10")]))
            # old.fresh.test. ran out long ago and nobody answers for it now.
            self.assertEqual(answer(dig("old.fresh.test")), ("NOERROR", [(30, "192.0.2.2")]))
            self.assertIn("DNS-SERVER Stale answer for old.fresh.test. A", server.log_text("dns"))
            self.assertEqual(answer(dig("never.fresh.test"))[0], "SERVFAIL")
        finally:
            server.close()
            nsd.stop()


if __name__ == "__main__":
    unittest.main()
