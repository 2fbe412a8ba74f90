"""A certificate authority of the tests, made with the openssl command.

    ca = TestCa(directory)                     # ca.pem, ca.key
    ca = TestCa.temporary()                    # the same in a new temporary directory
    cert = ca.issue("mx", ["mail.test"])        # mx.pem (leaf + CA), mx.key
    cert = ca.issue("rsa", ["mail.test"], key="rsa")  # an RSA leaf instead of EC
    cert = ca.issue("old", ["mail.test"], days=(-60, 10))  # valid from 60 days ago for 10 more
    cert.chain, cert.key, ca.cert              # paths
    ca.client_context()                        # an ssl context trusting this CA
    ca.remove()                                # the directory and all in it

Leaf certificates name the given DNS names and 127.0.0.1 and are good for
two days. Run as a script (directory, stem, names...) it makes the CA when
missing and issues one certificate, for tests written in C++.
"""

import datetime
import os
import shutil
import ssl
import subprocess
import sys
import tempfile


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class Issued:
    def __init__(self, chain, key, leaf):
        self.chain = chain
        self.key = key
        self.leaf = leaf


class TestCa:
    def __init__(self, directory, name="Pelmar Test CA"):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.cert = os.path.join(directory, "ca.pem")
        self.key = os.path.join(directory, "ca.key")
        if not os.path.exists(self.cert):
            _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2",
                 "-subj", "/CN=" + name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    @classmethod
    def temporary(cls):
        return cls(tempfile.mkdtemp(prefix="pelmar-ca-"))

    def client_context(self):
        return ssl.create_default_context(cafile=self.cert)

    def remove(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def issue(self, stem, names, ip="127.0.0.1", key="ec", days=None):
        path = lambda suffix: os.path.join(self.directory, stem + suffix)
        alt = ",".join(["DNS:" + n for n in names] + (["IP:" + ip] if ip else []))
        # An RSA key may also carry the key exchange of the static RSA suites.
        usage = "digitalSignature,keyEncipherment" if key == "rsa" else "digitalSignature"
        with open(path(".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\n"
                    f"keyUsage=critical,{usage}\n"
                    "extendedKeyUsage=serverAuth,clientAuth\n"
                    f"subjectAltName={alt}\n")
        newkey = (["rsa:2048"] if key == "rsa" else
                  ["ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"])
        _run("req", "-new", "-newkey", *newkey, "-nodes", "-keyout", path(".key"),
             "-out", path(".csr"), "-subj", "/CN=" + names[0])
        if days is None:
            _run("x509", "-req", "-in", path(".csr"), "-CA", self.cert, "-CAkey", self.key,
                 "-CAcreateserial", "-out", path(".crt"), "-days", "2", "-extfile", path(".ext"))
        else:
            self._sign_dated(path, days)
        with open(path(".pem"), "w") as chain:
            for part in (path(".crt"), self.cert):
                with open(part) as f:
                    chain.write(f.read())
        os.chmod(path(".key"), 0o600)
        return Issued(path(".pem"), path(".key"), path(".crt"))


    def _sign_dated(self, path, days):
        """Signs path(".csr") valid from days[0] to days[1] days from now
        (openssl ca: x509 -req can't date a certificate back)."""
        stamp = lambda d: (datetime.datetime.now(datetime.timezone.utc)
                           + datetime.timedelta(days=d)).strftime("%Y%m%d%H%M%SZ")
        database = path(".index")
        open(database, "w").close()
        with open(path(".cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=test\n[test]\n"
                    f"database={database}\nnew_certs_dir={self.directory}\n"
                    f"serial={path('.serial')}\ndefault_md=sha256\npolicy=any\n"
                    "unique_subject=no\n[any]\ncommonName=supplied\n")
        with open(path(".serial"), "w") as f:
            f.write("%032x\n" % int.from_bytes(os.urandom(15), "big"))
        _run("ca", "-batch", "-config", path(".cnf"), "-cert", self.cert, "-keyfile", self.key,
             "-in", path(".csr"), "-out", path(".crt"), "-notext", "-extfile", path(".ext"),
             "-startdate", stamp(days[0]), "-enddate", stamp(days[1]))


if __name__ == "__main__":
    TestCa(sys.argv[1]).issue(sys.argv[2], sys.argv[3:])
