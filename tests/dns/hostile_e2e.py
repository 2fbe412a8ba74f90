"""The DNS server of the pelmar binary against hostile sources of the test's
own, inside a private network namespace:

    127.0.0.10  nsd: the root, test. and delegations of slow.test. to
                127.0.0.14, where nothing ever answers, and of stall.test. to
                127.0.0.15, which cuts every UDP answer short (TC) and never
                answers over TCP
    127.0.0.1   pelmar (the machine itself: resolved for, never rate limited)
    127.0.0.66  a source the relay rules do not trust: refused
    127.0.0.77  a source the relay rules trust: resolved for, rate limited

Each attacker is a plain UDP socket bound to its source address; the flood
runs in a process of its own.
"""

import random
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import authdns
from pelmar_harness import LineClient, PelmarServer, wait_until

ZONES = {
    "127.0.0.10": {
        ".": authdns.root_zone("""\
test. IN NS ns.test.
ns.test. IN A 127.0.0.10
slow.test. IN NS ns.slow.test.
ns.slow.test. IN A 127.0.0.14
stall.test. IN NS ns.stall.test.
ns.stall.test. IN A 127.0.0.15
"""),
        "test.": authdns.SOA + "@ IN NS ns\nns IN A 127.0.0.10\n"
                 "www IN A 192.0.2.80\nwww IN A 192.0.2.81\n"
                 "stall IN NS ns.stall\nns.stall IN A 127.0.0.15\n"
                 "*.ok IN A 192.0.2.90\n",
    },
}


def question(name, qtype=1, qid=None):
    qid = random.randrange(65536) if qid is None else qid
    return qid, struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + \
        authdns.encode_name(name) + struct.pack(">HH", qtype, 1)


def rcode(answer):
    return answer[3] & 0x0F


def ancount(answer):
    return struct.unpack(">H", answer[6:8])[0]


class Source:
    """A UDP client bound to one source address."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))

    def ask(self, name, qtype=1, timeout=2.0):
        qid, message = question(name, qtype)
        self.sock.settimeout(timeout)
        self.sock.sendto(message, ("127.0.0.1", 53))
        deadline = time.monotonic() + timeout
        while True:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                data, _ = self.sock.recvfrom(65535)
            except socket.timeout:
                return None
            if data[:2] == struct.pack(">H", qid):
                return data

    def close(self):
        self.sock.close()


# The flood runs in a process of its own, so that it never holds up the
# measuring client of this one.
FLOOD = r"""
import random, socket, struct, sys, time
address, zone = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((address, 0))
s.setblocking(False)
sent = 0
while True:
    name = b"".join(bytes([len(l)]) + l for l in
                    (b"r%08x" % random.getrandbits(32),) + tuple(zone.encode().split(b".")) if l)
    try:
        s.sendto(struct.pack(">HHHHHH", random.getrandbits(16), 0x0100, 1, 0, 0, 0) + name
                 + b"\0\0\1\0\1", ("127.0.0.1", 53))
        sent += 1
        if sent % 50 == 0:
            # About 5,000 a second: far more than one receiving thread that
            # waits out each lookup can take, without starving the machine.
            time.sleep(0.01)
        if sent % 100 == 0:
            print(sent, flush=True)
    except BlockingIOError:
        pass
    try:
        while True:
            s.recvfrom(65535)
    except BlockingIOError:
        pass
