"""The SMTP server with TLS and AUTH end to end: STARTTLS on port 25, TLS from
the first byte on 465, submission on 587, driven by smtplib, swaks, openssl
s_client and raw sockets, with a CA the test makes."""

import base64
import hashlib
import hmac
import os
import shutil
import signal
import smtplib
import socket
import subprocess
import time
import unittest

import pelmar_harness
import testca

USERS = "alice\tSecr3t!pw\nbob\tSecr3t!pw\n"
OUTSIDE = "10.9.9.9"  # a source address that is no loopback address

BASE_CONF = {
    "ServerName": "mail.test",
    "Domain": "local.test",
    "SmtpBindAddr": "127.0.0.1",
    "LogLevel": "4",
    "QueueAlways": "0",
    "AutoMuaAlways": "0",
    "AuthTimeOut": "1",
    "AllowHosts": "127.0.0.1",
}


def setUpModule():
    global CA, CERT
    subprocess.run(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"], check=False,
                   stderr=subprocess.DEVNULL)
    CA = testca.TestCa.temporary()
    CERT = CA.issue("mx", ["mail.test"])


def tearDownModule():
    CA.remove()


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


class Raw(pelmar_harness.LineClient):
    """A raw SMTP client that reads multi-line replies whole."""

    def __init__(self, port=25, source=None):
        super().__init__(port, source=source)

    def replies(self, line):
        """Sends a line and reads every line of the reply."""
        self.send(line + "\r\n")
        return self.read_reply()

    def read_reply(self):
        lines = [self.reply()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.reply())
        return lines


class TlsCase(unittest.TestCase):
    CONF = {}

    @classmethod
    def setUpClass(cls):
        conf = dict(BASE_CONF, TlsCertFile=CERT.chain, TlsKeyFile=CERT.key, SmtpsPort="465",
                    SubmissionPort="587", Size="100000", SmtpServerTimeOut="3")
        conf.update(cls.CONF)
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text(conf),
            "user.conf": USERS,
        })
        cls.server.start(tcp=[25, 465, 587])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def messages(self, user):
        return [m for _, m in self.server.messages(user)]

    def wait_messages(self, user, count):
        self.assertTrue(pelmar_harness.wait_until(lambda: len(self.messages(user)) >= count, 10),
                        self.server.log_text())
        return self.messages(user)


