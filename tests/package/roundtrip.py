"""The package test's client of the installed service, on 127.0.0.1:

  roundtrip.py send SUBJECT     one message to alice@example.test over SMTP
  roundtrip.py read SUBJECT     alice has a message with that subject (POP3)
  roundtrip.py closed PORT      nothing listens on PORT
  roundtrip.py hold PORT        listens on PORT (says "held") until its input ends

A port that is to be served is waited for (the service may be starting)."""

import poplib
import smtplib
import socket
import sys
import time

PASSWORD = "Secret1!x"


def connect(port, wait=True):
    deadline = time.monotonic() + 20
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            if not wait or time.monotonic() > deadline:
                return None
            time.sleep(0.05)


def send(subject):
    connect(25).close()
    with smtplib.SMTP("127.0.0.1", 25, timeout=20) as client:
        client.sendmail("bob@remote.test", ["alice@example.test"],
                        b"Subject: %s\r\n\r\nIt works.\r\n" % subject.encode())


def read(subject):
    connect(110).close()
    pop = poplib.POP3("127.0.0.1", 110, timeout=20)
    pop.user("alice")
    pop.pass_(PASSWORD)
    count, _ = pop.stat()
    texts = [b"\n".join(pop.retr(n)[1]) for n in range(1, count + 1)]
    pop.quit()
    if not any(b"Subject: " + subject.encode() in text for text in texts):
        sys.exit("alice has no message '%s' among %d" % (subject, count))


def closed(port):
    sock = connect(int(port), wait=False)
    if sock:
        sock.close()
        sys.exit("port %s is served" % port)


def hold(port):
    with socket.create_server(("127.0.0.1", int(port))):
        print("held", flush=True)
        sys.stdin.read()


{"send": send, "read": read, "closed": closed, "hold": hold}[sys.argv[1]](sys.argv[2])
