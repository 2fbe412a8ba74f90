"""Authoritative name servers (nsd) on loopback addresses for end-to-end tests.

    servers = start_nsd({
        "127.0.0.10": {".": ROOT_ZONE},
        "127.0.0.11": {"test.": TEST_ZONE, "1.0.10.in-addr.arpa.": REVERSE_ZONE},
    })
    ...
    servers.stop()          # or use it as a context manager

Each address gets its own nsd process on port 53 (the test runs inside a
private network namespace, so the port is free and nothing leaves the
machine). Zone texts are master files; "$ORIGIN" and "$TTL" are added when
missing. start_nsd returns once every server answers with the SOA record of
each of its zones (it has read them); the processes are stopped by their
process ids, and stop() returns once their sockets are closed.

named_ca(roots) gives a named.ca text that lists the given root servers
(name -> loopback address, IPv4 or IPv6) and nothing else. An IPv6
address (::1, or one the test added to lo) gets an nsd that speaks IPv6
only.

For the common case, delegated_zones({"example.test.": "mx IN A 127.0.0.25\n"
"@ IN MX 10 mx\n"}) builds a root on 127.0.0.10 that delegates each zone to
its own server (127.0.0.11, .12, ...; the name server is "ns" in the zone),
and returns (servers for start_nsd, named.ca text):

    servers, hints = authdns.delegated_zones({"example.test.": ZONE})
    with authdns.start_nsd(servers):
        ... write hints as named.ca into the data directory ...
"""

import os
import random
import shutil
import socket
import struct
import subprocess
import tempfile
import time

NSD = shutil.which("nsd") or "/usr/sbin/nsd"


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def query(address, name, qtype, port=53, timeout=1.0, rd=False):
    """One UDP question; the raw answer, or None when none came in time."""
    qid = random.randrange(65536)
    message = struct.pack(">HHHHHH", qid, 0x0100 if rd else 0, 1, 0, 0, 0)
    message += encode_name(name) + struct.pack(">HH", qtype, 1)
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(message, (address, port))
        try:
            while True:
                data, peer = s.recvfrom(65535)
                if peer[:2] == (address, port) and data[:2] == message[:2]:
                    return data
        except socket.timeout:
            return None


def named_ca(roots, ttl=3600000):
    lines = []
    for name, _ in roots.items():
        lines.append(".\t%d\tIN\tNS\t%s" % (ttl, name))
    for name, address in roots.items():
        kind = "AAAA" if ":" in address else "A"
        lines.append("%s\t%d\t%s\t%s" % (name, ttl, kind, address))
    return "\n".join(lines) + "\n"


SOA = "@ IN SOA ns.invalid. hostmaster.invalid. 1 3600 900 86400 300\n"


def root_zone(delegations="", root="127.0.0.10"):
    """The root zone served on `root` as a.root., with the delegation lines given."""
    return SOA + "@ IN NS a.root.\na.root. IN A %s\n" % root + delegations


def delegated_zones(zones, root="127.0.0.10", first=11):
    root_text = root_zone(root=root)
    servers = {}
    prefix = root.rsplit(".", 1)[0]
    for i, (zone, text) in enumerate(zones.items()):
        zone = zone if zone.endswith(".") else zone + "."
        address = "%s.%d" % (prefix, first + i)
        root_text += "%s IN NS ns.%s\nns.%s IN A %s\n" % (zone, zone, zone, address)
        head = "" if "SOA" in text else SOA
        head += "@ IN NS ns\nns IN A %s\n" % address
        servers[address] = {zone: head + text}
    servers[root] = {".": root_text}
    return servers, named_ca({"a.root.": root})


class NsdGroup:
    """The nsd processes started by start_nsd."""

    def __init__(self, directory, keep_dir, port):
        self.directory = directory
        self.keep_dir = keep_dir
        self.port = port
        self.processes = {}  # address -> Popen

    def stop(self):
        for proc in self.processes.values():
            if proc.poll() is None:
                os.kill(proc.pid, 15)
        for proc in self.processes.values():
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, 9)
                proc.wait()
        # nsd's serving process outlives the one started here for a moment;
        # until it has closed its sockets, an nsd started next on the address
        # can't bind, and the old one would answer for it.
        deadline = time.monotonic() + 10
        for address in self.processes:
            while not _port_free(address, self.port) and time.monotonic() < deadline:
                time.sleep(0.02)
        self.processes.clear()
        if not self.keep_dir:
            shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _port_free(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        with socket.socket(family, kind) as s:
            if kind == socket.SOCK_STREAM:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((address, port))
            except OSError:
                return False
    return True


def _serves(address, zone, port):
    """Whether the server answers the zone's SOA from the zone: before nsd has
    read a zone file it answers SERVFAIL for the zone."""
    answer = query(address, zone, 6, port, timeout=0.2)
    return answer is not None and answer[3] & 0x0F == 0 and struct.unpack(">H", answer[6:8])[0] > 0


def _zone_text(zone, text):
    head = ""
    if "$ORIGIN" not in text:
        head += "$ORIGIN %s\n" % zone
    if "$TTL" not in text:
        head += "$TTL 3600\n"
    return head + text


def _config(directory, address, port, zones):
    conf = [
        "server:",
        "  ip-address: %s" % address,
        "  port: %d" % port,
        '  username: ""',
        '  chroot: ""',
        '  zonesdir: "%s"' % directory,
        '  database: ""',
        '  pidfile: "%s/nsd.pid"' % directory,
        '  logfile: "%s/nsd.log"' % directory,
        '  xfrdfile: "%s/xfrd.state"' % directory,
        '  zonelistfile: "%s/zone.list"' % directory,
        '  xfrdir: "%s"' % directory,
        "  server-count: 1",
        "  do-ip6: %s" % ("yes" if ":" in address else "no"),
        "  do-ip4: %s" % ("no" if ":" in address else "yes"),
        "  verbosity: 1",
        "remote-control:",
        "  control-enable: no",
    ]
    for i, zone in enumerate(zones):
        conf += ["zone:", '  name: "%s"' % zone, '  zonefile: "zone%d.db"' % i]
    return "\n".join(conf) + "\n"


def start_nsd(servers, port=53, directory=None, wait=10.0):
    """Starts one nsd per address of `servers` ({address: {zone: text}})."""
    keep = directory is not None
    base = directory or tempfile.mkdtemp(prefix="authdns-")
    group = NsdGroup(base, keep, port)
    try:
        for address, zones in servers.items():
            d = os.path.join(base, address)
            os.makedirs(d, exist_ok=True)
            for i, (zone, text) in enumerate(zones.items()):
                with open(os.path.join(d, "zone%d.db" % i), "w") as f:
                    f.write(_zone_text(zone, text))
            conf = os.path.join(d, "nsd.conf")
            with open(conf, "w") as f:
                f.write(_config(d, address, port, list(zones)))
            with open(os.path.join(d, "stderr"), "w") as err:
                group.processes[address] = subprocess.Popen(
                    [NSD, "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + wait
        for address, zones in servers.items():
            for zone in zones:
                while not _serves(address, zone, port):
                    proc = group.processes[address]
                    if proc.poll() is not None or time.monotonic() > deadline:
                        with open(os.path.join(base, address, "stderr")) as f:
                            raise RuntimeError("nsd on %s did not answer for %s: %s"
                                               % (address, zone, f.read()))
        return group
    except BaseException:
        group.stop()
        raise
