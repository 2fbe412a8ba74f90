"""The administration verbs driven from the command line: what each writes
(CP932, CR LF, modes), its refusals (one line, status 1, nothing changed),
and the running server reading back what they wrote after a SIGHUP."""

import os
import poplib
import pty
import select
import signal
import smtplib
import socket
import stat
import subprocess
import sys
import time
import unittest

from pelmar_harness import PelmarServer, wait_until

BIN = os.environ["PELMAR_BIN"]
GOOD = "Secret1!x"


def run(server, *args, password=None):
    """Runs `pelmar --data-dir DIR args...`; a password goes to standard input."""
    command = [BIN, "--data-dir", server.data_dir] + list(args)
    if password is not None:
        command.append("--stdin")
    return subprocess.run(command, input=(password + "\n").encode() if password is not None else b"",
                          capture_output=True, timeout=30)


def files_of(server):
    """name -> bytes of every settings file (to show a refusal changed nothing)."""
    result = {}
    for name in sorted(os.listdir(server.data_dir)):
        path = server.path(name)
        # The settings write lock is no setting.
        if os.path.isfile(path) and not name.endswith(".lock"):
            with open(path, "rb") as f:
                result[name] = f.read()
    return result


# The keys of mail.conf as the settings dialog has always written them.
ORIGINAL_KEYS = (
    "ServerName Domain QueueAlways AutoMuaAlways InsertCR Chps ChpsMax ChpsJoe ChpsNum ChpsLarge "
    "ChpsSmall ChpsMark MailLogDir LogLevel LogType MailDir QueueDir SmtpServerTimeOut "
    "SmtpClientTimeOut Pop3ServerTimeOut Pop3ClientTimeOut SmtpBindAddr SmtpPort SmtpResolve "
    "SmtpGreetingMessage ErrorFrom Received Size MxOnly QueueAge QueueTimeout Multiple Order "
    "AllowHosts DenyHosts PopBeforeSmtp NullDomainFrom Pop3BindAddr Pop3Port Pop3Resolve "
    "Pop3GreetingMessage AuthTimeOut Apop").split()


