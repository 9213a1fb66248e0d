"""End to end through qlmailmon.dll: the mails the plug-in writes back (masks,
the notice of a blocked mail, the Subject notice of a removal), with Dovecot,
aiosmtpd and real clients. Each part is masked in its own text and encoding,
no line of any part can end the mail's data early, no body line is folded,
and a rewrite that cannot be written is never delivered.

  /usr/bin/python3 test_rewrite_e2e.py RewriteTest
with the environment test_e2e.py needs."""

import base64
import email
import email.policy
import os
import smtplib
import sys

sys.dont_write_bytecode = True

from e2ecase import E2ECase, main, pop3_message  # noqa: E402
from hostproc import to_windows_path  # noqa: E402
from rawclients import Pop3  # noqa: E402

OPEN = "2\t0\t9999999999\t0\t0\t0"  # a period window open until 2286
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
KILLED = "<The Virus is Killed by quillon oru!>"
LONG_LINE = b" ".join(b"word%03d" % i for i in range(60))  # 479 bytes, blanks to fold at
HEAD = b"From: alice@example.test\r\nTo: bob@example.test\r\nMIME-Version: 1.0\r\n"


def b64(data):
    return base64.encodebytes(data).replace(b"\n", b"\r\n")


def multipart(kind, subject, parts):
    """parts: (content-type, transfer encoding, encoded body) each."""
    out = HEAD + b"Subject: " + subject + b"\r\nContent-Type: multipart/" + kind + b"; boundary=\"b\"\r\n\r\n"
    for ctype, cte, body in parts:
        out += b"--b\r\nContent-Type: " + ctype + b"\r\nContent-Transfer-Encoding: " + cte + b"\r\n\r\n" + body
        if not body.endswith(b"\r\n"):
            out += b"\r\n"
    return out + b"--b--\r\n"


def infected(subject, text):
    return multipart(b"mixed", subject, [(b"text/plain; charset=us-ascii", b"7bit", text),
                                         (b"application/octet-stream; name=\"eicar.com\"", b"base64", b64(EICAR))])


def leaves(message):
    """(content type, transfer encoding, decoded bytes) of each leaf, as a reader sees them (the
    line break before a delimiter is the delimiter's)."""
    msg = email.message_from_bytes(message, policy=email.policy.default)
    return [(p.get_content_type(), str(p.get("Content-Transfer-Encoding", "")), p.get_payload(decode=True))
            for p in msg.walk() if not p.is_multipart()]


