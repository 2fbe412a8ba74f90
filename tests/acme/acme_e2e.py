"""The ACME client against pebble, the ACME test server, in the namespace:
a first certificate over http-01 (on a listener of its own or through the
folder of a web server) and over tls-alpn-01, with ECDSA and RSA keys; a renewal that the
running SMTP, POP3 and IMAP listeners serve to new clients while sessions begun
before go on with the old certificate; a CA that refuses, with the old
certificate kept; and retries that outlast a CA that is not up yet, rejected
nonces, slow validations and a validation that fails."""

import imaplib
import os
import poplib
import shutil
import smtplib
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

import pebble_peer
import pelmar_harness
import testca

NAME = "mail.test"


def settings(ca, **extra):
    return pelmar_harness.settings_text({
        "ServerName": NAME, "Domain": "local.test", "SmtpBindAddr": "127.0.0.1",
        "Pop3BindAddr": "127.0.0.1", "AcmeNames": NAME, "AcmeAcceptTerms": "1",
        "AcmeDirectory": ca.directory, "TlsCaFile": ca.https_ca, "AcmeRetry": "1"}, **extra)


def s_client(port, starttls, ca_file, key_bits=None):
    """Whether a new openssl s_client verifies the server's certificate for
    NAME against `ca_file` (and finds a key of `key_bits`)."""
    command = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", ca_file,
               "-verify_hostname", NAME, "-verify_return_error"]
    if starttls:
        command += ["-starttls", starttls]
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=30)
    bits = key_bits is None or f"Server public key is {key_bits} bit" in run.stdout
    return "Verify return code: 0 (ok)" in run.stdout and bits


def listening(port):
    return pelmar_harness._listening(port, False)


def served_from(ca, ports, key_bits=None):
    """Whether a new s_client on each (port, STARTTLS kind or None for TLS at
    once) verifies a certificate that pebble issued."""
    handle, roots = tempfile.mkstemp(suffix=".pem")
    with os.fdopen(handle, "w") as f:
        f.write(ca.root())
    try:
        return all(s_client(port, kind, roots, key_bits) for port, kind in ports)
    finally:
        os.remove(roots)


def install_old_certificate(server, cert):
    """A certificate of the ACME client's from before, as it keeps them."""
    folder = server.path("acme", "live", "1")
    os.makedirs(folder)
    with open(cert.chain, "rb") as f:
        server.write_file("acme/live/1/cert.pem", f.read())
    with open(cert.key, "rb") as f:
        server.write_file("acme/live/1/key.pem", f.read())
    os.symlink("live/1", server.path("acme", "current"))


class WebServer:
    """python's http.server serving a folder on 127.0.0.1:80, as a web server
    that already holds the port."""

    def __init__(self, folder):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "http.server", "80", "--bind", "127.0.0.1", "--directory",
             folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not pelmar_harness.wait_until(lambda: listening(80)):
            raise AssertionError("the web server does not listen")

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class FirstCertificateTest(unittest.TestCase):
    def test_each_challenge_gets_a_certificate_the_listeners_serve(self):
        webroot = tempfile.mkdtemp(prefix="pelmar-webroot-")
        cases = (
            # label, settings, key bits, web server on port 80
            ("http-01", {"AcmeChallenge": "http-01"}, 256, False),
            ("tls-alpn-01", {"AcmeChallenge": "tls-alpn-01", "AcmeKeyType": "rsa"}, 2048, False),
            ("http-01", {"AcmeWebroot": webroot}, 256, True),
        )
        for challenge, extra, bits, web in cases:
            # The SMTPS port listens before there is a certificate.
            with self.subTest(challenge, **extra), pebble_peer.PebblePeer() as ca, \
                    pelmar_harness.PelmarServer({"mail.conf": settings(
                        ca, SmtpsPort="465", **extra)}) as server:
                web_server = WebServer(webroot) if web else None
                try:
                    server.start(tcp=[25, 110, 465])
                    self.assertTrue(server.wait_for_log(f"({challenge})", timeout=30),
                                    server.log_text())
                    self.assertTrue(server.wait_for_log("ACME-CLIENT certificate for mail.test "
                                                        "obtained", timeout=60), server.log_text())
                finally:
                    if web_server:
                        web_server.close()
                self.assertTrue(served_from(ca, [(25, "smtp"), (110, "pop3"), (465, None)], bits))
                # The challenge's listener is gone with its challenge, its answers too.
                self.assertFalse(listening(80) or listening(443))
                self.assertEqual(os.listdir(os.path.join(webroot, ".well-known", "acme-challenge"))
                                 if web else [], [])
                for name, mode in (("account.key", 0o600), ("current/key.pem", 0o600)):
                    self.assertEqual(stat.S_IMODE(os.stat(server.path("acme", name)).st_mode), mode)
                self.assertNotIn("ACME-CLIENT ERROR", server.log_text())
        shutil.rmtree(webroot)


class RenewalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.old_ca = testca.TestCa.temporary()
        # Two thirds of its lifetime are over, and it expires within 14 days.
        cls.old = cls.old_ca.issue("old", [NAME], days=(-60, 10))

    @classmethod
    def tearDownClass(cls):
        cls.old_ca.remove()

    def old_context(self):
        return ssl.create_default_context(cafile=self.old_ca.cert)

    def test_renewal_is_served_to_new_sessions_while_older_ones_go_on(self):
        ca = pebble_peer.PebblePeer(env={"PEBBLE_WFE_NONCEREJECT": "30"})
        with pelmar_harness.PelmarServer({"mail.conf": settings(ca, ImapBindAddr="127.0.0.1"),
                                          "user.conf": "alice\tSecr3t!pw\n"}) as server:
            install_old_certificate(server, self.old)
            server.start(tcp=[25, 110, 143])
            # The CA is not up yet: the client tries again and again, and warns
            # of the certificate that expires within 14 days.
            self.assertTrue(server.wait_for_log("next try in 2 s", timeout=30), server.log_text())
            self.assertIn("ACME-CLIENT ERROR the certificate for mail.test expires on",
                          server.log_text())
            smtp = smtplib.SMTP("127.0.0.1", 25, timeout=30)
            smtp.starttls(context=self.old_context())
            pop = poplib.POP3("127.0.0.1", 110, timeout=30)
            pop.stls(context=self.old_context())
            pop.user("alice")
            pop.pass_("Secr3t!pw")
            imap = imaplib.IMAP4("127.0.0.1", 143, timeout=30)
            imap.starttls(ssl_context=self.old_context())
            imap.login("alice", "Secr3t!pw")
            with ca:
                self.assertTrue(server.wait_for_log("ACME-CLIENT certificate for mail.test "
                                                    "obtained", timeout=90), server.log_text())
                self.assertTrue(served_from(ca, [(25, "smtp"), (110, "pop3"), (143, "imap")]))
            # The sessions begun before go on over the old certificate.
            self.assertEqual(smtp.noop()[0], 250)
            smtp.sendmail("bob@example.org", ["alice@local.test"], "Subject: on\r\n\r\nbody\r\n")
            smtp.quit()
            self.assertTrue(pop.noop().startswith(b"+OK"))
            self.assertEqual(pop.stat()[0], 0)
            pop.quit()
            self.assertEqual(len(server.messages("alice")), 1)
            self.assertEqual(imap.select("INBOX")[0], "OK")
            imap.logout()

    def test_a_refusing_ca_leaves_the_old_certificate_in_service(self):
        with pebble_peer.PebblePeer(refuse_accounts=True) as ca, pelmar_harness.PelmarServer(
                {"mail.conf": settings(ca)}) as server:
            install_old_certificate(server, self.old)
            server.start(tcp=[25, 110])
            self.assertTrue(server.wait_for_log("externalAccountRequired", timeout=30),
                            server.log_text())
            self.assertIn("ACME-CLIENT ERROR no certificate for mail.test", server.log_text())
            self.assertTrue(s_client(25, "smtp", self.old_ca.cert))
            self.assertTrue(s_client(110, "pop3", self.old_ca.cert))
            self.assertEqual(os.readlink(server.path("acme", "current")), "live/1")


class RetryTest(unittest.TestCase):
    def test_failed_validations_and_rejected_nonces_are_outlasted(self):
        env = {"PEBBLE_WFE_NONCEREJECT": "50", "PEBBLE_VA_SLEEPTIME": "2",
               "PEBBLE_AUTHZREUSE": "50"}
        with pebble_peer.PebblePeer(env=env) as ca, pelmar_harness.PelmarServer(
                {"mail.conf": settings(ca, AcmeChallenge="http-01")}) as server:
            pebble_peer.set_servfail(NAME + ".", True)
            server.start(tcp=[25])
            self.assertTrue(server.wait_for_log("ACME-CLIENT ERROR no certificate for mail.test: "
                                                "mail.test:", timeout=90), server.log_text())
            pebble_peer.set_servfail(NAME + ".", False)
            self.assertTrue(server.wait_for_log("ACME-CLIENT certificate for mail.test "
                                                "obtained", timeout=120), server.log_text())
            self.assertTrue(served_from(ca, [(25, "smtp")]))


if __name__ == "__main__":
    unittest.main()
