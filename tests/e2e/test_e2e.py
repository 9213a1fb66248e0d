"""End-to-end runs of qlmailmon.dll under Wine between real clients and real
servers on 127.0.0.1: Dovecot's POP3, aiosmtpd's SMTP, curl, swaks,
Python's poplib/smtplib and raw sockets.

Run by CTest (tests/e2e/CMakeLists.txt), one test class per CTest test:
  /usr/bin/python3 test_e2e.py <TestClass>
with QL_E2E_HOST (mailhost.exe), QL_E2E_DLL (qlmailmon.dll), QL_E2E_WINE_RUN
and WINEPREFIX set. Cases marked pending show a known fault of the proxy and
run only with QL_E2E_PENDING=1."""

import os
import poplib
import re
import smtplib
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True

import corpus  # noqa: E402
from e2ecase import E2ECase, Stack, fetch_all, main, smtp_normalised  # noqa: E402
from mailservers import POP3_PASSWORD, POP3_USER  # noqa: E402
from scriptedpop3 import ScriptedPop3  # noqa: E402
from rawclients import Pop3, Smtp, dot_stuff, wait  # noqa: E402

poplib._MAXLINE = 1 << 20  # the corpus has lines of 10,000 bytes


class HarnessTest(E2ECase):
    """The servers, the fronts and the clients themselves, without the plug-in:
    what the other classes compare against must hold first."""
    with_plugin = False

    def test_pop3_through_front_equals_direct(self):
        msgs = [m for _, m in corpus.generated()]
        self.stack.pop3.set_mailbox(msgs)
        direct = fetch_all(self.stack.pop3.port, len(msgs))
        for i, m in enumerate(msgs):
            self.assertTrue(direct[i].startswith(b"+OK"), direct[i][:80])
            self.assertSameBytes(direct[i].split(b"\r\n", 1)[1], dot_stuff(smtp_normalised(m)), "dovecot %d" % i)
        self.assertEqual(fetch_all(self.stack.pop3_front, len(msgs)), direct)

    def test_smtp_through_front(self):
        m = dict(corpus.generated())["dot-lines"]
        with smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=30) as s:
            s.sendmail("alice@example.test", ["bob@example.test"], m)
        self.assertTrue(self.stack.smtp.wait_count(1, 10))
        self.assertEqual(self.stack.smtp.take()[0][2], smtp_normalised(m))


