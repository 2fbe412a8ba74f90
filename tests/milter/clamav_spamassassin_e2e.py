"""ClamAV and SpamAssassin as the mail filters of the SMTP server, one after
the other: clamav-milter (its signature database made here by sigtool from a
test file) refuses a message carrying that file, spamass-milter marks a GTUBE
message as spam in its header, and a clean message passes both with their
headers; with JunkFolder the spam goes to the user's Junk folder. Driven by
smtplib and imaplib."""

import email.message
import imaplib
import smtplib
import unittest

import filter_peers
import pelmar_harness

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
SAMPLE = b"PELMAR-TEST-ATTACHMENT: a file the test's own signature names\n" * 4


def message(body, attachment=None):
    m = email.message.EmailMessage()
    m["From"] = "sender@remote.test"
    m["To"] = "alice@local.test"
    m["Subject"] = "test"
    m.set_content(body)
    if attachment:
        m.add_attachment(attachment, maintype="application", subtype="octet-stream",
                         filename="report.bin")
    return m.as_bytes().replace(b"\n", b"\r\n")


class FiltersCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clamav = filter_peers.ClamavMilter({"sample.bin": SAMPLE}).start()
        cls.spamass = filter_peers.SpamassMilter().start()
        conf = pelmar_harness.settings_text({
            "ServerName": "mail.test", "Domain": "local.test", "AutoMuaAlways": "0",
            "MailAuth": "0", "Milters": cls.clamav.milters_entry + " " + cls.spamass.milters_entry + ",timeout=60",
            "JunkFolder": "1", "ImapBindAddr": "127.0.0.1"})
        cls.server = pelmar_harness.PelmarServer({
            "mail.conf": conf, "user.conf": "alice\tSecr3t!pw\nbob\tSecr3t!pw\n"}).start(
                tcp=[25, 143])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.spamass.close()
        cls.clamav.close()

    def send(self, data):
        with smtplib.SMTP("127.0.0.1", 25, timeout=120) as client:
            client.sendmail("sender@remote.test", ["alice@local.test"], data)

    def last(self):
        return self.server.messages("alice")[-1][1].split(b"\r\n\r\n", 1)[0]

    def test_the_test_signature_is_refused(self):
        before = len(self.server.messages("alice"))
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            self.send(message("see the attachment", SAMPLE))
        self.assertEqual(refused.exception.smtp_code, 550)
        self.assertIn(b"5.7.1 Infected by sample.bin", refused.exception.smtp_error)
        self.assertEqual(len(self.server.messages("alice")), before)
        self.assertTrue(self.server.wait_for_log("reject: " + self.clamav.milters_entry + "=reject"))

    def test_spam_goes_to_the_junk_folder_of_a_user_who_has_one(self):
        with imaplib.IMAP4("127.0.0.1", 143) as imap:  # the first login makes the folders
            imap.login("bob", "Secr3t!pw")
            self.assertEqual(imap.select("Junk")[1], [b"0"])
        with smtplib.SMTP("127.0.0.1", 25, timeout=120) as client:
            client.sendmail("sender@remote.test", ["bob@local.test"], message("buy\n" + GTUBE))
            client.sendmail("sender@remote.test", ["bob@local.test"], message("Hello Bob"))
        with imaplib.IMAP4("127.0.0.1", 143) as imap:
            imap.login("bob", "Secr3t!pw")
            self.assertEqual(imap.select("Junk")[1], [b"1"])
            fetched = imap.fetch("1", "(BODY.PEEK[HEADER.FIELDS (X-SPAM-FLAG)])")[1][0][1]
            self.assertIn(b"X-Spam-Flag: YES", fetched)
            self.assertEqual(imap.select("INBOX")[1], [b"1"])

    def test_gtube_is_marked_and_a_clean_message_passes(self):
        before = len(self.server.messages("alice"))
        self.send(message("buy now\n" + GTUBE))
        self.assertTrue(pelmar_harness.wait_until(
            lambda: len(self.server.messages("alice")) == before + 1))
        header = self.last()
        self.assertIn(b"\r\nX-Spam-Flag: YES", header)
        self.assertIn(b"\r\nX-Virus-Status: Clean", header)
        self.send(message("Hello Alice,\n\nthe minutes of Tuesday.\n\nBob\n"))
        self.assertTrue(pelmar_harness.wait_until(
            lambda: len(self.server.messages("alice")) == before + 2))
        header = self.last()
        self.assertNotIn(b"X-Spam-Flag: YES", header)
        self.assertIn(b"\r\nX-Spam-Checker-Version: SpamAssassin", header)
        self.assertIn(b"\r\nX-Virus-Scanned: clamav-milter", header)


if __name__ == "__main__":
    unittest.main()
