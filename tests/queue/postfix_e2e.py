"""The queue and its delivery reports against a real Postfix on loopback:
Postfix returning a message to a Pelmar user with the null sender, Postfix
refusing one of two recipients of a queued copy, and Postfix as a smart host
whose own Cyrus SASL refuses a wrong password.
"""

import signal
import smtplib
import unittest

import postfix_peer
from pelmar_harness import PelmarServer, wait_until

PASSWORD = "Str0ng-Passw0rd"
RELAY_PASSWORD = "Relay-Passw0rd"
POSTFIX = "127.0.0.20"
POSTFIX_PORT = 2525
# Not 127.0.0.1: Postfix listens there and takes mail for it as a loop.
PELMAR = "127.0.0.2"


def message(subject):
    return "From: someone\r\nSubject: %s\r\n\r\nbody line\r\n" % subject


@unittest.skipUnless(postfix_peer.available(), "Postfix needs real root in the namespace")
class PostfixPeers(unittest.TestCase):
    def setUp(self):
        self.cleanup = []
        self.peers = []

    def tearDown(self):
        for action in reversed(self.cleanup):
            action()

    def postfix(self, main_cf, **kw):
        peer = postfix_peer.PostfixPeer(POSTFIX, POSTFIX_PORT, main_cf, **kw)
        self.cleanup.append(peer.close)
        self.peers.append(peer)
        return peer.start()

    def pelmar(self, hosts=""):
        server = PelmarServer({
            # No NullFrom line: its default decides.
            "mail.conf": "ServerName=mx.here.test\nDomain=here.test\nSmtpBindAddr=%s\n"
                         "LogLevel=4\nQueueAlways=1\n" % PELMAR,
            "user.conf": "alice\t%s\npostmaster\t%s\n" % (PASSWORD, PASSWORD),
            "hosts.conf": hosts,
        })
        self.cleanup.append(server.close)
        server.start(tcp=[25])
        return server

    def wait_for(self, server, what, timeout=40.0):
        """Waits until `what` is true, asking for a queue pass every 2 s."""
        for _ in range(int(timeout / 2)):
            server.send_signal(signal.SIGUSR1)
            value = wait_until(what, 2.0, step=0.05)
            if value:
                return value
        raise AssertionError("timed out; pelmar log:\n" + server.log_text()[-3000:] + "".join(
            p.log()[-3000:] for p in self.peers))

    @staticmethod
    def box(server, user):
        """[(record lines, text)] of the ready messages of a box (None: the queue)."""
        out = []
        for base, text in server.messages(user, ready_only=False):
            with open(server.path(server.box_dir(user), "DF_" + base), "rb") as f:
                out.append((f.read().decode("cp932").split("\r\n"), text))
        return out

    def test_bounce_from_postfix_with_the_null_sender_reaches_the_user(self):
        s = self.pelmar()
        pf = self.postfix({
            "relay_domains": "pf.test",
            # Taken at RCPT, refused by the delivery after it: a bounce.
            "smtpd_reject_unlisted_recipient": "no",
            "transport_maps": "inline:{ {pf.test=error:5.1.1 mailbox unavailable}, "
                              "{here.test=smtp:[%s]:25} }" % PELMAR,
        })
        with smtplib.SMTP(POSTFIX, POSTFIX_PORT, timeout=10) as client:
            client.sendmail("alice@here.test", ["nobody@pf.test"], message("to nobody"))
        (record, text), = self.wait_for(s, lambda: self.box(s, "alice"))
        self.assertEqual(record[5], "")  # the envelope sender was <>
        self.assertIn(b"Undelivered Mail Returned to Sender", text)
        self.assertIn(b"nobody@pf.test", text)
        self.assertTrue(pf.wait_log("status=sent"), pf.log())
        self.assertIn("SMTP-SERVER < MAIL FROM:<>", s.log_text())

    def test_postfix_refusing_one_of_two_recipients(self):
        pf = self.postfix({
            "relay_domains": "pf.test",
            "transport_maps": "inline:{ pf.test=discard: }",
            "smtpd_recipient_restrictions":
                "check_recipient_access inline:{ {b@pf.test=550 5.1.1 no such user b} }",
        })
        s = self.pelmar(hosts="pf.test\t%s\t%d\t\t\n" % (POSTFIX, POSTFIX_PORT))
        with smtplib.SMTP(PELMAR, 25, timeout=10) as client:
            client.sendmail("alice@here.test", ["a@pf.test", "b@pf.test"], message("two"))
            client.sendmail("carol@pf.test", ["b@pf.test"], message("from afar"))
        (record, text), = self.wait_for(s, lambda: self.box(s, "alice"))
        head = text.split(b"Content-Type: message/rfc822")[0]
        self.assertIn(b"\r\n<b@pf.test>\r\n(reason:: 550 5.1.1 <b@pf.test>: Recipient address "
                      b"rejected: no such user b)\r\n", head)
        self.assertNotIn(b"a@pf.test", head)
        self.assertEqual(record[5], "")  # a delivery report's envelope sender is <>
        self.assertIn(b"From: Mail Delivery Subsystem <MAILER-DAEMON@mx.here.test>", text)
        # a@pf.test was taken; carol's return went to Postfix with MAIL FROM:<>.
        self.wait_for(s, lambda: not self.box(s, None))
        self.assertTrue(pf.wait_log("to=<a@pf.test>"), pf.log())
        self.assertTrue(pf.wait_log("from=<>"), pf.log())
        self.assertIn("SMTP-CLIENT > MAIL From: <>", s.log_text())

    def test_smart_host_refusing_auth_keeps_the_message_until_the_password_is_right(self):
        pf = self.postfix({
            "mynetworks": "127.0.0.99/32",
            "smtpd_relay_restrictions": "permit_sasl_authenticated, reject",
            "transport_maps": "inline:{ remote.test=discard: }",
        }, sasl_users={"relay": RELAY_PASSWORD})
        s = self.pelmar(hosts="remote.test\t%s\t%d\trelay\tnot-the-password\n"
                        % (POSTFIX, POSTFIX_PORT))
        with smtplib.SMTP(PELMAR, 25, timeout=10) as client:
            client.sendmail("alice@here.test", ["bob@remote.test"], message("relayed"))
        (record, _), = self.wait_for(
            s, lambda: (lambda q: q if q and int(q[0][0][1]) >= 1 else None)(self.box(s, None)))
        self.assertEqual(record[0], "1")  # ready for the next try
        self.assertIn("SMTP-CLIENT ERROR AUTH refused by %s for user relay (535 5.7.8" % POSTFIX,
                      s.log_text())
        self.assertNotIn("not-the-password", s.log_text())
        self.assertEqual(self.box(s, "alice"), [])
        self.assertTrue(pf.wait_log("authentication failed"), pf.log())
        # With the password mended the same entry goes out.
        s.stop()
        s.write_file("hosts.conf", "remote.test\t%s\t%d\trelay\t%s\n"
                     % (POSTFIX, POSTFIX_PORT, RELAY_PASSWORD))
        s.start(tcp=[25])
        self.wait_for(s, lambda: not self.box(s, None))
        self.assertTrue(pf.wait_log("sasl_username=relay"), pf.log())
        self.assertTrue(pf.wait_log("to=<bob@remote.test>"), pf.log())
        self.assertEqual(self.box(s, "alice"), [])


if __name__ == "__main__":
    unittest.main()
