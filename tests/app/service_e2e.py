"""The headless program: start from missing, empty and malformed settings
files, the single-instance rule, the signals, and the stop."""

import os
import signal
import smtplib
import subprocess
import unittest

from pelmar_harness import PelmarServer, wait_until

REFUSED = "２重起動は禁止されています。"


class ServiceTest(unittest.TestCase):
    def test_starts_without_settings_files_and_stops_on_sigterm(self):
        with PelmarServer() as server:
            server.start()
            self.assertTrue(wait_until(lambda: os.path.isdir(server.path("tmp"))))
            # The log folder comes with the mail engine, a moment after tmp/.
            self.assertTrue(wait_until(lambda: os.path.isdir(server.path("log"))))
            server.process.send_signal(signal.SIGTERM)
            server.process.wait(timeout=1.0)  # stops within one second
            self.assertEqual(server.stop(), 0)
            self.assertFalse(os.path.exists(server.path("tmp")))

    def test_smtp_listeners_by_bind_address(self):
        cases = [
            ("", ["SMTP-SERVER Started. [127.0.0.1:25(TCP)]"], [25]),
            ("SmtpBindAddr=127.0.0.1 192.0.2.1\nSmtpPort=2525\n",
             ["SMTP-SERVER Started. [127.0.0.1:2525(TCP)]", "SMTP-SERVER Faild. [192.0.2.1:2525(TCP)]"], [2525]),
            ("SmtpBindAddr=\n", [], []),
        ]
        for conf, lines, ports in cases:
            with self.subTest(conf=conf), PelmarServer({"mail.conf": conf}) as server:
                server.start(tcp=ports)
                self.assertTrue(wait_until(lambda: os.path.isdir(server.path("tmp"))))
                self.assertEqual(server.stop(), 0)
                log = server.log_text()
                for line in lines:
                    self.assertIn(line, log)
                self.assertEqual(log.count("SMTP-SERVER Started"), len(ports))

    def test_stop_during_data_waits_for_the_session_and_stores_nothing(self):
        files = {"mail.conf": "Domain=example.com\n", "user.conf": "alice\tSecret1!\n"}
        with PelmarServer(files) as server:
            server.start(tcp=[25])
            client = smtplib.SMTP("127.0.0.1", 25)
            client.mail("bob@remote.example")
            client.rcpt("alice@example.com")
            client.putcmd("data")
            self.assertEqual(client.getreply()[0], 354)
            client.send(b"Subject: cut off\r\n\r\nhalf a message\r\n")
            server.process.send_signal(signal.SIGTERM)
            server.process.wait(timeout=1.0)
            self.assertEqual(server.stop(), 0)
            client.close()
            self.assertEqual(server.messages("alice", ready_only=False), [])

    def test_malformed_settings_give_defaults_and_their_log_lines(self):
        files = {
            "mail.conf": "Domain=example.com\nNoSuchKey=1\nApop=7\n\x00\x01garbage\n" + "x" * 100000 + "\n",
            "user.conf": "alice\tSecret1!\ndave\tshort\n\n#\n\t\n",
            "aliases.conf": "staff: alice,nobody\n",
            "dns.conf": "",
            "hosts.conf": b"\xff\xfe\x00\r\n",
            "Cron.conf": "not a time\n",
        }
        with PelmarServer(files) as server:
            server.start(log_text="ALIASES ERROR")
            log = server.log_text()
            conf = server.path("mail.conf")
            self.assertIn("Syntax Error [%s:NoSuchKey=1]" % conf, log)
            self.assertIn("MAIL-SERVER ERROR パスワードは、8 文字以上必要です。　( dave は無効です)", log)
            self.assertIn("ALIASES ERROR aliases.conf で指定された NOBODY は、ユーザではありません。", log)
            self.assertNotIn("CRON", log)
            self.assertEqual(server.stop(), 0)

    def test_second_engine_on_a_data_directory_is_refused(self):
        with PelmarServer({"mail.conf": "Domain=example.com\n"}, copy_binary=True) as server:
            server.start(tcp=[25])
            self.assertTrue(wait_until(lambda: os.path.isdir(server.path("tmp"))))
            with open(server.path("tmp", "MF_in_progress"), "wb") as f:
                f.write(b"a message being received")
            # With or without parameters: two engines never share the boxes
            # and the queue.
            for args in ([], ["--service"], ["--service", "--data-dir", server.data_dir]):
                with self.subTest(args=args):
                    second = subprocess.run([server.binary] + args, capture_output=True, timeout=10)
                    self.assertEqual(second.returncode, 255)
                    self.assertIn(REFUSED, second.stderr.decode())
                    self.assertIsNone(server.process.poll())  # the first one runs on
                    # The refused copy touched nothing of the running one.
                    self.assertTrue(os.path.exists(server.path("tmp", "MF_in_progress")))
            self.assertEqual(server.log_text().count("SMTP-SERVER Started"), 1)
            self.assertEqual(server.stop(), 0)

        with PelmarServer(copy_binary=True) as server:
            # Nothing runs: a copy without parameters starts.
            server.args = []
            server.start()
            self.assertTrue(wait_until(lambda: os.path.isdir(server.path("log"))))
            self.assertEqual(server.stop(), 0)

        # An engine on another data directory runs beside the first.
        with PelmarServer() as first, PelmarServer() as other:
            first.start()
            other.start()
            self.assertTrue(wait_until(lambda: os.path.isdir(other.path("tmp"))))
            self.assertIsNone(first.process.poll())
            self.assertEqual(other.stop(), 0)
            self.assertEqual(first.stop(), 0)

    def test_sighup_rereads_every_settings_file(self):
        with PelmarServer({"user.conf": "alice\tSecret1!\n"}) as server:
            server.start()
            self.assertTrue(wait_until(lambda: os.path.isdir(server.path("tmp"))))
            self.assertNotIn("MAIL-SERVER ERROR", server.log_text())
            server.write_file("user.conf", "alice\tSecret1!\nbob\tbad\n")
            server.write_file("mail.conf", "Unknown=1\n")
            server.send_signal(signal.SIGHUP)
            self.assertTrue(server.wait_for_log("( bob は無効です)"))
            self.assertTrue(server.wait_for_log("Syntax Error [%s:Unknown=1]" % server.path("mail.conf")))
            self.assertIsNone(server.process.poll())
            self.assertEqual(server.stop(), 0)

    def test_queue_and_auto_receive_signals_keep_it_running(self):
        with PelmarServer() as server:
            server.start()
            self.assertTrue(wait_until(lambda: os.path.isdir(server.path("tmp"))))
            for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR1):
                server.send_signal(sig)
            with self.assertRaises(subprocess.TimeoutExpired):
                server.process.wait(timeout=0.3)
            self.assertEqual(server.stop(), 0)

    def test_temporary_files_are_removed_at_exit(self):
        with PelmarServer() as server:
            server.start()
            self.assertTrue(wait_until(lambda: os.path.isdir(server.path("tmp"))))
            with open(server.path("tmp", "MF_leftover"), "wb") as f:
                f.write(b"partial message")
            self.assertEqual(server.stop(), 0)
            self.assertFalse(os.path.exists(server.path("tmp")))


if __name__ == "__main__":
    unittest.main()