class AdminTest(unittest.TestCase):
    def assertRefused(self, server, result, text, status=1):
        err = result.stderr.decode()
        self.assertEqual(result.returncode, status, err)
        if status == 1:
            self.assertEqual(err.count("\n"), 1, err)  # one clear line
        self.assertIn(text, err)

    def test_help_version_and_wrong_usage(self):
        help_text = subprocess.run([BIN, "--help"], capture_output=True, timeout=10)
        self.assertEqual(help_text.returncode, 0)
        for word in (b"--data-dir", b"--service", b"--stdin", b"user add NAME", b"alias add NAME MEMBER...",
                     b"queue flush", b"check", b"SIGHUP", b"SIGUSR1", b"/var/lib/pelmar", b".local/share/pelmar",
                     b"pelmar.conf(5)"):
            self.assertIn(word, help_text.stdout)
        version = subprocess.run([BIN, "--version"], capture_output=True, timeout=10)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout.decode(), r"^pelmar \S+\n$")
        with PelmarServer() as server:
            cases = [
                (["--bogus"], "unknown option '--bogus'"),
                (["frobnicate"], "unknown command 'frobnicate'"),
                (["user", "rename", "a"], "unknown user command 'rename'"),
                (["user", "add"], "usage: pelmar user add NAME"),
                (["user", "add", "a", "b"], "usage: pelmar user add NAME"),
                (["alias", "add", "staff"], "usage: pelmar alias add NAME MEMBER..."),
                (["queue", "remove"], "usage: pelmar queue remove ID"),
                (["--service", "check"], "takes no command"),
            ]
            for args, text in cases:
                with self.subTest(args=args):
                    self.assertRefused(server, run(server, *args), text, status=2)
            missing = subprocess.run([BIN, "--data-dir"], capture_output=True, timeout=10)
            self.assertEqual(missing.returncode, 2)
            self.assertIn(b"needs a directory", missing.stderr)

    def test_user_verbs_write_the_dialog_format(self):
        with PelmarServer({"user.conf": "# staff of the office\r\nalice\tSecret1!\r\n"}) as server:
            self.assertEqual(run(server, "user", "add", "bob", password="Bob2#pass").returncode, 0)
            self.assertEqual(run(server, "user", "add", "ユーザ", password=GOOD).returncode, 0)
            raw = server.read_file("user.conf")
            self.assertEqual(raw, b"# staff of the office\r\nalice\tSecret1!\r\nbob\t==Qm9iMiNwYXNz\r\n"
                             + "ユーザ".encode("cp932") + b"\t==U2VjcmV0MSF4\r\n")
            self.assertEqual(stat.S_IMODE(os.stat(server.path("user.conf")).st_mode), 0o600)

            self.assertEqual(run(server, "user", "disable", "bob").returncode, 0)
            self.assertEqual(run(server, "user", "disable", "bob").returncode, 0)  # already off
            self.assertIn(b"\r\n#bob\t==Qm9iMiNwYXNz\r\n", server.read_file("user.conf"))
            self.assertEqual(run(server, "user", "passwd", "bob", password="New3$word").returncode, 0)
            self.assertIn(b"\r\n#bob\t==TmV3MyR3b3Jk\r\n", server.read_file("user.conf"))
            listing = run(server, "user", "list")
            self.assertEqual(listing.stdout.decode(),
                             "alice\tenabled\nbob\tdisabled\nユーザ\tenabled\n")
            self.assertEqual(run(server, "user", "enable", "bob").returncode, 0)
            # The user's folders beside INBOX and INBOX's header cache go with the user;
            # INBOX stays.
            box = os.path.join(os.fsencode(server.path("mbox")), "ユーザ".encode("cp932"))
            os.makedirs(os.path.join(box, b".folders", b"Sent"))
            for name in (b".folders/Sent/MF_1", b"IMAPSUBS", b"IMAPCACHE", b"MF_1"):
                with open(os.path.join(box, name), "wb") as f:
                    f.write(b"x\r\n")
            self.assertEqual(run(server, "user", "remove", "ユーザ").returncode, 0)
            self.assertEqual(server.read_file("user.conf"),
                             b"# staff of the office\r\nalice\tSecret1!\r\nbob\t==TmV3MyR3b3Jk\r\n")
            self.assertEqual(os.listdir(box), [b"MF_1"])

    def test_user_refusals_change_nothing(self):
        with PelmarServer({"user.conf": "alice\tSecret1!\r\n", "mail.conf": "ChpsMax=10\r\n"}) as server:
            before = files_of(server)
            cases = [
                (["user", "add", "a b"], GOOD + "ab", "can't hold a blank"),
                (["user", "add", "a\tb"], GOOD + "ab", "can't hold a control byte"),
                (["user", "add", "a\x01b"], GOOD + "ab", "can't hold a control byte"),
                (["user", "add", "../x"], GOOD + "ab", "can't hold '/'"),
                (["user", "add", "#x"], GOOD + "ab", "can't begin with '#'"),
                (["user", "add", "ALICE"], GOOD + "ab", "user 'ALICE' exists"),
                (["user", "add", "carol"], "Short1!x", "10 文字以上必要です"),
                (["user", "add", "carol1!xyzw"], "Carol1!Xyz", "ユ-ザ名と同一"),
                (["user", "add", "carol"], "", "can't be empty"),
                (["user", "add", "carol"], "Ab1!\x02defgh", "control byte"),
                (["user", "passwd", "nobody"], GOOD + "ab", "no user 'nobody'"),
                (["user", "passwd", "alice"], "weak", "10 文字以上必要です"),
                (["user", "disable", "nobody"], None, "no user 'nobody'"),
                (["user", "remove", "nobody"], None, "no user 'nobody'"),
            ]
            for args, password, text in cases:
                with self.subTest(args=args, password=password):
                    self.assertRefused(server, run(server, *args, password=password), text)
                    self.assertEqual(files_of(server), before)
            # Without --stdin and without a terminal no password can be asked for.
            self.assertRefused(server, run(server, "user", "add", "carol"), "no terminal")
            self.assertEqual(files_of(server), before)

    def test_a_file_that_cant_be_written(self):
        with PelmarServer() as server:
            # The link leads into a file system nobody can write to.
            os.symlink("/proc/version", server.path("user.conf"))
            self.assertRefused(server, run(server, "user", "add", "carol", password=GOOD), "can't write")

    def test_password_from_the_terminal_is_not_echoed(self):
        with PelmarServer() as server:
            pid, fd = pty.fork()
            if pid == 0:
                os.execv(BIN, [BIN, "--data-dir", server.data_dir, "user", "add", "carol"])
            seen = b""

            def read_until(text):
                nonlocal seen
                deadline = time.monotonic() + 30
                while text not in seen and time.monotonic() < deadline:
                    if not select.select([fd], [], [], 0.5)[0]:
                        continue
                    try:
                        seen += os.read(fd, 1024)
                    except OSError:
                        break
                return text in seen

            self.assertTrue(read_until(b"Password for carol: "), seen)
            os.write(fd, (GOOD + "\n").encode())
            self.assertTrue(read_until(b"Retype the password: "), seen)
            os.write(fd, (GOOD + "\n").encode())
            status = _wait_child(pid, timeout=30)
            self.assertIsNotNone(status, seen)
            try:
                seen += os.read(fd, 1024)
            except OSError:
                pass
            os.close(fd)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
            self.assertNotIn(GOOD.encode(), seen)
            self.assertEqual(server.read_file("user.conf"), b"carol\t==U2VjcmV0MSF4\r\n")

    def test_aliases(self):
        with PelmarServer({"aliases.conf": "# lists\r\nold: alice,\r\n bob\r\nkeep:alice\r\n"}) as server:
            self.assertEqual(run(server, "alias", "add", "staff", "alice", "bob@remote.test", "/var/tmp/x").returncode, 0)
            before = files_of(server)
            cases = [
                (["alias", "add", "STAFF", "x"], "alias 'STAFF' exists"),
                (["alias", "add", "a:b", "x"], "can't hold ':'"),
                (["alias", "add", "a b", "x"], "can't hold a blank"),
                (["alias", "add", "team", "al ice"], "a member can't hold a blank"),
                (["alias", "add", "team", "a,b"], "a member can't hold ','"),
                (["alias", "add", "team", "a\x7fb"], "a member can't hold a control byte"),
                (["alias", "remove", "nobody"], "no alias 'nobody'"),
            ]
            for args, text in cases:
                with self.subTest(args=args):
                    self.assertRefused(server, run(server, *args), text)
                    self.assertEqual(files_of(server), before)
            self.assertEqual(run(server, "alias", "remove", "OLD").returncode, 0)
            self.assertEqual(server.read_file("aliases.conf"),
                             b"# lists\r\nkeep:alice\r\nstaff:alice,bob@remote.test,/var/tmp/x\r\n")
            self.assertEqual(run(server, "alias", "list").stdout.decode(),
                             "keep: alice\nstaff: alice,bob@remote.test,/var/tmp/x\n")

    def test_running_server_reads_what_the_verbs_wrote(self):
        files = {"mail.conf": "Domain=example.com\r\nPop3BindAddr=127.0.0.1\r\nAuthTimeOut=1\r\n"}
        with PelmarServer(files) as server:
            server.start(tcp=[25, 110])
            self.assertEqual(run(server, "user", "add", "bob", password=GOOD).returncode, 0)
            self.assertEqual(run(server, "user", "add", "carol", password=GOOD).returncode, 0)
            self.assertEqual(run(server, "alias", "add", "team", "bob", "carol").returncode, 0)
            reloads = server.log_text().count("SMTP-SERVER Started")
            server.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: server.log_text().count("SMTP-SERVER Started") > reloads))
            self.assertTrue(wait_until(lambda: _pop_login("bob", GOOD)))

            with smtplib.SMTP("127.0.0.1", 25) as client:
                client.sendmail("x@remote.test", ["team@example.com"], b"Subject: hi\r\n\r\nfor the team\r\n")
            self.assertEqual(len(server.messages("bob")), 1)
            self.assertEqual(len(server.messages("carol")), 1)

            # A disabled user can no longer log in once the server reloaded.
            self.assertEqual(run(server, "user", "disable", "bob").returncode, 0)
            reloads = server.log_text().count("SMTP-SERVER Started")
            server.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: server.log_text().count("SMTP-SERVER Started") > reloads))
            self.assertTrue(wait_until(lambda: _pop_login("carol", GOOD)))
            self.assertFalse(_pop_login("bob", GOOD))
            self.assertEqual(server.stop(), 0)

    def test_queue_list_flush_and_remove(self):
        # The only root server takes every question and answers none.
        quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        quiet.bind(("127.0.0.14", 53))
        self.addCleanup(quiet.close)
        files = {"mail.conf": "Domain=example.com\r\n",
                 "named.ca": ".\t3600000\tIN\tNS\tns.root.\nns.root.\t3600000\tA\t127.0.0.14\n"}
        with PelmarServer(files) as server:
            self.assertRefused(server, run(server, "queue", "flush"), "no server runs on")
            # A holder of the lock that would die of SIGUSR1 (as the window would) is not signalled.
            holder = subprocess.Popen([sys.executable, "-c",
                                       "import fcntl, sys, time; f = open(sys.argv[1], 'a'); "
                                       "fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(60)",
                                       server.path("pelmar.lock")], stdout=subprocess.PIPE)
            self.assertEqual(holder.stdout.readline(), b"held\n")
            self.assertRefused(server, run(server, "queue", "flush"), "is a desktop window")
            self.assertIsNone(holder.poll())
            holder.kill()
            holder.wait()
            server.start(tcp=[25])
            with smtplib.SMTP("127.0.0.1", 25) as client:
                client.sendmail("alice@example.com", ["bob@remote.test"], b"Subject: out\r\n\r\nout\r\n")
            # Nobody answers for remote.test: the message waits in the queue.
            failed = "Name server not answering (remote.test)"
            self.assertTrue(server.wait_for_log(failed, timeout=30))
            listing = run(server, "queue", "list")
            self.assertEqual(listing.returncode, 0)
            lines = listing.stdout.decode().splitlines()
            self.assertEqual(len(lines), 2, lines)
            self.assertEqual(lines[0].split()[:4], ["ID", "AGE", "TRIES", "STATE"])
            self.assertTrue(lines[0].endswith("LAST ERROR"), lines[0])
            entry = lines[1].split(None, 7)
            self.assertEqual(entry[2:], ["1", "ready", "<alice@example.com>", "->", "<bob@remote.test>", failed])

            tries = server.log_text().count(failed)
            flush = run(server, "queue", "flush")
            self.assertEqual(flush.returncode, 0, flush.stderr)
            self.assertTrue(wait_until(lambda: server.log_text().count(failed) > tries, timeout=30))
            self.assertIsNone(server.process.poll())

            for bad, text in (("../mbox", "is no queue entry name"), ("0000000000ABCDEF", "no queue entry")):
                self.assertRefused(server, run(server, "queue", "remove", bad), text)
            # An entry being delivered is refused until its attempt is over.
            removal = wait_until(lambda: _removed(server, entry[0]), timeout=60)
            self.assertTrue(removal, removal)
            self.assertEqual(server.messages(None, ready_only=False), [])
            self.assertEqual([n for n in os.listdir(server.box_dir(None)) if n.startswith("ER_")], [])
            self.assertEqual(len(run(server, "queue", "list").stdout.decode().splitlines()), 1)
            self.assertEqual(server.stop(), 0)

    def test_check_prints_every_line_the_readers_skip_or_misread(self):
        files = {
            "mail.conf": "Domain=example.com\r\nNoSuchKey=1\r\nSmtpPort=abc\r\nApop=7\r\n",
            "dns.conf": "Port=53\r\nThreads=1000\r\n",
            "user.conf": "alice\tSecret1!\r\ndave\tshort\r\nbob Secret1!\r\n",
            "aliases.conf": "staff: alice,nobody\r\n",
            "Cron.conf": "12:00\r\n99:99\r\n",
            "auto0000.conf": "Port=110\r\n",
        }
        with PelmarServer(files) as server:
            before = files_of(server)
            result = run(server, "check")
            out = result.stdout.decode()
            self.assertEqual(result.returncode, 1, out)
            for file, line, text in (
                    ("mail.conf", 2, "NoSuchKey=1: no such key"),
                    ("mail.conf", 3, 'SmtpPort=abc: "abc" is no number'),
                    ("mail.conf", 4, "Apop=7: out of bounds (from 0 to 2); the line is skipped"),
                    ("dns.conf", 2, "Threads=1000: out of bounds (from 1 to 64); read as 64"),
                    ("user.conf", 2, "( dave は無効です)"),
                    ("user.conf", 3, "no TAB between name and password"),
                    ("Cron.conf", 2, "99:99: no time of day")):
                self.assertIn("%s:%d: " % (server.path(file), line), out)
                self.assertIn(text, out)
            self.assertIn("NOBODY は、ユーザではありません", out)
            self.assertIn("AUTO-MUA Syntax Error (", out)
            self.assertNotIn("Secret1!", out)  # a line without TAB may be a password
            self.assertEqual(len(out.splitlines()), 9, out)
            # Nothing written, not even a log.
            self.assertEqual(files_of(server), before)
            self.assertFalse(os.path.exists(server.path("log")))

            server.write_file("mail.conf", "Domain=example.com\r\n")
            server.write_file("dns.conf", "Port=53\r\n")
            server.write_file("user.conf", "alice\tSecret1!\r\n")
            server.write_file("aliases.conf", "staff: alice\r\n")
            server.write_file("Cron.conf", "12:00\r\n")
            os.remove(server.path("auto0000.conf"))
            clean = run(server, "check")
            self.assertEqual(clean.returncode, 0, clean.stdout)
            self.assertIn(b"no problems found", clean.stdout)

    def test_first_start_writes_mail_conf_with_the_keys_of_the_original_format(self):
        with PelmarServer({}) as server:
            server.start(tcp=[25])
            with open(server.path("mail.conf"), "rb") as f:
                text = f.read().decode("cp932")
            keys = [line.split("=", 1)[0] for line in text.split("\r\n") if line]
            # NullFrom only once it is set: without it <> is taken, senders
            # without a domain are not.
            self.assertEqual(keys, ORIGINAL_KEYS)
            self.assertIn('\r\nMailDir="%s"\r\n' % server.path("mbox/"), text)
            self.assertEqual(server.stop(), 0)

    def test_check_on_an_empty_directory_creates_nothing(self):
        with PelmarServer({}) as server:
            before = sorted(os.listdir(server.data_dir))
            result = run(server, "check")
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertEqual(sorted(os.listdir(server.data_dir)), before)

    def test_check_warns_of_pop3_passwords_in_clear_once_tls_is_set_up(self):
        tls = "TlsCertFile=/etc/ssl/chain.pem\r\nTlsKeyFile=/etc/ssl/key.pem\r\nPop3BindAddr=127.0.0.1\r\n"
        for conf, warned in (("Pop3BindAddr=127.0.0.1\r\n", False), (tls, True),
                             (tls + "Pop3TlsLogin=1\r\n", False), (tls + "Apop=1\r\n", False)):
            with PelmarServer({"mail.conf": conf}) as server:
                result = run(server, "check")
                out = result.stdout.decode()
                self.assertEqual(result.returncode, 0, out)  # a warning is no problem
                self.assertEqual("warning: POP3 takes USER and PASS in clear" in out, warned, (conf, out))

    def test_check_warns_of_imap_logins_that_tls_would_change(self):
        tls = "TlsCertFile=/etc/ssl/chain.pem\r\nTlsKeyFile=/etc/ssl/key.pem\r\n"
        imap = "ImapBindAddr=127.0.0.1\r\n"
        for conf, warning in (
                ("", None), (imap, "IMAP takes passwords from the loopback addresses only"),
                (tls + imap, None), (imap + "ImapTlsLogin=0\r\n", None),
                (tls + imap + "ImapTlsLogin=0\r\n", "IMAP takes passwords in clear"),
                (tls + imap + "ImapSessions=0\r\n", "ImapSessions=0: out of bounds")):
            with self.subTest(conf=conf), PelmarServer({"mail.conf": conf}) as server:
                out = run(server, "check").stdout.decode()
                imap_lines = [l for l in out.splitlines() if "IMAP" in l or "Imap" in l]
                if warning is None:
                    self.assertEqual(imap_lines, [], out)
                else:
                    self.assertEqual(len(imap_lines), 1, out)
                    self.assertIn(warning, imap_lines[0])


def _wait_child(pid, timeout):
    """The wait status of the child, or None (after killing it) when it did not end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return status
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def _removed(server, entry):
    result = run(server, "queue", "remove", entry)
    if result.returncode != 0:
        assert b"is being delivered; try again later" in result.stderr, result.stderr
    return result.returncode == 0


def _pop_login(user, password):
    try:
        client = poplib.POP3("127.0.0.1", 110, timeout=20)
    except OSError:
        return False
    try:
        client.user(user)
        client.pass_(password)
        client.quit()
        return True
    except poplib.error_proto:
        return False
    finally:
        client.close()


if __name__ == "__main__":
    unittest.main()