class StartTlsTest(TlsCase):
    def test_smtplib_starttls_login_and_send(self):
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as smtp:
            smtp.ehlo("client.test")
            self.assertIn("starttls", smtp.esmtp_features)
            self.assertEqual(smtp.esmtp_features["size"], "100000")
            self.assertIn("pipelining", smtp.esmtp_features)
            self.assertIn("8bitmime", smtp.esmtp_features)
            self.assertNotIn("enhancedstatuscodes", smtp.esmtp_features)
            smtp.starttls(context=CA.client_context())
            smtp.ehlo("client.test")
            self.assertNotIn("starttls", smtp.esmtp_features)
            self.assertEqual(smtp.esmtp_features["auth"].split(), ["PLAIN", "LOGIN", "CRAM-MD5"])
            smtp.login("alice", "Secr3t!pw")
            smtp.sendmail("alice@local.test", ["bob@local.test"],
                          b"Subject: over tls\r\n\r\nbody\r\n")
        message = self.wait_messages("bob", 1)[-1]
        self.assertRegex(message, rb"Received: from localhost \(\[127\.0\.0\.1\]\) by mail\.test")
        self.assertRegex(message.replace(b"\r\n", b""),
                         rb"\(using TLSv1\.3 TLS_\w+ \(\d+ bits\)\); ")
        log = self.server.log_text()
        self.assertRegex(log, r"SMTP-SERVER TLS TLSv1\.3 TLS_\w+ \(\d+ bits\) from localhost\[127\.0\.0\.1\]")
        self.assertIn("SMTP-SERVER AUTH alice Login from localhost[127.0.0.1]", log)
        self.assertNotIn("Secr3t", log)
        self.assertNotIn(b64("\0alice\0Secr3t!pw"), log)

    def test_smtp_ssl_on_465(self):
        with smtplib.SMTP_SSL("127.0.0.1", 465, context=CA.client_context(), timeout=10) as smtp:
            smtp.ehlo("client.test")
            self.assertNotIn("starttls", smtp.esmtp_features)
            smtp.login("bob", "Secr3t!pw")
            smtp.sendmail("bob@local.test", ["alice@local.test"], b"Subject: 465\r\n\r\nbody\r\n")
        self.assertTrue(any(b"Subject: 465" in m and b"(using TLSv1.3" in m.replace(b"\r\n", b"")
                            for m in self.wait_messages("alice", 1)))

    def test_swaks_tls_and_tls_on_connect(self):
        for label, args in (("--tls", ["--tls", "-p", "25"]), ("--tlsc", ["--tlsc", "-p", "465"])):
            with self.subTest(label):
                before = len(self.messages("alice"))
                run = subprocess.run(
                    ["swaks", "-s", "127.0.0.1", *args, "--to", "alice@local.test",
                     "--from", "bob@local.test", "--auth", "LOGIN", "--auth-user", "bob",
                     "--auth-password", "Secr3t!pw", "--header", "Subject: swaks " + label,
                     "--timeout", "10"],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("235 Authentication successful", run.stdout)
                self.wait_messages("alice", before + 1)

    def test_openssl_s_client(self):
        for label, args in (("starttls", ["-connect", "127.0.0.1:25", "-starttls", "smtp"]),
                            ("implicit", ["-connect", "127.0.0.1:465"])):
            with self.subTest(label):
                run = subprocess.run(
                    ["openssl", "s_client", *args, "-CAfile", CA.cert, "-verify_hostname",
                     "mail.test", "-verify_return_error", "-quiet", "-crlf"],
                    input="EHLO client.test\nQUIT\n", capture_output=True, text=True, timeout=30)
                self.assertIn("250-mail.test Helo localhost[127.0.0.1]", run.stdout, run.stderr)
                self.assertIn("250 AUTH PLAIN LOGIN CRAM-MD5", run.stdout)
                self.assertIn("221 closing connection", run.stdout)

    def test_commands_pipelined_behind_starttls_are_never_run(self):
        s = Raw()
        s.replies("EHLO client.test")
        s.send("STARTTLS\r\nRSET\r\nMAIL FROM:<injected@evil.test>\r\n")
        self.assertEqual(s.reply(), "220 Ready to start TLS")
        s.start_tls(CA.client_context(), "mail.test")
        # Had the two commands run, their replies would come first, and the
        # session would hold a sender already.
        self.assertEqual(s.replies("NOOP"), ["250 OK"])
        self.assertEqual(s.replies("MAIL FROM:<alice@local.test>"),
                         ["250 alice@local.test... Sender ok"])
        s.close()
        self.assertNotIn("injected@evil.test", self.server.log_text())

    def test_pipelined_commands_are_answered_in_order(self):
        s = Raw()
        s.replies("EHLO client.test")
        s.send("MAIL FROM:<alice@local.test>\r\nRCPT TO:<bob@local.test>\r\n"
               "RCPT TO:<nobody@local.test>\r\nDATA\r\n")
        self.assertEqual([s.reply() for _ in range(4)], [
            "250 alice@local.test... Sender ok", "250 bob@local.test... Recipient ok",
            "550 nobody@local.test... User unknown",
            '354 Enter mail,end with "." on a line by ltself'])
        s.send("Subject: pipelined\r\n\r\nbody\r\n.\r\nQUIT\r\n")
        self.assertEqual([s.reply(), s.reply()], ["250 OK", "221 closing connection"])
        s.close()

    def test_session_starts_over_after_starttls(self):
        s = Raw()
        s.replies("EHLO client.test")
        self.assertEqual(s.replies("STARTTLS"), ["220 Ready to start TLS"])
        s.start_tls(CA.client_context(), "mail.test")
        # HELO is forgotten: a new EHLO is no duplicate.
        self.assertEqual(s.replies("EHLO again.test")[0],
                         "250-mail.test Helo localhost[127.0.0.1], Pleased to meet you.")
        self.assertEqual(s.replies("STARTTLS"), ["503 TLS already active"])
        self.assertEqual(s.replies("QUIT"), ["221 closing connection"])

    def test_hostile_starttls_uses(self):
        s = Raw()
        self.assertEqual(s.replies("STARTTLS now"), ["501 Syntax error (no parameters allowed)"])
        s.replies("MAIL FROM:<alice@local.test>")
        self.assertEqual(s.replies("STARTTLS"),
                         ["503 STARTTLS not permitted during a mail transaction"])
        self.assertEqual(s.replies("RSET"), ["250 Reset state"])
        self.assertEqual(s.replies("STARTTLS"), ["220 Ready to start TLS"])
        s.start_tls(CA.client_context(), "mail.test")
        # Garbage under TLS is a command like any other.
        s.sock.sendall(bytes(range(1, 256)).replace(b"\n", b"") + b"\r\n")
        self.assertEqual(s.read_reply(), ["500 Command unrecognized"])
        self.assertEqual(s.replies("NOOP"), ["250 OK"])
        s.close()

    def test_broken_handshakes_end_without_holding_a_worker(self):
        # Plain text to the TLS port: at most an alert, and the close at once.
        plain = socket.create_connection(("127.0.0.1", 465), timeout=10)
        plain.sendall(b"EHLO client.test\r\n")
        start = time.monotonic()
        answer = b""
        try:
            while chunk := plain.recv(1000):
                answer += chunk
        except ConnectionResetError:
            pass
        self.assertLess(time.monotonic() - start, 2)
        self.assertNotIn(b"250", answer)
        plain.close()
        # A handshake that never completes ends with the line time-out (3 s).
        for port, opening in ((465, b""), (25, b"STARTTLS\r\n")):
            with self.subTest(port=port):
                silent = socket.create_connection(("127.0.0.1", port), timeout=10)
                if opening:
                    silent.recv(1000)
                    silent.sendall(opening)
                start = time.monotonic()
                data = b""
                while True:
                    chunk = silent.recv(1000)
                    if not chunk:
                        break
                    data += chunk
                self.assertLess(time.monotonic() - start, 8)
                silent.close()
        # The first failure of a minute is logged, the others only counted.
        self.assertIn("SMTP-SERVER ERROR TLS handshake failed (",
                      self.server.log_text())
        with smtplib.SMTP_SSL("127.0.0.1", 465, context=CA.client_context(), timeout=10) as smtp:
            self.assertEqual(smtp.noop()[0], 250)

    def test_failed_auth_is_paused_and_never_logged(self):
        s = Raw()
        s.replies("EHLO client.test")
        start = time.monotonic()
        wrong = b64("\0alice\0Wr0ng!pw")
        self.assertEqual(s.replies("AUTH PLAIN " + wrong), ["535 Authentication failed"])
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertEqual(s.replies("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])
        self.assertEqual(s.replies(b64("alice")), ["334 UGFzc3dvcmQ6"])
        self.assertEqual(s.replies(b64("Secr3t!pw")), ["235 Authentication successful"])
        self.assertEqual(s.replies("AUTH PLAIN " + wrong), ["503 Already authenticated"])
        s.close()
        log = self.server.log_text()
        self.assertIn("SMTP-SERVER ERROR [AUTH] Login refused for alice from localhost[127.0.0.1]",
                      log)
        for secret in (wrong, "Wr0ng", b64("Secr3t!pw"), "Secr3t"):
            self.assertNotIn(secret, log)

    def test_third_failed_auth_ends_the_session_with_421(self):
        s = Raw()
        wrong = b64("\0alice\0Wr0ng!pw")
        for _ in range(2):
            self.assertEqual(s.replies("AUTH PLAIN " + wrong), ["535 Authentication failed"])
        # A command sent behind the third one is never answered.
        s.send("AUTH PLAIN " + wrong + "\r\nNOOP\r\n")
        self.assertEqual(s.reply(), "535 Authentication failed")
        self.assertEqual(s.reply(),
                         "421 mail.test Too many failed logins, closing transmission channel")
        self.assertEqual(s.file.readline(), b"")
        s.close()
        self.assertTrue(self.server.wait_for_log(
            "SMTP-SERVER ERROR [AUTH] Too many failed logins from localhost[127.0.0.1]"))

    def test_cleartext_mechanisms_need_tls_off_loopback(self):
        s = Raw(source=OUTSIDE)
        lines = s.replies("EHLO outside.test")
        self.assertEqual(lines[-1], "250 AUTH CRAM-MD5")
        self.assertIn("250-STARTTLS", lines)
        self.assertEqual(s.replies("AUTH PLAIN " + b64("\0alice\0Secr3t!pw")),
                         ["538 Encryption required for requested authentication mechanism"])
        challenge = s.replies("AUTH CRAM-MD5")[0]
        self.assertTrue(challenge.startswith("334 "))
        stamp = base64.b64decode(challenge[4:])
        digest = hmac.new(b"Secr3t!pw", stamp, hashlib.md5).hexdigest()
        self.assertEqual(s.replies(b64("alice " + digest)), ["235 Authentication successful"])
        # Relaying from outside needs the login.
        s.replies("MAIL FROM:<alice@local.test>")
        self.assertEqual(s.replies("RCPT TO:<someone@remote.test>"),
                         ["250 someone@remote.test... Recipient ok"])
        s.close()
        with smtplib.SMTP("127.0.0.1", 25, source_address=(OUTSIDE, 0), timeout=10) as smtp:
            smtp.starttls(context=CA.client_context())
            smtp.ehlo("outside.test")
            self.assertEqual(smtp.esmtp_features["auth"].split(), ["PLAIN", "LOGIN", "CRAM-MD5"])
            smtp.mail("alice@local.test")
            self.assertEqual(smtp.rcpt("someone@remote.test")[0], 553)
        self.assertIn("SMTP-SERVER AUTH Relay operation (someone@remote.test) by alice", self.server.log_text())


class SubmissionTest(TlsCase):
    def test_relaying_on_587_needs_auth_even_from_an_allowed_host(self):
        with smtplib.SMTP("127.0.0.1", 587, timeout=10) as smtp:
            smtp.ehlo("client.test")
            smtp.mail("alice@local.test")
            self.assertEqual(smtp.rcpt("bob@local.test")[0], 250)
            self.assertEqual(smtp.rcpt("far@remote.test")[0], 553)
            smtp.rset()
            smtp.starttls(context=CA.client_context())
            smtp.ehlo("client.test")
            smtp.login("alice", "Secr3t!pw")
            smtp.sendmail("alice@local.test", ["far@remote.test"], b"Subject: out\r\n\r\nbody\r\n")
        queued = self.wait_messages(None, 1)
        self.assertIn(b"Subject: out", queued[-1])


class ReloadTest(unittest.TestCase):
    def test_a_restart_takes_a_renewed_certificate(self):
        chain, key = os.path.join(CA.directory, "live.pem"), os.path.join(CA.directory, "live.key")
        first = CA.issue("first", ["mail.test"])
        shutil.copy(first.chain, chain)
        shutil.copy(first.key, key)
        conf = dict(BASE_CONF, TlsCertFile=chain, TlsKeyFile=key, SmtpsPort="465")
        with pelmar_harness.PelmarServer({
                "mail.conf": pelmar_harness.settings_text(conf),
                "user.conf": USERS}) as server:
            server.start(tcp=[465])

            def served():
                with socket.create_connection(("127.0.0.1", 465), timeout=10) as plain:
                    with CA.client_context().wrap_socket(plain, server_hostname="mail.test") as tls:
                        return tls.getpeercert()["serialNumber"]

            before = served()
            renewed = CA.issue("renewed", ["mail.test"])
            shutil.copy(renewed.chain, chain)
            shutil.copy(renewed.key, key)
            server.send_signal(signal.SIGHUP)
            self.assertTrue(pelmar_harness.wait_until(
                lambda: server.log_text().count("SMTP-SERVER Started. [127.0.0.1:465(TCP)]") == 2))
            after = pelmar_harness.wait_until(lambda: served() != before and served(), 10)
            self.assertTrue(after)
            self.assertNotEqual(after, before)


class WithoutTlsKeysTest(unittest.TestCase):
    """A data directory without the new keys: the dialogues of before, with
    only the extension lines added to EHLO."""

    def test_dialogue_and_ports_as_before(self):
        with pelmar_harness.PelmarServer({
                "mail.conf": pelmar_harness.settings_text(BASE_CONF),
                "user.conf": USERS}) as server:
            server.start(tcp=[25])
            s = Raw()
            self.assertRegex(s.greeting, r"^220 mail\.test SMTP Pelmar ")
            self.assertEqual(s.replies("EHLO client.test"), [
                "250-mail.test Helo localhost[127.0.0.1], Pleased to meet you.",
                "250-PIPELINING", "250-8BITMIME", "250 AUTH PLAIN LOGIN CRAM-MD5"])
            self.assertEqual(s.replies("STARTTLS"), ["500 Command unrecognized"])
            self.assertEqual(s.replies("HELO again"), ["503 mail.test Duplicate HELO/EHLO"])
            self.assertEqual(s.replies("QUIT"), ["221 closing connection"])
            s.close()
            s = Raw()
            self.assertEqual(s.replies("HELO client.test"),
                             ["250 mail.test Helo localhost[127.0.0.1], Pleased to meet you."])
            s.close()
            for port in (465, 587):
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=5)
            log = server.log_text()
            self.assertNotIn("SMTP-SERVER TLS", log)
            self.assertNotIn("ERROR TLS", log)

    def test_unreadable_certificate_is_logged_once_and_tls_ports_fail(self):
        conf = dict(BASE_CONF, TlsCertFile="/nonexistent/chain.pem", TlsKeyFile=CERT.key)
        # The headless program does not start while its TLS port can't listen.
        with pelmar_harness.PelmarServer({
                "mail.conf": pelmar_harness.settings_text(conf, SmtpsPort="465"),
                "user.conf": USERS}) as server:
            out = subprocess.run(server.command(), capture_output=True, timeout=30)
            self.assertEqual(out.returncode, 1)
            self.assertIn("can't listen on 127.0.0.1:465 (SMTPS, TCP): no usable TLS certificate", out.stderr.decode())
            self.assertIn("SMTP-SERVER Faild. [127.0.0.1:465(TCP)]", server.log_text())
        with pelmar_harness.PelmarServer({
                "mail.conf": pelmar_harness.settings_text(conf),
                "user.conf": USERS}) as server:
            server.start(tcp=[25], log_text="MAIL-SERVER ERROR TLS not available")
            log = server.log_text()
            self.assertEqual(log.count("MAIL-SERVER ERROR TLS not available"), 1, log)
            self.assertIn("/nonexistent/chain.pem", log)
            s = Raw()
            self.assertNotIn("250-STARTTLS", s.replies("EHLO client.test"))
            s.close()


if __name__ == "__main__":
    unittest.main()
