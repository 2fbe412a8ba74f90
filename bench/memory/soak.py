"""A steady mail load against one running server, and its resident memory
once a minute.

SMTP clients send messages of mixed sizes to a few local users at a fixed
rate, a new session per message, while POP3 clients fetch and delete what
arrived, so that the store stays small and only the server's own memory can
grow. Each minute prints the server's resident set (VmRSS) and thread count;
the end prints the growth from minute FROM to the last one.

    soak.py PID MINUTES FROM RATE SMTP_CLIENTS USERS
"""

import os
import poplib
import random
import smtplib
import sys
import threading
import time

HOST = os.environ.get("BENCH_ADDR", "127.0.0.1")  # where the server listens

PASSWORD = "Bench-pw1"
SIZES = [512, 2048, 8192, 32768, 131072]


def rss_and_threads(pid):
    rss = threads = 0
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


class Load:
    def __init__(self, rate, clients, users):
        self.stop = threading.Event()
        self.interval = clients / rate
        self.users = ["user%d" % i for i in range(users)]
        self.sent = self.fetched = self.failed = 0
        self.lock = threading.Lock()

    def count(self, field, n=1):
        with self.lock:
            setattr(self, field, getattr(self, field) + n)

    def sender(self, seed):
        rng = random.Random(seed)
        due = time.monotonic()
        while not self.stop.is_set():
            size = rng.choice(SIZES)
            text = ("Subject: soak\r\n\r\n" + ("x" * 76 + "\r\n") * (size // 78)).encode()
            try:
                with smtplib.SMTP(HOST, 25, timeout=30) as client:
                    client.sendmail("load@remote.test", ["%s@bench.test" % rng.choice(self.users)], text)
                self.count("sent")
            except (OSError, smtplib.SMTPException):
                self.count("failed")
            due += self.interval
            self.stop.wait(max(0.0, due - time.monotonic()))

    def fetcher(self, users):
        while not self.stop.is_set():
            for user in users:
                try:
                    client = poplib.POP3(HOST, 110, timeout=30)
                    client.user(user)
                    client.pass_(PASSWORD)
                    count = client.stat()[0]
                    for i in range(1, count + 1):
                        client.retr(i)
                        client.dele(i)
                    client.quit()
                    self.count("fetched", count)
                except (OSError, poplib.error_proto):
                    self.count("failed")
            self.stop.wait(0.5)


def main():
    pid, minutes, start, rate, clients, users = (int(a) for a in sys.argv[1:7])
    load = Load(rate, clients, users)
    workers = [threading.Thread(target=load.sender, args=(i,)) for i in range(clients)]
    workers += [threading.Thread(target=load.fetcher, args=(load.users[i::2],)) for i in range(2)]
    for w in workers:
        w.start()
    samples = {}
    began = time.monotonic()
    try:
        for minute in range(minutes + 1):
            load.stop.wait(max(0.0, began + 60 * minute - time.monotonic()))
            rss, threads = rss_and_threads(pid)
            samples[minute] = rss
            print("minute=%d rss_mb=%.1f threads=%d sent=%d fetched=%d failed=%d"
                  % (minute, rss, threads, load.sent, load.fetched, load.failed), flush=True)
    finally:
        load.stop.set()
        for w in workers:
            w.join()
    first = min(start, minutes)
    print("== rss minute %d: %.1f MB, minute %d: %.1f MB, growth %.1f MB (MALLOC_ARENA_MAX=%s)"
          % (first, samples[first], minutes, samples[minutes], samples[minutes] - samples[first],
             os.environ.get("MALLOC_ARENA_MAX", "the program's own")))


if __name__ == "__main__":
    main()
