"""The desktop program as a person meets it, under Xvfb with openbox (and
trayer where a tray is needed), driven with xdotool: the close button with
and without a tray, a tray that starts later, a second start on the same and
on another data directory, the window beside the running service, a second
engine beside the window, the signals that end the window program, the
tray's warning of a certificate near its end, and the settings pages a
person fills in from the keyboard."""

import imaplib
import os
import pathlib
import signal
import smtplib
import stat
import subprocess
import tempfile
import unittest

from pelmar_harness import ENCODING, PelmarServer, wait_until
from testca import TestCa
from xsession import XSession

TITLE = "Portable Smtp Server Pelmar3"
REFUSED = "２重起動は禁止されています。"
MAIL_DIALOG = "^SMTP/POP3サーバ　設定ダイアログ$"
DNS_DIALOG = "^DNSサーバ　設定ダイアログ$"
MAIL_CONF = "Domain=example.com\nSmtpPort=2525\nPop3Port=2110\nImapPort=2143\n"
# The keys the DNS dialog always writes.
DNS_CONF = ('DnsDir="{0}/"\nDnsLogDir="{0}/log/"\nLogLevel=2\nLogType=0\nClientMode=0\nBindAddr=\n'
            'Resolve=0\nPort=2053\n')
# A page of a settings dialog as a person reaches it from the keyboard: the
# menu item's key, the dialog, its file, ctrl+Tab presses from the first page,
# Tab presses from the tab bar to the field, what is typed ("text") or
# pressed ("keys"), and the one line the file gains. The new pages' keys are
# written only once they are set.
PAGES = [
    ("s", MAIL_DIALOG, "mail.conf", "imap", 3, 1, "text", "127.0.0.1", "ImapBindAddr=127.0.0.1"),
    ("s", MAIL_DIALOG, "mail.conf", "tls-outgoing", 4, 10, "keys", "space", "Dane=0"),
    ("s", MAIL_DIALOG, "mail.conf", "filters", 6, 2, "text", "60", "MilterTimeOut=60"),
    ("s", MAIL_DIALOG, "mail.conf", "mail-authentication", 7, 3, "keys", "Up", "DmarcReject=mark"),
    ("d", DNS_DIALOG, "dns.conf", "dnssec", 2, 2, "text", "anchors.key", 'TrustAnchorFile="anchors.key"'),
    ("d", DNS_DIALOG, "dns.conf", "local-names", 3, 1, "text", "127.0.0.1", "LocalZoneHosts=127.0.0.1"),
]
INSTALLED = "LoadState=loaded\nActiveState=active\nSubState=running\nUnitFileState=disabled\n"


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.x = XSession()
        self.addCleanup(self.x.close_session)
        self.binary = os.environ["PELMAR_DESKTOP_BIN"]

    def data_dir(self, files=None):
        server = PelmarServer(files or {"mail.conf": "Domain=example.com\nSmtpPort=2525\nPop3Port=2110\n"})
        self.addCleanup(server.close)
        return server

    def desktop(self, data, env=None):
        """The window program on the data directory, and its window."""
        path = data.data_dir + ".desktop.out"
        output = open(path, "ab")
        self.addCleanup(pathlib.Path(path).unlink, missing_ok=True)
        self.addCleanup(output.close)
        process = self.x.popen([self.binary, "--data-dir", data.data_dir], env=env,
                               stdout=output, stderr=output)
        return process

    def own_window(self, process, before=()):
        window = wait_until(lambda: [w for w in self.x.windows(TITLE) if w not in before
                                     and self.x.state(w) == "Normal"] or process.poll() is not None)
        self.assertIsNone(process.poll(), "the window program ended")
        self.assertTrue(window, "no window on the screen")
        return window[0]

    def fake_systemctl(self, show):
        """A systemctl on PATH that reports the unit with these properties."""
        folder = tempfile.mkdtemp(prefix="pelmar-bin-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        script = os.path.join(folder, "systemctl")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = show ] && printf '%s'\nexit 0\n" % show.replace("\n", "\\n"))
        os.chmod(script, stat.S_IRWXU)
        return {"PATH": folder + ":" + os.environ["PATH"]}

    def test_close_without_a_tray_minimises_and_a_second_start_brings_the_window_back(self):
        data = self.data_dir()
        first = self.desktop(data)
        window = self.own_window(first)
        self.x.close(window)
        self.assertTrue(wait_until(lambda: self.x.state(window) == "Iconic"), self.x.state(window))
        self.x.screenshot("close-without-tray")
        self.assertIsNone(first.poll())

        second = self.x.run([self.binary, "--data-dir", data.data_dir])
        self.assertEqual(second.returncode, 0, second.stderr.decode())
        self.assertTrue(wait_until(lambda: self.x.state(window) == "Normal"))
        self.assertTrue(wait_until(lambda: self.x.active() == window))
        self.assertEqual(self.x.windows(TITLE), [window])
        self.x.screenshot("second-start-brought-forward")

        # On another data directory a second program runs with its own window.
        other = self.desktop(self.data_dir({"mail.conf": "Domain=example.org\nSmtpPort=2526\nPop3Port=2111\n"}))
        self.own_window(other, before=[window])
        self.assertIsNone(first.poll())
        for process in (other, first):
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(20), 0)

    def test_a_tray_that_starts_later_gets_the_icon(self):
        data = self.data_dir()
        process = self.desktop(data)
        window = self.own_window(process)
        self.x.start_tray()
        self.assertTrue(wait_until(lambda: self.x.has_tray_icon("pelmar-desktop")), "no icon in the tray")
        self.x.screenshot("tray-started-later")
        # With a tray the close button hides the window into it...
        self.x.close(window)
        self.assertTrue(wait_until(lambda: self.x.state(window) == "Withdrawn"))
        self.assertIsNone(process.poll())
        # ...and a tray that goes away gives the window back.
        self.x.stop_tray()
        self.assertTrue(wait_until(lambda: self.x.state(window) == "Normal"))
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(20), 0)

    def test_a_certificate_near_its_end_is_warned_of_in_the_tray(self):
        ca = TestCa.temporary()
        self.addCleanup(ca.remove)
        cert = ca.issue("mx", ["mx.example.com"], days=(-60, 5))
        data = self.data_dir({"mail.conf": "Domain=example.com\nSmtpPort=2525\nTlsCertFile=%s\n"
                                           "TlsKeyFile=%s\n" % (cert.chain, cert.key)})
        self.x.start_tray()
        process = self.desktop(data)
        self.assertTrue(wait_until(lambda: self.x.balloons("pelmar-desktop"), timeout=20),
                        "no balloon from the tray")
        self.x.screenshot("tray-certificate-warning")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(20), 0)

    def test_the_window_opens_beside_the_running_service(self):
        env = self.fake_systemctl(INSTALLED)
        service = self.data_dir()
        service.start(tcp=[2525])
        os.makedirs(service.path("tmp"), exist_ok=True)
        with open(service.path("tmp", "MF_in_progress"), "wb") as f:
            f.write(b"a message the service is receiving")
        process = self.desktop(service, env=env)
        box = self.x.wait_window("^Pelmar$")
        self.x.screenshot("beside-the-service-message")
        # The window being created already answers a second start.
        second = self.x.run([self.binary, "--data-dir", service.data_dir], env=env)
        self.assertEqual(second.returncode, 0, second.stderr.decode())
        self.x.key(box, "Return")
        window = self.own_window(process)
        self.x.screenshot("beside-the-service-greyed")
        # The window runs no servers of its own: the service serves on.
        with smtplib.SMTP("127.0.0.1", 2525, timeout=10) as client:
            self.assertEqual(client.noop()[0], 250)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(20), 0)
        self.assertIsNone(service.process.poll())
        self.assertTrue(os.path.exists(service.path("tmp", "MF_in_progress")))
        self.assertEqual(service.stop(), 0)
        self.assertNotIn(window, self.x.windows(TITLE))

    def test_a_window_start_beside_a_running_engine_is_refused(self):
        engine = self.data_dir()
        engine.start(tcp=[2525])
        process = self.desktop(engine)
        box = self.x.wait_window("^Pelmar$")
        self.x.screenshot("beside-an-engine-refused")
        self.x.key(box, "Return")
        self.assertEqual(process.wait(20), 255)
        self.assertEqual(self.x.windows(TITLE), [])
        self.assertIsNone(engine.process.poll())
        self.assertEqual(engine.stop(), 0)

    def test_a_data_directory_that_cannot_be_made_is_named_in_a_box(self):
        folder = tempfile.mkdtemp(prefix="pelmar-e2e-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        blocker = os.path.join(folder, "file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        data_dir = os.path.join(blocker, "data")
        reason = "the data directory %s can't be made: Not a directory" % data_dir
        service = subprocess.run([self.binary, "--service", "--data-dir", data_dir], capture_output=True,
                                 timeout=20)
        self.assertEqual(service.returncode, 1)
        self.assertEqual(service.stderr.decode(), "Pelmar: %s\n" % reason)

        process = self.x.popen([self.binary, "--data-dir", data_dir], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        box = self.x.wait_window("^Pelmar$")
        self.x.screenshot("data-directory-cannot-be-made")
        self.assertEqual(self.x.windows(TITLE), [])
        self.x.key(box, "Return")
        self.assertEqual(process.wait(20), 1)
        self.assertEqual(process.stderr.read().decode(), "Pelmar: %s\n" % reason)
        process.stdout.close()
        process.stderr.close()

    def test_each_new_settings_page_saves_the_field_a_person_changed(self):
        data = PelmarServer({"mail.conf": MAIL_CONF})
        self.addCleanup(data.close)
        data.write_file("dns.conf", DNS_CONF.format(data.data_dir.rstrip("/")))
        shots = tempfile.mkdtemp(prefix="pelmar-shots-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", shots]))
        process = self.desktop(data)
        window = self.own_window(process)
        # Saved unchanged, the file gains the keys every save writes and none
        # of the new pages' keys.
        self.save_page(window, "s", MAIL_DIALOG, "")
        self.assertFalse([x for x in self.settings_lines(data, "mail.conf")
                          if x.split("=")[0] in {row[-1].split("=")[0] for row in PAGES}])
        for item, title, name, page, tabs, fields, how, typed, line in PAGES:
            with self.subTest(page=page):
                before = self.settings_lines(data, name)

                def change(dialog):
                    self.x.key(dialog, " ".join(["ctrl+Tab"] * tabs + ["Tab"] * fields))
                    (self.x.type if how == "text" else self.x.key)(dialog, typed)
                    shot = self.x.screenshot(page, window=dialog, folder=shots)
                    self.assertGreater(self.x.colours(shot), 16, "the page %s drew nothing" % page)

                self.save_page(window, item, title, change)
                key = line.split("=")[0] + "="
                after = self.settings_lines(data, name)
                self.assertEqual([x for x in after if not x.startswith(key)], before)
                self.assertEqual([x for x in after if x.startswith(key)], [line])
        # The servers started again take the IMAP listener that was added.
        self.x.key(window, "ctrl+r")
        self.assertTrue(wait_until(self.imap_answers), "no IMAP server on the new address")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(20), 0)

    def save_page(self, window, item, title, change):
        """Opens a settings dialog from the menu, lets `change` act on it and
        presses OK and then the notice's OK."""
        self.x.key(window, "alt+s")
        self.x.key(window, item)
        dialog = self.x.wait_window(title)
        if change:
            change(dialog)
        self.x.key(dialog, "Return")
        notice = self.x.wait_window("^Pelmar$")
        self.x.key(notice, "Return")
        self.assertTrue(wait_until(lambda: dialog not in self.x.windows(title)))

    @staticmethod
    def settings_lines(data, name):
        return data.read_file(name).decode(ENCODING).splitlines()

    @staticmethod
    def imap_answers():
        try:
            with imaplib.IMAP4("127.0.0.1", 2143, timeout=5) as imap:
                return imap.welcome.startswith(b"* OK")
        except OSError:
            return False

    def test_signals_run_the_exit_sequence_and_a_second_engine_is_refused(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig):
                data = self.data_dir()
                process = self.desktop(data)
                self.own_window(process)
                self.assertTrue(wait_until(lambda: os.path.isdir(data.path("tmp"))))
                with open(data.path("tmp", "MF_left_over"), "wb") as f:
                    f.write(b"x")
                if sig == signal.SIGTERM:
                    # The window's servers hold the data directory.
                    second = subprocess.run([self.binary, "--service", "--data-dir", data.data_dir],
                                            capture_output=True, timeout=20)
                    self.assertEqual(second.returncode, 255)
                    self.assertIn(REFUSED, second.stderr.decode())
                process.send_signal(sig)
                self.assertEqual(process.wait(20), 0)
                self.assertTrue(os.path.exists(data.path("pelmar.dat")))
                self.assertIn(b"DispPage", data.read_file("pelmar.dat"))
                self.assertFalse(os.path.exists(data.path("tmp")))


if __name__ == "__main__":
    unittest.main()
