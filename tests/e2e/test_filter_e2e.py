"""End to end through qlmailmon.dll: audit policies and keyword rules handed
over by the host program (mailhost's FILTER command), with Dovecot, aiosmtpd
and real clients.

  /usr/bin/python3 test_filter_e2e.py FilterTest
with the environment test_e2e.py needs."""

import sys

sys.dont_write_bytecode = True

from e2ecase import E2ECase, main  # noqa: E402

NOTICE = b"This email is filtered by quillon oru"
OPEN = "2\t0\t9999999999\t0\t0\t0"   # a period window open until 2286
CLOSED = "2\t0\t1000\t0\t0\t0"       # one that closed in 1970


def mail(subject, body):
    return (b"From: alice@example.test\r\nTo: bob@example.test\r\nSubject: " + subject +
            b"\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + body + b"\r\n")


class FilterTest(E2ECase):
    needs_plugin = "the rules need the plug-in"
    copies = 0  # the archive copies of blocked mail the cases ask for stay in the mail folder

    def test_audit_block_smtp(self):
        self.filter("savemailfile\t1", "policy\t1\tBLOCKME\t\t\t0\t1")
        before = len(self.calls())
        self.assertIsNone(self.send(mail(b"please BLOCKME now", b"body")))
        self.__class__.copies += 1
        self.assertTrue(any(f.endswith(".eml.smtp") for f in self.stack.host.mail_files()))
        want = "ReportFilterEvent(0,please BLOCKME now,alice@example.test,bob@example.test,2)"
        self.assertIn(want, self.new_calls(before, [want]))

    def test_audit_block_pop3(self):
        self.filter("savemailfile\t1", "policy\t2\tHOLD\t\t\t0\t1")
        before = len(self.calls())
        got, _ = self.retrieve(mail(b"HOLD this", b"the original body"))
        self.__class__.copies += 1
        self.assertTrue(got.startswith(b"+OK"), got[:80])
        self.assertIn(b"\r\nSubject: HOLD this\r\n", got)
        self.assertIn(b"\r\nFrom: alice@example.test\r\n", got)
        self.assertTrue(got.endswith(b"Content-Type: text/plain\r\n\r\n" + NOTICE + b"\r\n.\r\n"), got)
        self.assertNotIn(b"original body", got)
        self.assertTrue(any(f.endswith(".eml.pop3") for f in self.stack.host.mail_files()))
        want = "ReportFilterEvent(1,HOLD this,alice@example.test,bob@example.test,2)"
        self.assertIn(want, self.new_calls(before, [want]))

    def test_audit_record_only(self):
        self.filter("savemailfile\t0", "policy\t3\tAUDITME\t\t\t0\t0")
        before = len(self.calls())
        got, want = self.retrieve(mail(b"AUDITME please", b"kept as it is"))
        self.assertEqual(got, want)
        report = "ReportFilterEvent(1,AUDITME please,alice@example.test,bob@example.test,1)"
        self.assertIn(report, self.new_calls(before, [report]))

    def test_keyword_mask_pop3_and_smtp(self):
        self.filter("options\t1\t0", "rule\t2\t" + OPEN + "\t0\t2\ttopsecret\tcodeword")
        body = b"the topsecret plan and the codeword here, topsecret"
        masked = b"the ********* plan and the ******** here, *********"
        before = len(self.calls())
        got, _ = self.retrieve(mail(b"plans", body))
        self.assertIn(masked, got)
        self.assertNotIn(b"topsecret", got)
        summary = "ReportKeywordSummary(topsecret;codeword|2;1|2|1)"
        calls = self.new_calls(before, [summary])
        self.assertIn("ReportKeywordHit(topsecret)", calls)
        self.assertIn("ReportKeywordHit(codeword)", calls)
        self.assertIn(summary, calls)

        before = len(self.calls())
        sent = self.send(mail(b"plans", body))
        self.assertIsNotNone(sent)
        self.assertIn(masked, sent)
        self.assertNotIn(b"codeword", sent)
        summary = "ReportKeywordSummary(topsecret;codeword|2;1|2|0)"
        self.assertIn(summary, self.new_calls(before, [summary]))

    def test_keyword_block_smtp(self):
        self.filter("options\t1\t0", "rule\t2\t" + OPEN + "\t0\t4\tforbidden")
        self.assertIsNone(self.send(mail(b"note", b"a forbidden word")))

    def test_keyword_block_pop3_delivers_the_notice(self):
        self.filter("options\t1\t0", "rule\t2\t" + OPEN + "\t0\t6\tforbidden")
        got, _ = self.retrieve(mail(b"note", b"a forbidden word"))
        self.assertTrue(got.startswith(b"+OK"), got[:80])
        self.assertTrue(got.endswith(NOTICE + b"\r\n.\r\n"), got)
        self.assertNotIn(b"forbidden", got)

    def test_rule_outside_its_window_does_nothing(self):
        self.filter("options\t1\t0", "rule\t2\t" + CLOSED + "\t1\t6\tdormant")
        before = len(self.calls())
        message = mail(b"sleep", b"a dormant word")
        got, want = self.retrieve(message)
        self.assertEqual(got, want)
        self.assertIn(b"dormant", self.send(message))
        self.assertFalse(any("Keyword" in c for c in self.new_calls(before, [], timeout=2)))


if __name__ == "__main__":
    main()
