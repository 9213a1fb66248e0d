"""Virus scanning end to end: qlmailmon.dll under Wine between real clients
and real servers (Dovecot's POP3, aiosmtpd's SMTP), with the substitute scan
service of tests/support/FakeScanService.h in the host program. A mail with
the EICAR test string in a base64 attachment goes by SMTP and by POP3 for
each row of scan settings; what arrives and what the host hears is checked.

Run by CTest (e2e_Scan) as: /usr/bin/python3 test_e2e_scan.py ScanTest,
with the environment of test_e2e.py."""

import base64
import email
import email.policy
import hashlib
import re
import smtplib
import sys

sys.dont_write_bytecode = True

from e2ecase import E2ECase, main, pop3_message, smtp_normalised  # noqa: E402
from rawclients import Pop3  # noqa: E402

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
KILLED = "<The Virus is Killed by quillon oru!>"
KILL_ERROR = "QUILLON_EMAIL_VIRUS_KILL_ERROR: %d"
SENDER = "Alice <alice@example.test>"
RECIPIENT = "Bob <bob@example.test>"
SUBJECT = "Quarterly report"
BODY = "The report is attached."
PROCESS = "C:\\Program Files\\Mail Client\\client.exe"  # the fronts' client process (mailhost.cpp)

# The substitute service's codes and its one threat entry (FakeScanService.h).
CMD_SCAN, CMD_REMOVE, CMD_NO_TREAT = 0x02010000, 0x02020012, 0x02020001
CONTEXT_CODE, VIRUS_CODE = 0x1004, 0x2001
ENTRY_A, ENTRY_B, ENTRY_C = 0x0A0A0A0A, 0x0B0B0B0B, 0x0C0C0C0C
# What the host is told, as the SDK header names it: ReportScanResult's code
# (SCAN_RESULT_*) and the virus record's constant fields (VIRUS_REPORT_*).
RESULT_REMOVED, RESULT_REMOVAL_FAILED, RESULT_KEPT, RESULT_SCANNED = 0, 1, 0xFE, 0xFF
REPORT_KIND_MAIL, REPORT_FLAGS = 101, 0x20000000
SCAN_SERVICE_CALLS = ("GetService(scan)", "CreateScanContext", "SetOptionStrings", "Advise", "SubmitCommand",
                      "ReleaseScanContext", "Report")


def encoded_word(charset, text):
    return "=?%s?B?%s?=" % (charset, base64.b64encode(text.encode(charset)).decode())


def make_mail(subject=SUBJECT, infected=True):
    """A multipart/mixed mail: a text part and, when infected, the EICAR test
    file as a base64 attachment."""
    parts = [b"--=_b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + BODY.encode() + b"\r\n"]
    if infected:
        parts.append(b"--=_b1\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                     b"Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
                     b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.b64encode(EICAR) + b"\r\n")
    head = ("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: Wed, 23 Dec 2026 12:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_b1\"\r\n\r\n" % (SENDER, RECIPIENT, subject))
    return head.encode() + b"".join(parts) + b"--=_b1--\r\n"


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.default)


def decoded_parts(msg):
    return [p.get_payload(decode=True) or b"" for p in msg.walk() if not p.is_multipart()]


