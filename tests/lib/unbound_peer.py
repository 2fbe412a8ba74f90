"""A real Unbound as the recursive resolver or forwarder of an end-to-end
test, on loopback.

    hints = authdns.named_ca({"a.root.": "127.0.0.10"})
    with UnboundPeer("127.0.0.53", hints=hints) as unbound:
        ...  # recursive from the root the test serves on loopback
    with UnboundPeer("127.0.0.53", forward="127.0.0.1", options=["use-caps-for-id: yes"]):
        ...  # every question forwarded to the server under test

Each instance runs from a fresh directory of its own (unbound.conf, its pid
file and log), without chroot or account switch, with the iterator module
only (validating too, from the trust anchor file `anchor` when given),
answers 127.0.0.0/8 and asks servers on loopback. It starts either
from `hints` (root hints text) or forwarding everything to `forward`; one of
the two must be given, so that it never falls back on its built-in roots.
The zones the tests serve under "test." and 2.0.192.in-addr.arpa are not
taken as local. start() waits until the peer answers `probe` (name, type)
with recursion desired.
"""

import os
import subprocess
import tempfile
import time

import authdns
from peer_process import PeerProcess

# Zones unbound would answer itself as reserved names.
TEST_ZONES = ("test.", "2.0.192.in-addr.arpa.")

CONF = """server:
  interface: {address}
  port: {port}
  do-ip6: {ip6}
  username: ""
  chroot: ""
  directory: "{dir}"
  pidfile: "{dir}/unbound.pid"
  logfile: "{dir}/unbound.log"
  use-syslog: no
  do-not-query-localhost: no
  access-control: 127.0.0.0/8 allow
  access-control: ::1/128 allow
  module-config: "{modules}"
  num-threads: 1
{server}remote-control:
  control-enable: no
"""


class UnboundPeer(PeerProcess):
    def __init__(self, address, hints=None, forward=None, options=(), port=53,
                 probe=("test.", 6), anchor=None):
        if (hints is None) == (forward is None):
            raise ValueError("UnboundPeer needs either hints or forward")
        self.address, self.port, self.probe = address, port, probe
        self.dir = tempfile.mkdtemp(prefix="unbound-")
        server = "".join(f'  local-zone: "{zone}" nodefault\n' for zone in TEST_ZONES)
        server += "".join(f"  {line}\n" for line in options)
        if anchor is not None:
            server += f'  trust-anchor-file: "{anchor}"\n'
        if hints is not None:
            with open(os.path.join(self.dir, "hints"), "w") as f:
                f.write(hints)
            server += f'  root-hints: "{self.dir}/hints"\n'
        else:
            server += f'forward-zone:\n  name: "."\n  forward-addr: {forward}\n'
        # IPv6 on when it listens or forwards over it.
        ip6 = "yes" if ":" in address or (forward and ":" in forward) else "no"
        self.conf = os.path.join(self.dir, "unbound.conf")
        with open(self.conf, "w") as f:
            f.write(CONF.format(address=address, port=port, dir=self.dir, server=server, ip6=ip6,
                                modules="validator iterator" if anchor else "iterator"))
        self.process = None

    def start(self, wait=10.0):
        self.process = subprocess.Popen(["unbound", "-d", "-c", self.conf])
        deadline = time.monotonic() + wait
        name, qtype = self.probe
        while authdns.query(self.address, name, qtype, self.port, timeout=0.2, rd=True) is None:
            if self.process.poll() is not None or time.monotonic() > deadline:
                log = self.log()
                self.close()
                raise RuntimeError("unbound did not start: " + log)
        return self

    def stop(self):
        self.end_process(timeout=10)

    def log(self):
        try:
            with open(os.path.join(self.dir, "unbound.log")) as f:
                return f.read()
        except OSError:
            return ""
