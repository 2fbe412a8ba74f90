#!/usr/bin/env python3
"""Makes a pelmar data directory holding the benchmark's mailboxes.

    maildir_to_boxes.py MAILROOT DATADIR PORT [LISTEN]

MAILROOT/uN/Maildir/new holds the messages the peer serves (LF line ends).
The POP3 server listens on PORT of the addresses LISTEN (default 127.0.0.1).
Each becomes a ready message of the mailbox uN as the SMTP server stores
it: CR LF line ends and transparency dots. The users' password is their
name, so the password policy is switched off.
"""
import os
import sys


def record(user, size, number):
    return (f"1\r\n0\r\n0\r\n0\r\n1700000000\r\nsender@bench.test\r\n{user}@bench.test\r\n"
            f"localhost\r\n127.0.0.1\r\nMon, 01 Jan 2024 00:00:00 +0000\r\n{size}\r\n"
            f"bench{number}${user}\r\n").encode()


def write_box(source, box, user):
    """The messages of the folder `source` as the ready messages of `box`."""
    os.makedirs(box, exist_ok=True)
    for number, name in enumerate(sorted(os.listdir(source))):
        with open(os.path.join(source, name), "rb") as f:
            lines = f.read().split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        text = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines)
        base = "%10d%06d" % (1700000000, number)
        with open(os.path.join(box, "MF_" + base), "wb") as f:
            f.write(text)
        with open(os.path.join(box, "DF_" + base), "wb") as f:
            f.write(record(user, len(text), number))


# The users' password is their name: the password policy is off.
NAMES_AS_PASSWORDS = {"ChpsMax": "0", "ChpsJoe": "0", "ChpsNum": "0", "ChpsLarge": "0",
                      "ChpsSmall": "0", "ChpsMark": "0"}


def write_data_dir(root, data, conf):
    """mail.conf of `conf`, user.conf and a box for each user of `root`."""
    users = sorted(u for u in os.listdir(root) if os.path.isdir(os.path.join(root, u, "Maildir")))
    os.makedirs(data, exist_ok=True)
    conf = dict(conf, **NAMES_AS_PASSWORDS)
    with open(os.path.join(data, "mail.conf"), "wb") as f:
        f.write("".join(f"{k}={v}\r\n" for k, v in conf.items()).encode())
    with open(os.path.join(data, "user.conf"), "wb") as f:
        f.write("".join(f"{u}\t{u}\r\n" for u in users).encode())
    os.chmod(os.path.join(data, "user.conf"), 0o600)
    for user in users:
        write_box(os.path.join(root, user, "Maildir", "new"), os.path.join(data, "mbox", user),
                  user)


def main():
    root, data, port = sys.argv[1], sys.argv[2], sys.argv[3]
    listen = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    write_data_dir(root, data, {
        "ServerName": "pop.bench.test", "Domain": "bench.test", "SmtpBindAddr": "127.0.0.1",
        "SmtpPort": "2526", "Pop3BindAddr": listen, "Pop3Port": port, "LogLevel": "2",
        "QueueAlways": "0", "AutoMuaAlways": "0"})

if __name__ == "__main__":
    main()
