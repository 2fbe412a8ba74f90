"""`cmake --install` puts each file of an installation in its standard place
under the prefix, and the man page documents every option and command."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["PELMAR_BUILD"]


class InstallTest(unittest.TestCase):
    def test_files_in_their_places(self):
        prefix = tempfile.mkdtemp(prefix="pelmar-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        out = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        places = ["bin/pelmar", "lib/systemd/system/pelmar.service", "share/applications/pelmar.desktop",
                  "share/man/man8/pelmar.8", "share/pelmar/default/mail.conf", "share/pelmar/default/dns.conf",
                  "share/icons/hicolor/scalable/apps/pelmar.svg"]
        places += ["share/icons/hicolor/%dx%d/apps/pelmar.png" % (s, s) for s in (16, 22, 24, 32, 48, 64, 128, 256)]
        for place in places:
            self.assertTrue(os.path.isfile(os.path.join(prefix, place)), place)
        self.assertTrue(os.access(os.path.join(prefix, "bin/pelmar"), os.X_OK))
        with open(os.path.join(prefix, "share/applications/pelmar.desktop")) as f:
            entry = f.read()
        self.assertIn("Exec=pelmar\n", entry)
        self.assertIn("Icon=pelmar\n", entry)
        with open(os.path.join(prefix, "share/pelmar/default/mail.conf"), "rb") as f:
            conf = f.read()
        self.assertIn(b"\r\nMailDir=", conf)
        self.assertNotIn(b"\n", conf.replace(b"\r\n", b""))

        with open(os.path.join(prefix, "share/man/man8/pelmar.8")) as f:
            page = f.read().replace("\\-", "-")
        self.assertNotRegex(page, r"@[A-Z_]+@")  # every placeholder filled in
        help_text = subprocess.run([os.path.join(prefix, "bin/pelmar"), "--help"], capture_output=True,
                                   timeout=10).stdout.decode()
        for word in ("--data-dir", "--service", "--stdin", "--help", "--version", "user list", "user add",
                     "user passwd", "user disable", "user enable", "user remove", "alias list", "alias add",
                     "alias remove", "queue list", "queue flush", "queue remove", "check", "log", "--follow", "SIGTERM", "SIGINT",
                     "SIGHUP", "SIGUSR1", "SIGUSR2", "mail.conf", "user.conf", "aliases.conf", "hosts.conf",
                     "replace.dat", "addition.dat", "dns.conf", "named.ca", "Cron.conf", "auto0000.conf",
                     "LAST.DB", "pelmar.dat", "pelmar.lock", "CP932", "CR LF", "/var/lib/pelmar",
                     ".local/share/pelmar"):
            self.assertIn(word, page)
        for option in ("--data-dir", "--service", "--stdin", "--follow", "--help", "--version"):
            self.assertIn(option, help_text)


if __name__ == "__main__":
    unittest.main()
