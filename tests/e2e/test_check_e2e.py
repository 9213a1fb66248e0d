"""The virus scan and the filter rules together, end to end through
qlmailmon.dll under Wine with Dovecot, aiosmtpd and real clients: a detected
attachment switches no rule off, a policy hides no virus, a time window runs
through midnight by the policy clock, and a stop leaves the host's scan
service holding nothing of the plug-in.

The host program runs from a folder of this driver's own, so that the policy
clock's file beside it ("..\\tzo\\lastTime.ini") is this driver's alone.

  /usr/bin/python3 test_check_e2e.py CheckTest StopTest
with the environment test_e2e.py needs."""

import os
import shutil
import smtplib
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True

import e2ecase  # noqa: E402
from e2ecase import Stack, main, smtp_normalised  # noqa: E402
from rawclients import wait  # noqa: E402
import test_e2e_scan  # noqa: E402
from test_e2e_scan import EICAR, SUBJECT, make_mail  # noqa: E402

NOTICE = b"This email is filtered by quillon oru"
OPEN = "2\t0\t9999999999\t0\t0\t0"      # a period window open until 2286
NIGHT = "0\t22\t0\t6\t0\t0"              # daily, 22:00 to 06:00


def infected_mail(text):
    """The scan tests' infected mail with text in its text part."""
    return make_mail().replace(b"The report is attached.", text)


class PrivateHost:
    """mailhost.exe copied into a folder of its own, with the policy clock's
    file beside it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qlcheck-")
        os.makedirs(os.path.join(self.root, "bin"))
        os.makedirs(os.path.join(self.root, "tzo"))
        self.exe = os.path.join(self.root, "bin", "mailhost.exe")
        shutil.copy(e2ecase.HOST_EXE, self.exe)
        self.ini = os.path.join(self.root, "tzo", "lastTime.ini")

    def clock_at(self, hour, minute):
        """Moves the policy clock to today's hour:minute (half a minute in)."""
        now = time.localtime()
        target = (hour * 60 + minute) * 60 + 30
        here = (now.tm_hour * 60 + now.tm_min) * 60 + now.tm_sec
        with open(self.ini, "w", encoding="ascii") as f:
            f.write("[Time]\r\nCount=%.8f\r\n" % ((target - here) / 86400.0))

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Driver(test_e2e_scan.ScanTest):
    """The scan tests' way of driving the host, without their rows."""

    needs_plugin = "the checks are the plug-in's"

    def filter(self, *lines):
        super().filter("savemailfile\t0", *lines)


for name in [n for n in dir(test_e2e_scan.ScanTest) if n.startswith("test_")]:
    setattr(Driver, name, None)


class CheckTest(Driver):
    @classmethod
    def make_stack(cls):
        cls.private = PrivateHost()
        cls.addClassCleanup(cls.private.close)
        return Stack(switches=["scan=0,1,1,1"], exe=cls.private.exe)

    @classmethod
    def check_stopped(cls, stopped):
        super().check_stopped(stopped)
        assert (stopped.get("scanrefs"), stopped.get("scancontexts"), stopped.get("scanadvised")) == (1, 0, 0), \
            stopped

    def test_virus_and_rules(self):
        """A block keyword beside the test virus; a record-only policy on an infected mail."""
        rows = [
            # transport, notreat, keyword flags, policy action (None: no policy), outcome
            ("smtp", "0", 4, None, "refused"),
            ("pop3", "0", 6, None, "notice"),
            ("smtp", "1", 0, 0, "as sent"),
            ("pop3", "1", 0, 0, "as sent"),
        ]
        for transport, notreat, flags, action, outcome in rows:
            with self.subTest(transport=transport, notreat=notreat, flags=flags):
                self.settings("1,1,1," + notreat)
                lines = ["options\t1\t0"]
                if flags:
                    lines.append("rule\t2\t" + OPEN + "\t0\t%d\tforbidden" % flags)
                if action is not None:
                    lines.append("policy\t3\tQuarterly\t\t\t0\t%d" % action)
                self.filter(*lines)
                mail = infected_mail(b"a forbidden word")
                got = self.deliver(transport, mail)
                if outcome == "refused":
                    self.assertEqual(got[0], "refused", got)
                    self.assertIsInstance(got[1], smtplib.SMTPDataError)
                    self.assertFalse(self.stack.smtp.wait_count(1, 2), self.stack.smtp.messages)
                elif outcome == "notice":
                    self.assertEqual(got[0], "delivered", got)
                    self.assertIn(NOTICE, got[1])
                    self.assertNotIn(b"forbidden", got[1])
                    self.assertNotIn(EICAR, got[1])
                else:
                    self.assertEqual(got, ("delivered", smtp_normalised(mail)))
                heard = self.heard_until(lambda h: h["results"] and any("ReportFilterEvent" in c for c in h["calls"]))
                code = test_e2e_scan.RESULT_REMOVED if notreat == "0" else test_e2e_scan.RESULT_KEPT
                self.assertEqual([(r["code"], r["name"]) for r in heard["results"]], [(code, "eicar.com")])
                events = [c for c in heard["calls"] if c.startswith("ReportFilterEvent")]
                self.assertEqual(len(events), 1, heard["calls"])
                self.assertTrue(events[0].endswith(",%d)" % (2 if flags & 4 else 1)), events)
                self.assertIn(SUBJECT, events[0])

    def test_window_through_midnight(self):
        """A 22:00-06:00 rule blocks at night, before and after midnight, and not by day."""
        self.settings("0,1,1,1")
        self.filter("options\t1\t0", "rule\t2\t" + NIGHT + "\t0\t4\tnightword")
        mail = infected_mail(b"the nightword here").replace(EICAR, b"no virus here")
        try:
            for hour, minute, refused in [(23, 0, True), (1, 30, True), (12, 0, False), (6, 0, False)]:
                with self.subTest(at="%02d:%02d" % (hour, minute)):
                    self.private.clock_at(hour, minute)
                    got = self.deliver("smtp", mail)
                    self.assertEqual(got[0], "refused" if refused else "delivered", got)
        finally:
            os.unlink(self.private.ini)


class StopTest(Driver):
    """A stop while the worker still has mail: the mail it checks after the
    scanner's first stop connects to the service again, and that connection
    is given back too."""

    needs_plugin = "the scan connection is the plug-in's"
    switches = ["scan=1,1,1,1"]
    copies = None  # the stop cuts the sessions off; the case closes the stack itself

    def test_stop_gives_back_every_scan_context(self):
        self.assertEqual(self.host.command("SCANDELAY 3000", "")[-1], "OK")

        def send():
            try:
                with smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=30) as s:
                    s.sendmail("alice@example.test", ["bob@example.test"], make_mail())
            except (smtplib.SMTPException, OSError):
                pass  # the stop cuts the session off
        senders = [threading.Thread(target=send, daemon=True) for _ in range(2)]
        for t in senders:
            t.start()
        # The first mail's scan runs (3 s); the second is captured meanwhile
        # and waits for the worker (a small mail takes milliseconds).
        self.heard_until(lambda h: any(c.startswith("SubmitCommand") for c in h["calls"]))
        self.assertTrue(wait(lambda: len(self.host.mail_files()) >= 2, 10, 0.1), self.host.mail_files())
        time.sleep(1.0)
        stopped = self.stack.close()
        for t in senders:
            t.join(60)
        self.assertEqual((stopped.get("scanrefs"), stopped.get("scancontexts"), stopped.get("scanadvised")),
                         (1, 0, 0), stopped)


if __name__ == "__main__":
    main()
