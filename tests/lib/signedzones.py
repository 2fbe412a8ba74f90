"""Zones signed for end-to-end tests: keys made with ldns-keygen and zones
signed with ldns-signzone, in a folder of the test's own.

    keys = Keys(directory)
    key = keys.make("example.test.", "ECDSAP256SHA256")
    signed = keys.sign("example.test.", SOA + "@ IN NS ns\n...", [key])
    parent_text += Keys.ds(key)          # the DS for the parent zone
    anchor_text = Keys.dnskey(root_key)  # a trust anchor file
"""

import os
import shutil
import subprocess

KEYGEN = shutil.which("ldns-keygen") or "/usr/bin/ldns-keygen"
SIGNZONE = shutil.which("ldns-signzone") or "/usr/bin/ldns-signzone"


class Keys:
    """Keys made with ldns-keygen in a folder of their own."""

    def __init__(self, directory):
        self.dir = directory

    def make(self, zone, algorithm):
        args = [KEYGEN, "-a", algorithm, "-k", "-r", "/dev/urandom"]
        if algorithm.startswith("RSA"):
            args += ["-b", "1024"]
        base = subprocess.run(args + [zone], cwd=self.dir, capture_output=True, text=True,
                              check=True).stdout.strip()
        return os.path.join(self.dir, base)

    @staticmethod
    def ds(key):
        with open(key + ".ds") as f:
            return f.read()

    @staticmethod
    def dnskey(key):
        with open(key + ".key") as f:
            return f.read()

    def sign(self, zone, text, keys, nsec3=False, dates=()):
        source = os.path.join(self.dir, zone + "zone")
        with open(source, "w") as f:
            f.write("$ORIGIN %s\n$TTL 3600\n%s" % (zone, text))
        signed = source + ".signed"
        args = [SIGNZONE, "-o", zone, "-f", signed]
        if nsec3:
            args += ["-n", "-t", "0"]
        for option, date in zip(("-i", "-e"), dates):
            args += [option, date]
        subprocess.run(args + [source] + keys, check=True, capture_output=True)
        with open(signed) as f:
            return f.read()
