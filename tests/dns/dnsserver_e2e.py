"""The DNS server of the pelmar binary, asked by dig over UDP and TCP, with
real authoritative servers (nsd) behind it, inside a private network
namespace:

    127.0.0.10  the root: delegates test. and 2.0.192.in-addr.arpa.
    127.0.0.11  test. and 2.0.192.in-addr.arpa.
    127.0.0.14  quiet.: takes questions and never answers
    127.0.0.1   pelmar, iterative from the root (ClientMode 0)
    127.0.0.2   pelmar in forwarding mode (ClientMode 1), also on 127.0.0.3

Malformed datagrams and TCP messages whose length prefix lies must get no
response (or a well-formed one) and leave the server answering.
"""

import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import unittest

import authdns
from pelmar_harness import PelmarServer, wait_until
from unbound_peer import UnboundPeer

DIG = shutil.which("dig") or "/usr/bin/dig"

SOA = authdns.SOA

ROOT = authdns.root_zone("""\
test. IN NS ns.test.
ns.test. IN A 127.0.0.11
2.0.192.in-addr.arpa. IN NS ns.test.
quiet. IN NS ns.quiet.
ns.quiet. IN A 127.0.0.14
""")

TEST = SOA + """
@ IN NS ns
ns IN A 127.0.0.11
www.example IN A 192.0.2.80
www.example IN A 192.0.2.81
www.example IN AAAA 2001:db8::80
example IN MX 20 mx2.example
example IN MX 10 mail.example
mail.example IN A 192.0.2.25
mx2.example IN A 192.0.2.26
example IN TXT "some text"
web.example IN CNAME www.example
""" + "".join("mid.example IN A 198.51.100.%d\n" % i for i in range(1, 41)) \
    + "".join("big.example IN A 203.0.113.%d\n" % i for i in range(1, 91))

REVERSE = SOA + """
@ IN NS ns.test.
80 IN PTR www.example.test.
"""


def start_pelmar(addresses, client_mode, listeners=2):
    """pelmar serving DNS on `addresses` (blank-separated), iterative from the
    root on 127.0.0.10 or forwarding to it; returns once `listeners` started."""
    first = addresses.split()[0]
    server = PelmarServer({
        "dns.conf": "LogLevel=3\nDnssecValidation=0\nClientMode=%d\nBindAddr=%s\nPort=53\n" % (client_mode, addresses),
        "named.ca": authdns.named_ca({"a.root.": "127.0.0.10"}),
        # The mail side listens elsewhere so that two copies can run at once.
        "mail.conf": "SmtpBindAddr=%s\nSmtpPort=2525\n" % first,
    })
    try:
        server.start()
        if not wait_until(lambda: server.log_text("dns").count("DNS-SERVER Started.") >= listeners,
                          15):
            raise AssertionError("DNS listeners did not start:\n" + server.log_text("dns"))
    except BaseException:
        server.close()
        raise
    return server


def dig(server, *args):
    out = subprocess.run([DIG, "@" + server, "+tries=1", "+time=5"]
                         + list(args), capture_output=True, text=True, timeout=30)
    return out.stdout


def status(text):
    for line in text.splitlines():
        if "status:" in line:
            return line.split("status:")[1].split(",")[0].strip()
    return None


def flags(text):
    for line in text.splitlines():
        if line.startswith(";; flags:"):
            return line.split(";; flags:")[1].split(";")[0].split()
    return []


def answers(text):
    return [line.split() for line in dig_section(text, "ANSWER")]


def dig_section(text, name):
    lines, inside = [], False
    for line in text.splitlines():
        if line.startswith(";; %s SECTION" % name):
            inside = True
        elif inside and not line.strip():
            break
        elif inside:
            lines.append(line)
    return lines


