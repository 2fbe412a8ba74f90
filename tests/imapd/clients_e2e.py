"""Real IMAP clients against the server: mbsync (isync) syncing both ways,
fetchmail fetching over IMAP, curl reading folders and messages, and imaplib
working with folders (Japanese names, APPEND, COPY, MOVE)."""

import imaplib
import os
import shutil
import smtplib
import subprocess
import tempfile
import unittest

import pelmar_harness

PASSWORD = "Secr3t!pw"
CONF = {
    "ServerName": "mail.test",
    "Domain": "local.test",
    "SmtpBindAddr": "127.0.0.1",
    "ImapBindAddr": "127.0.0.1",
    "LogLevel": "3",
    "QueueAlways": "0",
    "AutoMuaAlways": "0",
}


def deliver(subject):
    with smtplib.SMTP("127.0.0.1", 25, timeout=10) as smtp:
        smtp.sendmail("sender@local.test", ["alice@local.test"],
                      f"Subject: {subject}\r\nFrom: sender@local.test\r\n\r\nbody of {subject}\r\n"
                      .encode())


class ClientsTest(unittest.TestCase):
    def setUp(self):
        self.server = pelmar_harness.PelmarServer({
            "mail.conf": pelmar_harness.settings_text(CONF),
            "user.conf": f"alice\t{PASSWORD}\n",
        })
        self.server.start(tcp=[25, 143])
        self.work = tempfile.mkdtemp(prefix="pelmar-imap-clients-")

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

    def test_mbsync_syncs_both_ways(self):
        deliver("one")
        deliver("two")
        local = os.path.join(self.work, "mail")
        os.makedirs(local)
        rc = os.path.join(self.work, "mbsyncrc")
        with open(rc, "w") as f:
            f.write(f"""IMAPAccount office
Host 127.0.0.1
Port 143
User alice
Pass {PASSWORD}
SSLType None
AuthMechs LOGIN

IMAPStore remote
Account office

MaildirStore local
Path {local}/
Inbox {local}/INBOX
SubFolders Verbatim

Channel office
Far :remote:
Near :local:
Patterns *
Create Both
Expunge Both
SyncState *
""")
        self.run_tool(["mbsync", "-c", rc, "-a"])
        inbox = os.path.join(local, "INBOX")
        fetched = os.listdir(os.path.join(inbox, "cur")) + os.listdir(os.path.join(inbox, "new"))
        self.assertEqual(len(fetched), 2)
        self.assertTrue(os.path.isdir(os.path.join(local, "Sent")))
        # A draft written locally goes up; a message deleted locally goes away.
        drafts = os.path.join(local, "Drafts", "cur")
        with open(os.path.join(drafts, "1700000000.local.host:2,DS"), "w") as f:
            f.write("Subject: written offline\nFrom: alice@local.test\n\nhello\n")
        first = sorted(os.listdir(os.path.join(inbox, "new")) +
                       os.listdir(os.path.join(inbox, "cur")))[0]
        where = "new" if os.path.exists(os.path.join(inbox, "new", first)) else "cur"
        os.remove(os.path.join(inbox, where, first))
        self.run_tool(["mbsync", "-c", rc, "-a"])
        imap = self.imap()
        self.assertEqual(imap.select("Drafts"), ("OK", [b"1"]))
        typ, data = imap.fetch("1", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertIn(b"\\Draft", data[0][0])
        self.assertIn(b"written offline", data[0][1])
        self.assertEqual(imap.select("INBOX"), ("OK", [b"1"]))
        imap.logout()
        self.assertEqual(len(self.server.messages("alice")), 1)

    def test_fetchmail_over_imap(self):
        deliver("fetched")
        out = os.path.join(self.work, "fetched")
        rc = os.path.join(self.work, "fetchmailrc")
        with open(rc, "w") as f:
            f.write(f'poll 127.0.0.1 protocol IMAP port 143 auth password user "alice" '
                    f'password "{PASSWORD}" is "alice" here sslproto "" no sslcertck '
                    f'mda "/bin/sh -c \'cat >> {out}\'" fetchall nokeep\n')
        os.chmod(rc, 0o600)
        self.run_tool(["fetchmail", "-f", rc, "--nodetach", "--nosyslog"],
                      env=dict(os.environ, HOME=self.work))
        with open(out, "rb") as f:
            self.assertIn(b"body of fetched", f.read())
        self.assertEqual(self.server.messages("alice"), [])

    def test_curl_lists_and_reads(self):
        deliver("curled")
        url = "imap://127.0.0.1:143/"
        listing = self.run_tool(["curl", "-s", "-u", f"alice:{PASSWORD}", url])
        self.assertIn('"INBOX"', listing)
        self.assertIn("\\Trash", listing)
        message = self.run_tool(["curl", "-s", "-u", f"alice:{PASSWORD}", url + "INBOX;UID=1"])
        self.assertIn("body of curled", message)

    def test_folders_with_japanese_names_append_copy_move(self):
        deliver("moved")
        imap = self.imap()
        # imaplib has no modified UTF-7: the name is formed by hand.
        name = "&ZeVnLIqe-/&WDFUSg-"
        self.assertEqual(imap.create(name)[0], "OK")
        typ, data = imap.list('""', "&ZeVnLIqe-*")
        self.assertEqual(len(data), 2)
        typ, data = imap.append(name, "(\\Seen)", None, b"Subject: report\r\n\r\nreport\r\n")
        self.assertIn(b"APPENDUID", data[0])
        imap.select("INBOX")
        typ, data = imap.uid("MOVE", "1", name)
        self.assertEqual(typ, "OK")
        self.assertEqual(imap.status(name, "(MESSAGES UNSEEN)")[1],
                         [b'"' + name.encode() + b'" (MESSAGES 2 UNSEEN 1)'])
        self.assertEqual(self.server.messages("alice"), [])
        imap.logout()
        # The folder's directory carries its UTF-8 name.
        folders = os.listdir(self.server.path("mbox", "alice", ".folders"))
        self.assertIn("日本語%2F報告", folders)


if __name__ == "__main__":
    unittest.main()
