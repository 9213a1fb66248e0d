"""End-to-end smoke of mail over TLS through qlmailmon.dll under Wine: a
POP3 server that speaks TLS from the first byte and an SMTP server with
STARTTLS (Python's ssl module), Python's poplib and smtplib as clients, and
certificates made here with the openssl command: the host's CA (which the
plug-in signs its leaves with and the clients trust) and a server CA (which
the plug-in is told to trust).

  /usr/bin/python3 test_e2e_tls.py TlsTest
with QL_E2E_HOST, QL_E2E_DLL, QL_E2E_WINE_RUN and WINEPREFIX set."""

import os
import poplib
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

sys.dont_write_bytecode = True
# Sockets the scripted servers' threads still hold when the run ends would
# print after the closing line that CTest reads.
warnings.simplefilter("ignore", ResourceWarning)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hostproc import MailHost, to_windows_path  # noqa: E402
from test_e2e import main, require_host, smtp_normalised  # noqa: E402

HOST_EXE = os.environ.get("QL_E2E_HOST")
DLL = os.environ.get("QL_E2E_DLL")
WINE_RUN = os.environ.get("QL_E2E_WINE_RUN")
PREFIX = os.environ.get("WINEPREFIX")

NAME = "mail.example.test"
MAIL = (b"From: a@example.test\r\nTo: b@example.test\r\nSubject: over TLS\r\n\r\n"
        b"first line\r\n.a line with a leading dot\r\nlast line\r\n")
# Several megabytes: many TLS records, full socket buffers both ways.
BIG = b"From: a@example.test\r\nSubject: big\r\n\r\n" + b"".join(
    b"%07d the quick brown fox jumps over the lazy dog, line after line\r\n" % i for i in range(60000))
TIMEOUT = 20


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def make_ca(d, name, cn):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "30", "-subj", "/CN=" + cn,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)


def make_leaf(d, name, ca, dns, days="30"):
    with open(os.path.join(d, name + ".ext"), "w") as f:
        f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n" % dns)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
            "-out", name + ".csr", "-subj", "/CN=" + dns, cwd=d)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
            "-days", days, "-extfile", name + ".ext", "-out", name + ".pem", cwd=d)


