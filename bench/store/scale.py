#!/usr/bin/env python3
"""Steps of the scaling benchmark (bench/store/scale.sh), one per call:

    scale.py fill-pelmar DATADIR COUNT WHERE   WHERE: box (the user u0) or queue
    scale.py fill-maildir MAILDIR COUNT
    scale.py login PORT USER PASSWORD          one POP3 login, STAT, LIST, QUIT
    scale.py deliver PORT RCPT                 one SMTP transaction
    scale.py startup PORT USER PASSWORD -- COMMAND...

Timings are printed in milliseconds. `startup` starts COMMAND and prints the
time until PORT+1 (SMTP) and PORT (POP3) accept and until a POP3 login on PORT has
answered STAT; the server is left running (its process id is printed).
"""
import os
import smtplib
import socket
import subprocess
import sys
import time

HOST = os.environ.get("BENCH_ADDR", "127.0.0.1")  # where the servers listen

SIZE = 2048
LINE = b"The quick brown fox jumps over the lazy dog; 0123456789 abcdefghijklmnop."


def text(number, crlf):
    end = b"\r\n" if crlf else b"\n"
    head = end.join([b"From: sender@bench.test", b"To: u0@bench.test",
                     b"Subject: bench message %d" % number,
                     b"Message-ID: <%d@bench.test>" % number,
                     b"Date: Mon, 01 Jan 2024 00:00:00 +0000", b""]) + end
    body = head
    while len(body) < SIZE:
        body += LINE + end
    return body


def fill_pelmar(data, count, where):
    box = os.path.join(data, "mqueue" if where == "queue" else os.path.join("mbox", "u0"))
    os.makedirs(box, exist_ok=True)
    to = "x%d@remote.test" if where == "queue" else "u0@bench.test"
    for i in range(count):
        base = "%10d%06d" % (1700000000 + i // 100000, i % 100000)
        data_ = text(i, True)
        record = (f"1\r\n0\r\n0\r\n0\r\n1700000000\r\nsender@bench.test\r\n{to.replace('%d', str(i))}\r\n"
                  f"localhost\r\n127.0.0.1\r\nMon, 01 Jan 2024 00:00:00 +0000\r\n{len(data_)}\r\n"
                  f"bench{i}$u0\r\n").encode()
        with open(os.path.join(box, "MF_" + base), "wb") as f:
            f.write(data_)
        with open(os.path.join(box, "DF_" + base), "wb") as f:
            f.write(record)


def fill_maildir(maildir, count):
    for d in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, d), exist_ok=True)
    for i in range(count):
        with open(os.path.join(maildir, "new", "%d.M%dP0.bench" % (1700000000 + i, i)), "wb") as f:
            f.write(text(i, False))


class Lines:
    def __init__(self, sock):
        self.sock, self.buffer = sock, b""

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def command(self, text, multi=False):
        self.sock.sendall(text + b"\r\n")
        first = self.line()
        if not first.startswith(b"+OK"):
            raise RuntimeError("%s: %s" % (text, first))
        count = 0
        while multi and self.line() != b".":
            count += 1
        return first, count


def login(port, user, password):
    """Milliseconds of one login with STAT and LIST, and the number listed."""
    start = time.monotonic()
    with socket.create_connection((HOST, port), timeout=60) as sock:
        lines = Lines(sock)
        lines.line()
        lines.command(b"USER " + user.encode())
        lines.command(b"PASS " + password.encode())
        lines.command(b"STAT")
        _, listed = lines.command(b"LIST", multi=True)
        lines.command(b"QUIT")
    return (time.monotonic() - start) * 1000, listed


def deliver(port, rcpt):
    start = time.monotonic()
    with smtplib.SMTP(HOST, port, timeout=60) as client:
        client.sendmail("sender@bench.test", [rcpt], text(0, True))
    return (time.monotonic() - start) * 1000


def listening(port):
    try:
        socket.create_connection((HOST, port), timeout=1).close()
        return True
    except OSError:
        return False


def startup(port, user, password, command):
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not (listening(port + 1) and listening(port)):
        if process.poll() is not None or time.monotonic() - start > 60:
            raise RuntimeError("the server did not start")
        time.sleep(0.001)
    listen = (time.monotonic() - start) * 1000
    login(port, user, password)
    ready = (time.monotonic() - start) * 1000
    print("listen_ms=%.1f first_login_done_ms=%.1f pid=%d" % (listen, ready, process.pid))


def main():
    step, args = sys.argv[1], sys.argv[2:]
    if step == "fill-pelmar":
        fill_pelmar(args[0], int(args[1]), args[2])
    elif step == "fill-maildir":
        fill_maildir(args[0], int(args[1]))
    elif step == "login":
        ms, listed = login(int(args[0]), args[1], args[2])
        print("login_ms=%.1f listed=%d" % (ms, listed))
    elif step == "deliver":
        print("deliver_ms=%.1f" % deliver(int(args[0]), args[1]))
    elif step == "startup":
        startup(int(args[0]), args[1], args[2], args[args.index("--") + 1:])
    else:
        sys.exit("unknown step " + step)


if __name__ == "__main__":
    main()