def query(name, qtype, qid=0x5151, flags1=0x01):
    return struct.pack(">HBBHHHH", qid, flags1, 0, 1, 0, 0, 0) + \
        authdns.encode_name(name) + struct.pack(">HH", qtype, 1)


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nsd = authdns.start_nsd({
            "127.0.0.10": {".": ROOT},
            "127.0.0.11": {"test.": TEST, "2.0.192.in-addr.arpa.": REVERSE},
        })
        try:
            cls.server = start_pelmar("127.0.0.1", 0)
        except BaseException:
            cls.nsd.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.nsd.stop()

    def test_listeners_started_tcp_first(self):
        started = [l for l in self.server.log_text("dns").splitlines() if "DNS-SERVER Started." in l]
        self.assertEqual(len(started), 2)
        self.assertIn("DNS-SERVER Started. [127.0.0.1:53(TCP)]", started[0])
        self.assertIn("DNS-SERVER Started. [127.0.0.1:53(UDP)]", started[1])

    def test_answers_over_udp_and_tcp(self):
        for transport in ("+notcp", "+tcp"):
            with self.subTest(transport=transport):
                out = dig("127.0.0.1", transport, "www.example.test", "A")
                self.assertEqual(status(out), "NOERROR", out)
                self.assertEqual(sorted(a[4] for a in answers(out)), ["192.0.2.80", "192.0.2.81"])
                self.assertIn("qr", flags(out))
                self.assertIn("ra", flags(out))
                self.assertNotIn("aa", flags(out))

    def test_mx_in_the_order_the_authority_gave(self):
        direct = dig("127.0.0.11", "example.test", "MX")
        out = dig("127.0.0.1", "example.test", "MX")
        self.assertEqual(status(out), "NOERROR", out)
        got = [(a[4], a[5]) for a in answers(out)]
        self.assertEqual(got, [(a[4], a[5]) for a in answers(direct)])
        self.assertEqual(sorted(got), [("10", "mail.example.test."), ("20", "mx2.example.test.")])

    def test_ptr_cname_and_refused_types(self):
        out = dig("127.0.0.1", "-x", "192.0.2.80")
        self.assertEqual(status(out), "NOERROR", out)
        self.assertEqual([a[4] for a in answers(out)], ["www.example.test."])
        # A CNAME chain is followed for A; a CNAME question gets the alias.
        out = dig("127.0.0.1", "web.example.test", "A")
        self.assertEqual(sorted(a[4] for a in answers(out)), ["192.0.2.80", "192.0.2.81"])
        out = dig("127.0.0.1", "web.example.test", "CNAME")
        self.assertEqual([a[3:] for a in answers(out)], [["CNAME", "www.example.test."]], out)
        out = dig("127.0.0.1", "example.test", "SOA")
        self.assertEqual(status(out), "NOTIMP", out)
        self.assertEqual(answers(out), [])
        self.assertEqual(len(dig_section(out, "QUESTION")), 1)

    def test_case_types_and_negative_answers_as_dig_sees_them(self):
        cases = [
            # (dig arguments, status, answer records as "TYPE data", flags wanted, not wanted)
            (["-x", "192.0.2.80", "+norecurse"], "NOERROR", ["PTR www.example.test."],
             ["qr", "ra"], ["rd"]),
            (["80.2.0.192.IN-ADDR.ARPA", "PTR"], "NOERROR", ["PTR www.example.test."],
             ["rd"], []),
            (["80.2.0.192.In-Addr.Arpa", "PTR", "+norecurse"], "NOERROR",
             ["PTR www.example.test."], [], ["rd"]),
            (["WWW.Example.TEST", "AAAA"], "NOERROR", ["AAAA 2001:db8::80"], [], []),
            (["example.test", "TXT"], "NOERROR", ['TXT "some text"'], [], []),
            (["www.example.test", "MX"], "NOERROR", [], [], []),
            (["mail.example.test", "AAAA"], "NOERROR", [], [], []),
            (["nothere.example.test", "AAAA"], "NXDOMAIN", [], [], []),
            (["NotHere.Example.Test", "TXT", "+norecurse"], "NXDOMAIN", [], [], ["rd"]),
        ]
        for args, want_status, want, want_flags, not_flags in cases:
            with self.subTest(args=args):
                out = dig("127.0.0.1", *args)
                self.assertEqual(status(out), want_status, out)
                got = [" ".join(a[3:]) for a in answers(out)]
                self.assertEqual(got, want, out)
                for flag in want_flags:
                    self.assertIn(flag, flags(out), out)
                for flag in not_flags:
                    self.assertNotIn(flag, flags(out), out)
                # The question goes back in the case it was asked in.
                question = dig_section(out, "QUESTION")[0].split()[0].lstrip(";")
                self.assertEqual(question.rstrip("."), args[0].rstrip(".") if args[0] != "-x"
                                 else "80.2.0.192.in-addr.arpa", out)
        # After a NODATA the name's other records still resolve.
        out = dig("127.0.0.1", "www.example.test", "A")
        self.assertEqual(len(answers(out)), 2, out)

    def test_unbound_with_case_randomisation_forwarding_here(self):
        # Unbound forwarding everything here, with its letters-in-random-case
        # check of every answer.
        with UnboundPeer("127.0.0.53", forward="127.0.0.1", options=["use-caps-for-id: yes"],
                         probe=("ns.test.", 1)):
            cases = [
                (["www.example.test", "A"], "NOERROR", ["A 192.0.2.80", "A 192.0.2.81"]),
                (["www.example.test", "AAAA"], "NOERROR", ["AAAA 2001:db8::80"]),
                (["-x", "192.0.2.80"], "NOERROR", ["PTR www.example.test."]),
                (["example.test", "TXT"], "NOERROR", ['TXT "some text"']),
                (["example.test", "MX"], "NOERROR",
                 ["MX 10 mail.example.test.", "MX 20 mx2.example.test."]),
                (["mail.example.test", "AAAA"], "NOERROR", []),
                (["mail.example.test", "A"], "NOERROR", ["A 192.0.2.25"]),
                (["gone.example.test", "A"], "NXDOMAIN", []),
            ]
            for args, want_status, want in cases:
                with self.subTest(args=args):
                    out = dig("127.0.0.53", *args)
                    self.assertEqual(status(out), want_status, out)
                    self.assertEqual(sorted(" ".join(a[3:]) for a in answers(out)), want, out)

    def test_glibc_resolver_asks_for_both_address_families(self):
        # getent, with /etc/resolv.conf naming pelmar in a mount namespace of its own.
        with tempfile.NamedTemporaryFile("w", suffix=".resolv.conf") as conf:
            conf.write("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
            conf.flush()
            def ahosts(name):
                script = 'mount --bind "$1" /etc/resolv.conf && exec getent ahosts "$2"'
                return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", conf.name, name],
                                      capture_output=True, text=True, timeout=30)
            out = ahosts("www.example.test")
            self.assertEqual(out.returncode, 0, out.stderr)
            addresses = sorted({line.split()[0] for line in out.stdout.splitlines()})
            self.assertEqual(addresses, ["192.0.2.80", "192.0.2.81", "2001:db8::80"], out.stdout)
            out = ahosts("mail.example.test")  # no AAAA: NODATA, the A still found
            self.assertEqual(sorted({line.split()[0] for line in out.stdout.splitlines()}),
                             ["192.0.2.25"], out.stdout)
            self.assertEqual(ahosts("nothere.example.test").returncode, 2)

    def test_large_answers_are_cut_over_udp_and_whole_over_tcp(self):
        cases = [
            # (dig arguments, TC wanted, answers)
            (["mid.example.test", "+noedns", "+ignore"], True, 0),
            (["mid.example.test", "+bufsize=1232", "+ignore"], False, 40),
            (["big.example.test", "+bufsize=1232", "+ignore"], True, 0),
            (["big.example.test", "+bufsize=4096", "+ignore"], True, 0),  # 1232 at most
            (["big.example.test"], False, 90),  # dig asks again over TCP
            (["big.example.test", "+tcp"], False, 90),
        ]
        for args, tc, count in cases:
            with self.subTest(args=args):
                out = dig("127.0.0.1", *args)
                self.assertEqual(status(out), "NOERROR", out)
                self.assertEqual("tc" in flags(out), tc, out)
                self.assertEqual(len(answers(out)), count, out)
                size = [l for l in out.splitlines() if "MSG SIZE" in l][0]
                if "+tcp" not in args and count != 90:
                    self.assertLessEqual(int(size.split("rcvd:")[1]), 1232 if "+noedns" not in args else 512)

    def test_missing_name(self):
        for transport in ("+notcp", "+tcp"):
            out = dig("127.0.0.1", transport, "nothere.example.test", "A")
            self.assertEqual(status(out), "NXDOMAIN", out)
            self.assertEqual(answers(out), [])

    def test_name_server_not_answering_gives_servfail(self):
        quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        quiet.bind(("127.0.0.14", 53))
        try:
            out = dig("127.0.0.1", "+notcp", "www.quiet", "A")
        finally:
            quiet.close()
        self.assertEqual(status(out), "SERVFAIL", out)
        self.assertEqual(answers(out), [])

    def test_connected_log_line(self):
        dig("127.0.0.1", "+tcp", "www.example.test", "A")
        dig("127.0.0.1", "nothere.example.test", "A")
        log = self.server.log_text("dns")
        self.assertIn("DNS-SERVER Connected(TCP) from localhost[127.0.0.1] Query "
                      "www.example.test. A (RCode=0)", log)
        self.assertIn("DNS-SERVER Connected(UDP) from localhost[127.0.0.1] Query "
                      "nothere.example.test. A (RCode=3)", log)

    def assert_still_answers(self):
        out = dig("127.0.0.1", "www.example.test", "A")
        self.assertEqual(status(out), "NOERROR", out)
        self.assertEqual(self.server.process.poll(), None)

    def test_bad_datagrams_get_no_response(self):
        good = query("www.example.test.", 1)
        loop = struct.pack(">HBBHHHH", 1, 1, 0, 1, 0, 0, 0) + b"\xc0\x0c\x00\x01\x00\x01"
        cases = {
            "empty": b"",
            "short header": good[:7],
            "question cut": good[:-3],
            "looping pointer": loop,
            "a response": query("www.example.test.", 1, flags1=0x81),
            "oversized garbage": b"\x00\x01\x01\x00\x00\x01" + b"\xff" * 65000,
        }
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.5)
            for what, message in cases.items():
                s.sendto(message, ("127.0.0.1", 53))
                with self.assertRaises(socket.timeout, msg=what):
                    s.recvfrom(65535)
        self.assert_still_answers()

    def test_oversized_query_with_question_is_answered_well_formed(self):
        # A question followed by 60 KB of junk records: the answer is whole.
        message = query("www.example.test.", 1)
        message = message[:6] + struct.pack(">H", 1) + message[8:] + b"\x00" * 60000
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(message, ("127.0.0.1", 53))
            data, _ = s.recvfrom(65535)
        self.assertEqual(data[:2], message[:2])
        self.assertEqual(struct.unpack(">H", data[6:8])[0], 2)

    def test_tcp_length_prefixes_that_lie(self):
        good = query("www.example.test.", 1)
        cases = {
            "longer than sent": struct.pack(">H", 500) + good,
            "prefix alone": struct.pack(">H", 40),
            "half a prefix": b"\x00",
            "zero length": struct.pack(">H", 0) + good,
            "shorter than the question": struct.pack(">H", 14) + good,
        }
        for what, data in cases.items():
            with self.subTest(what=what), socket.create_connection(("127.0.0.1", 53), 5) as s:
                s.settimeout(10)
                s.sendall(data)
                s.shutdown(socket.SHUT_WR) if what == "half a prefix" else None
                try:
                    reply = s.recv(65535)
                except ConnectionResetError:
                    reply = b""
                self.assertEqual(reply, b"", what)
        # A well-formed one still gets its length-prefixed answer.
        with socket.create_connection(("127.0.0.1", 53), 5) as s:
            s.settimeout(10)
            s.sendall(struct.pack(">H", len(good)) + good)
            reply = b""
            while True:
                chunk = s.recv(65535)
                if not chunk:
                    break
                reply += chunk
        self.assertEqual(struct.unpack(">H", reply[:2])[0], len(reply) - 2)
        self.assertEqual(reply[2:4], good[:2])
        self.assert_still_answers()


