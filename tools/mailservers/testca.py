"""Certificates for the TLS tests, made with the openssl command line in a
temporary folder: a test CA, server certificates it signs (for 127.0.0.1 and
localhost), and the ones a careful client must refuse: signed by a CA nobody
trusts, naming another host, or expired. Keys are ECDSA P-256."""

import os
import ssl
import subprocess

OPENSSL = "openssl"
SERVER_NAMES = ("DNS:localhost", "IP:127.0.0.1")


def _run(args, cwd):
    r = subprocess.run([OPENSSL] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (" ".join(args[:2]), r.stderr.decode("utf-8", "replace")))
    return r.stdout


class Cert:
    """A certificate and its key, as files (PEM)."""

    def __init__(self, cert, key, chain=None):
        self.cert, self.key = cert, key
        # The certificate followed by the CA's, as a server sends it.
        self.chain = chain or cert

    def server_context(self, minimum=ssl.TLSVersion.TLSv1_2):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = minimum
        ctx.load_cert_chain(self.chain, self.key)
        return ctx


class TestCA:
    """A CA in folder/<name>: ca.pem, ca.key, and the certificates it issues."""

    _serial = 1

    def __init__(self, folder, name="qlmailmon test CA"):
        self.dir = os.path.join(folder, name.replace(" ", "-"))
        self.name = name
        os.makedirs(self.dir, exist_ok=True)
        self.cert = os.path.join(self.dir, "ca.pem")
        self.key = os.path.join(self.dir, "ca.key")
        _run(["req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", self.key, "-out", self.cert, "-days", "30", "-subj", "/CN=" + name,
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
             self.dir)

    def issue(self, label, names=SERVER_NAMES, expired=False):
        """A server certificate for the given subjectAltName entries; expired
        ones were valid for a day a year ago."""
        key = os.path.join(self.dir, label + ".key")
        csr = os.path.join(self.dir, label + ".csr")
        cert = os.path.join(self.dir, label + ".pem")
        _run(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
              "-out", csr, "-subj", "/CN=" + names[0].split(":", 1)[1]], self.dir)
        ext = os.path.join(self.dir, label + ".ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % ",".join(names))
        TestCA._serial += 1
        if expired:
            # openssl ca sets both dates; x509 -req only counts days from now.
            self._ca_db()
            _run(["ca", "-batch", "-config", self._conf, "-in", csr, "-out", cert, "-extfile", ext, "-notext",
                  "-startdate", "20251201000000Z", "-enddate", "20251202000000Z"], self.dir)
        else:
            _run(["x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-out", cert, "-days", "30",
                  "-set_serial", str(TestCA._serial), "-extfile", ext], self.dir)
        chain = os.path.join(self.dir, label + ".chain.pem")
        with open(chain, "wb") as out:
            for p in (cert, self.cert):
                with open(p, "rb") as f:
                    out.write(f.read())
        return Cert(cert, key, chain)

    def _ca_db(self):
        self._conf = os.path.join(self.dir, "ca.cnf")
        if os.path.exists(self._conf):
            return
        open(os.path.join(self.dir, "index.txt"), "w").close()
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("1000\n")
        with open(self._conf, "w") as f:
            f.write("[ca]\ndefault_ca=test\n[test]\ndir=%s\ndatabase=$dir/index.txt\nserial=$dir/serial\n"
                    "new_certs_dir=$dir\ncertificate=%s\nprivate_key=%s\ndefault_md=sha256\npolicy=any\n"
                    "unique_subject=no\n[any]\ncommonName=supplied\n" % (self.dir, self.cert, self.key))

    def client_context(self, check_hostname=True):
        """A client that trusts this CA only."""
        ctx = ssl.create_default_context(cafile=self.cert)
        ctx.check_hostname = check_hostname
        return ctx


class TestPki:
    """The set of certificates one test run needs: the trusted CA with a good
    server certificate and the three a client must refuse."""

    def __init__(self, folder):
        self.ca = TestCA(folder)
        self.server = self.ca.issue("server")
        self.wrong_host = self.ca.issue("wrong-host", names=("DNS:other.test",))
        self.expired = self.ca.issue("expired", expired=True)
        self.rogue_ca = TestCA(folder, "untrusted CA")
        self.untrusted = self.rogue_ca.issue("untrusted")
