"""The ACME test server pebble with its mock name server, on loopback.

    with PebblePeer(http_port=80, tls_port=443) as ca:
        ca.directory              # https://127.0.0.1:14000/dir
        ca.https_ca               # the PEM file that pebble's own certificate verifies with
        ca.root()                 # PEM of the root that signs what pebble issues

pebble's HTTPS listener gets a certificate of a test CA for 127.0.0.1;
every name it validates resolves to 127.0.0.1 through pebble-challtestsrv
(which serves only DNS here), and it checks http-01 on `http_port` and
tls-alpn-01 on `tls_port`. `env` adds pebble's own knobs
(PEBBLE_WFE_NONCEREJECT, PEBBLE_VA_SLEEPTIME, ...); validation sleeps are
off unless asked for. `refuse_accounts`: the CA requires external account
binding, so it refuses every new account.
"""

import json
import os
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.request

import peer_process
import testca

ACME_PORT = 14000
MANAGEMENT_PORT = 15000
DNS_PORT = 8053
CHALLTEST_MANAGEMENT = 8055


def _wait_port(port, process, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class PebblePeer(peer_process.PeerProcess):
    def __init__(self, http_port=80, tls_port=443, env=None, refuse_accounts=False):
        self.dir = tempfile.mkdtemp(prefix="pelmar-pebble-")
        self.ca = testca.TestCa(os.path.join(self.dir, "ca"))
        self.https_ca = self.ca.cert
        self.http_port = http_port
        self.tls_port = tls_port
        self.env = dict(env or {})
        self.refuse_accounts = refuse_accounts
        self.dns = None
        self.directory = f"https://127.0.0.1:{ACME_PORT}/dir"

    def start(self):
        issued = self.ca.issue("pebble", ["localhost"])
        config = os.path.join(self.dir, "pebble.json")
        with open(config, "w") as f:
            json.dump({"pebble": {
                "listenAddress": f"127.0.0.1:{ACME_PORT}",
                "managementListenAddress": f"127.0.0.1:{MANAGEMENT_PORT}",
                "certificate": issued.chain, "privateKey": issued.key,
                "httpPort": self.http_port, "tlsPort": self.tls_port,
                "ocspResponderURL": "",
                "externalAccountBindingRequired": self.refuse_accounts}}, f)
        with open(os.path.join(self.dir, "dns.log"), "ab") as log:
            self.dns = subprocess.Popen(
                ["pebble-challtestsrv", "-dns01", f"127.0.0.1:{DNS_PORT}", "-http01", "",
                 "-https01", "", "-tlsalpn01", "",
                 "-management", f"127.0.0.1:{CHALLTEST_MANAGEMENT}",
                 "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        if not _wait_port(CHALLTEST_MANAGEMENT, self.dns):
            raise AssertionError("pebble-challtestsrv does not start: " + self.log())
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", **self.env)
        if "PEBBLE_VA_SLEEPTIME" in self.env:
            env.pop("PEBBLE_VA_NOSLEEP")
        with open(os.path.join(self.dir, "pebble.log"), "ab") as log:
            self.process = subprocess.Popen(
                ["pebble", "-config", config, "-dnsserver", f"127.0.0.1:{DNS_PORT}",
                 "-strict=false"],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env)
        if not _wait_port(ACME_PORT, self.process):
            raise AssertionError("pebble does not start: " + self.log())
        return self

    def root(self):
        """The root certificate of what pebble issues (PEM)."""
        context = ssl.create_default_context(cafile=self.https_ca)
        url = f"https://127.0.0.1:{MANAGEMENT_PORT}/roots/0"
        with urllib.request.urlopen(url, context=context, timeout=10) as reply:
            return reply.read().decode()

    def stop(self):
        self.end_process(10)
        if self.dns is not None and self.dns.poll() is None:
            self.dns.terminate()
            self.dns.wait(timeout=10)
        self.dns = None

    def log(self):
        text = ""
        for name in ("pebble.log", "dns.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text


def _post_json(port, path, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                     data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.status


def set_servfail(host, failing):
    """Whether the mock name server answers SERVFAIL for `host`, so that
    pebble's validation of it fails."""
    path = "/set-servfail" if failing else "/clear-servfail"
    body = {"host": host, "addresses": []} if failing else {"host": host}
    return _post_json(CHALLTEST_MANAGEMENT, path, body)
