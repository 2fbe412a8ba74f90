"""DNS blocklists and allowlists end to end: lists served by nsd as the root
of the server's own resolver, clients connecting from loopback addresses
the lists name (listed, not listed, the list's refusal code, listed but
allowlisted, listed but submitting after a login), and a domain list asked
at MAIL FROM; driven by smtplib."""

import os
import smtplib
import subprocess
import unittest

import authdns
import pelmar_harness

ROOT = "127.0.0.10"

ZONE = authdns.root_zone("""\
2.0.0.127.bl.test. IN A 127.0.0.2
test.dbl.test. IN A 127.0.1.2
2.0.0.127.refusing.test. IN A 127.255.255.254
51.0.0.127.bl.test. IN A 127.0.0.2
51.0.0.127.bl.test. IN TXT "Listed; see http://bl.test/q?127.0.0.51"
52.0.0.127.bl.test. IN A 127.255.255.254
54.0.0.127.bl.test. IN A 127.0.0.3
54.0.0.127.wl.test. IN A 127.0.10.2
55.0.0.127.bl.test. IN A 127.0.0.99
spammer.test.dbl.test. IN A 127.0.1.2
spammer.test.dbl.test. IN TXT "Domain listed"
""", root=ROOT)

USERS = "bob\tB0b-Secret!\n"


def attempt(source, sender="alice@sender.test"):
    """The reply code and text the client meets: at the greeting, at MAIL,
    or 250 for a message taken."""
    try:
        with smtplib.SMTP("127.0.0.1", 25, timeout=30, source_address=(source, 0)) as client:
            client.sendmail(sender, ["bob@office.test"], b"Subject: hi\r\n\r\nhello\r\n")
            return 250, ""
    except smtplib.SMTPConnectError as error:
        return error.smtp_code, error.smtp_error.decode()
    except smtplib.SMTPSenderRefused as error:
        return error.smtp_code, error.smtp_error.decode()


class BlocklistCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nsd = authdns.start_nsd({ROOT: {".": ZONE}})
        conf = pelmar_harness.settings_text({
            "ServerName": "mail.test", "Domain": "office.test", "AllowHosts": "127.0.0.200",
            "SubmissionPort": "587", "QueueAlways": "0", "AutoMuaAlways": "0", "MailAuth": "0",
            "DnsBlocklists": "bl.test=127.0.0.[2..11]*2 wl.test=127.0.10.[1..9]*-2",
            "DnsDomainBlocklists": "dbl.test*2", "DnsBlocklistThreshold": "2"})
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": conf, "user.conf": USERS, "dns.conf": "ClientMode=0\nDnssecValidation=0\n",
            "named.ca": authdns.named_ca({"a.root.": ROOT})}).start(tcp=[25, 587])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.nsd.stop()

    def test_client_addresses(self):
        # (source, reply code, text in the reply)
        cases = [
            ("127.0.0.51", 554, "5.7.1 Service unavailable; client [127.0.0.51] blocked using "
                                "bl.test; Listed; see http://bl.test/q?127.0.0.51"),
            ("127.0.0.52", 250, ""),  # the list refused the question: no listing
            ("127.0.0.53", 250, ""),  # not listed
            ("127.0.0.54", 250, ""),  # listed, and allowlisted as much
            ("127.0.0.55", 250, ""),  # an answer outside the pattern
            ("127.0.0.200", 250, ""),  # AllowHosts are never asked about
        ]
        for source, code, text in cases:
            with self.subTest(source=source):
                got, reply = attempt(source)
                self.assertEqual(got, code, reply)
                self.assertIn(text, reply)
        log = self.server.log_text()
        self.assertIn("SMTP-SERVER Blocklisted 127.0.0.51 by bl.test (127.0.0.2, score 2)", log)
        self.assertIn("SMTP-SERVER ERROR DNS list bl.test refused the question for "
                      "52.0.0.127.bl.test.", log)

    def test_a_listed_client_submits_after_logging_in(self):
        with smtplib.SMTP("127.0.0.1", 587, timeout=30, source_address=("127.0.0.51", 0)) as client:
            client.login("bob", "B0b-Secret!")
            client.sendmail("bob@office.test", ["bob@office.test"],
                            b"Subject: from home\r\n\r\nhello\r\n")
        self.assertTrue(pelmar_harness.wait_until(
            lambda: any(b"Subject: from home" in text for _, text in self.server.messages("bob"))))

    def test_sender_domains(self):
        code, reply = attempt("127.0.0.53", sender="someone@spammer.test")
        self.assertEqual(code, 554)
        self.assertIn("sender domain spammer.test blocked using dbl.test; Domain listed", reply)
        self.assertEqual(attempt("127.0.0.53", sender="someone@clean.test")[0], 250)
        self.assertEqual(attempt("127.0.0.200", sender="someone@spammer.test")[0], 250)

    def test_check_asks_each_list(self):
        conf = pelmar_harness.settings_text({
            "DnsBlocklists": "bl.test refusing.test empty.test",
            "DnsDomainBlocklists": "dbl.test"})
        with pelmar_harness.PelmarServer({
                "mail.conf": conf, "dns.conf": "ClientMode=0\nDnssecValidation=0\nBindAddr=127.0.0.1\n",
                "named.ca": authdns.named_ca({"a.root.": ROOT})}) as data:
            checked = subprocess.run([os.environ["PELMAR_BIN"], "--data-dir", data.data_dir,
                                      "check"], capture_output=True, text=True, timeout=60)
        lines = [line for line in checked.stdout.splitlines() if "Blocklists=" in line]
        self.assertEqual(checked.returncode, 0, checked.stdout)
        self.assertEqual(len(lines), 2, checked.stdout)
        self.assertIn("DnsBlocklists=refusing.test: refuses the questions of this resolver "
                      "(127.255.255.254)", lines[0])
        self.assertIn("DnsBlocklists=empty.test: lists nothing for its test entry "
                      "2.0.0.127.empty.test.", lines[1])


if __name__ == "__main__":
    unittest.main()
