"""End to end through qlmailmon.dll: keyword rules a sender tries to get past
(an earlier hit hiding a block, an expression matched out of context, an
invalid expression, a text that makes an expression run away), with Dovecot,
aiosmtpd and real clients.

  /usr/bin/python3 test_keywords_e2e.py KeywordTest
with the environment test_e2e.py needs."""

import sys

sys.dont_write_bytecode = True

from e2ecase import E2ECase, main  # noqa: E402
from test_filter_e2e import NOTICE, OPEN, mail  # noqa: E402

RUNAWAY = b"a" * 40  # (a*)*b gives up on it: over the complexity bound


class KeywordTest(E2ECase):
    needs_plugin = "the rules need the plug-in"

    def rules(self, regex, *rules):
        """Each rule: (flags, keyword, ...), in force now."""
        self.filter("savemailfile\t0", "options\t1\t%d" % regex,
                    *["rule\t2\t" + OPEN + "\t0\t%d\t" % r[0] + "\t".join(r[1:]) for r in rules])

    def test_what_the_client_sees(self):
        # body: what the rules meet; smtp/pop3: None for refused / the
        # notice, else a text the delivered mail holds (and `gone`, one it
        # does not).
        rows = [
            ("0xA then 4 blocks", 0, [(0xA, "first"), (4, "second")], b"first then second", None, None, None),
            ("a duplicate 0xA then 4 blocks", 0, [(0xA, "twice"), (4, "twice")], b"said twice", None, None, None),
            ("password: only pass is masked", 1, [(2, "pass", r"\bword\b")], b"my password here",
             b"my ****word here", b"my ****word here", b"password"),
            ("an invalid expression leaves the others in force", 1, [(2, "fine", "bad("), (4, "(open")],
             b"fine text", b"**** text", b"**** text", b"fine"),
            ("runaway text, still blocked by a literal keyword", 1, [(4, "forbidden"), (1, "(a*)*b")],
             b"forbidden " + RUNAWAY, None, None, None),
        ]
        for name, regex, rules, body, smtp, pop3, gone in rows:
            with self.subTest(name):
                self.rules(regex, *rules)
                sent = self.send(mail(b"rules", body))
                got, _ = self.retrieve(mail(b"rules", body))
                self.assertTrue(got.startswith(b"+OK"), got[:80])
                if smtp is None:
                    self.assertIsNone(sent, "a blocked mail reached the server")
                    self.assertTrue(got.endswith(NOTICE + b"\r\n.\r\n"), got)
                    self.assertNotIn(body, got)
                else:
                    self.assertIsNotNone(sent)
                    self.assertIn(smtp, sent)
                    self.assertNotIn(gone, sent)
                    self.assertIn(pop3, got)
                    self.assertNotIn(gone, got)

    def test_refused_and_runaway_keywords_are_logged_once_and_reported(self):
        refused = "keyword refused, not a valid regular expression"
        before = self.stack.log_count(refused)
        self.rules(1, (2, "fine", "bad("))
        for _ in range(2):
            got, _ = self.retrieve(mail(b"regex", b"fine text"))
            self.assertIn(b"**** text", got)
        lines = [l for l in self.stack.log() if refused in l][before:]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn('"bad("', lines[0])

        runaway = "keyword search over its complexity bound"
        before = self.stack.log_count(runaway)
        self.rules(1, (1, "(a*)*b"), (2, "fine"))
        calls = len(self.calls())
        for _ in range(2):
            got, _ = self.retrieve(mail(b"regex", b"fine " + RUNAWAY))
            self.assertIn(b"**** " + RUNAWAY, got)
        summary = "ReportKeywordSummary((a*)*b;fine|1;1|3|1)"
        self.assertIn(summary, self.new_calls(calls, [summary]))
        lines = [l for l in self.stack.log() if runaway in l][before:]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn('"(a*)*b"', lines[0])


if __name__ == "__main__":
    main()
