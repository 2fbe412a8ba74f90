"""The program under systemd: the unit text passes systemd-analyze verify,
and the headless program reports readiness, reloads and its stop on the
notification socket, as Type=notify expects."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from pelmar_harness import PelmarServer, _listening, wait_until

BUILD = os.environ["PELMAR_BUILD"]
BIN = os.environ["PELMAR_BIN"]
INSTALLFILES = os.path.join(BUILD, "pelmar-installfiles")


class UnitTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pelmar-unit-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def unit(self, data_dir, account):
        out = subprocess.run([INSTALLFILES, "unit", BIN, data_dir, account], capture_output=True, timeout=10)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.decode()

    def verify(self, text):
        path = os.path.join(self.dir, "pelmar.service")
        with open(path, "w") as f:
            f.write(text)
        return subprocess.run(["systemd-analyze", "verify", "--man=no", path], capture_output=True, timeout=60)

    def test_units_pass_systemd_analyze_verify(self):
        data = os.path.join(self.dir, "data with blank 100%") + "/"
        os.makedirs(data)
        for account in ("daemon", ""):
            with self.subTest(account=account):
                text = self.unit(data, account)
                result = self.verify(text)
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, b""), text)
        text = self.unit(data, "daemon")
        for line in ("Type=notify", "ExecReload=/bin/kill -HUP $MAINPID", "Restart=on-failure",
                     "User=daemon", "AmbientCapabilities=CAP_NET_BIND_SERVICE", "NoNewPrivileges=yes",
                     "ProtectSystem=strict", 'ReadWritePaths="%s"' % data.replace("%", "%%"),
                     "PrivateTmp=yes", "ProtectHome=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                     'ExecStart="%s" --service --data-dir "%s"' % (BIN, data.replace("%", "%%"))):
            self.assertIn(line + "\n", text)
        # A data directory in a home stays reachable.
        self.assertIn("ProtectHome=read-only\n", self.unit("/home/u/.local/share/pelmar/", "u"))
        # A mistake in a unit is what verify reports (so that the test can fail).
        self.assertNotEqual(self.verify(text.replace("Type=notify", "Type=bogus")).stderr, b"")

    def test_installed_unit_is_the_generator_text(self):
        with open(os.path.join(BUILD, "pelmar.service")) as f:
            installed = f.read()
        self.assertIn("User=pelmar\n", installed)
        self.assertIn('--service --data-dir "/var/lib/pelmar/"\n', installed)


class NotifyTest(unittest.TestCase):
    def test_ready_reloading_and_stopping(self):
        directory = tempfile.mkdtemp(prefix="pelmar-notify-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = os.path.join(directory, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(20)
        self.addCleanup(sock.close)
        env = dict(os.environ, NOTIFY_SOCKET=path)
        ready = b"READY=1\nSTATUS=listening on SMTP 127.0.0.1:2525 (TCP)"
        with PelmarServer({"mail.conf": "SmtpPort=2525\r\n"}, env=env) as server:
            server.start()
            self.assertEqual(sock.recv(4096), ready)
            # Ready means listening.
            self.assertTrue(_listening(2525, False))
            server.send_signal(signal.SIGHUP)
            self.assertEqual(sock.recv(4096), b"RELOADING=1")
            self.assertEqual(sock.recv(4096), ready)
            self.assertTrue(_listening(2525, False))

            # A listener that can't open at a reload is reported; the rest serve on.
            holder = socket.socket()
            holder.bind(("127.0.0.1", 2526))
            holder.listen()
            self.addCleanup(holder.close)
            server.write_file("mail.conf", "SmtpBindAddr=127.0.0.1\nSmtpPort=2525\nPop3BindAddr=127.0.0.1\n"
                                           "Pop3Port=2526\n")
            server.send_signal(signal.SIGHUP)
            self.assertEqual(sock.recv(4096), b"RELOADING=1")
            self.assertEqual(sock.recv(4096).decode(), (
                "READY=1\nSTATUS=can't listen on 127.0.0.1:2526 (POP3, TCP): Address already in use; "
                "the port is held by python3 (process %d)" % os.getpid()))
            self.assertTrue(wait_until(lambda: "can't listen on 127.0.0.1:2526" in server.output()))
            self.assertIsNone(server.process.poll())
            self.assertTrue(_listening(2525, False))
            server.send_signal(signal.SIGTERM)
            self.assertEqual(sock.recv(4096), b"STOPPING=1")
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