class TlsServer:
    """One scripted mail server on 127.0.0.1, a thread per connection.
    pop3s: TLS from the first byte; smtp: plain with STARTTLS."""

    def __init__(self, kind, certfile, keyfile):
        self.kind = kind
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certfile, keyfile)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.handshakes = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def set_cert(self, certfile, keyfile):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certfile, keyfile)

    def stop(self):
        self.stopping = True
        self.thread.join(10)
        self.sock.close()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(TIMEOUT)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.kind in ("pop3s", "smtps"):
                conn = self.ctx.wrap_socket(conn, server_side=True)
                self.handshakes += 1
            if self.kind in ("pop3", "pop3s"):
                conn = self._pop3(conn)
            else:
                conn = self._smtp(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _pop3(self, conn):
        tls = self.kind == "pop3s"
        f = conn.makefile("rb")
        conn.sendall(b"+OK ready\r\n")
        while True:
            line = f.readline()
            if not line:
                return conn
            cmd = line.strip().upper()
            if cmd == b"STLS" and not tls:
                conn.sendall(b"+OK begin TLS\r\n")
                conn = self.ctx.wrap_socket(conn, server_side=True)
                self.handshakes += 1
                f = conn.makefile("rb")
                tls = True
            elif cmd == b"CAPA":
                conn.sendall(b"+OK\r\nUSER\r\n.\r\n" if tls else b"+OK\r\nUSER\r\nSTLS\r\n.\r\n")
            elif cmd.startswith(b"RETR"):
                self.received.append((tls, cmd))
                mail = BIG if cmd == b"RETR 2" else MAIL
                body = b"".join(b"." + l if l.startswith(b".") else l for l in mail.splitlines(True))
                conn.sendall(b"+OK message follows\r\n" + body + b".\r\n")
            elif cmd.startswith(b"QUIT"):
                conn.sendall(b"+OK bye\r\n")
                return conn
            else:
                conn.sendall(b"+OK\r\n")

    def _smtp(self, conn):
        tls = self.kind == "smtps"
        f = conn.makefile("rb")
        conn.sendall(b"220 test ESMTP\r\n")
        while True:
            line = f.readline()
            if not line:
                return conn
            cmd = line.strip().upper()
            if cmd.startswith(b"EHLO"):
                conn.sendall(b"250-test\r\n250 PIPELINING\r\n" if tls else b"250-test\r\n250 STARTTLS\r\n")
            elif cmd == b"STARTTLS":
                conn.sendall(b"220 go ahead\r\n")
                conn = self.ctx.wrap_socket(conn, server_side=True)
                self.handshakes += 1
                f = conn.makefile("rb")
                tls = True
            elif cmd == b"DATA":
                conn.sendall(b"354 go on\r\n")
                data = b""
                while True:
                    l = f.readline()
                    if not l or l == b".\r\n":
                        break
                    data += l[1:] if l.startswith(b".") else l
                self.received.append((tls, data))
                conn.sendall(b"250 queued\r\n")
            elif cmd == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return conn
            else:
                conn.sendall(b"250 OK\r\n")


class TlsTest(unittest.TestCase):
    """POP3 over TLS and SMTP STARTTLS through the plug-in, and a server
    whose certificate fails the plug-in's check."""

    @classmethod
    def setUpClass(cls):
        require_host()
        cls.dir = tempfile.mkdtemp(prefix="qle2e-tls-")
        d = cls.dir
        try:
            make_ca(d, "proxyca", "Test Proxy CA")
            make_ca(d, "serverca", "Test Server CA")
            make_ca(d, "otherca", "Unknown CA")
            make_leaf(d, "server", "serverca", NAME)
            make_leaf(d, "untrusted", "otherca", NAME)
            make_leaf(d, "wrongname", "serverca", "smtp.other.test")
        except (OSError, subprocess.SubprocessError) as e:
            shutil.rmtree(d, ignore_errors=True)
            raise unittest.SkipTest("openssl command: %s" % e)
        cls.pop3 = TlsServer("pop3s", os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        cls.smtp = TlsServer("smtp", os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        cls.pop3p = TlsServer("pop3", os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        cls.smtps = TlsServer("smtps", os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        cls.host = MailHost(HOST_EXE, DLL, [("pop3s", cls.pop3.port), ("smtp", cls.smtp.port),
                                            ("pop3", cls.pop3p.port), ("smtps", cls.smtps.port)], PREFIX, WINE_RUN, d)
        try:
            cls.host.start()
            reply = cls.host.command("TLS %s %s %s" % (to_windows_path(os.path.join(d, "proxyca.pem")),
                                                       to_windows_path(os.path.join(d, "proxyca.key")),
                                                       to_windows_path(os.path.join(d, "serverca.pem"))),
                                     "", TIMEOUT)
            assert reply[-1] == "TLS OK", reply
        except Exception:
            cls.tearDownClass()
            raise
        cls.pop3_front, cls.smtp_front, cls.pop3p_front, cls.smtps_front = cls.host.fronts
        # The mail client trusts the host's CA, and only it.
        cls.client_ctx = ssl.create_default_context(cafile=os.path.join(d, "proxyca.pem"))

    @classmethod
    def tearDownClass(cls):
        try:
            if getattr(cls, "host", None):
                cls.host.stop()
        finally:
            for s in (getattr(cls, "pop3", None), getattr(cls, "smtp", None), getattr(cls, "pop3p", None),
                      getattr(cls, "smtps", None)):
                if s:
                    s.stop()
            shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.smtp.set_cert(os.path.join(self.dir, "server.pem"), os.path.join(self.dir, "server.key"))
        self.pop3.set_cert(os.path.join(self.dir, "server.pem"), os.path.join(self.dir, "server.key"))

    def log(self):
        return self.host.log_lines()

    def calls(self):
        return [l[5:] for l in self.host.command("CALLS", "END") if l.startswith("CALL ")]

    def pop3_client(self):
        sock = socket.create_connection(("127.0.0.1", self.pop3_front), timeout=TIMEOUT)
        c = poplib.POP3.__new__(poplib.POP3)
        c.host, c.port, c._tls_established = NAME, self.pop3_front, False
        try:
            c.sock = self.client_ctx.wrap_socket(sock, server_hostname=NAME)
        except Exception:
            sock.close()
            raise
        c.file = c.sock.makefile("rb")
        c._debugging = 0
        try:
            c.welcome = c._getresp()
        except Exception:
            c.file.close()
            c.sock.close()
            raise
        return c

    def test_pop3_over_tls_message_checked_and_delivered(self):
        c = self.pop3_client()
        try:
            self.assertEqual(c.welcome, b"+OK ready")
            # The client saw a certificate for the name it asked for, from the host's CA.
            self.assertIn(("commonName", "Test Proxy CA"),
                          tuple(x[0] for x in c.sock.getpeercert()["issuer"]))
            c.user("u")
            c.pass_("p")
            _, lines, _ = c.retr(1)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", MAIL)
        finally:
            c.quit()
        log = self.log()
        self.assertTrue(any("TLS on for %s" % NAME in l for l in log), log[-20:])
        self.assertTrue(any("OnRecvFileEnd" in l for l in log), "the message was not captured for its check")

    def test_smtp_starttls_mail_checked_and_delivered(self):
        before = len(self.smtp.received)
        with smtplib.SMTP("127.0.0.1", self.smtp_front, timeout=TIMEOUT) as c:
            c.ehlo(NAME)
            c._host = NAME  # the name smtplib's starttls asks for (SNI) and checks
            code, _ = c.starttls(context=self.client_ctx)
            self.assertEqual(code, 220)
            c.ehlo(NAME)
            c.sendmail("a@example.test", ["b@example.test"], MAIL)
        self.assertEqual(len(self.smtp.received), before + 1)
        tls, data = self.smtp.received[-1]
        self.assertTrue(tls, "the mail reached the server in plain text")
        self.assertEqual(data, smtp_normalised(MAIL))

    def test_pop3_stls_message_checked_and_delivered(self):
        c = poplib.POP3("127.0.0.1", self.pop3p_front, timeout=TIMEOUT)
        try:
            c.host = NAME  # the name stls asks for (SNI) and checks
            c.stls(context=self.client_ctx)
            c.user("u")
            c.pass_("p")
            _, lines, _ = c.retr(1)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", MAIL)
        finally:
            c.quit()
        self.assertEqual(self.pop3p.received[-1], (True, b"RETR 1"))

    def test_smtp_over_tls_mail_checked_and_delivered(self):
        before = len(self.smtps.received)
        sock = socket.create_connection(("127.0.0.1", self.smtps_front), timeout=TIMEOUT)
        c = smtplib.SMTP(timeout=TIMEOUT)
        c.sock = self.client_ctx.wrap_socket(sock, server_hostname=NAME)
        c.file = None
        try:
            code, _ = c.getreply()
            self.assertEqual(code, 220)
            c.ehlo(NAME)
            c.sendmail("a@example.test", ["b@example.test"], MAIL)
            c.quit()
        finally:
            c.close()
        self.assertEqual(len(self.smtps.received), before + 1)
        self.assertEqual(self.smtps.received[-1], (True, smtp_normalised(MAIL)))

    def test_tls_off_stls_is_relayed_untouched(self):
        # Without TLS in the plug-in the client's TLS reaches the server
        # itself: the client must trust the server's own CA.
        self.assertEqual(self.host.command("TLS off", "", TIMEOUT)[-1], "TLS OK")
        captures = sum(1 for l in self.log() if "OnRecvFileEnd" in l)
        try:
            c = poplib.POP3("127.0.0.1", self.pop3p_front, timeout=TIMEOUT)
            try:
                c.host = NAME
                c.stls(context=ssl.create_default_context(cafile=os.path.join(self.dir, "serverca.pem")))
                c.user("u")
                c.pass_("p")
                _, lines, _ = c.retr(2)
                self.assertEqual(b"\r\n".join(lines) + b"\r\n", BIG)
            finally:
                c.quit()
        finally:
            self.assertEqual(self.host.command("TLS %s %s %s" % (
                to_windows_path(os.path.join(self.dir, "proxyca.pem")),
                to_windows_path(os.path.join(self.dir, "proxyca.key")),
                to_windows_path(os.path.join(self.dir, "serverca.pem"))), "", TIMEOUT)[-1], "TLS OK")
        log = self.log()
        self.assertTrue(any("the session goes on unchecked" in l for l in log))
        self.assertEqual(sum(1 for l in log if "OnRecvFileEnd" in l), captures, "TLS bytes were taken for a message")

    def test_server_certificate_failures_refused_and_reported(self):
        cases = [("untrusted", "server certificate rejected", ",1,1,"),
                 ("wrongname", "server certificate rejected", ",1,2,")]
        for leaf, reason, report in cases:
            with self.subTest(leaf):
                self.smtp.set_cert(os.path.join(self.dir, leaf + ".pem"), os.path.join(self.dir, leaf + ".key"))
                before = len(self.smtp.received)
                c = smtplib.SMTP("127.0.0.1", self.smtp_front, timeout=TIMEOUT)
                try:
                    c.ehlo(NAME)
                    c._host = NAME
                    if leaf == "untrusted":
                        # The chain fails before the client's handshake: it hears why, in plain text.
                        with self.assertRaises(smtplib.SMTPResponseException) as e:
                            c.starttls(context=self.client_ctx)
                        self.assertEqual(e.exception.smtp_code, 454)
                        self.assertIn(b"TLS not available: " + reason.encode(), e.exception.smtp_error)
                    else:
                        # The name is known from the client's hello: it hears why inside TLS.
                        code, _ = c.starttls(context=self.client_ctx)
                        self.assertEqual(code, 220)
                        code, text = c.ehlo(NAME)
                        self.assertEqual(code, 454)
                        self.assertIn(reason.encode(), text)
                except (smtplib.SMTPServerDisconnected, ConnectionError):
                    self.fail("the session ended without a reply")
                finally:
                    try:
                        c.close()
                    except OSError:
                        pass
                self.assertEqual(len(self.smtp.received), before)
                self.assertTrue(any(c.startswith("ReportTlsFailure(0" + report) for c in self.calls()),
                                self.calls()[-5:])

    def test_large_mail_over_tls_both_ways(self):
        c = self.pop3_client()
        try:
            c.user("u")
            c.pass_("p")
            _, lines, _ = c.retr(2)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", BIG)
        finally:
            c.quit()
        before = len(self.smtp.received)
        with smtplib.SMTP("127.0.0.1", self.smtp_front, timeout=TIMEOUT) as c:
            c.ehlo(NAME)
            c._host = NAME
            c.starttls(context=self.client_ctx)
            c.ehlo(NAME)
            c.sendmail("a@example.test", ["b@example.test"], BIG)
        self.assertEqual(len(self.smtp.received), before + 1)
        self.assertEqual(self.smtp.received[-1], (True, BIG))

    def test_pop3_over_tls_untrusted_server_refused_inside_tls(self):
        self.pop3.set_cert(os.path.join(self.dir, "untrusted.pem"), os.path.join(self.dir, "untrusted.key"))
        handshakes = self.pop3.handshakes
        with self.assertRaises(poplib.error_proto) as e:
            self.pop3_client()
        self.assertTrue(e.exception.args[0].startswith(b"-ERR [SYS/PERM] server certificate rejected: "),
                        e.exception.args)
        self.assertTrue(any(c.startswith("ReportTlsFailure(2,1,1,%s," % NAME) for c in self.calls()),
                        self.calls()[-5:])
        self.assertEqual(self.pop3.handshakes, handshakes)

    def test_client_that_does_not_trust_the_ca_is_logged_with_its_alert(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.dir, "otherca.pem"))
        sock = socket.create_connection(("127.0.0.1", self.pop3_front), timeout=TIMEOUT)
        with self.assertRaises(ssl.SSLCertVerificationError):
            ctx.wrap_socket(sock, server_hostname=NAME)
        sock.close()
        for _ in range(50):
            calls = self.calls()
            if any(c.startswith("ReportTlsFailure(2,2,6,%s," % NAME) for c in calls):
                break
            threading.Event().wait(0.1)
        self.assertTrue(any(c.startswith("ReportTlsFailure(2,2,6,%s," % NAME) and "alert" in c for c in calls),
                        calls[-5:])
        self.assertTrue(any("TLS with the mail client failed" in l and "alert" in l for l in self.log()))

    def test_plain_text_to_the_tls_port_ends_the_session(self):
        with socket.create_connection(("127.0.0.1", self.pop3_front), timeout=TIMEOUT) as s:
            s.sendall(b"CAPA\r\n")
            self.assertEqual(s.recv(100), b"")
        self.assertTrue(any("plain text where TLS was due" in l for l in self.log()))


if __name__ == "__main__":
    main()