class RewriteTest(E2ECase):
    needs_plugin = "the rewrites are the plug-in's"
    # Scanning with removal on: every mail meets the substitute scan service.
    # Refused mails leave nothing behind in the mail folder.
    switches = ["scan=1,1,1,0"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        path = os.path.join(cls.stack.dir, "filter.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("options\t1\t0\nrule\t2\t%s\t0\t2\ttopsecret\nrule\t2\t%s\t0\t4\tforbidden\n" % (OPEN, OPEN))
        assert cls.host.command("FILTER " + to_windows_path(path), "F")[-1] == "FILTERED"

    def hold(self, on):
        self.assertEqual(self.host.command("SCANHOLD " + ("on" if on else "off"), "")[-1], "OK")

    def send(self, message):
        """The mail as the SMTP server got it through the proxy, or None when refused."""
        self.stack.smtp.take()
        try:
            with smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=60) as s:
                s.sendmail("alice@example.test", ["bob@example.test"], message)
        except (smtplib.SMTPException, OSError) as e:
            self.assertFalse(self.stack.smtp.wait_count(1, 3), "refused (%s), yet the server has it" % e)
            if isinstance(e, smtplib.SMTPResponseException):
                self.assertTrue(400 <= e.smtp_code < 500, e)
            return None
        self.assertTrue(self.stack.smtp.wait_count(1, 30))
        # A second message would be what a stray end line cut off.
        self.assertFalse(self.stack.smtp.wait_count(2, 2))
        got = self.stack.smtp.take()
        self.assertEqual(len(got), 1)
        return got[0][2]

    def retr(self, message):
        """("ok", message) as the client got it, ("err", status line), or ("cut", bytes) for a
        retrieval that ended without its "." line."""
        self.stack.pop3.set_mailbox([message])
        c = Pop3(self.stack.pop3_front)
        try:
            reply = c.retr(1)
        except (EOFError, ConnectionError) as e:
            c.close()
            return "cut", str(e)
        c.quit()
        if not reply.startswith(b"+OK"):
            return "err", reply
        # One end line, the last.
        self.assertEqual(reply.count(b"\r\n.\r\n"), 1, reply)
        return "ok", pop3_message(reply)

    def both(self, message):
        """What the SMTP server and the POP3 client got of the message."""
        got = {"smtp": self.send(message)}
        outcome, got["pop3"] = self.retr(message)
        self.assertEqual(outcome, "ok", got["pop3"])
        return got

    def test_masked_alternative_keeps_its_html(self):
        html = b"<html><body><p title=\"x\">the <b>topsecret</b> plan</p></body></html>"
        message = multipart(b"alternative", b"plans", [(b"text/plain; charset=us-ascii", b"7bit", b"the topsecret plan"),
                                                       (b"text/html; charset=utf-8", b"base64", b64(html))])
        for transport, got in self.both(message).items():
            self.assertEqual(leaves(got), [
                ("text/plain", "7bit", b"the ********* plan"),
                ("text/html", "base64", html.replace(b"topsecret", b"*********"))], transport)

    def test_dot_lines_reach_the_server_whole(self):
        smuggled = b"the topsecret\r\n.\r\nRSET\r\nMAIL FROM:<mallory@example.test>\r\n.hidden\r\n"
        cases = [
            ("a base64 part beside a 7bit part",
             multipart(b"mixed", b"dots", [(b"text/plain; charset=us-ascii", b"7bit", b"plain topsecret\r\n..x\r\n"),
                                           (b"text/plain; charset=us-ascii", b"base64", b64(smuggled))]),
             [b"plain *********\r\n..x", smuggled.replace(b"topsecret", b"*********")]),
            # The alternative a mail program shows first is the base64 one.
            ("a base64 alternative before a 7bit one",
             multipart(b"alternative", b"dots", [(b"text/plain; charset=us-ascii", b"base64", b64(smuggled)),
                                                 (b"text/html", b"7bit", b"<p>plain topsecret</p>\r\n")]),
             [smuggled.replace(b"topsecret", b"*********"), b"<p>plain *********</p>"]),
            ("a quoted-printable part", multipart(b"mixed", b"dots", [
                (b"text/plain; charset=us-ascii", b"quoted-printable",
                 b"the topsecret\r\n=2E\r\n=2ERSET\r\n"), (b"text/plain", b"7bit", b".\r\n")]),
             [b"the *********\r\n.\r\n.RSET", b"."]),
        ]
        for name, message, texts in cases:
            for transport, got in self.both(message).items():
                self.assertEqual([t for _, _, t in leaves(got)], texts, "%s by %s" % (name, transport))

    def test_long_lines_stay_after_a_removal(self):
        for transport in ("smtp", "pop3"):
            # The cleaned mail is masked too: its Subject notice, then its masks.
            mail = infected(b"report", b"topsecret " + LONG_LINE)
            removed = self.send(mail) if transport == "smtp" else self.retr(mail)[1]
            msg = email.message_from_bytes(removed, policy=email.policy.default)
            self.assertEqual(str(msg["Subject"]), KILLED + "report", transport)
            self.assertNotIn(b"EICAR", removed, transport)
            self.assertIn(b"\r\n********* " + LONG_LINE + b"\r\n", removed, transport)
            masked = HEAD + b"Subject: later\r\nContent-Type: text/plain\r\n\r\ntopsecret " + LONG_LINE + b"\r\n"
            got = self.send(masked) if transport == "smtp" else self.retr(masked)[1]
            self.assertTrue(got.endswith(b"\r\n\r\n********* " + LONG_LINE + b"\r\n"), (transport, got[-200:]))

    def test_failed_write_back_is_never_delivered(self):
        """The service keeps the mail file after its command, so the plug-in
        cannot write its rewrite: SMTP answers 4xx, POP3 -ERR or a retrieval
        cut off, and the message stays on the POP3 server."""
        masked = HEAD + b"Subject: plans\r\nContent-Type: text/plain\r\n\r\nthe topsecret plan\r\n"
        blocked = HEAD + b"Subject: note\r\nContent-Type: text/plain\r\n\r\na forbidden word\r\n"
        # A large message comes in many receives: its +OK has gone to the
        # client before the check, and only a cut retrieval can tell.
        large = masked + (LONG_LINE + b"\r\n") * 4000
        rows = [("smtp", "masks", masked, None), ("smtp", "Subject notice", infected(b"report", b"hello"), None),
                ("pop3", "masks", masked, ("err", "cut")), ("pop3", "notice of a blocked mail", blocked, ("err", "cut")),
                ("pop3", "Subject notice", infected(b"report", b"hello"), ("err", "cut")),
                ("pop3", "masks of a large mail", large, ("cut",))]
        for transport, what, message, expected in rows:
            self.hold(True)
            try:
                if transport == "smtp":
                    self.assertIsNone(self.send(message), what)
                else:
                    outcome, got = self.retr(message)
                    # A small message mostly comes whole with its +OK, which
                    # the plug-in then still holds: the client gets -ERR in
                    # its place.
                    self.assertIn(outcome, expected, (what, got[:200]))
                    if outcome == "err":
                        self.assertTrue(got.startswith(b"-ERR [SYS/TEMP] "), got)
                    direct = Pop3(self.stack.pop3.port)
                    direct.send(b"STAT\r\n")
                    self.assertTrue(direct.line().startswith(b"+OK 1 "), what)
                    direct.quit()
            finally:
                self.hold(False)
        # With the file free again the same mails go through.
        self.assertIn(b"the ********* plan", self.send(masked))
        self.assertEqual(self.retr(blocked)[0], "ok")


if __name__ == "__main__":
    main()
