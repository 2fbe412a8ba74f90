"""The headless program: start from missing, empty and malformed settings
files, the single-instance rule, the signals, and the stop."""

import os
import poplib
import pty
import signal
import smtplib
import socket
import subprocess
import unittest

from pelmar_harness import PelmarServer, _listening, wait_until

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
            ("SmtpBindAddr=127.0.0.1 127.0.0.2\nSmtpPort=2525\n",
             ["SMTP-SERVER Started. [127.0.0.1:2525(TCP)]", "SMTP-SERVER Started. [127.0.0.2:2525(TCP)]"],
             [2525, 2525]),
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

    def test_a_listener_that_cannot_open_fails_the_start_and_says_why(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 2526))
        holder.listen()
        self.addCleanup(holder.close)
        udp_holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp_holder.bind(("127.0.0.1", 5353))
        self.addCleanup(udp_holder.close)
        me = "the port is held by python3 (process %d)" % os.getpid()
        cases = [
            ({"mail.conf": "SmtpBindAddr=127.0.0.1 192.0.2.1\nSmtpPort=2525\n"},
             "can't listen on 192.0.2.1:2525 (SMTP, TCP): Cannot assign requested address",
             "SMTP-SERVER Faild. [192.0.2.1:2525(TCP)]"),
            ({"mail.conf": "SmtpPort=2526\n"},
             "can't listen on 127.0.0.1:2526 (SMTP, TCP): Address already in use; " + me,
             "SMTP-SERVER Faild. [127.0.0.1:2526(TCP)]"),
            ({"mail.conf": "SmtpPort=2525\nSmtpsPort=4465\n"},
             "can't listen on 127.0.0.1:4465 (SMTPS, TCP): no usable TLS certificate and key (TlsCertFile, TlsKeyFile)",
             "SMTP-SERVER Faild. [127.0.0.1:4465(TCP)]"),
            ({"mail.conf": "SmtpPort=2525\n", "dns.conf": "BindAddr=127.0.0.1\nPort=5353\n"},
             "can't listen on 127.0.0.1:5353 (DNS, UDP): Address already in use; " + me,
             "DNS-SERVER Faild. [127.0.0.1:5353(UDP)]"),
        ]
        for files, line, logged in cases:
            with self.subTest(line=line), PelmarServer(files) as server:
                out = subprocess.run(server.command(), capture_output=True, timeout=30)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn("pelmar: %s\n" % line, out.stderr.decode())
                self.assertEqual(out.stdout, b"")
                family = "dns" if logged.startswith("DNS") else "mail"
                self.assertIn(logged, server.log_text(family))
                # Stopped in order: nothing of the engine is left behind.
                self.assertFalse(os.path.exists(server.path("tmp")))
                self.assertFalse(_listening(2525, False))

    def test_errors_go_to_standard_error_in_utf8(self):
        files = {"mail.conf": "SmtpPort=2525\nNoSuchKey=1\n", "user.conf": "dave\tshort\n"}
        with PelmarServer(files) as server:
            server.start(tcp=[2525], log_text="( dave は無効です)")
            self.assertTrue(wait_until(lambda: "( dave は無効です)" in server.output()))
            output = server.output()
            # The terminal's lines are those of the file, in UTF-8.
            for line in ("] Syntax Error [%s:NoSuchKey=1]\n" % server.path("mail.conf"),
                         "] MAIL-SERVER ERROR パスワードは、8 文字以上必要です。　( dave は無効です)\n"):
                self.assertIn(line, output)
            # Lines of level 2 stay in the files.
            self.assertNotIn("SMTP-SERVER Started", output)
            self.assertIn("SMTP-SERVER Started", server.log_text())
            self.assertIn("( dave は無効です)".encode("cp932"), server.read_file("log/mail.log"))
            self.assertEqual(server.stop(), 0)

    def test_errors_reach_the_journal_with_their_priority(self):
        # The journal's stream: a socket, named in JOURNAL_STREAM.
        journal, stream = socket.socketpair()
        self.addCleanup(journal.close)
        info = os.fstat(stream.fileno())
        env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (info.st_dev, info.st_ino))
        files = {"mail.conf": "SmtpPort=2525\nNoSuchKey=1\n", "user.conf": "dave\tshort\n"}
        with PelmarServer(files) as server:
            server.process = subprocess.Popen(server.command(), stdout=subprocess.DEVNULL, stderr=stream,
                                              env=env)
            stream.close()
            journal.settimeout(20)
            received = b""
            while "( dave は無効です)".encode() not in received:
                chunk = journal.recv(65536)
                self.assertNotEqual(chunk, b"", received)
                received += chunk
            lines = received.decode().splitlines()
            self.assertIn("<3>Syntax Error [%s:NoSuchKey=1]" % server.path("mail.conf"), lines)
            self.assertIn("<3>MAIL-SERVER ERROR パスワードは、8 文字以上必要です。　( dave は無効です)", lines)
            # named.ca is missing: a warning.
            self.assertTrue(any(line.startswith("<4>") and "named.ca" in line for line in lines), lines)
            self.assertEqual(server.stop(), 0)

    def test_started_by_hand_it_says_where_it_listens_and_how_to_stop_it(self):
        files = {"mail.conf": "SmtpPort=2525\nPop3BindAddr=127.0.0.1\nPop3Port=2110\n"}
        with PelmarServer(files) as server:
            server.start(tcp=[2525, 2110])
            pid = server.process.pid
            self.assertTrue(wait_until(lambda: "reload" in server.output()))
            expected = (
                "pelmar: running as process {pid}\n"
                "  listening on    SMTP 127.0.0.1:2525 (TCP), POP3 127.0.0.1:2110 (TCP)\n"
                "  data directory  {dir}/\n"
                "  logs            {dir}/log/mail.log, {dir}/log/dns.log\n"
                "  stop: Ctrl-C or kill {pid}; reload the settings: kill -HUP {pid}\n"
            ).format(pid=pid, dir=server.data_dir)
            self.assertIn(expected, server.output())
            self.assertEqual(server.stop(), 0)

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
                    self.assertEqual(second.stderr.decode(), "Pelmar: %s\n" % REFUSED)
                    self.assertIsNone(server.process.poll())  # the first one runs on
                    # The refused copy touched nothing of the running one.
                    self.assertTrue(os.path.exists(server.path("tmp", "MF_in_progress")))
            # On a terminal a line in English names the directory and the engine.
            controller, terminal = pty.openpty()
            with os.fdopen(controller, "rb", buffering=0) as screen:
                second = subprocess.run([server.binary], stderr=terminal, timeout=10)
                os.close(terminal)
                self.assertEqual(second.returncode, 255)
                shown = b""
                while not shown.endswith(b"\n") or shown.count(b"\n") < 2:
                    shown += screen.read(4096)
            self.assertEqual(shown.decode().replace("\r\n", "\n"), (
                "Pelmar: %s\npelmar: refused: process %d already runs the servers on the data directory %s/\n"
                % (REFUSED, server.process.pid, server.data_dir)))
            self.assertEqual(server.log_text().count("SMTP-SERVER Started"), 1)
            self.assertEqual(server.stop(), 0)

        with PelmarServer(copy_binary=True) as server:
            # Nothing runs: a copy without parameters starts.
            server.args = []
            server.start()
            self.assertTrue(wait_until(lambda: os.path.isdir(server.path("log"))))
            self.assertEqual(server.stop(), 0)

        # An engine on another data directory (and port) runs beside the first.
        with PelmarServer() as first, PelmarServer({"mail.conf": "SmtpPort=2525\n"}) as other:
            first.start(tcp=[25])
            other.start(tcp=[2525])
            self.assertIsNone(first.process.poll())
            self.assertEqual(other.stop(), 0)
            self.assertEqual(first.stop(), 0)

    def test_sighup_rereads_every_settings_file(self):
        with PelmarServer({"user.conf": "alice\tSecret1!\n"}) as server:
            # Once it listens the first engine has read its files (and made
            # mail.conf), so the files written below are the reload's alone.
            server.start(tcp=[25])
            self.assertNotIn("MAIL-SERVER ERROR", server.log_text())
            server.write_file("user.conf", "alice\tSecret1!\nbob\tbad\n")
            server.write_file("mail.conf", "Unknown=1\n")
            server.send_signal(signal.SIGHUP)
            self.assertTrue(server.wait_for_log("( bob は無効です)"))
            self.assertTrue(server.wait_for_log("Syntax Error [%s:Unknown=1]" % server.path("mail.conf")))
            self.assertIsNone(server.process.poll())
            self.assertEqual(server.stop(), 0)

    def test_sessions_open_across_a_reload_finish_on_their_settings(self):
        conf = "ServerName=mx.example.com\nDomain=example.com\nPop3BindAddr=127.0.0.1\n"
        files = {"mail.conf": conf, "user.conf": "alice\tSecret1!\n"}
        with PelmarServer(files) as server:
            server.start(tcp=[25, 110])
            with smtplib.SMTP("127.0.0.1", 25) as client:
                client.sendmail("bob@remote.example", ["alice@example.com"], b"Subject: before\r\n\r\n1\r\n")
            pop = poplib.POP3("127.0.0.1", 110, timeout=10)
            pop.user("alice")
            pop.pass_("Secret1!")
            smtp = smtplib.SMTP("127.0.0.1", 25, timeout=10)
            smtp.ehlo("client.test")
            smtp.mail("bob@remote.example")
            smtp.rcpt("alice@example.com")

            logged = len(server.log_text())
            starts = server.log_text().count("SMTP-SERVER Started.")
            server.write_file("mail.conf", conf + "Size=100\nSmtpGreetingMessage=\"$s reloaded\"\n")
            server.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: server.log_text().count("SMTP-SERVER Started.") > starts))
            # A new session has the new settings ...
            fresh = smtplib.SMTP(timeout=10)
            self.assertEqual(fresh.connect("127.0.0.1", 25), (220, b"mx.example.com reloaded"))
            fresh.ehlo("client.test")
            self.assertEqual(fresh.esmtp_features.get("size"), "100")
            fresh.quit()
            # ... while those that were open go on with theirs: no size bound.
            across = b"Subject: across\r\n\r\n" + b"x" * 300 + b"\r\n"
            self.assertEqual(smtp.data(across)[0], 250)
            self.assertEqual(smtp.quit()[0], 221)
            self.assertEqual(pop.stat()[0], 1)
            self.assertIn(b"Subject: before", pop.retr(1)[1])
            pop.dele(1)
            self.assertTrue(pop.quit().startswith(b"+OK"))
            (_, text), = server.messages("alice")
            self.assertTrue(text.endswith(across))
            self.assertNotIn("ERROR", server.log_text()[logged:])
            self.assertEqual(server.stop(), 0)

    def test_a_stop_tells_open_sessions(self):
        files = {"mail.conf": "ServerName=mx.example.com\nDomain=example.com\nPop3BindAddr=127.0.0.1\n",
                 "user.conf": "alice\tSecret1!\n"}
        with PelmarServer(files) as server:
            server.start(tcp=[25, 110])
            smtp = smtplib.SMTP("127.0.0.1", 25, timeout=10)
            smtp.ehlo("client.test")
            smtp.mail("bob@remote.example")
            pop = poplib.POP3("127.0.0.1", 110, timeout=10)
            pop.user("alice")
            pop.pass_("Secret1!")
            logged = len(server.log_text())
            server.process.send_signal(signal.SIGTERM)
            server.process.wait(timeout=5.0)
            self.assertEqual(smtp.noop(), (421, b"mx.example.com Service not available, closing "
                                                b"transmission channel"))
            with self.assertRaisesRegex(poplib.error_proto, r"^b'-ERR \[SYS/TEMP\] Server shutting down'$"):
                pop.stat()
            smtp.close()
            pop.close()
            self.assertEqual(server.stop(), 0)
            self.assertNotIn("ERROR", server.log_text()[logged:])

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
