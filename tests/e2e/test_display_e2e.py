"""End to end through qlmailmon.dll: a block keyword split in HTML by an
empty tag and a character reference ("pa<b></b>ss&#119;ord" reads
"password") still blocks: SMTP refuses the mail and POP3 delivers the
notice.

  /usr/bin/python3 test_display_e2e.py DisplayTest
with the environment test_e2e.py needs."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_e2e import NO_PLUGIN, Stack, require_host  # noqa: E402
from test_filter_e2e import NOTICE, OPEN, FilterTest  # noqa: E402

BODY = b"<html><body><p>the pa<b></b>ss&#119;ord is here</p></body></html>"


def html_mail(subject, body):
    return (b"From: alice@example.test\r\nTo: bob@example.test\r\nSubject: " + subject +
            b"\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n" + body + b"\r\n")


class DisplayTest(unittest.TestCase):
    filter = FilterTest.filter
    retr = FilterTest.retr
    send = FilterTest.send

    @classmethod
    def setUpClass(cls):
        if NO_PLUGIN:
            raise unittest.SkipTest("the rules need the plug-in")
        require_host()
        cls.stack = Stack()

    @classmethod
    def tearDownClass(cls):
        stopped = cls.stack.close()
        if stopped is not None:
            assert stopped.get("mailfiles") == 0, stopped

    def test_split_block_keyword_in_html(self):
        self.filter("savemailfile\t0", "options\t1\t0", "rule\t2\t" + OPEN + "\t0\t4\tpassword")
        message = html_mail(b"display", BODY)
        self.assertIsNone(self.send(message), "a blocked mail reached the server")
        got, want = self.retr(message)
        self.assertTrue(want.startswith(b"+OK") and BODY in want, want[:200])
        self.assertTrue(got.startswith(b"+OK"), got[:80])
        self.assertTrue(got.endswith(NOTICE + b"\r\n.\r\n"), got)
        self.assertNotIn(b"ss&#119;ord", got)


if __name__ == "__main__":
    # Passes only on a last line saying at least one case passed.
    import test_e2e
    test_e2e.main()