class ClientsTest(E2ECase):
    """Stock clients through the plug-in get what they get directly."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.msgs = [m for _, m in corpus.generated()]
        cls.stack.pop3.set_mailbox(cls.msgs)

    def curl_pop3(self, port, path):
        r = subprocess.run(["curl", "-sS", "--max-time", "60", "-u", "%s:%s" % (POP3_USER, POP3_PASSWORD),
                            "pop3://127.0.0.1:%d/%s" % (port, path)], capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_curl_pop3_list_and_retr(self):
        for path in ["", "1", "6", "7", "8"]:
            with self.subTest(path=path):
                self.assertSameBytes(self.curl_pop3(self.stack.pop3_front, path),
                                     self.curl_pop3(self.stack.pop3.port, path), "curl pop3 /" + path)

    def test_poplib(self):
        def every(port):
            c = poplib.POP3("127.0.0.1", port, timeout=60)
            try:
                c.user(POP3_USER)
                c.pass_(POP3_PASSWORD)
                return [c.list()[1], c.uidl()[1], c.top(3, 2)[1]] + [c.retr(i)[1] for i in range(1, len(self.msgs) + 1)]
            finally:
                c.quit()
        self.assertEqual(every(self.stack.pop3_front), every(self.stack.pop3.port))

    def test_smtp_clients(self):
        m = dict(corpus.generated())["multipart-base64"]
        path = os.path.join(self.stack.dir, "mail.eml")
        with open(path, "wb") as f:
            f.write(m)
        rcpts = ["bob@example.test", "carol@example.test"]

        def smtplib_send(port):
            with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
                s.sendmail("alice@example.test", rcpts, m)

        def curl_send(port):
            subprocess.run(["curl", "-sS", "--max-time", "60", "smtp://127.0.0.1:%d" % port,
                            "--mail-from", "alice@example.test", "--mail-rcpt", rcpts[0], "--mail-rcpt", rcpts[1],
                            "-T", path], check=True, capture_output=True, timeout=90)

        def swaks_send(port):
            subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "alice@example.test",
                            "--to", ",".join(rcpts), "--data", path, "--timeout", "60"],
                           check=True, capture_output=True, timeout=90)

        def delivered(send, port):
            self.stack.smtp.take()
            send(port)
            self.assertTrue(self.stack.smtp.wait_count(1, 30))
            got = self.stack.smtp.take()
            self.assertEqual(len(got), 1)
            self.assertEqual(got[0][:2], ("alice@example.test", rcpts))
            return got[0][2]

        # Each client's own way of sending (swaks adds a line end, for one)
        # is what it does without the plug-in too.
        for name, send in [("smtplib", smtplib_send), ("curl", curl_send), ("swaks", swaks_send)]:
            with self.subTest(client=name):
                self.assertSameBytes(delivered(send, self.stack.smtp_front), delivered(send, self.stack.smtp.port),
                                     name)
                if name == "smtplib":
                    self.assertSameBytes(delivered(send, self.stack.smtp_front), smtp_normalised(m), name)


class CorpusTest(E2ECase):
    """Every shape of message, and the real-world fixtures, byte for byte."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.msgs = corpus.generated() + [corpus.twenty_mb()] + corpus.fixtures()

    def test_pop3_retrieval_is_what_the_server_holds(self):
        self.stack.pop3.set_mailbox([m for _, m in self.msgs])
        direct = fetch_all(self.stack.pop3.port, len(self.msgs))
        through = fetch_all(self.stack.pop3_front, len(self.msgs))
        for (name, _), d, t in zip(self.msgs, direct, through):
            with self.subTest(mail=name):
                self.assertTrue(d.startswith(b"+OK"))
                self.assertSameBytes(t, d, name)
        if self.stack.with_plugin:
            self.assertEqual(self.stack.captures(), len(self.msgs))

    def test_smtp_submission_is_what_the_client_sent(self):
        # Sent with CRLF line ends, as a mail client submits: bare LFs would
        # be dot-stuffed by smtplib but not unstuffed by the server.
        self.stack.smtp.take()
        with smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=120) as s:
            for name, m in self.msgs:
                s.sendmail("alice@example.test", ["bob@example.test"], smtp_normalised(m))
        self.assertTrue(self.stack.smtp.wait_count(len(self.msgs), 60))
        got = self.stack.smtp.take()
        self.assertEqual(len(got), len(self.msgs))
        for (name, m), g in zip(self.msgs, got):
            with self.subTest(mail=name):
                self.assertSameBytes(g[2], smtp_normalised(m), name)


