"""What every end-to-end driver stands on: the environment CTest gives, the
stack of one test class (Dovecot, aiosmtpd, the host program and the
plug-in), the base class that starts a class's stack before its cases and
stops it after them, the helpers that drive the host program, and the
runner whose last line CTest reads.

The drivers run as scripts (their folder comes first on the import path);
CTest puts tools/mailservers on PYTHONPATH."""

import json
import os
import re
import shutil
import smtplib
import sys
import tempfile
import time
import unittest

from hostproc import MailHost, to_windows_path
from mailservers import DovecotPop3, SmtpSink
from rawclients import Pop3, wait

HOST_EXE = os.environ.get("QL_E2E_HOST")
DLL = os.environ.get("QL_E2E_DLL")
WINE_RUN = os.environ.get("QL_E2E_WINE_RUN")
PREFIX = os.environ.get("WINEPREFIX")
PENDING = os.environ.get("QL_E2E_PENDING") == "1"
# QL_E2E_NO_PLUGIN=1 runs every class through the fronts alone: a check of the
# driver's own expectations, independent of the plug-in.
NO_PLUGIN = os.environ.get("QL_E2E_NO_PLUGIN") == "1"


def pending(reason):
    """A case that shows a fault not mended yet: skipped unless QL_E2E_PENDING=1."""
    return unittest.skipUnless(PENDING, "pending: " + reason)


def smtp_normalised(message):
    """What an SMTP client that fixes line ends (smtplib, curl --crlf, swaks) transmits."""
    data = re.sub(rb"\r\n|\r|\n", b"\r\n", message)
    return data if data.endswith(b"\r\n") else data + b"\r\n"


def pop3_message(reply):
    """The message of a RETR reply: status line off, the end line off, and the
    first "." of each line that begins with one taken off (RFC 1939)."""
    status, body = reply.split(b"\r\n", 1)
    assert status.startswith(b"+OK"), status
    assert body.endswith(b"\r\n.\r\n"), body[-40:]
    return re.sub(rb"(?m)^\.", b"", body[:-3])


def require_host(with_plugin=True):
    with_plugin = with_plugin and not NO_PLUGIN
    missing = [n for n, v in (("QL_E2E_HOST", HOST_EXE), ("QL_E2E_WINE_RUN", WINE_RUN), ("WINEPREFIX", PREFIX))
               if not v]
    if with_plugin and not DLL:
        missing.append("QL_E2E_DLL")
    if missing:
        raise unittest.SkipTest("not set: " + ", ".join(missing))
    if with_plugin and not os.path.exists(DLL):
        raise AssertionError("the plug-in was not built: " + DLL)


def fetch_all(port, count):
    c = Pop3(port)
    try:
        return [c.retr(i) for i in range(1, count + 1)]
    finally:
        c.quit()


class BaseStack:
    """What every stack of servers and host program has: the plug-in's log
    and a close that stops all it started, once."""

    with_plugin = True
    host = None
    dir = None
    closed = False

    def started_servers(self):
        """The servers to stop after the host program."""
        return []

    def log(self):
        return self.host.log_lines() if self.host else []

    def log_count(self, text):
        return sum(1 for l in self.log() if text in l)

    def close(self):
        """Stops everything the stack started; the STOPPED fields, None once closed before."""
        if self.closed:
            return None
        self.closed = True
        stopped = None
        try:
            if self.host:
                stopped = self.host.stop()
        finally:
            if self.host:
                self.host.kill()
            for srv in self.started_servers():
                if srv:
                    srv.stop()
            if self.dir:
                shutil.rmtree(self.dir, ignore_errors=True)
        return stopped


class Stack(BaseStack):
    """Dovecot, aiosmtpd, the host program and the plug-in's log for one test
    class. exe: another copy of mailhost.exe to run (default: the build's)."""

    def __init__(self, with_plugin=True, pop3=None, switches=(), exe=None):
        with_plugin = with_plugin and not NO_PLUGIN
        self.with_plugin = with_plugin
        self.dir = tempfile.mkdtemp(prefix="qle2e-")
        self.pop3 = self.smtp = None
        try:
            self.pop3 = pop3 or DovecotPop3(self.dir)
            self.pop3.start()
            self.smtp = SmtpSink().start()
            self.host = MailHost(exe or HOST_EXE, DLL if with_plugin else None,
                                 [("pop3", self.pop3.port), ("smtp", self.smtp.port)], PREFIX, WINE_RUN, self.dir,
                                 switches)
            self.host.start()
        except Exception:
            self.close()
            raise
        self.pop3_front, self.smtp_front = self.host.fronts

    def started_servers(self):
        return [self.smtp, self.pop3]

    def captures(self):
        """Mails the plug-in has captured so far, from its log (None without the plug-in)."""
        return self.log_count("OnRecvFileEnd!") if self.with_plugin else None


