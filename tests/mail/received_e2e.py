"""The Received line end to end: the protocol word of the session (SMTP after
HELO, ESMTP after EHLO, S for TLS and A for a login), the TLS comment, and the
from part, which names the peer, the name it gave in HELO, or "unknown".
Driven by smtplib and a raw client; a template stored in the data directory
keeps its own words."""

import re
import smtplib
import unittest

import pelmar_harness
import testca

PASSWORD = "Secr3t!pw"
NO_NAME = "127.0.0.2"  # a client address without a host name

CONF = {
    "ServerName": "mail.test", "Domain": "local.test", "SmtpBindAddr": "127.0.0.1",
    "QueueAlways": "0", "AutoMuaAlways": "0", "AllowHosts": "127.0.0.1 127.0.0.2",
}


def setUpModule():
    global CA, CERT
    CA = testca.TestCa.temporary()
    CERT = CA.issue("mx", ["mail.test"])


def tearDownModule():
    CA.remove()


def start_server(**extra):
    server = pelmar_harness.PelmarServer({
        "mail.conf": pelmar_harness.settings_text(
            CONF, TlsCertFile=CERT.chain, TlsKeyFile=CERT.key, SmtpsPort="465", **extra),
        "user.conf": f"alice\t{PASSWORD}\n"})
    return server.start(tcp=[25, 465])


def send(subject, port=25, source="127.0.0.1", ehlo=True, tls=False, login=False):
    opener = smtplib.SMTP_SSL if port == 465 else smtplib.SMTP
    options = {"context": CA.client_context()} if port == 465 else {}
    with opener("127.0.0.1", port, source_address=(source, 0), timeout=10, **options) as smtp:
        (smtp.ehlo if ehlo else smtp.helo)("client.test")
        if tls:
            smtp.starttls(context=CA.client_context())
            smtp.ehlo("client.test")
        if login:
            smtp.login("alice", PASSWORD)
        smtp.sendmail("bob@else.test", ["alice@local.test"], f"Subject: {subject}\r\n\r\nb\r\n")


def send_raw(subject, helo_line, source):
    """A session whose greeting line is sent as it stands."""
    s = pelmar_harness.LineClient(25, source=source)
    for line in (helo_line, "MAIL FROM:<bob@else.test>", "RCPT TO:<alice@local.test>", "DATA"):
        reply = s.cmd(line)
        while reply[3:4] == "-":
            reply = s.reply()
    s.send(f"Subject: {subject}\r\n\r\nb\r\n.\r\n")
    reply = s.reply()
    s.close()
    return reply


def received_line(server, subject):
    """The Received line (unfolded) of the message with this subject."""
    def found():
        for _, message in server.messages("alice"):
            if f"Subject: {subject}\r\n".encode() in message:
                unfolded = re.sub(rb"\r\n[ \t]", b" ", message).decode("latin-1")
                return next(line for line in unfolded.split("\r\n")
                            if line.startswith("Received: "))
        return None
    return pelmar_harness.wait_until(found, 10)


class ReceivedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = start_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_protocol_word_of_each_kind_of_session(self):
        cases = (
            ("helo", {"ehlo": False}, "SMTP", False),
            ("ehlo", {}, "ESMTP", False),
            ("ehlo and login", {"login": True}, "ESMTPA", False),
            ("starttls", {"tls": True}, "ESMTPS", True),
            ("starttls and login", {"tls": True, "login": True}, "ESMTPSA", True),
            ("465 and login", {"port": 465, "login": True}, "ESMTPSA", True),
        )
        for label, session, word, tls in cases:
            with self.subTest(label):
                send(label, **session)
                line = received_line(self.server, label)
                self.assertRegex(line, rf"^Received: from localhost \(\[127\.0\.0\.1\]\) by "
                                       rf"mail\.test with {word} id pel[0-9A-F]+ for "
                                       r"<alice@local\.test>")
                if tls:
                    self.assertRegex(line, r"<alice@local\.test> \(using TLSv1\.3 \S+ "
                                           r"\(\d+ bits\)\); ")
                else:
                    self.assertNotIn("(using", line)

    def test_from_part_of_a_peer_without_host_name(self):
        for label, helo, name in (("named", "EHLO client.test", "client.test"),
                                  ("address literal", "HELO [127.0.0.2]", r"\[127\.0\.0\.2\]"),
                                  ("no name", "HELO", "unknown"),
                                  ("a name that is no name", "EHLO a;(b)", "unknown")):
            with self.subTest(label):
                self.assertEqual(send_raw(label, helo, NO_NAME), "250 OK")
                self.assertRegex(received_line(self.server, label),
                                 rf"^Received: from {name} \(\[127\.0\.0\.2\]\) by mail\.test ")


class StoredTemplateTest(unittest.TestCase):
    def test_a_stored_template_keeps_its_words(self):
        server = start_server(Received='"from $h ([$a]) by $s with SMTP id $i for <$t>; $d"')
        self.addCleanup(server.close)
        send("stored", tls=True, login=True)
        line = received_line(server, "stored")
        self.assertRegex(line, r"^Received: from localhost \(\[127\.0\.0\.1\]\) by mail\.test "
                               r"with SMTP id pel[0-9A-F]+ for <alice@local\.test> "
                               r"\(using TLSv1\.3 ")


if __name__ == "__main__":
    unittest.main()
