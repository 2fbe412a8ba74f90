"""The POP3 server with TLS end to end: CAPA, STLS on port 110, TLS from the
first byte on 995 and the setting that refuses USER/PASS before TLS, driven
by poplib, fetchmail, openssl s_client and raw sockets, with a CA the test
makes."""

import os
import poplib
import shutil
import smtplib
import socket
import subprocess
import tempfile
import time
import unittest

import pelmar_harness
import testca

PASSWORD = "Secr3t!pw"
USERS = f"alice\t{PASSWORD}\nbob\t{PASSWORD}\n"

BASE_CONF = {
    "ServerName": "mail.test",
    "Domain": "local.test",
    "SmtpBindAddr": "127.0.0.1",
    "Pop3BindAddr": "127.0.0.1",
    "LogLevel": "4",
    "QueueAlways": "0",
    "AutoMuaAlways": "0",
    "AuthTimeOut": "1",
}


def setUpModule():
    global CA, CERT
    CA = testca.TestCa.temporary()
    CERT = CA.issue("mx", ["mail.test"])


def tearDownModule():
    CA.remove()


class Raw(pelmar_harness.LineClient):
    def __init__(self, port=110):
        super().__init__(port)

    def multi(self, line):
        """A command with a multi-line answer: its lines up to the ".", or the one -ERR line."""
        lines = [self.cmd(line)]
        if lines[0].startswith("+OK"):
            while lines[-1] != ".":
                lines.append(self.reply())
        return lines


class Pop3TlsCase(unittest.TestCase):
    CONF = {}

    @classmethod
    def setUpClass(cls):
        conf = dict(BASE_CONF, TlsCertFile=CERT.chain, TlsKeyFile=CERT.key, Pop3sPort="995",
                    Pop3ServerTimeOut="3")
        conf.update(cls.CONF)
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text(conf),
            "user.conf": USERS,
        })
        cls.server.start(tcp=[25, 110, 995])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def store(self, user, subject):
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as smtp:
            smtp.sendmail("sender@local.test", [f"{user}@local.test"],
                          f"Subject: {subject}\r\n\r\nbody of {subject}\r\n".encode())


