"""The queue and its delivery reports against a real Postfix on loopback:
Postfix returning a message to a Pelmar user with the null sender, Postfix
refusing one of two recipients of a queued copy, and the middle one of three
with and without PIPELINING offered, Postfix as a smart host
whose own Cyrus SASL refuses a wrong password, and Postfix as a provider's
smart host that takes AUTH and mail only under STARTTLS, with a certificate
from a CA the test makes, reached under its name and under another one.
"""

import re
import shutil
import signal
import smtplib
import tempfile
import unittest

import authdns
import postfix_peer
import testca
from pelmar_harness import PelmarServer, wait_until
from smtp_peer import SmtpPeer

PASSWORD = "Str0ng-Passw0rd"
RELAY_PASSWORD = "Relay-Passw0rd"
POSTFIX = "127.0.0.20"
POSTFIX_PORT = 2525
# Not 127.0.0.1: Postfix listens there and takes mail for it as a loop.
PELMAR = "127.0.0.2"
# The server Postfix hands relayed mail on to.
FINAL = "127.0.0.30"
ROOT = "127.0.0.10"
# Both names are Postfix's address; its certificate names only the first.
PROVIDER_ZONE = authdns.root_zone("smtp.provider.test. IN A %s\n"
                                  "mail.provider.test. IN A %s\n" % (POSTFIX, POSTFIX), root=ROOT)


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

    def pelmar(self, hosts="", mail_conf="", files=None):
        server = PelmarServer({
            # No NullFrom line: its default decides.
            "mail.conf": "ServerName=mx.here.test\nDomain=here.test\nSmtpBindAddr=%s\n"
                         "LogLevel=4\nQueueAlways=1\n%s" % (PELMAR, mail_conf),
            "user.conf": "alice\t%s\npostmaster\t%s\n" % (PASSWORD, PASSWORD),
            "hosts.conf": hosts,
            **(files or {}),
        })
        self.cleanup.append(server.close)
        server.start(tcp=[25])
        return server

    def refusing_b(self, main_cf):
        """Postfix taking mail for pf.test but refusing b@pf.test at RCPT,
        and pelmar sending pf.test to it."""
        pf = self.postfix({
            "relay_domains": "pf.test",
            "transport_maps": "inline:{ pf.test=discard: }",
            "smtpd_recipient_restrictions":
                "check_recipient_access inline:{ {b@pf.test=550 5.1.1 no such user b} }",
            **main_cf,
        })
        return pf, self.pelmar(hosts="pf.test\t%s\t%d\t\t\n" % (POSTFIX, POSTFIX_PORT))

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
        pf, s = self.refusing_b({})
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

    def refused_amid_others(self, main_cf, pipelined):
        """Three recipients of one queued copy, the middle one refused by
        Postfix: the others are taken, the refused one alone comes back, and
        the envelope went as one group exactly when Postfix offered it."""
        pf, s = self.refusing_b(main_cf)
        with smtplib.SMTP(PELMAR, 25, timeout=10) as client:
            client.sendmail("alice@here.test", ["a@pf.test", "b@pf.test", "c@pf.test"],
                            message("three"))
        (_, text), = self.wait_for(s, lambda: self.box(s, "alice"))
        head = text.split(b"Content-Type: message/rfc822")[0]
        self.assertIn(b"\r\n<b@pf.test>\r\n(reason:: 550 5.1.1 <b@pf.test>:", head)
        self.assertIn(b">>> RCPT To: <b@pf.test>", head)
        self.assertNotIn(b"a@pf.test", head)
        self.assertNotIn(b"c@pf.test", head)
        self.wait_for(s, lambda: not self.box(s, None))
        self.assertTrue(pf.wait_log("to=<a@pf.test>"), pf.log())
        self.assertTrue(pf.wait_log("to=<c@pf.test>"), pf.log())
        self.assertNotIn("improper command pipelining", pf.log())
        log = s.log_text()
        data = log.index("SMTP-CLIENT > DATA")
        sender_ok = log.index("SMTP-CLIENT < 250 2.1.0 Ok")
        self.assertEqual(data < sender_ok, pipelined, log[-3000:])

    def test_refused_recipient_amid_a_pipelined_group(self):
        self.refused_amid_others({}, pipelined=True)

    def test_refused_recipient_amid_others_without_pipelining(self):
        self.refused_amid_others({"smtpd_discard_ehlo_keywords": "pipelining"}, pipelined=False)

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

    def provider(self, smart_host_name):
        """Postfix as a provider's submission server: STARTTLS before anything
        else, AUTH only under TLS, relaying only for its SASL user, onwards to
        a scripted final server. Pelmar relays remote.test through it under
        `smart_host_name`, found through the test's root server, and trusts
        the test's CA. Returns (pelmar, postfix, final server)."""
        ca_dir = tempfile.mkdtemp(prefix="postfix-ca-")
        self.cleanup.append(lambda: shutil.rmtree(ca_dir, ignore_errors=True))
        ca = testca.TestCa(ca_dir)
        cert = ca.issue("provider", ["smtp.provider.test"], ip=None)
        self.cleanup.append(authdns.start_nsd({ROOT: {".": PROVIDER_ZONE}}).stop)
        pf = self.postfix({
            "mynetworks": "127.0.0.99/32",
            "smtpd_relay_restrictions": "permit_sasl_authenticated, reject",
            "smtpd_tls_security_level": "encrypt",
            "smtpd_tls_auth_only": "yes",
            "smtpd_tls_cert_file": cert.chain,
            "smtpd_tls_key_file": cert.key,
            "smtpd_tls_loglevel": "1",
            "smtpd_tls_received_header": "yes",
            "transport_maps": "inline:{ remote.test=smtp:[%s]:25 }" % FINAL,
        }, sasl_users={"relay": RELAY_PASSWORD})
        s = self.pelmar(
            hosts="remote.test\t%s\t%d\trelay\t%s\n" % (smart_host_name, POSTFIX_PORT,
                                                       RELAY_PASSWORD),
            mail_conf="TlsCaFile=%s\n" % ca.cert,
            files={"dns.conf": "ClientMode=0\nDnssecValidation=0\n", "named.ca": authdns.named_ca({"a.root.": ROOT})})
        # After Pelmar: its start waits for a listener on port 25.
        final = SmtpPeer(FINAL, 25)
        self.cleanup.append(final.stop)
        return s, pf, final

    def test_smart_host_requiring_starttls_and_auth_relays_the_message(self):
        s, pf, final = self.provider("smtp.provider.test")
        with smtplib.SMTP(PELMAR, 25, timeout=10) as client:
            client.sendmail("alice@here.test", ["bob@remote.test"], message("over tls"))
        self.wait_for(s, lambda: final.delivered())
        (sent,) = final.delivered()
        self.assertEqual(sent.rcpts, ["bob@remote.test"])
        self.assertIn(b"Subject: over tls", sent.data)
        # Postfix's Received line: taken from Pelmar over TLS, after AUTH (ESMTPSA).
        self.assertRegex(sent.data, rb"\AReceived: from mx\.here\.test \([^)]*\)\s+"
                                    rb"\(using TLSv1\.3 with cipher [^\n]*\n(?:\s[^\n]*\n)*?"
                                    rb"\s+by mx\.pf\.test \(Postfix\) with ESMTPSA id ")
        self.assertTrue(pf.wait_log("sasl_username=relay"), pf.log())
        self.assertRegex(pf.log(), r"TLS connection established from \S+: "
                                   r"TLSv1\.3 with cipher ")
        log = s.log_text()
        self.assertRegex(log, r"SMTP-CLIENT TLS TLSv1\.3 \S+ \(\d+ bits\) .*%s.* verify=OK"
                         % re.escape(POSTFIX))
        self.assertNotIn(RELAY_PASSWORD, log)
        self.wait_for(s, lambda: not self.box(s, None))
        self.assertEqual(self.box(s, "alice"), [])

    def test_smart_host_under_a_name_its_certificate_lacks_is_refused(self):
        s, pf, final = self.provider("mail.provider.test")
        with smtplib.SMTP(PELMAR, 25, timeout=10) as client:
            client.sendmail("alice@here.test", ["bob@remote.test"], message("wrong name"))
        (record, _), = self.wait_for(
            s, lambda: (lambda q: q if q and int(q[0][0][1]) >= 1 else None)(self.box(s, None)))
        self.assertEqual(record[0], "1")  # ready for the next try, not returned
        self.assertRegex(s.log_text(), r"SMTP-CLIENT ERROR TLS handshake failed \(.*certificate "
                                       r"verify failed \(hostname mismatch\)\) .*%s"
                         % re.escape(POSTFIX))
        # Pelmar broke off the handshake: neither AUTH nor the message went to Postfix.
        self.assertTrue(pf.wait_log("SSL_accept error from"), pf.log())
        self.assertNotIn("sasl_", pf.log())
        self.assertEqual(final.delivered(), [])
        self.assertEqual(self.box(s, "alice"), [])


if __name__ == "__main__":
    unittest.main()
