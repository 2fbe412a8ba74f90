"""Queries sent to the DNS server while SIGHUP rebuilds the services, again
and again: every one is answered (inside a private network namespace, nsd
on 127.0.0.10 serving the root and test., pelmar on 127.0.0.1)."""

import shutil
import signal
import subprocess
import threading
import time
import unittest

import authdns
from pelmar_harness import PelmarServer, wait_until

DIG = shutil.which("dig") or "/usr/bin/dig"

ZONES = {"127.0.0.10": {
    ".": authdns.root_zone("test. IN NS ns.test.\nns.test. IN A 127.0.0.10\n"),
    "test.": authdns.SOA + "@ IN NS ns\nns IN A 127.0.0.10\nwww IN A 192.0.2.80\n",
}}


class Asker(threading.Thread):
    """One question after another, each waited for up to 5 seconds."""

    def __init__(self, qtype):
        super().__init__(daemon=True)
        self.qtype = qtype
        self.running = True
        self.answered = 0
        self.failures = []

    def run(self):
        while self.running:
            sent = time.monotonic()
            answer = authdns.query("127.0.0.1", "www.test.", self.qtype, rd=True, timeout=5.0)
            if answer is None:
                self.failures.append("no answer to the question sent at %.3f" % sent)
            elif answer[3] & 0x0F != 0:
                self.failures.append("rcode %d" % (answer[3] & 0x0F))
            else:
                self.answered += 1
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.join()


class ReloadTest(unittest.TestCase):
    def test_no_query_goes_unanswered_across_reloads(self):
        with authdns.start_nsd(ZONES), PelmarServer({
            "dns.conf": "LogLevel=2\nDnssecValidation=0\nBindAddr=127.0.0.1\nPort=53\n",
            "named.ca": authdns.named_ca({"a.root.": "127.0.0.10"}),
            "mail.conf": "SmtpPort=2525\n",
        }) as server:
            server.start()
            started = lambda: server.log_text("dns").count("DNS-SERVER Started. [127.0.0.1:53(UDP)]")
            self.assertTrue(wait_until(lambda: started() >= 1, 15))
            askers = [Asker(1), Asker(28)]
            for asker in askers:
                asker.start()
            try:
                for reload in range(10):
                    server.send_signal(signal.SIGHUP)
                    self.assertTrue(wait_until(lambda: started() >= reload + 2, 15))
                    time.sleep(0.2)
            finally:
                for asker in askers:
                    asker.stop()
            for asker in askers:
                self.assertEqual(asker.failures, [])
                self.assertGreater(asker.answered, 20)
            out = subprocess.run([DIG, "@127.0.0.1", "+tries=1", "+time=5", "www.test", "A"],
                                 capture_output=True, text=True, timeout=30).stdout
            self.assertIn("status: NOERROR", out)
            self.assertEqual(server.process.poll(), None)


if __name__ == "__main__":
    unittest.main()
