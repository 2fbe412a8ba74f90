"""`cmake --install` puts each file of an installation in its standard place
under the prefix, as the checkers of those files want them: every manual page
renders without a warning and documents every option and command, the desktop
entry passes desktop-file-validate, the unit's exposure (systemd-analyze
security) stays at or under 2.0, and the sysusers.d file makes the account."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["PELMAR_BUILD"]
DESKTOP = os.path.exists(os.environ["PELMAR_DESKTOP_BIN"])
HELP_WORDS = ("--data-dir", "--service", "--stdin", "--help", "--version", "user list", "user add",
              "user passwd", "user disable", "user enable", "user remove", "alias list", "alias add",
              "alias remove", "queue list", "queue flush", "queue remove", "check", "log", "--follow", "SIGTERM", "SIGINT",
              "SIGHUP", "SIGUSR1", "SIGUSR2", "mail.conf", "user.conf", "aliases.conf", "hosts.conf",
              "replace.dat", "addition.dat", "dns.conf", "named.ca", "Cron.conf", "auto0000.conf", "LAST.DB",
              "pelmar.dat", "pelmar.lock", "CP932", "CR LF", "/var/lib/pelmar", ".local/share/pelmar",
              "sysusers.d", "tmpfiles.d", "purg", "conffile")


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="pelmar-install-")
        out = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], capture_output=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, True)

    def path(self, place):
        return os.path.join(self.prefix, place)

    def read(self, place):
        with open(self.path(place), "rb") as f:
            return f.read()

    def test_files_in_their_places(self):
        places = ["bin/pelmar", "lib/systemd/system/pelmar.service", "lib/sysusers.d/pelmar.conf",
                  "lib/tmpfiles.d/pelmar.conf", "share/man/man8/pelmar.8.gz", "share/pelmar/default/mail.conf",
                  "share/pelmar/default/dns.conf", "share/doc/pelmar/copyright", "share/doc/pelmar/changelog.gz"]
        desktop = ["bin/pelmar-desktop", "share/applications/pelmar.desktop", "share/man/man1/pelmar-desktop.1.gz",
                   "share/icons/hicolor/scalable/apps/pelmar.svg", "share/doc/pelmar-desktop/copyright"]
        desktop += ["share/icons/hicolor/%dx%d/apps/pelmar.png" % (s, s) for s in (16, 22, 24, 32, 48, 64, 128, 256)]
        for place in places + desktop:
            with self.subTest(place=place):
                self.assertEqual(os.path.isfile(self.path(place)), place in places or DESKTOP)
        for program in ("bin/pelmar", "bin/pelmar-desktop"):
            self.assertEqual(os.access(self.path(program), os.X_OK), program == "bin/pelmar" or DESKTOP)
        conf = self.read("share/pelmar/default/mail.conf")
        self.assertIn(b"\r\nMailDir=", conf)
        self.assertNotIn(b"\n", conf.replace(b"\r\n", b""))
        # The headless program needs no Qt.
        libraries = subprocess.run(["ldd", self.path("bin/pelmar")], capture_output=True, timeout=10).stdout
        self.assertNotIn(b"libQt", libraries)

    def test_manual_pages_render_without_warnings_and_document_everything(self):
        pages = glob.glob(self.path("share/man/man*/*.gz"))
        names = {os.path.basename(page) for page in pages}
        self.assertLessEqual({"pelmar.8.gz", "pelmar.conf.5.gz"}, names)
        self.assertEqual("pelmar-desktop.1.gz" in names, DESKTOP)
        for page in pages:
            with self.subTest(page=os.path.basename(page)):
                # As lintian renders them.
                env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
                out = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                                     capture_output=True, env=env, timeout=30)
                self.assertEqual((out.returncode, out.stderr.decode()), (0, ""))
                with gzip.open(page, "rt") as f:
                    self.assertNotRegex(f.read(), r"@[A-Z_]+@")  # every placeholder filled in
        with gzip.open(self.path("share/man/man8/pelmar.8.gz"), "rt") as f:
            page = f.read().replace("\\-", "-")
        help_text = subprocess.run([self.path("bin/pelmar"), "--help"], capture_output=True,
                                   timeout=10).stdout.decode()
        for word in HELP_WORDS:
            self.assertIn(word, page)
        for option in ("--data-dir", "--service", "--stdin", "--follow", "--help", "--version", "pelmar-desktop"):
            self.assertIn(option, help_text)
        # A mistake in a page is what the check reports (so that the test can fail).
        broken = os.path.join(self.prefix, "broken.8")
        with open(broken, "w") as f:
            f.write(".TH BROKEN 8\n.SH NAME\nbroken\n...), a line groff takes for a macro\n")
        out = subprocess.run(["man", "--warnings", "-l", "-Tutf8", "-Z", broken], capture_output=True, timeout=30)
        self.assertIn(b"warning", out.stderr)

    @unittest.skipUnless(DESKTOP, "built without the window")
    def test_desktop_entry_passes_desktop_file_validate(self):
        entry = self.path("share/applications/pelmar.desktop")
        out = subprocess.run(["desktop-file-validate", entry], capture_output=True, timeout=30)
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, b""))
        text = self.read("share/applications/pelmar.desktop").decode()
        self.assertIn("Exec=pelmar-desktop\n", text)
        self.assertIn("Icon=pelmar\n", text)

    def test_unit_exposure_is_at_most_2(self):
        out = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                              self.path("lib/systemd/system/pelmar.service")], capture_output=True, timeout=60)
        score = re.search(rb"Overall exposure level for pelmar.service: ([0-9.]+)", out.stdout)
        self.assertIsNotNone(score, out.stdout + out.stderr)
        self.assertLessEqual(float(score.group(1)), 2.0, out.stdout.decode())

    def test_sysusers_file_makes_the_service_account(self):
        root = os.path.join(self.prefix, "root")
        os.makedirs(os.path.join(root, "etc"))
        out = subprocess.run(["systemd-sysusers", "--root=" + root, self.path("lib/sysusers.d/pelmar.conf")],
                             capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(os.path.join(root, "etc/passwd")) as f:
            self.assertRegex(f.read(), r"(?m)^pelmar:x:(\d+):\1:[^:]*:/var/lib/pelmar:/usr/sbin/nologin$")
        tmpfiles = self.read("lib/tmpfiles.d/pelmar.conf").decode()
        self.assertIn("\nd /var/lib/pelmar 0750 pelmar pelmar -\n", tmpfiles)
        self.assertRegex(tmpfiles, r"\nC /var/lib/pelmar/mail.conf 0640 pelmar pelmar - /\S+/share/pelmar/default/mail.conf\n")


if __name__ == "__main__":
    unittest.main()
