"""The plug-in in a host process that has run out of handles: the host
program takes every socket the system will still make (HOLD), so nothing is
left for a session's sockets or files; then gives them back (RELEASE).

Run by CTest (tests/e2e/CMakeLists.txt, e2e_Handles) with the environment of
test_e2e.py."""

import socket
import sys
import threading

sys.dont_write_bytecode = True

import corpus  # noqa: E402
from e2ecase import E2ECase, fetch_all, main, smtp_normalised  # noqa: E402
from rawclients import Pop3, Smtp, dot_stuff, wait  # noqa: E402

POP3_FRONT, SMTP_FRONT = 0, 1
# Every wait of a client is bounded by this; "at once" means well within it.
ANSWER_S = 20.0


def first_line_and_end(sock):
    """The first line the peer sends, and whether it closed after it."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return data, True
            data += chunk
        line, rest = data.split(b"\r\n", 1)
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return line + b"\r\n", rest == b""
            rest += chunk
    except (socket.timeout, ConnectionResetError) as e:
        return data + (" <%s>" % type(e).__name__).encode(), False


class HandlesTest(E2ECase):
    copies = None

    def hold(self, what):
        held = int(self.stack.host.command("HOLD " + what, "HELD", 120)[-1].split()[1])
        self.assertGreater(held, 0)
        return held

    def release(self):
        self.stack.host.command("RELEASE", "RELEASED", 120)

    def test_out_of_handles_every_session_answers_at_once_and_the_next_are_served(self):
        # Sockets take handles of the system's; files take those and the
        # process's own descriptors as well.
        for what in ("sockets", "files"):
            with self.subTest(what):
                self.run_out_of(what)

    def run_out_of(self, what):
        host, sink = self.stack.host, self.stack.smtp
        mails = corpus.small_batch(2, "handles", 3000)
        self.stack.pop3.set_mailbox(mails)
        direct = fetch_all(self.stack.pop3.port, len(mails))
        sink.take()
        submitted = corpus.small_batch(1, "handles smtp", 3000)[0]

        # Sessions under way when the handles run out: logged in, and an SMTP
        # transaction up to its data.
        pop3 = Pop3(self.stack.pop3_front, timeout=ANSWER_S)
        smtp = Smtp(self.stack.smtp_front, timeout=ANSWER_S)
        self.assertTrue(smtp.command(b"EHLO handles").startswith(b"250"))
        self.assertTrue(smtp.command(b"MAIL FROM:<alice@example.test>").startswith(b"250"))
        self.assertTrue(smtp.command(b"RCPT TO:<bob@example.test>").startswith(b"250"))

        # New clients, straight to the plug-in's port (a front would need
        # handles of its own), each mapped for the network filter first.
        kinds = ["pop3", "smtp"] * 20
        clients = []
        for kind in kinds:
            c = socket.socket()
            c.bind(("127.0.0.1", 0))
            c.settimeout(ANSWER_S)
            host.command("MAP %d %d" % (c.getsockname()[1], POP3_FRONT if kind == "pop3" else SMTP_FRONT), "MAPPED")
            clients.append(c)

        self.hold(what)
        try:
            answers = [None] * len(clients)
            start = threading.Barrier(len(clients))

            def connect(i):
                try:
                    start.wait(ANSWER_S)
                    clients[i].connect(("127.0.0.1", host.listen_port))
                    answers[i] = first_line_and_end(clients[i])
                except Exception as e:  # noqa: BLE001
                    answers[i] = (repr(e).encode(), False)

            threads = [threading.Thread(target=connect, args=(i,)) for i in range(len(clients))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(2 * ANSWER_S)
            # The sessions under way: the RETR is refused with the message
            # left on the server, the end of data with a 451, never a 250.
            pop3.send(b"RETR 1\r\n")
            retr_refused = pop3.line()
            smtp.send(b"DATA\r\n")
            data_reply = smtp.reply()
            smtp.send(dot_stuff(submitted))
            end_reply = smtp.reply()
        finally:
            self.release()
        for c in clients:
            c.close()

        for kind, (line, closed) in zip(kinds, answers):
            want = b"-ERR [SYS/TEMP] " if kind == "pop3" else b"421 "
            self.assertTrue(line.startswith(want) and line.endswith(b"\r\n"), (kind, line))
            self.assertTrue(closed, (kind, line))
        self.assertTrue(retr_refused.startswith(b"-ERR [SYS/TEMP] "), retr_refused)
        self.assertTrue(data_reply.startswith(b"354"), data_reply)
        self.assertTrue(end_reply.startswith(b"451 "), end_reply)

        # Handles are free again: the same sessions go on whole ...
        self.assertEqual(pop3.retr(1), direct[0])
        pop3.quit()
        self.assertTrue(smtp.command(b"RSET").startswith(b"250"))
        self.assertTrue(smtp.command(b"MAIL FROM:<alice@example.test>").startswith(b"250"))
        self.assertTrue(smtp.command(b"RCPT TO:<bob@example.test>").startswith(b"250"))
        self.assertTrue(smtp.command(b"DATA").startswith(b"354"))
        smtp.send(dot_stuff(submitted))
        self.assertTrue(smtp.reply().startswith(b"250"))
        smtp.command(b"QUIT")
        smtp.close()
        # ... and new ones are served as ever.
        self.assertEqual(fetch_all(self.stack.pop3_front, len(mails)), direct)
        self.assertTrue(sink.wait_count(1, 30))
        got = [g[2] for g in sink.take()]
        # The mail refused while the handles were out never reached the server.
        self.assertEqual(got, [smtp_normalised(submitted)])
        # No mail is left on disk (a removal refused meanwhile is done again).
        self.assertTrue(wait(lambda: host.mail_files() == [], 10), host.mail_files())

    def test_a_load_that_runs_out_of_handles_gets_an_answer_for_every_session(self):
        """Many sessions at once with few handles left: the plug-in serves
        what it can and answers the rest with its temporary errors. A client
        closed with no word is one the test's fronts could not relay (they
        stand for the host's filter, which needs no handles)."""
        host, sink = self.stack.host, self.stack.smtp
        mails = corpus.small_batch(10, "handles load", 3000)
        self.stack.pop3.set_mailbox(mails)
        direct = fetch_all(self.stack.pop3.port, len(mails))
        sink.take()
        n = 150
        outcomes, acked, lock = [], [], threading.Lock()
        start = threading.Barrier(2 * n)

        def note(kind, result):
            with lock:
                outcomes.append((kind, result))

        def retrieve(i):
            c = None
            try:
                start.wait(ANSWER_S)
                c = Pop3(self.stack.pop3_front, login=False, timeout=ANSWER_S)
                if c.greeting.startswith(b"-ERR [SYS/TEMP] "):
                    return note("pop3", "temporary")
                c.send(b"USER alice\r\nPASS secret\r\n")
                if (c.line() + c.line()).count(b"+OK") != 2:
                    return note("pop3", "login refused")
                got = c.retr(i % len(mails) + 1)
                if got.startswith(b"-ERR [SYS/TEMP] "):
                    return note("pop3", "temporary")
                note("pop3", "served" if got == direct[i % len(mails)] else "damaged")
                c.quit()
            except EOFError:
                note("pop3", "closed")
            except socket.timeout:
                note("pop3", "no answer")
            finally:
                if c:
                    c.close()

        def submit(i):
            mail = corpus.small_batch(1, "handles load smtp %d" % i, 3000)[0]
            c = None
            try:
                start.wait(ANSWER_S)
                c = Smtp(self.stack.smtp_front, timeout=ANSWER_S)
                if c.greeting.startswith(b"421 "):
                    return note("smtp", "temporary")
                for line in (b"EHLO load", b"MAIL FROM:<alice@example.test>", b"RCPT TO:<bob@example.test>", b"DATA"):
                    c.command(line)
                c.send(dot_stuff(mail))
                reply = c.reply()
                if reply.startswith(b"250"):
                    with lock:
                        acked.append(smtp_normalised(mail))
                    note("smtp", "served")
                else:
                    note("smtp", "temporary" if reply.startswith(b"451 ") else "refused %r" % reply[:20])
                c.command(b"QUIT")
            except EOFError:
                note("smtp", "closed")
            except socket.timeout:
                note("smtp", "no answer")
            finally:
                if c:
                    c.close()

        before = host.stats()
        # Enough handles for some of the sessions, not for all.
        self.hold("sockets leave %d" % (2 * n))
        try:
            threads = [threading.Thread(target=retrieve, args=(i,)) for i in range(n)]
            threads += [threading.Thread(target=submit, args=(i,)) for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(3 * ANSWER_S)
        finally:
            self.release()
        after = host.stats()
        results = {}
        for kind, result in outcomes:
            results[(kind, result)] = results.get((kind, result), 0) + 1
        print("out of handles:", sorted(results.items()))
        self.assertEqual(len(outcomes), 2 * n)
        self.assertEqual([r for r in results if r[1] not in ("served", "temporary", "closed")], [], results)
        self.assertGreater(results.get(("pop3", "served"), 0) + results.get(("smtp", "served"), 0), 0, results)
        # Every client closed without a word was never handed to the plug-in.
        unrelayed = (after["accepted"] - before["accepted"]) - (after["queries"] - before["queries"])
        closed = results.get(("pop3", "closed"), 0) + results.get(("smtp", "closed"), 0)
        self.assertLessEqual(closed, unrelayed + after["relayfailed"] - before["relayfailed"], results)
        # Every mail acknowledged arrived, once; nothing else did.
        self.assertTrue(sink.wait_count(len(acked), 30))
        self.assertEqual(sorted(g[2] for g in sink.take()), sorted(acked))
        self.assertTrue(wait(lambda: host.mail_files() == [], 10), host.mail_files())


if __name__ == "__main__":
    main()
