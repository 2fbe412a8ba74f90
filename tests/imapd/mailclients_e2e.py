"""Mail clients of the desktop against the server over TLS: s-nail and
neomutt reading and moving mail over IMAP with STARTTLS and over IMAPS
(993), and offlineimap3 keeping a Maildir in step with the server both
ways."""

import glob
import imaplib
import os
import pty
import shutil
import smtplib
import subprocess
import tempfile
import threading
import unittest

import pelmar_harness
import testca

PASSWORD = "Secr3t!pw"


def deliver(subject, body):
    with smtplib.SMTP("127.0.0.1", 25, timeout=10) as smtp:
        smtp.sendmail("sender@local.test", ["alice@local.test"],
                      f"Subject: {subject}\r\nFrom: sender@local.test\r\n\r\n{body}\r\n".encode())


class MailClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = testca.TestCa.temporary()
        # The clients compare the name they were given with the certificate's
        # DNS names, so the address is one of them.
        cls.cert = cls.ca.issue("mx", ["mail.test", "127.0.0.1"])

    @classmethod
    def tearDownClass(cls):
        cls.ca.remove()

    def setUp(self):
        self.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text({
                "ServerName": "mail.test",
                "Domain": "local.test",
                "SmtpBindAddr": "127.0.0.1",
                "ImapBindAddr": "127.0.0.1",
                "ImapsPort": "993",
                "TlsCertFile": self.cert.chain,
                "TlsKeyFile": self.cert.key,
                "LogLevel": "3",
                "QueueAlways": "0",
                "AutoMuaAlways": "0",
            }),
            "user.conf": f"alice\t{PASSWORD}\n",
        })
        self.server.start(tcp=[25, 143, 993])
        self.work = tempfile.mkdtemp(prefix="pelmar-mailclients-")

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def imap(self):
        imap = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
        imap.login("alice", PASSWORD)
        return imap

    def run_tool(self, command, **options):
        result = subprocess.run(command, capture_output=True, text=True, timeout=60, **options)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def s_nail(self, url, commands, starttls):
        env = dict(os.environ, HOME=self.work, LC_ALL="C.UTF-8")
        options = ["-S", "v15-compat", "-S", f"password-alice@127.0.0.1={PASSWORD}",
                   "-S", "tls-ca-file=" + self.ca.cert, "-S", "tls-ca-no-defaults",
                   "-S", "folder=" + url]
        if starttls:
            options += ["-S", "imap-use-starttls"]
        return self.run_tool(["s-nail", "-#", "-:/"] + options + ["-f", url],
                             input="\n".join(commands) + "\nquit\n", env=env)

    def test_s_nail_reads_and_moves_over_starttls_and_imaps(self):
        for url, starttls in (("imap://alice@127.0.0.1", True), ("imaps://alice@127.0.0.1", False)):
            with self.subTest(url=url):
                deliver("for s-nail", "the text s-nail shows")
                shown = self.s_nail(url, ["print 1", "move 1 +Archive"], starttls)
                self.assertIn("Subject: for s-nail", shown)
                self.assertIn("the text s-nail shows", shown)
                self.assertIn("IMAP-SERVER TLS", self.server.log_text())
                imap = self.imap()
                self.assertEqual(imap.select("INBOX")[1], [b"0"])
                self.assertEqual(imap.select("Archive")[1], [b"1"])
                _, data = imap.fetch("1", "(FLAGS BODY.PEEK[TEXT])")
                self.assertIn(b"\\Seen", data[0][0])
                self.assertEqual(data[0][1], b"the text s-nail shows\r\n")
                imap.store("1", "+FLAGS", "\\Deleted")
                imap.expunge()
                imap.logout()

    def neomutt(self, url, keys, starttls):
        """neomutt on a terminal of its own, working through `keys` and
        quitting; its screen is drained so that it never waits on it."""
        rc = os.path.join(self.work, "neomuttrc")
        with open(rc, "w") as f:
            f.write(f"""\
set folder="{url}"
set spoolfile="+INBOX"
set imap_user=alice
set imap_pass="{PASSWORD}"
set ssl_ca_certificates_file="{self.ca.cert}"
set ssl_force_tls=yes
set ssl_starttls={"yes" if starttls else "no"}
set imap_passive=no
set confirmcreate=no
set confirmappend=no
set delete=yes
set move=no
set quit=yes
set pipe_decode=no
set wait_key=no
set mail_check=0
set header_cache=""
set message_cachedir=""
push "{keys}<quit>"
""")
        primary, secondary = pty.openpty()
        env = dict(os.environ, HOME=self.work, TERM="vt100", LC_ALL="C.UTF-8",
                   COLUMNS="120", LINES="40")
        screen = []
        tool = subprocess.Popen(["neomutt", "-n", "-F", rc], stdin=secondary, stdout=secondary,
                                stderr=secondary, env=env, start_new_session=True)
        os.close(secondary)

        def drain():
            while True:
                try:
                    data = os.read(primary, 65536)
                except OSError:
                    return
                if not data:
                    return
                screen.append(data)

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            self.assertEqual(tool.wait(timeout=60), 0, b"".join(screen).decode(errors="replace"))
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
            reader.join(10)
            os.close(primary)

    def test_neomutt_reads_and_moves_over_starttls_and_imaps(self):
        shown = os.path.join(self.work, "shown")
        for url, starttls in (("imap://alice@127.0.0.1/", True), ("imaps://alice@127.0.0.1/", False)):
            with self.subTest(url=url):
                deliver("for neomutt", "the text neomutt shows")
                handshakes = self.server.log_text().count("IMAP-SERVER TLS")
                # Shown in the pager, passed whole to a command, saved to
                # another folder (made on the way) and expunged at the sync.
                self.neomutt(url, "<display-message><exit><pipe-message>cat >" + shown +
                             "<enter><save-message>=Archive<enter><sync-mailbox>", starttls)
                with open(shown, "rb") as f:
                    text = f.read()
                self.assertIn(b"Subject: for neomutt", text)
                self.assertIn(b"the text neomutt shows", text)
                self.assertGreater(self.server.log_text().count("IMAP-SERVER TLS"), handshakes)
                imap = self.imap()
                self.assertEqual(imap.select("INBOX")[1], [b"0"])
                self.assertEqual(imap.select("Archive")[1], [b"1"])
                _, data = imap.fetch("1", "(FLAGS BODY.PEEK[TEXT])")
                self.assertIn(b"\\Seen", data[0][0])
                self.assertEqual(data[0][1], b"the text neomutt shows\r\n")
                imap.store("1", "+FLAGS", "\\Deleted")
                imap.expunge()
                imap.logout()

    def offlineimap(self):
        rc = os.path.join(self.work, "offlineimaprc")
        with open(rc, "w") as f:
            f.write(f"""\
[general]
accounts = office
metadata = {self.work}/metadata
[Account office]
localrepository = local
remoterepository = remote
[Repository local]
type = Maildir
localfolders = {self.work}/mail
[Repository remote]
type = IMAP
remotehost = 127.0.0.1
remoteport = 993
remoteuser = alice
remotepass = {PASSWORD}
ssl = yes
sslcacertfile = {self.ca.cert}
""")
        self.run_tool(["offlineimap", "-c", rc, "-o", "-u", "quiet"])

    def local(self, folder):
        return sorted(glob.glob(os.path.join(self.work, "mail", folder, "*", "*")))

    def test_offlineimap_syncs_both_ways(self):
        deliver("kept", "one")
        deliver("dropped", "two")
        self.offlineimap()
        inbox = self.local("INBOX")
        self.assertEqual(len(inbox), 2)
        for folder in ("Sent", "Drafts", "Trash", "Junk"):
            self.assertTrue(os.path.isdir(os.path.join(self.work, "mail", folder, "cur")), folder)
        texts = {}
        for path in inbox:
            with open(path, "rb") as f:
                texts[path] = f.read()
        kept = next(p for p, t in texts.items() if b"Subject: kept" in t)
        dropped = next(p for p, t in texts.items() if b"Subject: dropped" in t)
        # Here: one read and flagged, the other deleted; there: a new message.
        os.rename(kept, os.path.join(self.work, "mail", "INBOX", "cur",
                                     os.path.basename(kept).split(":")[0] + ":2,FS"))
        os.remove(dropped)
        deliver("new", "three")
        self.offlineimap()
        imap = self.imap()
        imap.select("INBOX")
        _, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        fetched = [d for d in data if isinstance(d, tuple)]
        self.assertEqual([d[1].strip() for d in fetched], [b"Subject: kept", b"Subject: new"])
        self.assertIn(b"\\Flagged", fetched[0][0])
        self.assertIn(b"\\Seen", fetched[0][0])
        imap.logout()
        self.assertEqual(len(self.local("INBOX")), 2)


if __name__ == "__main__":
    unittest.main()
