"""End to end through qlmailmon.dll: a block keyword split in HTML by an
empty tag and a character reference ("pa<b></b>ss&#119;ord" reads
"password") still blocks: SMTP refuses the mail and POP3 delivers the
notice.

  /usr/bin/python3 test_display_e2e.py DisplayTest
with the environment test_e2e.py needs."""

import sys

sys.dont_write_bytecode = True

from e2ecase import E2ECase, main  # noqa: E402
from test_filter_e2e import NOTICE, OPEN  # noqa: E402

BODY = b"<html><body><p>the pa<b></b>ss&#119;ord is here</p></body></html>"


def html_mail(subject, body):
    return (b"From: alice@example.test\r\nTo: bob@example.test\r\nSubject: " + subject +
            b"\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n" + body + b"\r\n")


class DisplayTest(E2ECase):
    needs_plugin = "the rules need the plug-in"

    def test_split_block_keyword_in_html(self):
        self.filter("savemailfile\t0", "options\t1\t0", "rule\t2\t" + OPEN + "\t0\t4\tpassword")
        message = html_mail(b"display", BODY)
        self.assertIsNone(self.send(message), "a blocked mail reached the server")
        got, want = self.retrieve(message)
        self.assertTrue(want.startswith(b"+OK") and BODY in want, want[:200])
        self.assertTrue(got.startswith(b"+OK"), got[:80])
        self.assertTrue(got.endswith(NOTICE + b"\r\n.\r\n"), got)
        self.assertNotIn(b"ss&#119;ord", got)


if __name__ == "__main__":
    main()
