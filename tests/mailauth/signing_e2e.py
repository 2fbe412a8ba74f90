"""DKIM signing end to end: a message a client on AllowHosts gives the
built server for a remote domain leaves through the queue signed with the
keys `pelmar dkim keygen` made (rsa-sha256 and ed25519-sha256), and reaches
a second pelmar (the remote domain's exchanger, found through nsd). There
the signatures are checked by independent verifiers: dkimpy
(/usr/bin/python3 with the dkim module, the key records given from the
zone's text), OpenDKIM's opendkim-testmsg, which asks the DNS itself
(its resolver pointed at nsd by a private mount of /etc/resolv.conf), and
rspamd's DKIM check (through rspamc, rspamd asking nsd); and by the
receiving pelmar's own Authentication-Results. A changed copy fails
with each.
"""

import os
import re
import smtplib
import subprocess
import tempfile
import unittest

import authdns
import rspamd_peer
from pelmar_harness import PelmarServer, wait_until

ROOT = "127.0.0.10"
PELMAR = os.environ.get("PELMAR_BIN", "pelmar")

DKIMPY = """
import sys, dkim
records = dict(line.split(" ", 1) for line in open(sys.argv[1]).read().splitlines())
def dns(name, timeout=5):
    return records.get(name.decode().rstrip(".")).encode()
message = sys.stdin.buffer.read()
d = dkim.DKIM(message)
results = []
for i in range(len([1 for h, v in d.headers if h.lower() == b"dkim-signature"])):
    try:
        results.append("pass" if d.verify(idx=i, dnsfunc=dns) else "fail")
    except dkim.DKIMException:
        results.append("fail")
print(" ".join(results))
"""


def keygen(data_dir, *args):
    out = subprocess.run([PELMAR, "--data-dir", data_dir + "/", "dkim", "keygen"] + list(args),
                         capture_output=True, text=True, check=True).stdout
    # "sel._domainkey.dom. IN TXT ( "..." "..." )": the record's text joined.
    name = out.split()[0].rstrip(".")
    return name, "".join(re.findall(r'"([^"]*)"', out))


class Signing(unittest.TestCase):
    def setUp(self):
        self.sender = PelmarServer({
            "mail.conf": "ServerName=mx.office.test\nDomain=office.test\nSmtpBindAddr=127.0.0.1\n"
                         "SmtpPort=25\nAutoMuaAlways=0\n",
            "user.conf": "alice\tAl1ce-Secret!\n",
            "dns.conf": "ClientMode=0\nDnssecValidation=0\n",
            "named.ca": authdns.named_ca({"a.root.": ROOT}),
        })
        self.addCleanup(self.sender.stop)
        self.records = dict([keygen(self.sender.data_dir, "office.test", "r1"),
                             keygen(self.sender.data_dir, "office.test", "e1", "ed25519")])
        zone = "".join('%s. IN TXT %s\n' % (name, " ".join(
            '"%s"' % text[i:i + 250] for i in range(0, len(text), 250)))
            for name, text in self.records.items())
        zone += "remote.test. IN MX 10 mx.remote.test.\nmx.remote.test. IN A 127.0.0.12\n"
        nsd = authdns.start_nsd({ROOT: {".": authdns.root_zone(zone)}})
        self.addCleanup(nsd.stop)
        self.receiver = PelmarServer({
            "mail.conf": "ServerName=mx.remote.test\nDomain=remote.test\nSmtpBindAddr=127.0.0.12\n"
                         "SmtpPort=25\nAllowHosts=127.0.0.200\nQueueAlways=0\nAutoMuaAlways=0\n",
            "user.conf": "bob\tB0b-Secret!\n",
            "dns.conf": "ClientMode=0\nDnssecValidation=0\n",
            "named.ca": authdns.named_ca({"a.root.": ROOT}),
        })
        self.addCleanup(self.receiver.stop)
        self.receiver.start()
        self.sender.start()
        wait_until(lambda: self.port_open("127.0.0.12") and self.port_open("127.0.0.1"))

    @staticmethod
    def port_open(address):
        import socket
        try:
            socket.create_connection((address, 25), timeout=0.2).close()
            return True
        except OSError:
            return False

    def dkimpy(self, message):
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write("".join("%s %s\n" % kv for kv in self.records.items()))
        self.addCleanup(os.unlink, f.name)
        return subprocess.run(["/usr/bin/python3", "-c", DKIMPY, f.name], input=message,
                              capture_output=True, check=True).stdout.decode().split()

    def opendkim(self, message):
        """opendkim-testmsg's verdict (0: every signature good)."""
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write("nameserver %s\n" % ROOT)
        self.addCleanup(os.unlink, f.name)
        script = 'mount --bind "$1" /etc/resolv.conf && exec opendkim-testmsg'
        run = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", f.name],
                             input=message.replace(b"\r\n", b"\n"), capture_output=True)
        return run.returncode, run.stderr.decode()

    def test_signed_and_verified_by_others(self):
        body = ("From: Alice <alice@office.test>\r\nTo: bob@remote.test\r\nSubject: report\r\n"
                "\r\nThe figures  are\r\nattached.\r\n")
        with smtplib.SMTP("127.0.0.1", 25) as smtp:
            smtp.sendmail("alice@office.test", ["bob@remote.test"], body.encode())
        self.assertTrue(wait_until(lambda: self.receiver.messages("bob"), timeout=20))
        stored = self.receiver.messages("bob")[0][1]
        header = stored.split(b"\r\n\r\n", 1)[0].decode()
        self.assertEqual(header.count("DKIM-Signature:"), 2)
        self.assertIn("h=from:from:to:subject", header.replace("\r\n\t", "").replace(" ", ""))
        unfolded = header.replace("\r\n\t", " ")
        self.assertRegex(unfolded, r"dkim=pass header\.d=office\.test header\.s=r1 "
                                   r"header\.a=rsa-sha256")
        self.assertRegex(unfolded, r"dkim=pass header\.d=office\.test header\.s=e1 "
                                   r"header\.a=ed25519-sha256")
        # The receiver's own additions above the signatures are not signed; the
        # verifiers see the message as it left.
        sent = stored[stored.index(b"DKIM-Signature:"):]
        self.assertEqual(self.dkimpy(sent), ["pass", "pass"])
        code, errors = self.opendkim(sent)
        self.assertEqual(code, 0, errors)
        changed = sent.replace(b"attached.", b"attached!")
        self.assertEqual(self.dkimpy(changed), ["fail", "fail"])
        self.assertNotEqual(self.opendkim(changed)[0], 0)

        # rspamd names the domain and selector of each good signature.
        rspamd = rspamd_peer.RspamdPeer(dkim=True, nameserver=ROOT + ":53").start()
        self.addCleanup(rspamd.close)
        symbols = rspamd.scan(sent)
        self.assertIn("R_DKIM_ALLOW", symbols, symbols)
        for selector in ("r1", "e1"):
            self.assertIn("office.test:s=" + selector, symbols["R_DKIM_ALLOW"], symbols)
        self.assertNotIn("R_DKIM_REJECT", symbols, symbols)
        symbols = rspamd.scan(changed)
        self.assertIn("R_DKIM_REJECT", symbols, symbols)
        self.assertNotIn("R_DKIM_ALLOW", symbols, symbols)


if __name__ == "__main__":
    unittest.main()
