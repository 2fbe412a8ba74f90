"""Certificates that another program renews: the servers take the new one
at a reload, and `pelmar check` warns of one that expires within 14 days or
does not name the server."""

import os
import shutil
import signal
import subprocess
import unittest

import pelmar_harness
import testca

BIN = os.environ["PELMAR_BIN"]


def served_issuer(port, starttls):
    run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-starttls",
                          starttls], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=30)
    for line in run.stdout.splitlines():
        if line.startswith("issuer="):
            return line
    return None


class OutsideCertificateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.first = testca.TestCa.temporary()
        cls.second = testca.TestCa(cls.first.directory + "-second", name="Second Test CA")

    @classmethod
    def tearDownClass(cls):
        cls.first.remove()
        cls.second.remove()

    def test_a_reload_takes_the_certificate_renewed_in_place(self):
        cert = self.first.issue("live", ["mail.test"], days=(-1, 60))
        with pelmar_harness.PelmarServer({"mail.conf": pelmar_harness.settings_text({
                "ServerName": "mail.test", "SmtpBindAddr": "127.0.0.1", "Pop3BindAddr": "127.0.0.1",
                "TlsCertFile": cert.chain, "TlsKeyFile": cert.key})}) as server:
            server.start(tcp=[25, 110])
            self.assertIn("Pelmar Test CA", served_issuer(25, "smtp"))
            renewed = self.second.issue("renewed", ["mail.test"], days=(0, 60))
            shutil.copy(renewed.chain, cert.chain)
            shutil.copy(renewed.key, cert.key)
            server.send_signal(signal.SIGHUP)
            for port, kind in ((25, "smtp"), (110, "pop3")):
                self.assertTrue(pelmar_harness.wait_until(
                    lambda: "Second Test CA" in (served_issuer(port, kind) or "")), kind)

    def test_check_warns_of_a_certificate_that_expires_soon_or_misses_the_name(self):
        cases = (
            ("good", ["mail.test"], (-1, 60), []),
            ("soon", ["mail.test"], (-80, 10), ["expires on"]),
            ("gone", ["mail.test"], (-80, -1), ["expired on"]),
            ("wildcard", ["*.test"], (-1, 60), []),
            ("other", ["other.test"], (-1, 60), ["names other.test, not the server's name mail.test"]),
        )
        for stem, names, days, warnings in cases:
            with self.subTest(stem):
                cert = self.first.issue(stem, names, days=days)
                self.assertWarns(pelmar_harness.settings_text({
                    "ServerName": "mail.test", "TlsCertFile": cert.chain, "TlsKeyFile": cert.key}),
                    [(cert.chain, warning) for warning in warnings])

    def test_check_warns_of_acme_settings_that_ask_for_nothing(self):
        cases = (
            ({"AcmeNames": "mail.test"}, "until AcmeAcceptTerms=1 accepts"),
            ({"AcmeNames": "mail.test", "AcmeAcceptTerms": "1",
              "AcmeDirectory": "http://ca.test/dir"}, "AcmeDirectory http://ca.test/dir is no https"),
            ({"AcmeNames": "mail.test", "AcmeAcceptTerms": "1"}, None),
        )
        for settings, warning in cases:
            with self.subTest(warning), pelmar_harness.PelmarServer() as server:
                expected = [(server.path("mail.conf"), warning)] if warning else []
                self.assertWarns(pelmar_harness.settings_text(settings), expected, server)

    def assertWarns(self, conf, expected, server=None):
        """pelmar check on `conf` warns exactly of `expected`: (file, part of the text)."""
        with server or pelmar_harness.PelmarServer() as server:
            server.write_file("mail.conf", conf)
            run = subprocess.run([BIN, "--data-dir", server.data_dir, "check"],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 0, run.stdout)
            lines = [line for line in run.stdout.splitlines() if ": warning: " in line]
            self.assertEqual(len(lines), len(expected), run.stdout)
            for line, (path, warning) in zip(lines, expected):
                self.assertTrue(line.startswith(path + ": warning: "), line)
                self.assertIn(warning, line)


if __name__ == "__main__":
    unittest.main()
