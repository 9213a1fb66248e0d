"""End to end through qlmailmon.dll: what the plug-in reads in a mail, as mail
programs read it. A forwarded mail (message/rfc822) is read as a mail: the
test virus inside it is removed and reported, a keyword only inside it
blocks the mail; a keyword only in the HTML alternative, or in a part
without Content-Type, blocks it too. Each case goes by SMTP and by POP3.

Run by CTest (e2e_Mime) as: /usr/bin/python3 test_mime_e2e.py MimeTest,
with the environment of test_e2e.py."""

import base64
import hashlib
import sys

sys.dont_write_bytecode = True

from e2ecase import E2ECase, main, pop3_message  # noqa: E402
from rawclients import Pop3  # noqa: E402
from test_e2e_scan import EICAR, KILLED, decoded_parts, parse  # noqa: E402

NOTICE = b"This email is filtered by quillon oru"
OPEN = "2\t0\t9999999999\t0\t0\t0"   # a period window open until 2286
KEYWORD = b"forbidden"


def wrap(subject, content_type, body):
    return (b"From: alice@example.test\r\nTo: bob@example.test\r\nSubject: " + subject +
            b"\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + b"\r\n\r\n" + body)


def forwarded(inner):
    """A short note with a forwarded mail after it."""
    return wrap(b"Fwd: as promised", b"multipart/mixed; boundary=\"o\"",
                b"--o\r\nContent-Type: text/plain\r\n\r\nSee below.\r\n"
                b"--o\r\nContent-Type: message/rfc822\r\n\r\n" + inner + b"\r\n--o--\r\n")


INFECTED_INNER = (b"From: carol@example.test\r\nSubject: the file\r\n"
                  b"Content-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
                  b"--i\r\nContent-Type: text/plain\r\n\r\nThe file you asked for.\r\n"
                  b"--i\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                  b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.b64encode(EICAR) + b"\r\n--i--\r\n")

# Mails whose keyword only a reader that goes as deep as mail programs sees.
HIDDEN_KEYWORD = [
    ("forwarded mail", forwarded(b"From: carol@example.test\r\nSubject: old news\r\n\r\nthe " + KEYWORD +
                                 b" plan\r\n")),
    ("forwarded mail's Subject", forwarded(b"From: carol@example.test\r\nSubject: the " + KEYWORD +
                                           b" plan\r\n\r\nnothing to see\r\n")),
    ("HTML alternative only",
     wrap(b"news", b"multipart/alternative; boundary=\"a\"",
          b"--a\r\nContent-Type: text/plain\r\n\r\nnothing to see\r\n"
          b"--a\r\nContent-Type: text/html\r\n\r\n<p>the " + KEYWORD + b" plan</p>\r\n--a--\r\n")),
    ("part without Content-Type",
     wrap(b"news", b"multipart/mixed; boundary=\"m\"",
          b"--m\r\nContent-Type: text/plain\r\n\r\nnothing to see\r\n--m\r\n\r\nthe " + KEYWORD + b" plan\r\n--m--\r\n")),
]


class MimeTest(E2ECase):
    needs_plugin = "reading mail is the plug-in's"
    switches = ["scan=1,1,1,0"]
    copies = None

    def heard_virus(self, timeout=20.0):
        """The virus records the host hears, once the first of them or a scan result has come."""
        return self.heard_until(lambda h: h["results"] or h["virus"], timeout)["virus"]

    def retr(self, message):
        self.stack.pop3.set_mailbox([message])
        c = Pop3(self.stack.pop3_front)
        try:
            return pop3_message(c.retr(1))
        finally:
            c.quit()

    def test_virus_in_a_forwarded_mail_is_removed_and_reported(self):
        self.command("SCAN 1,1,1,0")
        self.command("TREAT 1")
        self.command("SCANSVC present")
        self.filter("options\t0\t0")
        self.heard_virus(timeout=0.5)  # what came before is not this case's
        for transport in ("smtp", "pop3"):
            with self.subTest(transport=transport):
                mail = forwarded(INFECTED_INNER)
                got = self.send(mail) if transport == "smtp" else self.retr(mail)
                self.assertIsNotNone(got)
                msg = parse(got)
                self.assertEqual(str(msg["Subject"]), KILLED + "Fwd: as promised")
                parts = decoded_parts(msg)
                self.assertFalse(any(EICAR in p for p in parts), parts)
                self.assertTrue(any(b"The file you asked for." in p for p in parts), parts)
                self.assertTrue(any(b"See below." in p for p in parts), parts)
                viruses = self.heard_virus()
                self.assertEqual([(v["name"], v["digest"]) for v in viruses],
                                 [("eicar.com", hashlib.md5(EICAR).hexdigest())])

    def test_keyword_seen_only_by_reading_deeper_blocks(self):
        self.command("SCAN 0,1,1,1")
        self.filter("options\t1\t0", "rule\t2\t" + OPEN + "\t0\t4\t" + KEYWORD.decode())
        for what, mail in HIDDEN_KEYWORD:
            with self.subTest(mail=what, transport="smtp"):
                self.assertIsNone(self.send(mail))
            with self.subTest(mail=what, transport="pop3"):
                got = self.retr(mail)
                self.assertTrue(got.endswith(NOTICE + b"\r\n"), got[-200:])
                self.assertNotIn(KEYWORD, got)


if __name__ == "__main__":
    main()
