#!/usr/bin/env python3
"""The IMAP benchmark's data and its client, for bench/imap/run.sh.

    imapbench.py make MAILROOT            the users' Maildirs (LF line ends)
    imapbench.py pelmar MAILROOT DATADIR IMAP IMAPS SMTP CERT KEY
                                          a pelmar data directory serving them
    imapbench.py fetch PORT               login, SELECT, FETCH 1:* (FLAGS ENVELOPE)
    imapbench.py coldfetch PORT           the same, named as the first after a start
    imapbench.py search PORT [TIMES]      SEARCH CHARSET UTF-8 SUBJECT <a Japanese word>
    imapbench.py append PORT [CLIENTS] [EACH]   APPENDs of 10 KiB, clients at once
    imapbench.py idle PORT COUNT SID      COUNT IDLE sessions over TLS; the memory
                                          of the processes of session SID grows by
    imapbench.py push PORT HOW [TIMES]    delivery to an IDLE session: HOW is
                                          smtp:PORT or maildir:DIR (the user's Maildir);
                                          from the delivery's end (the 250, the rename)
                                          and from its start

Every case prints one line "<case> key=value ..." on the server at
127.0.0.1:PORT (TLS for idle). The users are u0 (the big INBOX of 10,000
messages, a tenth of them with the subject word), u1..u200 (10 messages
each, the IDLE sessions'), u201..u210 (empty, APPEND's) and u211 (empty,
push's); the password is
the user's name.
"""
import email.header
import os
import re
import smtplib
import socket
import ssl
import statistics
import sys
import threading
import time

HOST = "127.0.0.1"
BIG = 10000
WORD = "会議"
IDLE_USERS = range(1, 201)
APPEND_USERS = range(201, 211)
PUSH_USER = "u211"
MESSAGE_SIZE = 10240


def subject(n):
    words = f"週次{WORD}の議事録 {n}" if n % 10 == 0 else f"売上報告 {n} 件目"
    # Japanese mail as offices send it: ISO-2022-JP in encoded words, some UTF-8.
    charset = "utf-8" if n % 3 == 0 else "iso-2022-jp"
    return email.header.Header(words, charset).encode()


def message(n, user):
    body = "".join(f"本文の {i} 行目です。This is line {i} of message {n}.\n" for i in range(30))
    return (f"From: Sender {n % 97} <sender{n % 97}@bench.test>\n"
            f"To: {user} <{user}@bench.test>\n"
            f"Cc: team{n % 7}@bench.test\n"
            f"Subject: {subject(n)}\n"
            f"Date: Mon, 01 Jan 2024 {n // 3600 % 24:02}:{n // 60 % 60:02}:{n % 60:02} +0900\n"
            f"Message-ID: <{n}.{user}@bench.test>\n"
            f"In-Reply-To: <{n - 1}.{user}@bench.test>\n"
            f"MIME-Version: 1.0\n"
            f"Content-Type: text/plain; charset=UTF-8\n"
            f"Content-Transfer-Encoding: 8bit\n\n{body}").encode()


def pelmar(root, data, imap, imaps, smtp, cert, key):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pop3"))
    from maildir_to_boxes import write_data_dir
    write_data_dir(root, data, {
        "ServerName": "imap.bench.test", "Domain": "bench.test", "SmtpBindAddr": HOST,
        "SmtpPort": smtp, "ImapBindAddr": HOST, "ImapPort": imap, "ImapsPort": imaps,
        "TlsCertFile": cert, "TlsKeyFile": key, "LogLevel": "1", "QueueAlways": "0",
        "AutoMuaAlways": "0"})


def make(root):
    def maildir(user, count):
        new = os.path.join(root, user, "Maildir", "new")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(root, user, "Maildir", sub), exist_ok=True)
        for n in range(count):
            with open(os.path.join(new, f"{1700000000 + n}.M{n}P1.bench"), "wb") as f:
                f.write(message(n, user))
    maildir("u0", BIG)
    for u in IDLE_USERS:
        maildir(f"u{u}", 10)
    for u in APPEND_USERS:
        maildir(f"u{u}", 0)
    maildir(PUSH_USER, 0)


class Client:
    """A raw IMAP client: commands with tags, responses read whole (literals
    included), so that the client costs little beside the server."""

    def __init__(self, port, context=None):
        self.sock = socket.create_connection((HOST, port), timeout=120)
        if context is not None:
            self.sock = context.wrap_socket(self.sock, server_hostname=HOST)
        self.file = self.sock.makefile("rb", buffering=1 << 20)
        self.tag = 0
        self.line()

    def line(self):
        """One response line with its literals."""
        text = self.file.readline()
        while (m := re.search(rb"\{(\d+)\}\r\n$", text)) is not None:
            text += self.file.read(int(m.group(1))) + self.file.readline()
        if not text:
            raise ConnectionError("closed")
        return text

    def send(self, data):
        self.sock.sendall(data)

    def command(self, text, literal=None):
        """The untagged lines and the tagged one of a command; a literal
        goes after the server's go-ahead."""
        self.tag += 1
        tag = b"t%d" % self.tag
        head = tag + b" " + text.encode() if isinstance(text, str) else tag + b" " + text
        if literal is None:
            self.send(head + b"\r\n")
        else:
            self.send(head + b"{%d}\r\n" % len(literal))
            if not self.line().startswith(b"+"):
                raise RuntimeError("no go-ahead")
            self.send(literal + b"\r\n")
        lines = []
        while True:
            line = self.line()
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError(line.decode(errors="replace"))
                return lines
            lines.append(line)

    def login(self, user):
        self.command(f"LOGIN {user} {user}")


