"""rspamd as the mail filter of the SMTP server: a GTUBE message is refused
with rspamd's reply, a clean one is stored with the headers rspamd adds."""

import smtplib
import unittest

import pelmar_harness
import rspamd_peer

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"


def message(body):
    return ("From: sender@remote.test\r\nTo: alice@local.test\r\nSubject: test\r\n"
            "Message-ID: <%d@remote.test>\r\n\r\n%s\r\n" % (hash(body) & 0xffff, body)).encode()


class RspamdCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rspamd = rspamd_peer.RspamdPeer().start()
        conf = pelmar_harness.settings_text({
            "ServerName": "mail.test", "Domain": "local.test", "SmtpBindAddr": "127.0.0.1",
            "AutoMuaAlways": "0", "Milters": cls.rspamd.milters_entry})
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": conf, "user.conf": "alice\tSecr3t!pw\n"}).start(tcp=[25])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.rspamd.close()

    def send(self, body):
        with smtplib.SMTP("127.0.0.1", 25, timeout=60) as client:
            client.ehlo("client.remote.test")
            client.sendmail("sender@remote.test", ["alice@local.test"], message(body))

    def test_gtube_is_refused_with_rspamds_reply(self):
        before = len(self.server.messages("alice"))
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            self.send("spam follows\r\n" + GTUBE)
        self.assertEqual(refused.exception.smtp_code, 554)
        self.assertIn(b"5.7.1 Gtube pattern", refused.exception.smtp_error)
        self.assertEqual(len(self.server.messages("alice")), before)
        self.assertTrue(self.server.wait_for_log("reject: " + self.rspamd.milters_entry + "=reject"))

    def test_clean_message_is_stored_with_rspamds_headers(self):
        self.send("Hello Alice,\r\n\r\nthe minutes of Tuesday are attached.\r\n\r\nBob")
        self.assertTrue(pelmar_harness.wait_until(lambda: self.server.messages("alice")))
        text = self.server.messages("alice")[-1][1]
        header = text.split(b"\r\n\r\n", 1)[0]
        self.assertIn(b"\r\nX-Spamd-Result: default: False", header)
        self.assertIn(b"\r\nX-Rspamd-Queue-Id: ", header)
        self.assertIn(b"the minutes of Tuesday", text)


if __name__ == "__main__":
    unittest.main()