class ScanTest(E2ECase):
    """One row of settings after another through one plug-in; every row by
    SMTP and by POP3. The rows run in their order (test names sort so): the
    first never contacts the service, the absent one comes before any
    connection to it is made."""

    needs_plugin = "scanning is the plug-in's"
    switches = ["scan=0,1,1,1"]

    # ---- driving the host ----

    def settings(self, values, treat="1", service="present"):
        for cmd in ("SCAN " + values, "TREAT " + treat, "SCANSVC " + service):
            self.assertEqual(self.host.command(cmd, "")[-1], "OK", cmd)
        return self.heard()  # what came before this row is not this row's

    def commands(self, heard):
        out = []
        for c in heard["calls"]:
            m = re.match(r"SubmitCommand\(\d+,0x([0-9A-F]+),0x([0-9A-F]+),(\d+),(.*)\)$", c)
            if m:
                out.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))))
        return out

    def deliver(self, transport, mail):
        """Sends mail by SMTP or has it retrieved by POP3 through the plug-in.
        Returns ("delivered", bytes as they arrived) or ("refused", error)."""
        if transport == "smtp":
            self.stack.smtp.take()
            try:
                with smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=60) as s:
                    s.sendmail("alice@example.test", ["bob@example.test"], mail)
            except (smtplib.SMTPException, OSError) as e:
                return "refused", e
            self.assertTrue(self.stack.smtp.wait_count(1, 30))
            got = self.stack.smtp.take()
            self.assertEqual(len(got), 1)
            return "delivered", got[0][2]
        self.stack.pop3.set_mailbox([mail])
        c = Pop3(self.stack.pop3_front)
        try:
            return "delivered", pop3_message(c.retr(1))
        finally:
            c.quit()

    def assertUnchanged(self, transport, mail, outcome):
        self.assertEqual(outcome[0], "delivered", outcome)
        self.assertEqual(outcome[1], smtp_normalised(mail))

    def assertTreated(self, outcome, subject):
        """The attachment is gone, the text stays, the Subject reads as given."""
        self.assertEqual(outcome[0], "delivered", outcome)
        msg = parse(outcome[1])
        self.assertEqual(str(msg["Subject"]), subject)
        parts = decoded_parts(msg)
        self.assertFalse(any(EICAR in p for p in parts), parts)
        self.assertTrue(any(BODY.encode() in p for p in parts), parts)
        self.assertEqual(str(msg["From"]), SENDER)

    def assertVirusRecord(self, record, treated):
        """treated: a TreatResult came, so the record carries its threat entry's values."""
        c, b, a = (ENTRY_C, ENTRY_B, ENTRY_A) if treated else (0, 0, 0)
        self.assertEqual(record, {
            "kind": REPORT_KIND_MAIL, "code": VIRUS_CODE, "flags1": REPORT_FLAGS, "flags2": REPORT_FLAGS,
            "c": c, "b": b, "a": a, "name": "eicar.com", "process": PROCESS,
            "digest": hashlib.md5(EICAR).hexdigest(), "from": SENDER, "to": RECIPIENT, "reserved_zero": True})

    def assertScanResult(self, heard, code):
        self.assertEqual([(r["code"], r["virus_code"], r["name"], r["subject"], r["from"], r["to"])
                          for r in heard["results"]],
                         [(code, VIRUS_CODE, "eicar.com", SUBJECT, SENDER, RECIPIENT)])

    # ---- the rows, each by SMTP and by POP3 ----

    def row_scan_off(self, transport):
        before = self.settings("0,1,1,1")  # from the host's start on: this row comes first
        mail = make_mail()
        self.assertUnchanged(transport, mail, self.deliver(transport, mail))
        heard = self.heard_until(lambda h: False, timeout=1.0)
        self.assertEqual([c for c in before["calls"] + heard["calls"] if c.startswith(SCAN_SERVICE_CALLS)], [])
        self.assertEqual((heard["virus"], heard["results"]), ([], []))

    def row_service_absent(self, transport):
        self.settings("1,1,1,0", service="absent")
        mail = make_mail()
        self.assertUnchanged(transport, mail, self.deliver(transport, mail))
        heard = self.heard_until(lambda h: "GetService(scan)" in h["calls"])
        self.assertIn("GetService(scan)", heard["calls"])
        self.assertEqual(self.commands(heard), [])
        self.assertEqual((heard["virus"], heard["results"]), ([], []))

    def row_found_not_removed(self, transport):
        self.settings("1,1,1,1")
        mail = make_mail()
        self.assertUnchanged(transport, mail, self.deliver(transport, mail))
        heard = self.heard_until(lambda h: h["results"])
        self.assertEqual(self.commands(heard), [(CMD_SCAN, 0, 101), (CMD_NO_TREAT, CONTEXT_CODE, 101)])
        self.assertEqual(len(heard["virus"]), 1, heard["virus"])
        self.assertVirusRecord(heard["virus"][0], treated=False)
        self.assertScanResult(heard, RESULT_KEPT)

    def row_removed(self, transport):
        self.settings("1,1,1,0", treat="1")
        self.assertTreated(self.deliver(transport, make_mail()), KILLED + SUBJECT)
        heard = self.heard_until(lambda h: h["results"])
        self.assertEqual(self.commands(heard), [(CMD_SCAN, 0, 101), (CMD_REMOVE, CONTEXT_CODE, 101)])
        self.assertEqual(len(heard["virus"]), 1, heard["virus"])
        self.assertVirusRecord(heard["virus"][0], treated=True)
        self.assertScanResult(heard, RESULT_REMOVED)

    def row_removal_without_result(self, transport):
        self.settings("1,1,1,0", treat="none")
        outcome = self.deliver(transport, make_mail())
        if transport == "smtp":
            # The client is told the mail was not taken, and the server has nothing.
            self.assertEqual(outcome[0], "refused", outcome)
            self.assertIsInstance(outcome[1], smtplib.SMTPDataError)
            self.assertEqual(outcome[1].smtp_code, 451, outcome[1])
            self.assertFalse(self.stack.smtp.wait_count(1, 2), self.stack.smtp.messages)
        else:
            self.assertTreated(outcome, (KILL_ERROR % 0) + SUBJECT)
        heard = self.heard_until(lambda h: h["results"])
        self.assertEqual(self.commands(heard), [(CMD_SCAN, 0, 101), (CMD_REMOVE, CONTEXT_CODE, 101)])
        self.assertEqual(len(heard["virus"]), 1, heard["virus"])
        self.assertVirusRecord(heard["virus"][0], treated=False)
        self.assertScanResult(heard, RESULT_REMOVAL_FAILED)

    def row_clean_mail_reported(self, transport):
        self.settings("1,2,1,0")
        mail = make_mail(infected=False)
        self.assertUnchanged(transport, mail, self.deliver(transport, mail))
        heard = self.heard_until(lambda h: h["results"])
        self.assertEqual(self.commands(heard), [(CMD_SCAN, 0, 101)])
        self.assertEqual(heard["virus"], [])
        self.assertEqual([(r["code"], r["virus_code"], r["name"], r["subject"]) for r in heard["results"]],
                         [(RESULT_SCANNED, 0, None, SUBJECT)])

    def row_non_ascii_subject(self, transport):
        self.settings("1,1,1,0", treat="1")
        for charset, text in [("UTF-8", "Prüfbericht – 季度报告"), ("GB2312", "季度报告：第三季度")]:
            with self.subTest(charset=charset):
                self.assertTreated(self.deliver(transport, make_mail(encoded_word(charset, text))), KILLED + text)
                self.heard_until(lambda h: h["results"])


ROWS = ["scan_off", "service_absent", "found_not_removed", "removed", "removal_without_result",
        "clean_mail_reported", "non_ascii_subject"]


def _add_rows():
    for i, row in enumerate(ROWS, 1):
        for transport in ("smtp", "pop3"):
            def case(self, row=row, transport=transport):
                getattr(self, "row_" + row)(transport)
            case.__doc__ = "%s by %s" % (row.replace("_", " "), transport.upper())
            setattr(ScanTest, "test_%d_%s_%s" % (i, row, transport), case)


_add_rows()

if __name__ == "__main__":
    main()
