"""The driver of bench/hostile/run.sh (run inside its network namespace):
pelmar with an SMTP listener on 127.0.0.1:25 and a DNS server on
127.0.0.1:53 whose resolver asks an nsd root on loopback; an attacker on
127.0.0.2, a legitimate SMTP client on 127.0.0.3, lookups from 127.0.0.1.
With an IPv6 BENCH_ADDR the servers listen there and the lookups come from
there; the attacker takes one address after another of its own /64 (as a
host that holds the network can), the legitimate client is in another."""

import os
import smtplib
import socket
import statistics
import threading
import time

import authdns
import pelmar_harness

HOSTILE = int(os.environ.get("HOSTILE", 300))
DELIVERIES = int(os.environ.get("DELIVERIES", 20))
LOOKUPS = int(os.environ.get("LOOKUPS", 100))
SETTLE = float(os.environ.get("SETTLE", 5))
SERVER = os.environ.get("BENCH_ADDR", "127.0.0.1")
if ":" in SERVER:
    ATTACKERS = [f"fd00:0:0:2::{n:x}" for n in range(1, 17)]
    LEGITIMATE = "fd00:0:0:3::3"
else:
    ATTACKERS, LEGITIMATE = ["127.0.0.2"], "127.0.0.3"

ZONE = "@ IN MX 10 mx\nmx IN A 127.0.0.25\n" + "".join(
    f"host{i} IN A 10.0.{i // 256}.{i % 256}\n" for i in range(4000))


class Attacker:
    """Keeps HOSTILE connections open from ATTACKERS: the even ones idle,
    the odd ones trickling a byte every two seconds; a connection the server
    closes is opened again at once, from the next address."""

    def __init__(self):
        self.stop = threading.Event()
        self.opened = 0
        self.threads = [threading.Thread(target=self.hold, args=(i,)) for i in range(HOSTILE)]

    def hold(self, i):
        turn = i
        while not self.stop.is_set():
            turn += 1
            try:
                s = socket.create_connection((SERVER, 25), timeout=5,
                                             source_address=(ATTACKERS[turn % len(ATTACKERS)], 0))
            except OSError:
                self.stop.wait(0.05)
                continue
            self.opened += 1
            s.settimeout(2.0)
            try:
                while not self.stop.is_set():
                    if i % 2:
                        s.sendall(b"N")
                    try:
                        if s.recv(4096) == b"":
                            break
                    except socket.timeout:
                        pass
            except OSError:
                pass
            finally:
                s.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


def deliveries(count):
    times, failed = [], 0
    for n in range(count):
        started = time.monotonic()
        try:
            with smtplib.SMTP(SERVER, 25, timeout=30, source_address=(LEGITIMATE, 0)) as smtp:
                smtp.sendmail("a@remote.test", ["user@local.test"],
                              b"Subject: legit %d\r\n\r\nbody\r\n" % n)
            times.append(time.monotonic() - started)
        except (smtplib.SMTPException, OSError):
            failed += 1
    return times, failed


def lookups(first, count):
    times, failed = [], 0
    for i in range(first, first + count):
        started = time.monotonic()
        answer = authdns.query(SERVER, f"host{i}.bench.test.", 1, timeout=2.0, rd=True)
        # An answer with RCODE 0 and at least one record.
        if answer is None or answer[3] & 0x0F != 0 or answer[6:8] == b"\0\0":
            failed += 1
        else:
            times.append(time.monotonic() - started)
    return times, failed


def report(label, times, failed):
    if times:
        print(f"{label}: {len(times)} ok, {failed} failed, median {statistics.median(times):.3f} s, "
              f"max {max(times):.3f} s")
    else:
        print(f"{label}: 0 ok, {failed} failed")


def main():
    if ":" in SERVER:
        for address in ATTACKERS + [LEGITIMATE]:
            pelmar_harness.add_loopback_address(address)
    servers, hints = authdns.delegated_zones({"bench.test.": ZONE})
    with authdns.start_nsd(servers):
        files = {
            "mail.conf": f"ServerName=mx.local.test\nDomain=local.test\nSmtpBindAddr={SERVER}\n"
                         "SmtpPort=25\nQueueAlways=0\nAutoMuaAlways=0\nLogLevel=1\n",
            "user.conf": "user\tBench-pw1\n",
            "dns.conf": f"ClientMode=0\nDnssecValidation=0\nBindAddr={SERVER}\nPort=53\nLogLevel=1\n",
            "named.ca": hints,
        }
        with pelmar_harness.PelmarServer(files, binary=os.environ["PELMAR_BIN"]) as server:
            server.start(tcp=[25], udp=[53])
            report("quiet   delivery", *deliveries(DELIVERIES))
            report("quiet   lookup  ", *lookups(0, LOOKUPS))
            with Attacker() as attacker:
                time.sleep(SETTLE)
                report("attack  delivery", *deliveries(DELIVERIES))
                report("attack  lookup  ", *lookups(LOOKUPS, LOOKUPS))
                print(f"attacker connections opened: {attacker.opened}")


if __name__ == "__main__":
    main()