class ForwardingModeTest(unittest.TestCase):
    def test_ra_is_clear_on_every_address(self):
        # 192.0.2.1 is no address of this namespace: its listeners fail alone
        # (at a reload; a start would fail).
        server = start_pelmar("127.0.0.2 127.0.0.3", 1, listeners=4)
        try:
            server.write_file("dns.conf", "LogLevel=3\nDnssecValidation=0\nClientMode=1\nBindAddr=127.0.0.2 192.0.2.1 127.0.0.3\n"
                                          "Port=53\n")
            server.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: server.log_text("dns").count("DNS-SERVER Started.") >= 8, 15))
            for address in ("127.0.0.2", "127.0.0.3"):
                out = dig(address, "www.example.test", "A")
                self.assertIn("qr", flags(out), out)
                self.assertNotIn("ra", flags(out), out)
            lines = [l.split("] ", 2)[-1] for l in server.log_text("dns").splitlines()
                     if "DNS-SERVER Started." in l or "DNS-SERVER Faild." in l]
            self.assertEqual(lines[4:], [
                "DNS-SERVER Started. [127.0.0.2:53(TCP)]",
                "DNS-SERVER Started. [127.0.0.2:53(UDP)]",
                "DNS-SERVER Faild. [192.0.2.1:53(TCP)]",
                "DNS-SERVER Faild. [192.0.2.1:53(UDP)]",
                "DNS-SERVER Started. [127.0.0.3:53(TCP)]",
                "DNS-SERVER Started. [127.0.0.3:53(UDP)]",
            ])
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
