"""What the end-to-end tests of TLS towards exchangers share: a Postfix on
port 25 that takes mail for the test's domains over STARTTLS and discards
it, and a test case mixin that sends through pelmar and watches its queue.

    class MyTest(OutgoingTls, unittest.TestCase):
        # setUpClass sets cls.pelmar (a PelmarServer listening on PELMAR)
        # and cls.postfix = discarding_postfix(address, domains, cert)
        recipient = self.send("bob@a.test", "subject")
        self.wait_log(self.delivered(recipient))
"""

import re
import signal
import smtplib

import postfix_peer
from pelmar_harness import wait_until

PELMAR = "127.0.0.2"


def discarding_postfix(address, domains, certificate):
    """A Postfix on address:25 relaying `domains` to nowhere, offering
    STARTTLS with `certificate` (a testca.Issued). Not yet started."""
    return postfix_peer.PostfixPeer(address, 25, {
        "relay_domains": " ".join(domains),
        "relay_transport": "discard:",
        "smtpd_tls_security_level": "may",
        "smtpd_tls_cert_file": certificate.chain,
        "smtpd_tls_key_file": certificate.key,
    })


class OutgoingTls:
    def send(self, recipient, subject):
        with smtplib.SMTP(PELMAR, 25, timeout=10) as client:
            client.sendmail("alice@here.test", [recipient],
                            "Subject: %s\r\n\r\nbody\r\n" % subject)
        return recipient

    def wait_log(self, pattern, timeout=40.0):
        """Waits for a line matching `pattern` in pelmar's log, asking for a
        queue pass every 2 s."""
        found = lambda: re.search(pattern, self.pelmar.log_text())
        for _ in range(int(timeout / 2)):
            self.pelmar.send_signal(signal.SIGUSR1)
            if wait_until(found, 2.0, step=0.05):
                return
        self.fail("no %r in pelmar's log:\n%s\npostfix:\n%s" % (
            pattern, self.pelmar.log_text()[-4000:], self.postfix.log()[-2000:]))

    @staticmethod
    def delivered(recipient):
        return r"to=<%s> id=\S+ size=\d+ Relay Success" % re.escape(recipient)

    def queued(self, subject):
        return [text for _, text in self.pelmar.messages(None, ready_only=False)
                if b"Subject: %s\r\n" % subject.encode() in text]
