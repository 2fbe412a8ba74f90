"""ClamAV and SpamAssassin as mail filters on loopback, each with a
configuration of its own in a temporary folder.

    with ClamavMilter(signatures) as clamav:     # clamav.milters_entry: the Milters entry
    with SpamassMilter() as spamass:             # spamass.milters_entry

ClamavMilter runs clamd with a signature database made here by sigtool from
the files given (name -> bytes), nothing downloaded, and clamav-milter
rejecting what clamd finds. SpamassMilter runs spamd with the rules the
package ships, local tests only (no network tests), and spamass-milter on
a unix socket, marking spam in the header. OpendkimMilter runs opendkim
as a signer (rsa-sha256, relaxed/relaxed) of the mail of one domain with
the key given. All are stopped by their process ids.

    with OpendkimMilter("sender.test", "sel", key_path) as opendkim:
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

import peer_process


def _wait(ready, process, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not ready():
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(what + " did not start")
        time.sleep(0.05)


def _writable_by_others(path):
    path = os.path.realpath(path)
    while True:
        if os.stat(path).st_mode & 0o002:
            return True
        parent = os.path.dirname(path)
        if parent == path:
            return False
        path = parent


def _private_parent():
    """The first folder of the build tree, the home folder and /run that
    neither it nor any folder above it lets others write."""
    for folder in (os.environ.get("PELMAR_BUILD"), os.environ.get("HOME"), "/run"):
        if folder and os.path.isdir(folder) and os.access(folder, os.W_OK) \
                and not _writable_by_others(folder):
            return folder
    raise AssertionError("opendkim: no folder that only its owner may write to")


def _listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class ClamavMilter(peer_process.PeerProcess):
    def __init__(self, signatures, port=11400):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="pelmar-clamav-")
        self.processes = []
        db = os.path.join(self.dir, "db")
        os.mkdir(db)
        hashes = []
        for name, data in signatures.items():
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(data)
            hashes.append(subprocess.run(["sigtool", "--md5", path], check=True,
                                         capture_output=True, text=True, cwd=self.dir).stdout)
        with open(os.path.join(db, "pelmar-test.hdb"), "w") as f:
            f.write("".join(hashes))
        self.socket = os.path.join(self.dir, "clamd.sock")
        self._write("clamd.conf", [
            "DatabaseDirectory " + db, "LocalSocket " + self.socket, "Foreground yes",
            "LogFile " + os.path.join(self.dir, "clamd.log"), "TemporaryDirectory " + self.dir,
            "Bytecode no"])
        self._write("milter.conf", [
            "MilterSocket inet:%d@127.0.0.1" % port, "ClamdSocket unix:" + self.socket,
            "Foreground yes", "OnInfected Reject", "OnClean Accept", "OnFail Defer",
            "AddHeader Replace", 'RejectMsg "Infected by %v"', "LogFile " + os.path.join(self.dir, "milter.log"),
            "TemporaryDirectory " + self.dir])

    def _write(self, name, lines):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write("\n".join(lines) + "\n")

    @property
    def milters_entry(self):
        return "inet:127.0.0.1:%d" % self.port

    def start(self):
        out = open(os.path.join(self.dir, "out"), "wb")
        clamd = subprocess.Popen(["clamd", "-c", os.path.join(self.dir, "clamd.conf")],
                                 stdout=out, stderr=subprocess.STDOUT)
        self.processes.append(clamd)
        _wait(lambda: os.path.exists(self.socket), clamd, "clamd")
        milter = subprocess.Popen(["clamav-milter", "-c", os.path.join(self.dir, "milter.conf")],
                                  stdout=out, stderr=subprocess.STDOUT)
        self.processes.append(milter)
        _wait(lambda: _listens(self.port), milter, "clamav-milter")
        out.close()
        return self

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=20)
        self.processes = []

    def log(self):
        try:
            with open(os.path.join(self.dir, "milter.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class SpamassMilter(peer_process.PeerProcess):
    def __init__(self, port=11410):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="pelmar-spamass-")
        shutil.chown(self.dir, "debian-spamd")
        os.chmod(self.dir, 0o755)
        self.socket = os.path.join(self.dir, "milter.sock")
        self.processes = []

    @property
    def milters_entry(self):
        return "unix:" + self.socket

    def start(self):
        out = open(os.path.join(self.dir, "out"), "wb")
        spamd = subprocess.Popen(
            ["spamd", "--listen=127.0.0.1:%d" % self.port, "--max-children=1",
             "--min-children=1", "-u", "debian-spamd", "-L", "--nouser-config",
             "--helper-home-dir=" + self.dir, "-s", os.path.join(self.dir, "spamd.log")],
            stdout=out, stderr=subprocess.STDOUT)
        self.processes.append(spamd)
        _wait(lambda: _listens(self.port), spamd, "spamd")
        milter = subprocess.Popen(
            ["spamass-milter", "-p", self.socket, "--", "-d", "127.0.0.1", "-p", str(self.port)],
            stdout=out, stderr=subprocess.STDOUT)
        self.processes.append(milter)
        _wait(lambda: os.path.exists(self.socket), milter, "spamass-milter")
        out.close()
        return self

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=20)
        self.processes = []

    def log(self):
        try:
            with open(os.path.join(self.dir, "spamd.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class OpendkimMilter(peer_process.PeerProcess):
    def __init__(self, domain, selector, key, port=11420):
        self.port = port
        # opendkim refuses a configuration or key below a folder others may
        # write to (such as /tmp, where a checkout may lie as well).
        self.dir = tempfile.mkdtemp(prefix="pelmar-opendkim-", dir=_private_parent())
        key_copy = os.path.join(self.dir, "key.pem")
        shutil.copyfile(key, key_copy)
        os.chmod(key_copy, 0o600)
        self.conf = os.path.join(self.dir, "opendkim.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "Socket inet:%d@127.0.0.1" % port, "Mode s", "Domain " + domain,
                "Selector " + selector, "KeyFile " + key_copy,
                "Canonicalization relaxed/relaxed", "SignatureAlgorithm rsa-sha256",
                "InternalHosts 127.0.0.0/8", "Background no", "Syslog no",
                "PidFile " + os.path.join(self.dir, "pid")]) + "\n")

    @property
    def milters_entry(self):
        return "inet:127.0.0.1:%d" % self.port

    def start(self):
        with open(os.path.join(self.dir, "out"), "wb") as output:
            self.process = subprocess.Popen(["opendkim", "-f", "-x", self.conf],
                                            stdout=output, stderr=subprocess.STDOUT)
        try:
            _wait(lambda: _listens(self.port), self.process, "opendkim")
        except AssertionError as e:
            raise AssertionError("%s: %s" % (e, self.log().strip())) from None
        return self

    def stop(self):
        self.end_process(20)

    def log(self):
        return self.file_text("out")
