"""A real Postfix as the peer of an end-to-end test, on loopback.

    with PostfixPeer("127.0.0.20", 2525, {"relay_domains": "pf.test"}) as pf:
        ...  # Pelmar delivers to 127.0.0.20:2525, or smtplib talks to it
        pf.wait_log("status=bounced")

Each instance runs from a fresh directory of its own (queue, data, its own
main.cf and master.cf; the shipped /etc/postfix is only read for the tables
of dynamic maps), logs to a file there, and is stopped with `postfix stop`.
Its smtpd listens on the given address and port only. It needs real root in
the test's network namespace: Postfix switches to its own accounts, so
`available()` says whether it can run here, and tests skip otherwise.
`sasl_users` gives its smtpd SMTP AUTH through Cyrus SASL with a sasldb of
those users (user -> password, in the realm `sasl_realm`). TLS is set up
through main_cf (smtpd_tls_cert_file and so on); master.cf has its tlsmgr.

write_conf() writes the main.cf and master.cf every such Postfix starts
from; the benchmarks run it as a script (DIR PORT HOSTNAME) for theirs, so
settings only the tests want belong in PostfixPeer, not there.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from peer_process import PeerProcess

MASTER_CF = """\
{listen} inet n - n - - smtpd
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n -  0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n -  - trivial-rewrite
bounce    unix  - - n -  0 bounce
defer     unix  - - n -  0 bounce
trace     unix  - - n -  0 bounce
verify    unix  - - n -  1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -  - proxymap
proxywrite unix - - n -  1 proxymap
smtp      unix  - - n -  - smtp
relay     unix  - - n -  - smtp
showq     unix  n - n -  - showq
error     unix  - - n -  - error
retry     unix  - - n -  - error
discard   unix  - - n -  - discard
virtual   unix  - n n -  - virtual
scache    unix  - - n -  1 scache
anvil     unix  - - n -  1 anvil
postlog   unix-dgram n - n - 1 postlogd
tlsmgr    unix  - - n 1000? 1 tlsmgr
"""


def has_all_accounts():
    """Real root with every account mapped (not the single root of a user
    namespace), as peers that switch to their own accounts need."""
    if os.geteuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map") as f:
            ranges = [line.split() for line in f]
    except OSError:
        return False
    return any(int(count) > 65535 for _, _, count in ranges)


def available():
    """Whether Postfix can run: installed, with real root."""
    return shutil.which("postfix") is not None and has_all_accounts()


def write_conf(directory, address, port, hostname, main_cf=None):
    """The etc/main.cf and etc/master.cf of a Postfix in `directory`, with
    its queue/ and data/ there and its log in directory/postfix.log, whose
    smtpd listens on address:port; `main_cf` adds or overrides settings."""
    for sub in ("etc", "queue", "data"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    shutil.chown(os.path.join(directory, "data"), "postfix")
    settings = {
        "compatibility_level": "3.6",
        "meta_directory": "/etc/postfix",
        "queue_directory": os.path.join(directory, "queue"),
        "data_directory": os.path.join(directory, "data"),
        "maillog_file_prefixes": directory,
        "maillog_file": os.path.join(directory, "postfix.log"),
        "mail_owner": "postfix",
        "setgid_group": "postdrop",
        "inet_protocols": "ipv4",
        "inet_interfaces": "loopback-only",
        "myhostname": hostname,
        "mydestination": "",
        "mynetworks": "127.0.0.0/8",
        "alias_maps": "",
        "alias_database": "",
        "biff": "no",
    }
    if ":" in address:  # an IPv6 address: that family too, its literal in brackets
        settings.update({"inet_protocols": "all", "mynetworks": "127.0.0.0/8 [::1]/128"})
    settings.update(main_cf or {})
    with open(os.path.join(directory, "etc", "main.cf"), "w") as f:
        f.write("".join("%s = %s\n" % item for item in settings.items()))
    listen = "[%s]:%d" % (address, port) if ":" in address else "%s:%d" % (address, port)
    with open(os.path.join(directory, "etc", "master.cf"), "w") as f:
        f.write(MASTER_CF.format(listen=listen))


class PostfixPeer(PeerProcess):
    def __init__(self, address, port, main_cf=None, sasl_users=None, sasl_realm="pf.test"):
        self.dir = tempfile.mkdtemp(prefix="postfix-e2e-")
        os.chmod(self.dir, 0o755)
        self.etc = os.path.join(self.dir, "etc")
        self.log_file = os.path.join(self.dir, "postfix.log")
        settings = {
            "mydomain": "pf.test",
            "local_recipient_maps": "",
            "smtp_host_lookup": "native",
            "disable_dns_lookups": "yes",
            "delay_warning_time": "0",
            "queue_run_delay": "1s",
            "minimal_backoff_time": "1s",
            "maximal_backoff_time": "2s",
        }
        if sasl_users:
            # Debian's smtpd reads $config_directory/sasl/smtpd.conf.
            sasl_dir = os.path.join(self.etc, "sasl")
            os.makedirs(sasl_dir)
            sasldb = os.path.join(sasl_dir, "sasldb2")
            for user, password in sasl_users.items():
                subprocess.run(["saslpasswd2", "-c", "-p", "-f", sasldb, "-u", sasl_realm, user],
                               input=password.encode(), check=True)
            shutil.chown(sasldb, "postfix")
            with open(os.path.join(sasl_dir, "smtpd.conf"), "w") as f:
                f.write("pwcheck_method: auxprop\nauxprop_plugin: sasldb\n"
                        "sasldb_path: %s\nmech_list: PLAIN LOGIN CRAM-MD5\n" % sasldb)
            settings.update({
                "smtpd_sasl_auth_enable": "yes",
                "smtpd_sasl_type": "cyrus",
                "smtpd_sasl_path": "smtpd",
                "cyrus_sasl_config_path": sasl_dir,
                "smtpd_sasl_local_domain": sasl_realm,
                "smtpd_sasl_security_options": "noanonymous",
            })
        settings.update(main_cf or {})
        write_conf(self.dir, address, port, "mx.pf.test", settings)
        self.address = address
        self.port = port
        self.running = False

    def start(self):
        result = subprocess.run(["postfix", "-c", self.etc, "start"], capture_output=True)
        if result.returncode != 0:
            raise AssertionError("postfix did not start: %s\n%s" % (
                result.stderr.decode(errors="replace"), self.log()))
        self.running = True
        deadline = time.monotonic() + 20
        import socket
        while time.monotonic() < deadline:
            try:
                socket.create_connection((self.address, self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.1)
        raise AssertionError("postfix does not listen on %s:%d\n%s" % (
            self.address, self.port, self.log()))

    def stop(self):
        if self.running:
            subprocess.run(["postfix", "-c", self.etc, "stop"], capture_output=True)
            self.running = False

    def flush(self):
        subprocess.run(["postqueue", "-c", self.etc, "-f"], capture_output=True)

    def log(self):
        try:
            with open(self.log_file, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""


if __name__ == "__main__":  # DIRECTORY PORT HOSTNAME [ADDRESS]
    write_conf(sys.argv[1], sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1", int(sys.argv[2]),
               sys.argv[3])