class StlsTest(Pop3TlsCase):
    def test_capa_before_and_after_stls(self):
        s = Raw()
        self.assertEqual(s.multi("CAPA"),
                         ["+OK Capability list follows", "TOP", "UIDL", "USER", "STLS", "."])
        self.assertEqual(s.cmd("STLS"), "+OK Begin TLS negotiation")
        s.start_tls(CA.client_context(), "mail.test")
        self.assertEqual(s.multi("CAPA"), ["+OK Capability list follows", "TOP", "UIDL", "USER", "."])
        self.assertEqual(s.cmd("STLS"), "-ERR Command not permitted when TLS active")
        self.assertEqual(s.cmd("USER alice"), "+OK Password required for alice.")
        self.assertEqual(s.multi("CAPA"), ["+OK Capability list follows", "TOP", "UIDL", "."])
        s.close()
        self.assertRegex(self.server.log_text(),
                         r"POP3-SERVER TLS TLSv1\.3 TLS_\w+ \(\d+ bits\) from localhost\[127\.0\.0\.1\]")

    def test_poplib_stls_and_pop3_ssl_retrieve(self):
        self.store("alice", "first")
        p = poplib.POP3("127.0.0.1", 110, timeout=10)
        self.assertIn(b"STLS", [c.encode() for c in p.capa()])
        p.stls(context=CA.client_context())
        p.user("alice")
        p.pass_(PASSWORD)
        self.assertEqual(p.stat()[0], 1)
        self.assertIn(b"body of first", b"\n".join(p.retr(1)[1]))
        p.quit()
        p = poplib.POP3_SSL("127.0.0.1", 995, context=CA.client_context(), timeout=10)
        self.assertNotIn("STLS", p.capa())
        p.user("alice")
        p.pass_(PASSWORD)
        self.assertEqual(p.stat()[0], 1)
        p.dele(1)
        p.quit()

    def test_commands_pipelined_behind_stls_are_never_run(self):
        s = Raw()
        s.send("STLS\r\nUSER alice\r\n")
        self.assertEqual(s.reply(), "+OK Begin TLS negotiation")
        s.start_tls(CA.client_context(), "mail.test")
        # Had USER run in clear, PASS would be taken now.
        self.assertEqual(s.cmd(f"PASS {PASSWORD}"), '-ERR Unknown command "pass"')
        s.close()

    def test_broken_handshakes_end_without_holding_a_worker(self):
        for label, sent, limit in (("plain text", b"USER alice\r\n", 2), ("silence", b"", 8)):
            with self.subTest(label):
                peer = socket.create_connection(("127.0.0.1", 995), timeout=10)
                if sent:
                    peer.sendall(sent)
                start = time.monotonic()
                answer = b""
                try:
                    while chunk := peer.recv(1000):
                        answer += chunk
                except ConnectionResetError:
                    pass
                self.assertLess(time.monotonic() - start, limit)
                self.assertNotIn(b"+OK", answer)
                peer.close()
        # The first failure of a minute is logged, the others only counted.
        self.assertIn("POP3-SERVER ERROR TLS handshake failed (",
                      self.server.log_text())
        p = poplib.POP3_SSL("127.0.0.1", 995, context=CA.client_context(), timeout=10)
        p.quit()

    def test_fetchmail_ssl_on_995(self):
        self.store("bob", "for fetchmail")
        home = tempfile.mkdtemp(prefix="pop3-fetchmail-")
        try:
            rc, out = os.path.join(home, "fetchmailrc"), os.path.join(home, "out")
            with open(rc, "w") as f:
                f.write(f'poll mail.test via 127.0.0.1 protocol pop3 port 995 user "bob" '
                        f'password "{PASSWORD}" ssl sslcertck sslcertfile "{CA.cert}" sslcommonname "mail.test" '
                        f'mda "cat >> {out}"\n')
            os.chmod(rc, 0o600)
            result = subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "--pidfile", os.path.join(home, "pid"), "-i",
                                     os.path.join(home, "ids")],
                                    capture_output=True, timeout=60, env=dict(os.environ, HOME=home))
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(out, "rb") as f:
                self.assertIn(b"body of for fetchmail", f.read())
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_openssl_s_client_starttls_pop3(self):
        run = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:110", "-starttls", "pop3", "-CAfile",
             CA.cert, "-verify_hostname", "mail.test", "-verify_return_error", "-quiet", "-crlf"],
            input="USER alice\nQUIT\n", capture_output=True, text=True, timeout=30)
        self.assertIn("+OK Password required for alice.", run.stdout, run.stderr)
        self.assertIn("+OK Pop Server at mail.test signing off.", run.stdout)


class LoginNeedsTlsTest(Pop3TlsCase):
    CONF = {"Pop3TlsLogin": "1", "Apop": "2"}

    def test_user_and_apop_refused_until_tls(self):
        s = Raw()
        self.assertEqual(s.multi("CAPA"), ["+OK Capability list follows", "TOP", "UIDL", "STLS", "."])
        refusal = "-ERR Command not permitted before TLS (use STLS)"
        self.assertEqual(s.cmd("USER alice"), refusal)
        self.assertEqual(s.cmd("APOP alice 0123456789abcdef0123456789abcdef"), refusal)
        self.assertEqual(s.cmd("STLS"), "+OK Begin TLS negotiation")
        s.start_tls(CA.client_context(), "mail.test")
        self.assertEqual(s.cmd("USER alice"), "+OK Password required for alice.")
        self.assertTrue(s.cmd(f"PASS {PASSWORD}").startswith("+OK alice has"))
        s.close()
        p = poplib.POP3_SSL("127.0.0.1", 995, context=CA.client_context(), timeout=10)
        p.user("bob")
        p.pass_(PASSWORD)
        p.quit()


class WithoutTlsKeysTest(unittest.TestCase):
    def test_capa_without_stls(self):
        with pelmar_harness.PelmarServer({
                "mail.conf": pelmar_harness.settings_text(BASE_CONF),
                "user.conf": USERS}) as server:
            server.start(tcp=[110])
            s = Raw()
            self.assertEqual(s.multi("CAPA"), ["+OK Capability list follows", "TOP", "UIDL", "USER", "."])
            self.assertEqual(s.cmd("STLS"), '-ERR Unknown command "stls"')
            self.assertEqual(s.cmd("USER alice"), "+OK Password required for alice.")
            s.close()


if __name__ == "__main__":
    unittest.main()
