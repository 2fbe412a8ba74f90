#!/usr/bin/env python3
"""Two roles for bench/dns/flood.sh.

    flood.py measure SERVER PORT NAME RATE SECS
        asks NAME (a name the server has cached) RATE times a second for
        SECS seconds from loopback and prints the share of questions
        answered within 100 ms, the unanswered ones counting as late, and
        the latency percentiles.
    flood.py flood SERVER PORT SOURCE ZONE
        sends questions for random names under ZONE from SOURCE as fast as
        it can, until killed.
"""

import random
import select
import socket
import struct
import sys
import time


def encode(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.rstrip(".").split(".")) + b"\0"


def question(qid, name):
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + encode(name) + b"\0\1\0\1"


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def measure(server, port, name, rate, secs):
    s = socket.socket(family(server), socket.SOCK_DGRAM)
    s.bind(("::1" if ":" in server else "127.0.0.1", 0))
    s.setblocking(False)
    sent = {}
    latencies = []
    start = time.monotonic()
    total = int(rate * secs)
    qid = 0
    while True:
        now = time.monotonic()
        due = min(int((now - start) * rate) + 1, total)
        while qid < due:
            sent[qid & 0xFFFF] = time.monotonic()
            s.sendto(question(qid & 0xFFFF, name), (server, port))
            qid += 1
        if qid >= total and (not sent or now - start > secs + 1.0):
            break
        ready, _, _ = select.select([s], [], [], 0.001)
        while ready:
            try:
                data, _ = s.recvfrom(65535)
            except BlockingIOError:
                break
            got = struct.unpack(">H", data[:2])[0]
            if got in sent:
                latencies.append(time.monotonic() - sent.pop(got))
    latencies.sort()
    within = sum(1 for l in latencies if l <= 0.1)
    pct = lambda p: latencies[min(int(len(latencies) * p), len(latencies) - 1)] * 1000 if latencies else float("nan")
    print("asked=%d answered=%d within_100ms=%.2f%% p50=%.2fms p99=%.2fms max=%.2fms"
          % (total, len(latencies), 100.0 * within / total, pct(0.5), pct(0.99),
             latencies[-1] * 1000 if latencies else float("nan")))


def flood(server, port, source, zone):
    s = socket.socket(family(server), socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.setblocking(False)
    while True:
        try:
            s.sendto(question(random.getrandbits(16), "r%08x.%s" % (random.getrandbits(32), zone)),
                     (server, port))
        except BlockingIOError:
            select.select([], [s], [], 0.01)
        try:
            while True:
                s.recvfrom(65535)
        except BlockingIOError:
            pass


if __name__ == "__main__":
    if sys.argv[1] == "measure":
        measure(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), float(sys.argv[6]))
    else:
        flood(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
