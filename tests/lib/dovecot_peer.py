"""A real Dovecot serving POP3 over TLS as the peer of an end-to-end test.

    with DovecotPeer("127.0.0.20", {"bob": "pw"}, cert) as dc:
        dc.deliver("bob", b"Subject: hi\\n\\nbody\\n")   # into bob's Maildir
        ...  # Pelmar fetches from 127.0.0.20:995 or :110
        dc.messages("bob")                            # bytes of what is left
        dc.wait_log("Login: user=<bob>")

It listens on the given address with POP3 on 110 (STLS) and 995 (TLS from
the first byte) and `ssl = required`: no login is taken before TLS. The
users are a passwd-file (user -> password); their Maildirs, owned by
nobody, are written as an MTA leaves them (LF line ends, in new/). Each
instance runs in the foreground from a fresh directory of its own (runtime
directory, state, log, configuration) and is stopped by its process id.
Dovecot switches to its own accounts, so it needs real root in the test's
network namespace: `available()` says whether it can run here.
"""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

from peer_process import PeerProcess

import postfix_peer

MAIL_USER = "nobody"


def available():
    """Whether Dovecot can run: installed, with real root (see postfix_peer)."""
    return shutil.which("dovecot") is not None and postfix_peer.has_all_accounts()


class DovecotPeer(PeerProcess):
    def __init__(self, address, users, cert):
        self.dir = tempfile.mkdtemp(prefix="dovecot-e2e-")
        # Its login and mail processes run as other accounts and pass through here.
        os.chmod(self.dir, 0o755)
        self.address = address
        self.log_file = os.path.join(self.dir, "dovecot.log")
        account = pwd.getpwnam(MAIL_USER)
        self.uid, self.gid = account.pw_uid, account.pw_gid
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as f:
            f.write("".join("%s:{PLAIN}%s\n" % item for item in users.items()))
        for user in users:
            for sub in ("new", "cur", "tmp"):
                os.makedirs(self.maildir(user, sub))
            self._chown_tree(os.path.join(self.dir, "mail", user))
        self.config = os.path.join(self.dir, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(f"""\
base_dir = {self.dir}/run
state_dir = {self.dir}/state
log_path = {self.log_file}
protocols = pop3
listen = {address}
ssl = required
ssl_cert = <{cert.chain}
ssl_key = <{cert.key}
ssl_dh = </usr/share/dovecot/dh.pem
auth_mechanisms = plain
first_valid_uid = 1
mail_location = maildir:~/Maildir
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {passwd}
}}
userdb {{
  driver = static
  args = uid={self.uid} gid={self.gid} home={self.dir}/mail/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    port = 110
  }}
  inet_listener pop3s {{
    port = 995
    ssl = yes
  }}
}}
""")
        self.process = None
        self.count = 0

    def maildir(self, user, sub=""):
        return os.path.join(self.dir, "mail", user, "Maildir", sub)

    def _chown_tree(self, top):
        for root, dirs, files in os.walk(top):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, self.uid, self.gid)

    def deliver(self, user, text):
        """Puts one message into the user's Maildir, as delivered mail."""
        self.count += 1
        path = self.maildir(user, "new/%d.M%dP1.e2e" % (1700000000 + self.count, self.count))
        with open(path, "wb") as f:
            f.write(text)
        os.chown(path, self.uid, self.gid)

    def messages(self, user):
        """The texts of the user's messages, in delivery order."""
        paths = [os.path.join(self.maildir(user, sub), name)
                 for sub in ("new", "cur") for name in os.listdir(self.maildir(user, sub))]
        out = []
        for path in sorted(paths, key=os.path.basename):
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def start(self):
        with open(os.path.join(self.dir, "stderr"), "wb") as err:
            self.process = subprocess.Popen(["dovecot", "-F", "-c", self.config],
                                            stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 20
        for port in (110, 995):
            while True:
                if self.process.poll() is not None:
                    raise AssertionError("dovecot ended:\n" + self.log())
                try:
                    socket.create_connection((self.address, port), timeout=0.5).close()
                    break
                except OSError:
                    if time.monotonic() >= deadline:
                        raise AssertionError("dovecot does not listen on %s:%d\n%s" % (
                            self.address, port, self.log()))
                    time.sleep(0.1)
        return self

    def stop(self):
        self.end_process(timeout=20)

    def log(self):
        """Its log, and what it wrote to stderr before the log was open."""
        text = ""
        for name in (os.path.join(self.dir, "stderr"), self.log_file):
            try:
                with open(name, "rb") as f:
                    text += f.read().decode(errors="replace")
            except FileNotFoundError:
                pass
        return text
