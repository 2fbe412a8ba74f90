"""The TLS of every server port end to end: TLS from the first byte (465,
995), STARTTLS (25, 587) and STLS (110) take TLS 1.3 and, for TLS 1.2, only
ECDHE with AES-GCM or ChaCha20-Poly1305, chosen in the server's order. Probed
with openssl s_client one suite at a time and with testssl.sh, against an RSA
certificate (one that could carry the static RSA suites). A flood of failed
handshakes writes one line a minute and a count."""

import json
import os
import socket
import subprocess
import tempfile
import threading
import unittest

import pelmar_harness
import testca

# Port, and what openssl s_client / testssl.sh call its STARTTLS (None: TLS at once).
PORTS = ((25, "smtp"), (465, None), (587, "smtp"), (110, "pop3"), (995, None))

# TLS 1.2 suites a client may offer alone, and whether the server takes it.
SUITES = (
    ("ECDHE-RSA-AES256-GCM-SHA384", True),
    ("ECDHE-RSA-AES128-GCM-SHA256", True),
    ("ECDHE-RSA-CHACHA20-POLY1305", True),
    ("AES128-SHA", False),             # static RSA, CBC
    ("AES256-GCM-SHA384", False),      # static RSA, AEAD
    ("ECDHE-RSA-AES128-SHA", False),   # forward secret, CBC
    ("ECDHE-RSA-AES256-SHA384", False),
    ("DHE-RSA-AES128-GCM-SHA256", False),
)


def setUpModule():
    global CA, CERT
    CA = testca.TestCa.temporary()
    CERT = CA.issue("rsa", ["mail.test"], key="rsa")


def tearDownModule():
    CA.remove()


def start_server():
    server = pelmar_harness.PelmarServer({
        "mail.conf": pelmar_harness.settings_text({
            "ServerName": "mail.test", "Domain": "local.test", "SmtpBindAddr": "127.0.0.1",
            "Pop3BindAddr": "127.0.0.1", "TlsCertFile": CERT.chain, "TlsKeyFile": CERT.key,
            "SmtpsPort": "465", "SubmissionPort": "587", "Pop3sPort": "995"}),
        "user.conf": "alice\tSecr3t!pw\n"})
    return server.start(tcp=[port for port, _ in PORTS])


def negotiated(port, starttls, *options):
    """The suite a handshake with these s_client options ends with; None when it fails."""
    command = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", CA.cert,
               "-verify_hostname", "mail.test", "-verify_return_error", *options]
    if starttls:
        command += ["-starttls", starttls]
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=30)
    for line in run.stdout.splitlines():
        if ", Cipher is " in line:
            suite = line.split(", Cipher is ")[1].strip()
            return None if suite == "(NONE)" else suite
    return None


class ServerSuitesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = start_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_each_port_takes_only_forward_secret_aead_suites(self):
        for port, starttls in PORTS:
            for suite, taken in SUITES:
                with self.subTest(port=port, suite=suite):
                    self.assertEqual(negotiated(port, starttls, "-tls1_2", "-cipher", suite),
                                     suite if taken else None)

    def test_tls13_and_the_servers_order(self):
        for port, starttls in PORTS:
            with self.subTest(port=port):
                self.assertEqual(negotiated(port, starttls, "-tls1_3"), "TLS_AES_256_GCM_SHA384")
                # The client lists the weaker suite first; the server's order decides.
                self.assertEqual(
                    negotiated(port, starttls, "-tls1_2", "-cipher",
                               "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"),
                    "ECDHE-RSA-AES256-GCM-SHA384")
                self.assertEqual(
                    negotiated(port, starttls, "-tls1_3", "-ciphersuites",
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"),
                    "TLS_AES_256_GCM_SHA384")

    def test_testssl_finds_only_forward_secret_aead_suites_in_server_order(self):
        for port, starttls in ((465, None), (110, "pop3")):
            with self.subTest(port=port):
                findings = self.run_testssl(port, starttls)
                suites = [f["finding"] for f in findings if f["id"].startswith("cipher-tls")]
                self.assertTrue(any("TLS_AES_256_GCM_SHA384" in s for s in suites), findings)
                self.assertTrue(any("ECDHE-RSA-AES256-GCM-SHA384" in s for s in suites))
                for suite in suites:
                    self.assertRegex(suite, r"^TLS 1\.[23] .* ECDH \d+ +(AESGCM|ChaCha20) ")
                order = [f for f in findings if f["id"] == "cipher_order"]
                self.assertEqual([f["severity"] for f in order], ["OK"], order)

    def run_testssl(self, port, starttls):
        handle, path = tempfile.mkstemp(suffix=".json")
        os.close(handle)
        os.remove(path)  # testssl.sh writes a new file only
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
        command = ["testssl", "--quiet", "--color", "0", "--warnings", "off", "-E", "-P",
                   "--jsonfile", path]
        if starttls:
            command += ["-t", starttls]
        run = subprocess.run(command + [f"127.0.0.1:{port}"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=300)
        self.assertTrue(os.path.exists(path), run.stdout + run.stderr)
        with open(path) as f:
            return json.load(f)


class FailedHandshakeLogTest(unittest.TestCase):
    FLOOD = 40  # clear text to a TLS port, per port

    def test_a_flood_writes_the_first_line_and_a_count(self):
        server = start_server()
        self.addCleanup(server.close)

        def flood(port):
            for _ in range(self.FLOOD):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
                    plain.sendall(b"EHLO flood.test\r\n")
                    try:
                        while plain.recv(1000):
                            pass
                    except ConnectionResetError:
                        pass

        threads = [threading.Thread(target=flood, args=(port,)) for port in (465, 995)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        # Each session ended with its failure written or counted; the count
        # goes out as the server stops.
        self.assertEqual(server.stop(), 0)
        log = server.log_text()
        for prefix in ("SMTP-SERVER", "POP3-SERVER"):
            with self.subTest(prefix):
                self.assertEqual(log.count(f"{prefix} ERROR TLS handshake failed ("), 1, log)
                self.assertRegex(log, rf"\] {prefix} ERROR TLS handshake failed \(.*\) from "
                                      r"localhost\[127\.0\.0\.1\]")
                self.assertIn(f"{prefix} ERROR TLS handshake failed {self.FLOOD - 1} more times "
                              "within a minute", log)


if __name__ == "__main__":
    unittest.main()