class LoadTest(E2ECase):
    """Many sessions at once through one plug-in, and many in a row."""

    def test_100_retrievals_and_100_submissions_at_once(self):
        pop_msgs = corpus.small_batch(100, "pop3 load", 20000)
        smtp_msgs = corpus.small_batch(100, "smtp load", 20000)
        self.stack.pop3.set_mailbox(pop_msgs)
        direct = fetch_all(self.stack.pop3.port, len(pop_msgs))
        self.stack.smtp.take()
        results, errors = {}, []
        start = threading.Barrier(200)

        def retrieve(i):
            try:
                start.wait(30)
                c = Pop3(self.stack.pop3_front)
                results[("pop3", i)] = c.retr(i + 1)
                c.quit()
            except Exception as e:  # noqa: BLE001
                errors.append(("pop3", i, repr(e)))

        def submit(i):
            try:
                start.wait(30)
                with smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=120) as s:
                    s.sendmail("alice@example.test", ["bob@example.test"], smtp_msgs[i])
            except Exception as e:  # noqa: BLE001
                errors.append(("smtp", i, repr(e)))

        threads = [threading.Thread(target=retrieve, args=(i,)) for i in range(100)]
        threads += [threading.Thread(target=submit, args=(i,)) for i in range(100)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(errors, [])
        for i in range(100):
            self.assertSameBytes(results[("pop3", i)], direct[i], "pop3 %d" % i)
        self.assertTrue(self.stack.smtp.wait_count(100, 60))
        got = sorted(g[2] for g in self.stack.smtp.take())
        self.assertEqual(got, sorted(smtp_normalised(m) for m in smtp_msgs))

    def test_2000_connections_leave_nothing_behind(self):
        def churn(n):
            for i in range(n):
                port = self.stack.pop3_front if i % 2 == 0 else self.stack.smtp_front
                c = socket.create_connection(("127.0.0.1", port), timeout=30)
                c.settimeout(30)
                greeting = c.recv(512)
                self.assertTrue(greeting.startswith(b"+OK" if i % 2 == 0 else b"220"), (i, greeting))
                c.close()
        churn(20)  # lazy allocations of the first sessions settle first
        before = self.stack.host.stats()
        closes = self.stack.log_count("OnCloseConnect delete")
        churn(2000)
        after = self.stack.host.stats()
        settled = wait(lambda: self.stack.host.stats()["handles"] <= before["handles"] + 16, 20, 1.0)
        after = self.stack.host.stats()
        print("handles before %d after %d; threads %d/%d; ws %d/%d" % (
            before["handles"], after["handles"], before["threads"], after["threads"], before["ws"], after["ws"]))
        self.assertEqual(after["accepted"] - before["accepted"], 2000)
        if self.stack.with_plugin:
            self.assertEqual(after["queries"] - before["queries"], 2000)
            # Every session that was made was also ended.
            self.assertEqual(self.stack.log_count("OnCloseConnect delete") - closes, 2000)
        self.assertEqual(after["mailfiles"], 0)
        self.assertTrue(settled, (before, after))
        self.assertLessEqual(after["threads"], before["threads"])


    def test_a_minute_of_short_sessions_in_a_row_and_in_bursts(self):
        """Each session is taken and asked about: a listener that misses one
        readiness would leave every later connection waiting in its backlog."""
        made, errors, lock = [0], [], threading.Lock()

        def pop3_in_a_row(deadline):
            while time.monotonic() < deadline and not errors:
                try:
                    with lock:
                        made[0] += 1
                    c = Pop3(self.stack.pop3_front, timeout=10)
                    c.send(b"STAT\r\n")
                    self.assertTrue(c.line().startswith(b"+OK"))
                    c.send(b"QUIT\r\n")
                    c.line()
                    c.close()
                except Exception as e:  # noqa: BLE001
                    errors.append(("pop3", made[0], repr(e)))

        def smtp_burst(n):
            def one():
                try:
                    c = Smtp(self.stack.smtp_front, timeout=10)
                    self.assertTrue(c.command(b"EHLO burst").startswith(b"250"))
                    c.command(b"QUIT")
                    c.close()
                except Exception as e:  # noqa: BLE001
                    errors.append(("smtp", made[0], repr(e)))
            with lock:
                made[0] += n
            burst = [threading.Thread(target=one) for _ in range(n)]
            for t in burst:
                t.start()
            for t in burst:
                t.join(60)

        self.stack.pop3.set_mailbox(corpus.small_batch(3, "stream", 2000))
        before = self.stack.host.stats()
        deadline = time.monotonic() + 30
        clients = [threading.Thread(target=pop3_in_a_row, args=(deadline,)) for _ in range(20)]
        for t in clients:
            t.start()
        for t in clients:
            t.join(90)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not errors:
            smtp_burst(50)
        after = self.stack.host.stats()
        # Where stuck sessions stand: a front that accepted fewer than were
        # made left clients in its backlog; fewer queries than accepted, the
        # plug-in's listener.
        self.assertEqual(errors[:5], [], "%d made, %d accepted by the fronts, %d queried; relays failed %s "
                         "(last %s), queries unanswered %s, source ports mapped twice %s, server connects failed %s" % (
            made[0], after["accepted"] - before["accepted"], after["queries"] - before["queries"],
            after.get("relayfailed"), after.get("lastfailure"), after.get("querymisses"), after.get("mapoverwrites"),
            self.stack.log_count("the mail server connection failed") if self.stack.with_plugin else "-"))
        print("%d sessions" % made[0])
        self.assertEqual(after["accepted"] - before["accepted"], made[0])
        if self.stack.with_plugin:
            self.assertEqual(after["queries"] - before["queries"], made[0])


class PipeliningTest(E2ECase):
    """Commands in one write reach the real servers in order and every reply comes back."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.msgs = [m for _, m in corpus.generated()]
        cls.stack.pop3.set_mailbox(cls.msgs)
        cls.direct = fetch_all(cls.stack.pop3.port, len(cls.msgs))

    def test_pop3_two_retr_in_one_write(self):
        for first, second in [(1, 2), (3, 8), (6, 6)]:
            with self.subTest(retr=(first, second)):
                captured = self.stack.captures()
                c = Pop3(self.stack.pop3_front)
                c.send(b"RETR %d\r\nRETR %d\r\n" % (first, second))
                got = [c.read_retr(), c.read_retr()]
                c.send(b"NOOP\r\n")
                self.assertTrue(c.line().startswith(b"+OK"))
                self.assertTrue(c.quit().startswith(b"+OK"))
                self.assertSameBytes(got[0], self.direct[first - 1], "first RETR")
                self.assertSameBytes(got[1], self.direct[second - 1], "second RETR")
                if captured is not None:
                    self.assertTrue(wait(lambda: self.stack.captures() == captured + 2, 10))

    def test_smtp_end_of_data_and_quit_in_one_write(self):
        m = dict(corpus.generated())["dot-lines"]
        self.stack.smtp.take()
        c = Smtp(self.stack.smtp_front)
        self.assertTrue(c.command(b"EHLO client.test").startswith(b"250"))
        self.assertTrue(c.command(b"MAIL FROM:<alice@example.test>").startswith(b"250"))
        self.assertTrue(c.command(b"RCPT TO:<bob@example.test>").startswith(b"250"))
        self.assertTrue(c.command(b"DATA").startswith(b"354"))
        c.send(dot_stuff(m) + b"QUIT\r\n")
        accepted, bye = c.reply(), c.reply()
        c.close()
        self.assertTrue(accepted.startswith(b"250"), accepted)
        self.assertTrue(bye.startswith(b"221"), bye)
        self.assertTrue(self.stack.smtp.wait_count(1, 10))
        got = self.stack.smtp.take()
        self.assertEqual([g[2] for g in got], [m])


class FaultsTest(E2ECase):
    """Broken-off connections end cleanly: nothing looks delivered that was not, nothing is left behind."""

    @classmethod
    def make_stack(cls):
        partial = b"+OK 4000 octets\r\n" + b"".join(b"partial line %04d\r\n" % i for i in range(100))
        cls.scripted = ScriptedPop3(partial)
        return Stack(pop3=cls.scripted)

    def test_server_closes_in_the_middle_of_retr(self):
        c = Pop3(self.stack.pop3_front)
        c.send(b"RETR 1\r\n")
        got = c.read_to_eof()
        c.close()
        self.assertTrue(got.startswith(b"+OK"), got[:60])
        # Whatever reached the client must not end like a complete message.
        self.assertFalse(got.endswith(b"\r\n.\r\n"), got[-60:])
        self.assertTrue(wait(lambda: self.stack.host.mail_files() == [], 10))
        # The plug-in goes on serving.
        again = Pop3(self.stack.pop3_front, login=False)
        self.assertTrue(again.greeting.startswith(b"+OK"))
        again.close()

    def test_server_refuses_the_mail(self):
        # Refused after its data: smtplib reports the server's own code and
        # text, and the session goes on (the next mail is delivered).
        m = dict(corpus.generated())["plain"]
        self.stack.smtp.take()
        with smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=60) as s:
            self.stack.smtp.refusal = "554 5.7.1 refused by policy"
            try:
                with self.assertRaises(smtplib.SMTPDataError) as refused:
                    s.sendmail("alice@example.test", ["bob@example.test"], m)
            finally:
                self.stack.smtp.refusal = None
            self.assertEqual(refused.exception.smtp_code, 554)
            self.assertIn(b"refused by policy", refused.exception.smtp_error)
            s.sendmail("alice@example.test", ["bob@example.test"], m)
        self.assertTrue(self.stack.smtp.wait_count(1, 10))
        self.assertEqual([g[2] for g in self.stack.smtp.take()], [smtp_normalised(m)])
        self.assertTrue(wait(lambda: self.stack.host.mail_files() == [], 10))

    def test_server_refuses_data(self):
        # A pipelining client sends DATA whatever RCPT got; the proxy answers
        # DATA itself, so the server's refusal of it is the client's reply to
        # its end of data, and the connection stays up.
        m = dict(corpus.generated())["plain"]
        self.stack.smtp.rcpt_refusal = "550 5.1.1 no such user"
        try:
            c = Smtp(self.stack.smtp_front)
            c.command(b"EHLO client.test")
            c.command(b"MAIL FROM:<alice@example.test>")
            self.assertTrue(c.command(b"RCPT TO:<bob@example.test>").startswith(b"550"))
            self.assertTrue(c.command(b"DATA").startswith(b"354"))
            c.send(dot_stuff(m))
            got = c.reply()
            self.assertTrue(c.command(b"RSET").startswith(b"250"))
            self.assertTrue(c.command(b"QUIT").startswith(b"221"))
            c.close()
        finally:
            self.stack.smtp.rcpt_refusal = None
        # aiosmtpd's own answer to a DATA without recipients.
        self.assertTrue(got.startswith(b"503"), got)
        self.assertEqual(self.stack.smtp.take(), [])
        self.assertTrue(wait(lambda: self.stack.host.mail_files() == [], 10))

    def test_client_closes_while_its_mail_is_checked(self):
        before = self.stack.host.stats()
        self.stack.smtp.take()
        m = dict(corpus.generated())["one-mb"]
        for _ in range(5):
            c = Smtp(self.stack.smtp_front)
            c.command(b"EHLO client.test")
            c.command(b"MAIL FROM:<alice@example.test>")
            c.command(b"RCPT TO:<bob@example.test>")
            self.assertTrue(c.command(b"DATA").startswith(b"354"))
            # The end of the data and the close leave in one go: the session
            # learns of the close while its mail is with the worker.
            c.sock.sendall(dot_stuff(m))
            c.sock.shutdown(socket.SHUT_RDWR)
            c.close()
        self.assertTrue(wait(lambda: self.stack.host.mail_files() == [], 20), self.stack.host.mail_files())
        after = self.stack.host.stats()
        self.assertLessEqual(after["handles"], before["handles"] + 16, (before, after))
        if self.stack.with_plugin:
            paths = smtp_session_paths(self.stack.log())
            closed_in_check = [p for p in paths if p[:2] == ["MAIL_STEP_CATCH_DATA_END", "close"]]
            # The race is the client's to lose; with the close in the same
            # write as the end of the data it loses it every time here.
            self.assertTrue(closed_in_check, paths)
            for p in closed_in_check:
                # Once the client is gone nothing goes to the server: the session
                # waits for the verdict only to end.
                self.assertNotIn("MAIL_STEP_SMTP_REMOTE_DATA_SEND", p, paths)
            self.assertLessEqual(len(self.stack.smtp.messages), len(paths) - len(closed_in_check))
        for g in self.stack.smtp.take():
            self.assertEqual(g[2], m)
        s = Smtp(self.stack.smtp_front)
        self.assertTrue(s.greeting.startswith(b"220"))
        s.command(b"QUIT")
        s.close()


EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def infected_mail():
    boundary = b"=-=eicar=-="
    return (b"From: alice@example.test\r\nTo: bob@example.test\r\nSubject: a test file\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + b"\"\r\n\r\n"
            b"--" + boundary + b"\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
            b"--" + boundary + b"\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
            b"Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" + EICAR + b"\r\n"
            b"--" + boundary + b"--\r\n")


class VerdictsTest(E2ECase):
    """The check's verdict as a mail client hears it: a blocked mail is never
    reported as sent."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.stack.with_plugin:
            # Scanning on, and the substitute service's removal never reports
            # its outcome: the check blocks an SMTP mail it finds infected.
            for cmd in ("SCAN 1,0,0,0", "TREAT none"):
                assert cls.stack.host.command(cmd, "")[-1] == "OK", cmd

    def test_sendmail_of_a_blocked_mail_raises(self):
        if not self.stack.with_plugin:
            self.skipTest("without the plug-in nothing blocks")
        self.stack.smtp.take()
        s = smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=120)
        try:
            with self.assertRaises(smtplib.SMTPDataError) as blocked:
                s.sendmail("alice@example.test", ["bob@example.test"], infected_mail())
        finally:
            s.close()
        self.assertEqual(blocked.exception.smtp_code, 451)
        self.assertEqual(self.stack.smtp.take(), [])
        self.assertTrue(wait(lambda: self.stack.host.mail_files() == [], 10))

    def test_a_clean_mail_goes_through(self):
        clean = dict(corpus.generated())["plain"]
        self.stack.smtp.take()
        with smtplib.SMTP("127.0.0.1", self.stack.smtp_front, timeout=60) as s:
            s.sendmail("alice@example.test", ["bob@example.test"], clean)
        self.assertTrue(self.stack.smtp.wait_count(1, 10))
        self.assertEqual([g[2] for g in self.stack.smtp.take()], [smtp_normalised(clean)])


def smtp_session_paths(log):
    """For each SMTP capture in the log, the steps and closes of its session
    after the capture, in order."""
    paths, current = [], {}
    for line in log:
        m = re.search(r"Local socket is (\d+), ?(?:Setp to (\w+)|(OnCloseConnect))", line)
        if not m:
            continue
        handle, step = m.group(1), m.group(2) or "close"
        if step == "MAIL_STEP_SMTP_LOCAL_DATA":
            current[handle] = []
            paths.append(current[handle])
        elif handle in current:
            current[handle].append(step)
            if step == "close":
                del current[handle]
    return paths


if __name__ == "__main__":
    main()
