"""rspamd as a mail filter on loopback: its proxy worker in milter mode,
scanning itself, with a configuration of its own in a temporary folder (no
Lua rules that reach out to the network, no Redis), run as the _rspamd
account as the packaged service does.

    with RspamdPeer() as rspamd:   # rspamd.milters_entry: the Milters entry
        ...

With `dkim`, its DKIM check runs too, asking the name server `nameserver`
(an nsd of the test) for the key records; scan(message) gives the symbols
rspamc reports for a message.
"""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

import peer_process

CONFIG = """
options {{
  pidfile = "{dir}/rspamd.pid";
  dbdir = "{dir}/db";
  disable_hyperscan = true;
  local_addrs = [];
  filters = "{filters}";
  dns {{ nameserver = ["{nameserver}"]; timeout = 1s; retransmits = 1; }}
}}
logging {{ type = "file"; filename = "{dir}/rspamd.log"; level = "info"; }}
modules {{ path = "/usr/share/rspamd/plugins/milter_headers.lua"; }}
actions {{ reject = 15; add_header = 6; }}
dkim {{ check_local = true; }}
milter_headers {{
  use = ["x-spamd-result", "x-rspamd-queue-id", "x-spam-status"];
  skip_local = false;
  skip_authenticated = false;
}}
worker "normal" {{ bind_socket = "127.0.0.1:{scan}"; count = 1; }}
worker "rspamd_proxy" {{
  bind_socket = "127.0.0.1:{port}";
  milter = yes;
  timeout = 120s;
  count = 1;
  upstream "local" {{ default = yes; self_scan = yes; }}
}}
"""


def _listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class RspamdPeer(peer_process.PeerProcess):
    def __init__(self, port=11332, directory=None, dkim=False, nameserver="127.0.0.1:53"):
        """`directory`: the folder to keep its files in (made), instead of a
        temporary one."""
        self.port = port
        if directory:
            os.makedirs(directory)
            self.dir = directory
        else:
            self.dir = tempfile.mkdtemp(prefix="pelmar-rspamd-")
        os.mkdir(os.path.join(self.dir, "db"))
        with open(os.path.join(self.dir, "rspamd.conf"), "w") as f:
            f.write(CONFIG.format(dir=self.dir, port=port, scan=port + 1,
                                  filters="dkim" if dkim else "", nameserver=nameserver))
        account = pwd.getpwnam("_rspamd")
        for root, dirs, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, account.pw_uid, account.pw_gid)
        os.chmod(self.dir, 0o755)

    @property
    def milters_entry(self):
        return "inet:127.0.0.1:%d" % self.port

    def start(self):
        self.output = open(os.path.join(self.dir, "out"), "wb")
        self.process = subprocess.Popen(
            [shutil.which("rspamd") or "/usr/bin/rspamd", "-f", "-u", "_rspamd", "-g", "_rspamd",
             "-c", os.path.join(self.dir, "rspamd.conf")],
            stdout=self.output, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        # The proxy (the milter) and the scanner rspamc asks are workers of their own.
        while not (_listens(self.port) and _listens(self.port + 1)):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("rspamd did not start: " + self.log())
            time.sleep(0.05)
        return self

    def scan(self, message):
        """The symbols rspamc reports for `message` (bytes): name -> options."""
        out = subprocess.run(["rspamc", "-h", "127.0.0.1:%d" % (self.port + 1), "symbols"],
                             input=message, capture_output=True, check=True, timeout=60).stdout
        symbols = {}
        for line in out.decode(errors="replace").splitlines():
            if line.startswith("Symbol: "):
                name = line[len("Symbol: "):].split(" ", 1)[0]
                symbols[name] = line[line.find("[") + 1:line.rfind("]")] if "[" in line else ""
        return symbols

    def stop(self):
        self.end_process(20)
        if getattr(self, "output", None):
            self.output.close()

    def log(self):
        return self.file_text("rspamd.log")
