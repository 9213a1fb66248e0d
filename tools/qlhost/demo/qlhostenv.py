"""The pieces of a qlhost run on one machine: a private clamd with a locally
made signature database, Dovecot's POP3 with a mailbox, aiosmtpd's SMTP, and
qlhost.exe under Wine; curl as the mail client. Every server is on 127.0.0.1
with a free port and its files in one work folder; each is stopped by its
process id."""

import io
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import zipfile

from mailservers import (POP3_PASSWORD, POP3_USER, DovecotPop3, SmtpSink, free_port, stop_process,
                         wait_for_port)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))

CLAMD = "/usr/sbin/clamd"
KILL_NOTICE = "<The Virus is Killed by quillon oru!>"
BLOCK_NOTICE = b"This email is filtered by quillon oru"


def eicar():
    # The industry's test string, put together here so no file of the tree
    # carries it whole (scanners on developers' machines would flag the tree).
    return b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def eicar_zip():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("readme.com", eicar())
    return buf.getvalue()


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Clamd:
    """clamd with its own configuration and a database of one signature made
    here (the EICAR test string in ClamAV's body-signature format), plus any
    .ndb/.hdb files the user puts in extra_db."""

    def __init__(self, workdir, extra_db=None):
        self.dir = os.path.join(workdir, "clamd")
        self.db = os.path.join(self.dir, "db")
        self.port = None
        self.proc = None
        self.extra_db = extra_db

    def start(self, port=None):
        os.makedirs(self.db, exist_ok=True)
        with open(os.path.join(self.db, "qlhost-local.ndb"), "w") as f:
            # name:target type (0 any file):offset (* anywhere):hex bytes
            f.write("Eicar-Test-Signature:0:*:%s\n" % eicar().hex())
        if self.extra_db and os.path.isdir(self.extra_db):
            for name in os.listdir(self.extra_db):
                if name.endswith((".ndb", ".hdb", ".hsb", ".ldb", ".cvd", ".cld")):
                    with open(os.path.join(self.extra_db, name), "rb") as src, \
                            open(os.path.join(self.db, name), "wb") as dst:
                        dst.write(src.read())
        self.port = port or self.port or free_port()
        conf = os.path.join(self.dir, "clamd.conf")
        with open(conf, "w") as f:
            f.write("TCPSocket %d\nTCPAddr 127.0.0.1\nDatabaseDirectory %s\nForeground yes\n"
                    "LogFile %s\nPidFile %s\nStreamMaxLength 64M\n"
                    % (self.port, self.db, os.path.join(self.dir, "clamd.log"), os.path.join(self.dir, "clamd.pid")))
        self.out = open(os.path.join(self.dir, "stderr.log"), "ab")
        self.proc = subprocess.Popen([CLAMD, "-c", conf], stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("clamd ended: " + self.logs())
            if self.ping():
                return self
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("clamd did not answer: " + self.logs())

    def ping(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                s.sendall(b"zPING\0")
                return s.recv(16).startswith(b"PONG")
        except OSError:
            return False

    def scan(self, data):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"zINSTREAM\0" + struct.pack(">I", len(data)) + data + struct.pack(">I", 0))
            return s.recv(512).rstrip(b"\0").decode()

    def logs(self):
        p = os.path.join(self.dir, "stderr.log")
        return open(p, "rb").read()[-2000:].decode("utf-8", "replace") if os.path.exists(p) else ""

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        if getattr(self, "out", None):
            self.out.close()
            self.out = None


# "12:00:01 POP3/TLSv1.3 client.exe "Subject" delivered - notes": the protocol
# carries the client's TLS ("TLSv1.3", "STARTTLS:TLSv1.3") when it had one.
SUMMARY = re.compile(r"^(\d\d:\d\d:\d\d) (POP3|SMTP|\?)(?:/(\S+))?\s+(\S+)\s+\"(.*)\" "
                     r"(delivered|cleaned|refused|masked|notice)(?: - (.*))?$")


class QlHost:
    """qlhost.exe under Wine, its console read on a thread."""

    def __init__(self, exe, prefix, wine_run, workdir):
        self.exe, self.prefix, self.wine_run, self.workdir = exe, prefix, wine_run, workdir
        self.proc = None
        self.lines = []
        self.cond = threading.Condition()
        self.report = os.path.join(workdir, "report.jsonl")

    def start(self, sets=(), config=None, timeout=90):
        args = [self.wine_run, self.prefix, self.exe]
        if config:
            args += ["--config", windows_path(config)]
        args += ["--set", "host:report=" + windows_path(self.report)]
        for s in sets:
            args += ["--set", s]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, bufsize=0)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line(lambda l: l.startswith("qlhost: ready"), timeout,
                       fail=lambda l: "not started" in l or "did not start" in l or "cannot" in l)
        return self

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_line(self, pred, timeout, fail=None, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    line = self.lines[i]
                    i += 1
                    if line is None:
                        raise RuntimeError("qlhost ended:\n" + self.text())
                    if pred(line):
                        return line
                    if fail and fail(line):
                        raise RuntimeError("qlhost: " + line + "\n" + self.text())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("qlhost did not say it within %.0f s:\n%s" % (timeout, self.text()))
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(l for l in self.lines if l is not None)

    def fronts(self):
        out = {}
        for l in self.text().splitlines():
            m = re.match(r"qlhost: front\.(\S+) (POP3S?|SMTPS?) 127\.0\.0\.1:(\d+) ", l)
            if m:
                out[m.group(1)] = int(m.group(3))
        return out

    def summaries(self):
        out = []
        for l in self.text().splitlines():
            m = SUMMARY.match(l)
            if m:
                out.append({"protocol": m.group(2), "tls": (m.group(3) or "").replace(":", " "),
                            "client": m.group(4), "subject": m.group(5), "outcome": m.group(6),
                            "notes": m.group(7) or ""})
        return out

    def wait_summaries(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        while len(self.summaries()) < n:
            if time.monotonic() > deadline:
                raise TimeoutError("%d of %d mail lines:\n%s" % (len(self.summaries()), n, self.text()))
            with self.cond:
                self.cond.wait(0.2)
        return self.summaries()

    def log_lines(self, pattern):
        return [l for l in self.text().splitlines() if re.search(pattern, l)]

    def interrupt(self, timeout=60):
        """Ctrl-C as the console gives it (Wine turns SIGINT into the console
        event); returns the "stopped:" line."""
        self.proc.send_signal(signal.SIGINT)
        line = self.wait_line(lambda l: l.startswith("qlhost: stopped"), timeout)
        self.proc.wait(timeout=timeout)
        return line

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()


def curl_retrieve(port, n, timeout=60):
    """POP3 RETR of message n through a front; the message as curl prints it."""
    r = subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout),
                        "pop3://%s:%s@127.0.0.1:%d/%d" % (POP3_USER, POP3_PASSWORD, port, n)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stdout, r.stderr.decode("utf-8", "replace")


def curl_submit(port, message, workdir, timeout=60):
    path = os.path.join(workdir, "submit.eml")
    with open(path, "wb") as f:
        f.write(message)
    r = subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout), "smtp://127.0.0.1:%d" % port,
                        "--mail-from", "sender@example.test", "--mail-rcpt", "rcpt@example.test",
                        "--upload-file", path],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stderr.decode("utf-8", "replace")


def curl_tls(url, ca, port, extra=(), timeout=60):
    """curl over TLS trusting the CA file ca, asking for "localhost" on
    127.0.0.1:port; STARTTLS/STLS required on a plain scheme."""
    r = subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout), "--cacert", ca, "--ssl-reqd",
                        "--resolve", "localhost:%d:127.0.0.1" % port, url] + list(extra),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stdout, r.stderr.decode("utf-8", "replace")


def find_build():
    build = os.environ.get("QL_BUILD", os.path.join(REPO, "build"))
    return {
        "exe": os.path.join(build, "tools", "qlhost", "qlhost.exe"),
        "prefix": os.environ.get("WINEPREFIX", os.path.join(build, "wineprefix")),
        "wine_run": os.path.join(REPO, "scripts", "wine-run"),
        "wine_prefix": os.path.join(REPO, "scripts", "wine-prefix"),
        "build": build,
    }


__all__ = ["Clamd", "QlHost", "DovecotPop3", "SmtpSink", "curl_retrieve", "curl_submit", "curl_tls", "eicar", "eicar_zip",
           "find_build", "free_port", "wait_for_port", "windows_path", "KILL_NOTICE", "BLOCK_NOTICE"]