"""


class Flood:
    """Questions for random names of `zone` from `address`, about 5,000 a
    second, until stopped."""

    def __init__(self, address, zone):
        self.process = subprocess.Popen([sys.executable, "-c", FLOOD, address, zone],
                                        stdout=subprocess.PIPE, text=True)

    def started(self):
        return int(self.process.stdout.readline() or 0) > 0

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


class Staller:
    """127.0.0.15: every UDP question gets its header back with TC set and
    nothing else, and a TCP connection is taken and never answered."""

    def __init__(self, address):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((address, 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((address, 53))
        self.tcp.listen(512)
        self.held = []
        self.running = True
        self.threads = [threading.Thread(target=self.answer, daemon=True),
                        threading.Thread(target=self.hold, daemon=True)]
        for thread in self.threads:
            thread.start()

    def answer(self):
        self.udp.settimeout(0.1)
        while self.running:
            try:
                query, peer = self.udp.recvfrom(65535)
            except socket.timeout:
                continue
            flags = struct.unpack(">H", query[2:4])[0] | 0x8200  # QR and TC
            self.udp.sendto(query[:2] + struct.pack(">H", flags) + query[4:], peer)

    def hold(self):
        self.tcp.settimeout(0.1)
        while self.running:
            try:
                self.held.append(self.tcp.accept()[0])
            except socket.timeout:
                pass

    def stop(self):
        self.running = False
        for thread in self.threads:
            thread.join()
        for connection in self.held:
            connection.close()
        self.udp.close()
        self.tcp.close()


class TcpHolders:
    """Idle DNS connections over TCP: `per_source` from each of `sources`,
    each opened again as soon as the server closes it, until stopped."""

    def __init__(self, sources, per_source):
        self.running = True
        self.opened = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.hold, args=(source, per_source), daemon=True)
                        for source in sources]
        for thread in self.threads:
            thread.start()

    def hold(self, source, count):
        held = []
        while self.running:
            while len(held) < count and self.running:
                try:
                    held.append(socket.create_connection(("127.0.0.1", 53), timeout=1,
                                                         source_address=(source, 0)))
                    with self.lock:
                        self.opened += 1
                except OSError:
                    break
            # A connection the server closed reads as the end: open another.
            for sock in list(held):
                sock.setblocking(False)
                try:
                    if sock.recv(1) == b"":
                        held.remove(sock)
                        sock.close()
                except BlockingIOError:
                    pass
                except OSError:
                    held.remove(sock)
                    sock.close()
            time.sleep(0.01)
        for sock in held:
            sock.close()

    def stop(self):
        self.running = False
        for thread in self.threads:
            thread.join()


def tcp_question(name, source):
    """The answer to one question over TCP from `source`, or None."""
    qid, message = question(name)
    try:
        with socket.create_connection(("127.0.0.1", 53), timeout=3,
                                      source_address=(source, 0)) as sock:
            sock.sendall(struct.pack(">H", len(message)) + message)
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
                chunk = sock.recv(65535)
                if not chunk:
                    return None
                data += chunk
            return data[2:]
    except OSError:
        return None


class HostileSourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nsd = authdns.start_nsd(ZONES)
        # 127.0.0.14 takes the questions for slow.test. and never answers.
        cls.silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.silent.bind(("127.0.0.14", 53))
        cls.staller = Staller("127.0.0.15")

    @classmethod
    def tearDownClass(cls):
        cls.staller.stop()
        cls.silent.close()
        cls.nsd.stop()

    def start(self, dns_conf=""):
        server = PelmarServer({
            "dns.conf": "LogLevel=2\nDnssecValidation=0\nBindAddr=127.0.0.1\nPort=53\n" + dns_conf,
            "named.ca": authdns.named_ca({"a.root.": "127.0.0.10"}),
            "mail.conf": "SmtpPort=2525\nAllowHosts=127.0.0.1 127.0.0.77\n",
        })
        self.addCleanup(server.close)
        server.start()
        self.assertTrue(wait_until(lambda: server.log_text("dns").count("DNS-SERVER Started.") >= 2,
                                   15), server.log_text("dns"))
        return server

    def test_only_trusted_sources_are_resolved_for(self):
        self.start()
        cases = [("127.0.0.1", 0, 2), ("127.0.0.77", 0, 2), ("127.0.0.66", 5, 0)]
        for address, want_rcode, want_answers in cases:
            with self.subTest(source=address):
                source = Source(address)
                try:
                    answer = source.ask("www.test.")
                finally:
                    source.close()
                self.assertIsNotNone(answer)
                self.assertEqual(rcode(answer), want_rcode)
                self.assertEqual(ancount(answer), want_answers)

    def test_one_source_gets_at_most_its_rate(self):
        self.start("RateLimit=20\n")
        attacker = Source("127.0.0.77")
        self.addCleanup(attacker.close)
        self.assertIsNotNone(attacker.ask("www.test."))  # cached from here on
        attacker.sock.setblocking(False)
        for _ in range(500):
            attacker.sock.sendto(question("www.test.")[1], ("127.0.0.1", 53))
        got = 0
        attacker.sock.settimeout(1.0)
        try:
            while True:
                attacker.sock.recvfrom(65535)
                got += 1
        except socket.timeout:
            pass
        self.assertGreater(got, 0)
        self.assertLess(got, 60)  # the burst of 20 and what refills meanwhile
        # The machine itself is not held to the rate.
        local = Source("127.0.0.1")
        self.addCleanup(local.close)
        answered = sum(local.ask("www.test.", timeout=2.0) is not None for _ in range(100))
        self.assertEqual(answered, 100)

    def test_cached_answers_while_another_source_floods(self):
        # No rate limit: the cached answers must not depend on it.
        self.start("RateLimit=0\n")
        client = Source("127.0.0.1")
        self.addCleanup(client.close)
        self.assertIsNotNone(client.ask("www.test."))
        for zone in ("slow.test.", "test."):
            with self.subTest(flood=zone):
                flood = Flood("127.0.0.77", zone)
                try:
                    self.assertTrue(flood.started())
                    time.sleep(0.5)
                    late = []
                    for _ in range(20):
                        started = time.monotonic()
                        answer = client.ask("www.test.", timeout=2.0)
                        if answer is None or rcode(answer) != 0:
                            late.append(time.monotonic() - started)
                        time.sleep(0.02)
                finally:
                    flood.stop()
                self.assertEqual(late, [])

    def test_a_zone_that_stalls_leaves_lookups_of_others_their_threads(self):
        self.start("RateLimit=0\n")
        client = Source("127.0.0.1")
        self.addCleanup(client.close)
        self.assertIsNotNone(client.ask("www.test."))
        attacker = Source("127.0.0.77")
        self.addCleanup(attacker.close)
        for i in range(100):
            attacker.sock.sendto(question("n%d.stall.test." % i)[1], ("127.0.0.1", 53))
        self.assertTrue(wait_until(lambda: len(self.staller.held) >= 1, 10))
        # Each of these needs a lookup of its own, while the stalled ones
        # wait out their servers for seconds.
        failed = []
        for i in range(20):
            answer = client.ask("h%d.ok.test." % i, timeout=1.5)
            if answer is None or rcode(answer) != 0 or ancount(answer) != 1:
                failed.append(i)
        self.assertEqual(failed, [])

    def test_idle_dns_connections_take_no_sessions_of_mail(self):
        server = self.start()
        server.write_file("mail.conf", "SmtpPort=25\nPop3BindAddr=127.0.0.1\n"
                          "AllowHosts=127.0.0.1 127.0.0.77\n")
        server.stop()
        server.start()
        self.assertTrue(wait_until(lambda: server.log_text().count("POP3-SERVER Started") >= 1, 15))
        holders = TcpHolders(["127.0.1.%d" % i for i in range(1, 21)], 16)
        self.addCleanup(holders.stop)
        self.assertTrue(wait_until(lambda: holders.opened >= 400, 20), holders.opened)
        sessions = []
        self.addCleanup(lambda: [c.close() for c in sessions])
        greetings = {"smtp": 0, "pop3": 0}
        for i in range(40):
            for kind, port, good in (("smtp", 25, "220"), ("pop3", 110, "+OK")):
                client = LineClient(port, source="127.0.2.%d" % (1 + i % 4), timeout=5)
                sessions.append(client)
                greetings[kind] += client.greeting.startswith(good)
        self.assertEqual(greetings, {"smtp": 40, "pop3": 40})
        # A newcomer's question over TCP still gets its answer (a client tries
        # a few times): an idle connection of a holder made room for it.
        answer = None
        for _ in range(3):
            answer = answer or tcp_question("www.test.", "127.0.0.77")
        self.assertIsNotNone(answer)
        self.assertEqual(rcode(answer), 0)


if __name__ == "__main__":
    unittest.main()
