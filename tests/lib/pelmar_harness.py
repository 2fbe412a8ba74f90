"""Runs the built pelmar server for end-to-end tests.

    with PelmarServer({"mail.conf": "Domain=example.com\n",
                       "user.conf": "alice\tSecret1!\n"}) as server:
        server.start(tcp=[25])
        ... talk to 127.0.0.1:25 ...
        server.messages("alice")       # [(base, bytes)] of ready messages

Settings files are given as text: they are written in CP932 with CR LF line
ends (bytes are written as they are). The server runs as
`$PELMAR_BIN --service --data-dir DIR` in a fresh temporary data directory,
is stopped by its process id (SIGTERM, then wait) and the directory is
removed at the end. Use it inside the private network namespace that the
e2e tests run in (tests/netns_run.sh).
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

ENCODING = "cp932"


def encode_settings(content):
    """Text as the server's files hold it: CP932 with CR LF line ends."""
    if isinstance(content, bytes):
        return content
    text = content.replace("\r\n", "\n").replace("\n", "\r\n")
    return text.encode(ENCODING)


def settings_text(defaults, **extra):
    """Settings lines "Key=value" of `defaults`, with `extra` added or replacing."""
    lines = dict(defaults)
    lines.update({k: str(v) for k, v in extra.items()})
    return "".join(f"{k}={v}\n" for k, v in lines.items())


def _listening(port, udp):
    """Whether something listens on the port (TCP LISTEN or a bound UDP
    socket), over IPv4 or IPv6."""
    tables = ["/proc/net/udp", "/proc/net/udp6"] if udp else ["/proc/net/tcp", "/proc/net/tcp6"]
    for table in tables:
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state = fields[1], fields[3]
                    if int(local.split(":")[1], 16) == port and (udp or state == "0A"):
                        return True
        except OSError:
            pass
    return False


def add_loopback_address(address):
    """Adds an IPv6 address to lo of the test's private namespace (a second
    local address beside ::1); one already there is left as it is."""
    result = subprocess.run(["ip", "-6", "addr", "add", address + "/128", "dev", "lo", "nodad"],
                            capture_output=True, text=True)
    if result.returncode != 0 and "File exists" not in result.stderr:
        raise AssertionError("can't add %s to lo: %s" % (address, result.stderr))


def wait_until(predicate, timeout=10.0, step=0.02):
    """Polls `predicate` until it is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class PelmarServer:
    def __init__(self, files=None, binary=None, copy_binary=False, args=None, **popen_options):
        """`files`: name -> content of files in the data directory (sub paths
        allowed). `copy_binary`: run a copy of the program placed in the data
        directory (its default data directory), started without --data-dir.
        Further keyword arguments go to subprocess.Popen (e.g. preexec_fn to
        set resource limits, env)."""
        self.popen_options = popen_options
        self.binary = binary or os.environ["PELMAR_BIN"]
        self.data_dir = tempfile.mkdtemp(prefix="pelmar-e2e-")
        self.output_path = self.data_dir + ".out"
        self.copy_binary = copy_binary
        self.args = list(args) if args is not None else ["--service"]
        self.process = None
        if copy_binary:
            shutil.copy2(self.binary, os.path.join(self.data_dir, "pelmar"))
            self.binary = os.path.join(self.data_dir, "pelmar")
        for name, content in (files or {}).items():
            self.write_file(name, content)

    # Files of the data directory.
    def path(self, *parts):
        return os.path.join(self.data_dir, *parts)

    def write_file(self, name, content):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(encode_settings(content))

    def read_file(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def log_path(self, family="mail"):
        """The log file of a family ("mail", "dns") with the default naming."""
        return self.path("log", family + ".log")

    def log_text(self, family="mail"):
        try:
            with open(self.log_path(family), "rb") as f:
                return f.read().decode(ENCODING, errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, family="mail", timeout=10.0):
        return wait_until(lambda: text in self.log_text(family), timeout)

    def box_dir(self, user):
        """A user's mailbox directory, or the queue for None (default layout)."""
        return self.path("mqueue") if user is None else self.path("mbox", user)

    def messages(self, user, ready_only=True):
        """[(base, message bytes)] in the box, oldest first; only ready ones
        (record status 1) unless `ready_only` is false."""
        directory = self.box_dir(user)
        if not os.path.isdir(directory):
            return []
        result = []
        for name in sorted(os.listdir(directory)):
            if not name.startswith("DF_"):
                continue
            base = name[3:]
            with open(os.path.join(directory, name), "rb") as f:
                status = f.readline().strip()
            if ready_only and status != b"1":
                continue
            try:
                with open(os.path.join(directory, "MF_" + base), "rb") as f:
                    result.append((base, f.read()))
            except FileNotFoundError:
                result.append((base, None))
        return result

    # The process.
    def command(self, extra=()):
        command = [self.binary] + self.args + list(extra)
        if not self.copy_binary:
            command += ["--data-dir", self.data_dir]
        return command

    def start(self, tcp=(), udp=(), timeout=10.0, log_text=None):
        """Starts the server and waits until the given ports listen (and the
        given text is in the mail log)."""
        # Output goes to a file beside the data directory, so that a chatty
        # server can never block on a full pipe.
        with open(self.output_path, "ab") as output:
            self.process = subprocess.Popen(self.command(), stdout=output, stderr=output,
                                            **self.popen_options)
        for port in tcp:
            self._wait_port(port, False, timeout)
        for port in udp:
            self._wait_port(port, True, timeout)
        if log_text is not None and not self.wait_for_log(log_text, timeout=timeout):
            raise AssertionError("not in the mail log: %r\n%s" % (log_text, self.log_text()))
        return self

    def _wait_port(self, port, udp, timeout):
        def ready():
            if self.process.poll() is not None:
                raise AssertionError("pelmar ended with %s: %s" % (
                    self.process.returncode, self.output()))
            return _listening(port, udp)
        if not wait_until(ready, timeout):
            raise AssertionError("port %d/%s does not listen" % (port, "udp" if udp else "tcp"))

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def stop(self, timeout=10.0):
        """SIGTERM and wait; returns the exit code (None when not running)."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        rc = self.process.returncode
        self.process = None
        return rc

    def output(self):
        """What the server wrote to its standard output and error."""
        try:
            with open(self.output_path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def close(self):
        self.stop()
        shutil.rmtree(self.data_dir, ignore_errors=True)
        if os.path.exists(self.output_path):
            os.remove(self.output_path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def connect(port, host="127.0.0.1", timeout=10.0):
    """A TCP connection to the server (for raw protocol tests)."""
    return socket.create_connection((host, port), timeout=timeout)


class LineClient:
    """A raw client of a line protocol: one command line at a time, each
    reply line read whole. The greeting line is read on connect."""

    def __init__(self, port, host="127.0.0.1", source=None, timeout=10.0):
        self.sock = socket.create_connection(
            (host, port), timeout=timeout,
            source_address=(source, 0) if source else None)
        self.file = self.sock.makefile("rb")
        self.greeting = self.reply()

    def reply(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def send(self, raw):
        self.sock.sendall(raw if isinstance(raw, bytes) else raw.encode("latin-1"))

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.reply()

    def start_tls(self, context, server_hostname):
        """Goes on over TLS on the same connection (after STARTTLS or STLS)."""
        self.file.close()
        self.sock = context.wrap_socket(self.sock, server_hostname=server_hostname)
        self.file = self.sock.makefile("rb")

    def close(self):
        self.file.close()
        self.sock.close()
