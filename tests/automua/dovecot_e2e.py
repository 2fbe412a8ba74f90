"""Auto-receive end to end against a real Dovecot as the remote account's
POP3 server: TLS from the first byte on port 995, and STLS on port 110,
with `ssl = required` there so that no password is taken in clear. The
server name is found through the test's root server (nsd), and Dovecot's
certificate comes from a CA the test makes, trusted through TlsCaFile.
"""

import shutil
import signal
import tempfile
import unittest

import authdns
import dovecot_peer
import testca
from pelmar_harness import PelmarServer, wait_until

PASSWORD = "Secr3t!pw"
REMOTE_PASSWORD = "Rem0te-Passw0rd"
DOVECOT = "127.0.0.20"
ROOT = "127.0.0.10"
SERVER = "pop.provider.test"

# As an MTA leaves it: LF line ends, a line that starts with a dot.
MESSAGE = (b"From: carol@elsewhere.test\nSubject: %s\n\n.a leading dot\n"
           b">From the body\nlast line\n")


def wire_form(text):
    """The message as RETR carries it, which is how the local box keeps it."""
    lines = text.decode().split("\n")[:-1]
    return "".join(("." + l if l.startswith(".") else l) + "\r\n" for l in lines).encode()


@unittest.skipUnless(dovecot_peer.available(), "Dovecot needs real root in the namespace")
class DovecotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca_dir = tempfile.mkdtemp(prefix="dovecot-ca-")
        cls.ca = testca.TestCa(cls.ca_dir)
        cert = cls.ca.issue("pop", [SERVER], ip=None)
        cls.dns = authdns.start_nsd(
            {ROOT: {".": authdns.root_zone("%s. IN A %s\n" % (SERVER, DOVECOT), root=ROOT)}})
        cls.dovecot = dovecot_peer.DovecotPeer(
            DOVECOT, {"bob": REMOTE_PASSWORD, "carol": REMOTE_PASSWORD}, cert).start()

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.close()
        cls.dns.stop()
        shutil.rmtree(cls.ca_dir, ignore_errors=True)

    def fetch(self, user, port, action, count):
        """Gives the remote user `count` messages, has a local server fetch them
        from `port` into alice's box; returns (local server, the messages)."""
        sent = [MESSAGE % (b"%s %d" % (user.encode(), i)) for i in range(count)]
        for text in sent:
            self.dovecot.deliver(user, text)
        local = PelmarServer({
            "mail.conf": "ServerName=mx.here.test\nDomain=here.test\nSmtpBindAddr=127.0.0.1\n"
                         "LogLevel=4\nQueueAlways=0\nAutoMuaAlways=1\nTlsCaFile=%s\n" % self.ca.cert,
            "user.conf": "alice\t%s\n" % PASSWORD,
            "dns.conf": "ClientMode=0\nDnssecValidation=0\n",
            "named.ca": authdns.named_ca({"a.root.": ROOT}),
            "auto0000.conf": "Interval=0\nServer=%s\nPort=%d\nUser=%s\nPass=%s\n"
                             "Distnation=alice\nAction=%s\n"
                             % (SERVER, port, user, REMOTE_PASSWORD, action)})
        self.addCleanup(local.close)
        local.start(tcp=[25], log_text="AUTO-MUA Started. [%s:%d(%s)]" % (SERVER, port, user))
        local.send_signal(signal.SIGUSR2)
        self.assertTrue(wait_until(lambda: len(local.messages("alice")) == count, 30),
                        local.log_text()[-3000:] + self.dovecot.log()[-3000:])
        self.assertEqual(sorted(text for _, text in local.messages("alice")),
                         sorted(wire_form(text) for text in sent))
        # Dovecot logged the login as made under TLS.
        self.assertTrue(self.dovecot.wait_log("Login: user=<%s>" % user), self.dovecot.log())
        self.assertRegex(self.dovecot.log(), r"pop3-login: Info: Login: user=<%s>, method=PLAIN, "
                                             r"rip=[\d.]+, lip=%s, .*\bTLS\b" % (user, DOVECOT))
        peer = DOVECOT if port == 110 else "%s:%d" % (DOVECOT, port)
        self.assertRegex(local.log_text(), r"POP3-CLIENT TLS TLSv1\.3 \S+ \(\d+ bits\) "
                                           r"%s \(User:%s\) verify=OK" % (peer, user))
        self.assertNotIn(REMOTE_PASSWORD, local.log_text())
        return local, sent

    def test_port_995_fetches_and_flush_deletes_on_dovecot(self):
        local, _ = self.fetch("bob", 995, "flush", 2)
        self.assertTrue(wait_until(lambda: self.dovecot.messages("bob") == [], 20),
                        self.dovecot.log())
        self.assertNotIn("POP3-CLIENT > STLS", local.log_text())

    def test_stls_on_110_before_the_password_and_keep_leaves_them(self):
        local, sent = self.fetch("carol", 110, "keep 0", 2)
        log = local.log_text()
        # CAPA listed STLS; USER and PASS went only after the handshake.
        self.assertLess(log.index("POP3-CLIENT > STLS"), log.index("POP3-CLIENT TLS "))
        self.assertLess(log.index("POP3-CLIENT TLS "), log.index("POP3-CLIENT > USER carol"))
        self.assertNotIn("Plaintext authentication disallowed", self.dovecot.log())
        self.assertTrue(wait_until(lambda: local.log_text().count("POP3-CLIENT > QUIT") == 1, 20))
        self.assertEqual(sorted(self.dovecot.messages("carol")), sorted(sent))


if __name__ == "__main__":
    unittest.main()