def fetch(port, label="fetch"):
    start = time.monotonic()
    c = Client(port)
    c.login("u0")
    c.command("SELECT INBOX")
    lines = c.command("FETCH 1:* (FLAGS ENVELOPE)")
    took = time.monotonic() - start
    got = sum(1 for l in lines if b" FETCH " in l[:20])
    assert got == BIG, got
    print(f"{label} msgs={got} secs={took:.3f} msg_per_s={got / took:.0f}")


def search(port, times=20):
    c = Client(port)
    c.login("u0")
    c.command("SELECT INBOX")
    took = []
    for _ in range(times):
        start = time.monotonic()
        lines = c.command("SEARCH CHARSET UTF-8 SUBJECT ", WORD.encode())
        took.append(time.monotonic() - start)
    found = len(lines[0].split()) - 2
    assert found == BIG // 10, found
    best = statistics.median(took)
    print(f"search found={found} median_ms={best * 1000:.1f} per_s={1 / best:.1f}")


def append(port, clients=10, each=100):
    text = (b"Subject: appended\r\nFrom: a@bench.test\r\n\r\n" +
            b"x" * 78 + b"\r\n") * (MESSAGE_SIZE // 120)
    sessions = []
    for u in list(APPEND_USERS)[:clients]:
        c = Client(port)
        c.login(f"u{u}")
        sessions.append(c)

    def run(c):
        for _ in range(each):
            c.command("APPEND INBOX (\\Seen) ", text)

    threads = [threading.Thread(target=run, args=(c,)) for c in sessions]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    n = clients * each
    print(f"append clients={clients} msgs={n} secs={took:.3f} msg_per_s={n / took:.0f}")


def session_memory(sid):
    """The proportional set size (KiB) of the processes of session `sid`."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != sid:
                continue
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except (OSError, IndexError):
            pass
    return total


def idle(port, count, sid):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    before = session_memory(sid)
    sessions = []
    users = list(IDLE_USERS)
    for i in range(count):
        c = Client(port, context)
        c.login(f"u{users[i % len(users)]}")
        c.command("SELECT INBOX")
        c.send(b"i IDLE\r\n")
        assert c.line().startswith(b"+")
        sessions.append(c)
    # Let the servers settle: freed buffers, forked processes, Dovecot's
    # sessions moved to its hibernation process (after a second of IDLE).
    time.sleep(5)
    after = session_memory(sid)
    per = (after - before) / count
    print(f"idle sessions={count} before_kib={before} after_kib={after} per_session_kib={per:.1f}")
    for c in sessions:
        c.sock.close()


def push(port, how, times=20):
    c = Client(port)
    c.login(PUSH_USER)
    c.command("SELECT INBOX")
    c.send(b"i IDLE\r\n")
    assert c.line().startswith(b"+")
    kind, where = how.split(":", 1)
    smtp = smtplib.SMTP(HOST, int(where), timeout=30) if kind == "smtp" else None
    latencies, from_start = [], []
    for n in range(times):
        text = message(100000 + n, PUSH_USER)
        arrived = {}

        def read():
            # Dovecot follows EXISTS with RECENT.
            while b"EXISTS" not in (line := c.line()):
                pass
            arrived["at"] = time.monotonic()

        reader = threading.Thread(target=read)
        reader.start()
        started = time.monotonic()
        if smtp is not None:
            smtp.sendmail("sender@bench.test", [f"{PUSH_USER}@bench.test"],
                          text.replace(b"\n", b"\r\n"))
        else:
            name = f"{int(time.time())}.M{n}P{os.getpid()}.bench"  # new in every run
            with open(os.path.join(where, "tmp", name), "wb") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.rename(os.path.join(where, "tmp", name), os.path.join(where, "new", name))
        delivered = time.monotonic()
        reader.join(30)
        latencies.append((arrived["at"] - delivered) * 1000)
        from_start.append((arrived["at"] - started) * 1000)
    print(f"push times={times} median_ms={statistics.median(latencies):.1f} "
          f"max_ms={max(latencies):.1f} from_start_median_ms={statistics.median(from_start):.1f} "
          f"from_start_max_ms={max(from_start):.1f}")


def main():
    case, args = sys.argv[1], sys.argv[2:]
    if case == "make":
        make(args[0])
    elif case == "pelmar":
        pelmar(*args)
    elif case in ("fetch", "coldfetch"):
        fetch(int(args[0]), case)
    elif case == "search":
        search(int(args[0]), *map(int, args[1:]))
    elif case == "append":
        append(int(args[0]), *map(int, args[1:]))
    elif case == "idle":
        idle(int(args[0]), int(args[1]), int(args[2]))
    elif case == "push":
        push(int(args[0]), args[1], *map(int, args[2:]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