class E2ECase(unittest.TestCase):
    """A test class with a stack of its own, started before its first case
    and stopped after its last.

    with_plugin: False runs the fronts alone. needs_plugin: the reason the
    class is skipped when QL_E2E_NO_PLUGIN=1 (None: it runs either way).
    switches: mailhost.exe's switches. copies: the mail files the cases leave
    in the plug-in's mail folder on purpose (archive copies of blocked mail),
    checked once the plug-in has stopped; None leaves the folder unchecked."""

    with_plugin = True
    needs_plugin = None
    switches = ()
    copies = 0

    @classmethod
    def setUpClass(cls):
        if cls.needs_plugin and NO_PLUGIN:
            raise unittest.SkipTest(cls.needs_plugin)
        require_host(cls.with_plugin)
        cls.stack = cls.make_stack()
        # Stopped even when the rest of a subclass's setUpClass fails (a
        # second close does nothing).
        cls.addClassCleanup(cls.stack.close)
        cls.host = cls.stack.host

    @classmethod
    def make_stack(cls):
        return Stack(cls.with_plugin, switches=cls.switches)

    @classmethod
    def tearDownClass(cls):
        stopped = cls.stack.close()
        if cls.stack.with_plugin and stopped is not None:
            cls.check_stopped(stopped)

    @classmethod
    def check_stopped(cls, stopped):
        """What the plug-in left once Stop and Uninit returned (the STOPPED fields)."""
        if cls.copies is not None:
            # No captured mail behind but the copies the cases asked for.
            assert stopped.get("mailfiles") == cls.copies, stopped

    def assertSameBytes(self, got, want, what):
        if got != want:
            i = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]), min(len(got), len(want)))
            self.fail("%s: %d bytes, want %d; first difference at %d: got %r want %r" %
                      (what, len(got), len(want), i, got[max(0, i - 40):i + 40], want[max(0, i - 40):i + 40]))

    # ---- driving the host program ----

    def command(self, line, answer="OK"):
        self.assertEqual(self.stack.host.command(line, "")[-1], answer, line)

    def filter(self, *lines):
        """Hands the plug-in a filter file of these lines (mailhost's FILTER, MailhostFilter.h)."""
        path = os.path.join(self.stack.dir, "filter.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        self.assertEqual(self.stack.host.command("FILTER " + to_windows_path(path), "F")[-1], "FILTERED")

    def calls(self):
        """Every host service call so far, as "Name(args)"."""
        return [l[5:] for l in self.stack.host.command("CALLS", "END") if l.startswith("CALL ")]

    def new_calls(self, before, expect, timeout=20):
        """The calls after the first `before`, once every expected one is among them."""
        got = []

        def arrived():
            got[:] = self.calls()[before:]
            return all(e in got for e in expect)
        wait(arrived, timeout, 0.2)
        return got

    def heard(self):
        """The host calls, virus records and scan results since the last HEARD."""
        line = self.stack.host.command("HEARD", "HEARD ")[-1]
        return json.loads(line[len("HEARD "):])

    def heard_until(self, done, timeout=20.0):
        """What the host hears, gathered until done(gathered) holds; then a
        little longer, so that nothing after it is missed."""
        got = {"calls": [], "virus": [], "results": []}

        def gather():
            h = self.heard()
            for k in got:
                got[k] += h[k]
            return done(got)
        wait(gather, timeout, 0.1)
        time.sleep(0.5)
        gather()
        return got

    # ---- one mail through the plug-in ----

    def send(self, message):
        """The mail as the SMTP server took it through the plug-in, or None when refused."""
        self.stack.smtp.take()
        try:
            with smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=60) as s:
                s.sendmail("alice@example.test", ["bob@example.test"], message)
        except (smtplib.SMTPException, OSError):
            self.assertFalse(self.stack.smtp.wait_count(1, 3), "refused, yet the server has it")
            return None
        self.assertTrue(self.stack.smtp.wait_count(1, 30))
        return self.stack.smtp.take()[0][2]

    def retrieve(self, message):
        """The RETR reply through the plug-in and the one straight from the
        POP3 server, of `message` alone in the mailbox."""
        self.stack.pop3.set_mailbox([message])
        direct = Pop3(self.stack.pop3.port)
        want = direct.retr(1)
        direct.quit()
        c = Pop3(self.stack.pop3_front)
        try:
            return c.retr(1), want
        finally:
            c.quit()


def main():
    """Runs the named classes; passes only if at least one case passed and none
    failed. A run whose every case was skipped (no host built, nothing
    configured) must not read as a pass: CTest passes on the last line alone."""
    program = unittest.main(verbosity=2, exit=False)
    result = program.result
    passed = result.testsRun - len(result.skipped) - len(result.failures) - len(result.errors) \
        - len(result.expectedFailures) - len(result.unexpectedSuccesses)
    ok = result.wasSuccessful() and passed > 0
    sys.stdout.flush()
    sys.stderr.flush()
    print("[ EXIT %s ] %d test%s passed" % ("OK " if ok else "BAD", passed, "" if passed == 1 else "s"), flush=True)
    sys.exit(0 if ok else 1)
