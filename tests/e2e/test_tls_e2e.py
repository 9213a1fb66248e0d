"""Mail over TLS end to end through qlmailmon.dll under Wine: Dovecot with TLS
required (TLS 1.3; implicit on its POP3S port, STLS on the plain one) and
aiosmtpd with STARTTLS and an implicit-TLS listener, certificates from a
test CA; clients (raw sockets, poplib/smtplib, curl) that trust the host's
CA, which the plug-in signs its certificates with.

  /usr/bin/python3 test_tls_e2e.py <TestClass>
with the environment test_e2e.py needs. A class that needs the plug-in's TLS
is skipped, with the reason, when the host program cannot turn it on."""

import os
import poplib
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True

import corpus  # noqa: E402
from e2ecase import (DLL, HOST_EXE, PREFIX, WINE_RUN, BaseStack, E2ECase, main, pop3_message,  # noqa: E402
                     smtp_normalised)
from hostproc import MailHost, to_windows_path  # noqa: E402
from mailservers import POP3_PASSWORD, POP3_USER, DovecotPop3, SmtpSink  # noqa: E402
from rawclients import Pop3, Smtp, wait  # noqa: E402
from testca import TestCA, TestPki  # noqa: E402
import test_e2e_scan as scan  # noqa: E402

poplib._MAXLINE = 1 << 20
NOTICE = b"This email is filtered by quillon oru"
OPEN = "2\t0\t9999999999\t0\t0\t0"  # a keyword window open until 2286
SENDER, RECIPIENT = "alice@example.test", "bob@example.test"
# The four ways a client reaches its server over TLS.
CHANNELS = ("pop3s", "stls", "smtps", "starttls")


class LocalSmtp(smtplib.SMTP):
    """smtplib asking for "localhost" (SNI, the name it checks) while it
    connects to 127.0.0.1 only."""

    def _get_socket(self, host, port, timeout):
        return super()._get_socket("127.0.0.1", port, timeout)


class LocalSmtpSsl(smtplib.SMTP_SSL):
    def _get_socket(self, host, port, timeout):
        return super()._get_socket("127.0.0.1", port, timeout)


class TlsStack(BaseStack):
    """Servers by name, the host program with the plug-in before each, and
    the certificates: the servers' CA (the plug-in trusts it as an extra
    root) and the host's CA (the clients trust it).

    servers: name -> ("pop3" | "smtp", server certificate or None); each
    POP3 name gives fronts "<name>" (plain, STLS) and "<name>s" (implicit),
    each SMTP name "<name>" (plain, STARTTLS) and "<name>s" when it has TLS."""

    def __init__(self, servers, tls_on=True, switches=()):
        self.dir = tempfile.mkdtemp(prefix="qltls-")
        self.pki = TestPki(self.dir)
        self.host_ca = TestCA(self.dir, "qlhost test CA")
        self.servers, self.fronts, self.host = {}, {}, None
        try:
            ports = []
            for name, (kind, cert) in servers.items():
                cert = getattr(self.pki, cert) if isinstance(cert, str) else cert
                if kind == "pop3":
                    os.makedirs(os.path.join(self.dir, name))
                    srv = DovecotPop3(os.path.join(self.dir, name), tls=cert).start()
                else:
                    srv = SmtpSink(tls=cert).start()
                self.servers[name] = srv
                ports.append((name, kind, srv.port))
                if srv.tls_port and tls_on:
                    ports.append((name + "s", kind + "s", srv.tls_port))
            args = list(switches)
            if tls_on:
                args += ["tlsca=" + to_windows_path(self.host_ca.cert), "tlskey=" + to_windows_path(self.host_ca.key),
                         "tlsroots=" + to_windows_path(self.pki.ca.cert)]
            self.host = MailHost(HOST_EXE, DLL, [(k, p) for _, k, p in ports], PREFIX, WINE_RUN, self.dir, args)
            try:
                self.host.start()
            except RuntimeError as e:
                if "TLS" in str(e):
                    raise unittest.SkipTest("the plug-in cannot do TLS yet: %s" % e)
                raise
            if not self.host.tls_interface:
                # Even with TLS off the plug-in must know TLS to pass it through.
                raise unittest.SkipTest("the plug-in cannot do TLS yet: it has no TLS interface")
            self.fronts = {name: front for (name, _, _), front in zip(ports, self.host.fronts)}
        except BaseException:
            self.close()
            raise

    def client(self):
        """What a client that trusts the host's CA checks the plug-in with."""
        return self.host_ca.client_context()

    def tls_command(self):
        """mailhost's TLS command that turns the plug-in's TLS on as the switches did."""
        return "TLS %s %s %s" % (to_windows_path(self.host_ca.cert), to_windows_path(self.host_ca.key),
                                 to_windows_path(self.pki.ca.cert))

    def tls_failures(self):
        """The TLS failures the host was told, "<type>,<side>,<reason code>,<name>,<server port>,<reason>"."""
        return [l[8:] for l in self.host.command("TLSFAILS", "END") if l.startswith("TLSFAIL ")]

    def started_servers(self):
        return list(getattr(self, "servers", {}).values())

    # ---- one mail each way, by each channel ----

    def retrieve(self, name, channel, messages, context=None):
        """Sets the mailbox of POP3 server `name` and fetches every message
        through its front by channel "pop3s" or "stls"; the RETR replies."""
        self.servers[name].set_mailbox(messages)
        context = context or self.client()
        if channel == "pop3s":
            c = Pop3(self.fronts[name + "s"], tls=context)
        else:
            c = Pop3(self.fronts[name], stls=context)
        try:
            return [c.retr(i) for i in range(1, len(messages) + 1)]
        finally:
            c.quit()

    def submit(self, name, channel, messages, context=None):
        """Sends each message by smtplib through the front of SMTP server
        `name` by channel "smtps" or "starttls"; raises what smtplib raises."""
        context = context or self.client()
        if channel == "smtps":
            s = LocalSmtpSsl("localhost", self.fronts[name + "s"], context=context, timeout=120)
        else:
            s = LocalSmtp("localhost", self.fronts[name], timeout=120)
        with s:
            if channel == "starttls":
                s.starttls(context=context)
            for m in messages:
                s.sendmail(SENDER, [RECIPIENT], m)

    def direct(self, name, messages):
        """The RETR replies the POP3 server itself gives, over its own TLS."""
        self.servers[name].set_mailbox(messages)
        c = Pop3(self.servers[name].tls_port, tls=self.pki.ca.client_context())
        try:
            return [c.retr(i) for i in range(1, len(messages) + 1)]
        finally:
            c.quit()


def tls_case(servers, tls_on=True, switches=()):
    """A test class with its own stack of these servers."""

    class Case(E2ECase):
        needs_plugin = "TLS ends at the plug-in"

        @classmethod
        def make_stack(cls):
            return TlsStack(servers, tls_on, switches)

    return Case


GOOD = {"pop": ("pop3", "server"), "smtp": ("smtp", "server")}


class CorpusTest(tls_case(GOOD)):
    """Every corpus mail byte for byte, by each of the four channels."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.msgs = corpus.generated() + [corpus.twenty_mb(), corpus.many_lines()] + corpus.fixtures()

    def test_every_mail_by_each_channel(self):
        direct = self.stack.direct("pop", [m for _, m in self.msgs])
        for channel in CHANNELS:
            with self.subTest(channel=channel):
                pop3 = channel in ("pop3s", "stls")
                # Each mail is captured for its check, not only relayed.
                captured = "OnRecvFileEnd!" if pop3 else "Setp to MAIL_STEP_SMTP_LOCAL_DATA"
                before = self.stack.log_count(captured)
                if pop3:
                    got = self.stack.retrieve("pop", channel, [m for _, m in self.msgs])
                    for (name, _), d, g in zip(self.msgs, direct, got):
                        self.assertSameBytes(g, d, "%s %s" % (channel, name))
                else:
                    sink = self.stack.servers["smtp"]
                    sink.take()
                    self.stack.submit("smtp", channel, [smtp_normalised(m) for _, m in self.msgs])
                    self.assertTrue(sink.wait_count(len(self.msgs), 120))
                    got = sink.take_channels()
                    for (name, m), ((_, _, data), how) in zip(self.msgs, got):
                        self.assertEqual(how, "implicit" if channel == "smtps" else "starttls", name)
                        self.assertSameBytes(data, smtp_normalised(m), "%s %s" % (channel, name))
                self.assertEqual(self.stack.log_count(captured) - before, len(self.msgs))
        # The server saw TLS on every login, never plain text; the plug-in
        # took TLS on for the name the clients asked for.
        self.assertEqual(set(self.stack.servers["pop"].logins()), {"TLS"})
        self.assertGreater(self.stack.log_count("TLS on for localhost"), 0)

    def test_curl_by_each_channel(self):
        """curl trusting the host's CA: pop3s:// and pop3:// with STLS
        required; smtps:// and smtp:// with STARTTLS required."""
        message = corpus.small_batch(1, "curl over TLS")[0]
        self.stack.servers["pop"].set_mailbox([message])
        ca = self.stack.host_ca.cert
        for scheme, front in (("pop3s", self.stack.fronts["pops"]), ("pop3", self.stack.fronts["pop"])):
            with self.subTest(scheme=scheme):
                r = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", ca, "--ssl-reqd",
                                    "--resolve", "localhost:%d:127.0.0.1" % front,
                                    "%s://%s:%s@localhost:%d/1" % (scheme, POP3_USER, POP3_PASSWORD, front)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, message)
        path = os.path.join(self.stack.dir, "curl.eml")
        with open(path, "wb") as f:
            f.write(message)
        sink = self.stack.servers["smtp"]
        for scheme, front, how in (("smtps", self.stack.fronts["smtps"], "implicit"),
                                   ("smtp", self.stack.fronts["smtp"], "starttls")):
            with self.subTest(scheme=scheme):
                sink.take()
                r = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", ca, "--ssl-reqd",
                                    "--resolve", "localhost:%d:127.0.0.1" % front, "%s://localhost:%d" % (scheme, front),
                                    "--mail-from", SENDER, "--mail-rcpt", RECIPIENT, "--upload-file", path],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(sink.wait_count(1, 30))
                (_, _, data), channel = sink.take_channels()[0]
                self.assertEqual((data, channel), (message, how))


class VerdictsTest(tls_case(GOOD, switches=["scan=1,1,1,0"])):
    """The checks see mail that came over TLS: a virus removed, an audit
    policy that blocks, a keyword rule that masks; each with its report."""

    def through(self, channel, message):
        """("delivered", the mail as it arrived) or ("refused", the error)."""
        if channel in ("pop3s", "stls"):
            return "delivered", pop3_message(self.stack.retrieve("pop", channel, [message])[0])
        sink = self.stack.servers["smtp"]
        sink.take()
        try:
            self.stack.submit("smtp", channel, [message])
        except smtplib.SMTPException as e:
            self.assertFalse(sink.wait_count(1, 3), "refused, yet the server has it")
            return "refused", e
        self.assertTrue(sink.wait_count(1, 30))
        return "delivered", sink.take()[0][2]

    def test_virus_is_removed_and_reported(self):
        self.filter("options\t0\t0")
        for channel in CHANNELS:
            with self.subTest(channel=channel):
                self.heard_until(lambda h: True, 0)  # what came before is not this case's
                outcome = self.through(channel, scan.make_mail())
                self.assertEqual(outcome[0], "delivered", outcome)
                msg = scan.parse(outcome[1])
                self.assertEqual(str(msg["Subject"]), scan.KILLED + scan.SUBJECT)
                self.assertFalse(any(scan.EICAR in p for p in scan.decoded_parts(msg)))
                heard = self.heard_until(lambda h: h["results"])
                self.assertEqual(len(heard["virus"]), 1, heard)
                self.assertEqual(heard["virus"][0]["name"], "eicar.com")
                self.assertEqual([r["code"] for r in heard["results"]], [scan.RESULT_REMOVED])

    def test_audit_block_and_keyword_mask(self):
        self.filter("savemailfile\t0", "policy\t3\tBLOCKME\t\t\t0\t1", "options\t1\t0",
                    "rule\t2\t" + OPEN + "\t0\t2\ttopsecret")
        blocked = scan.make_mail("please BLOCKME now", infected=False)
        masked = scan.make_mail("plans", infected=False).replace(scan.BODY.encode(), b"the topsecret plan")
        for channel in CHANNELS:
            pop3 = channel in ("pop3s", "stls")
            with self.subTest(channel=channel, case="audit block"):
                before = len(self.calls())
                outcome = self.through(channel, blocked)
                if pop3:
                    self.assertEqual(outcome[0], "delivered")
                    self.assertTrue(outcome[1].endswith(NOTICE + b"\r\n"), outcome[1][-200:])
                else:
                    self.assertEqual(outcome[0], "refused")
                want = "ReportFilterEvent(%d,please BLOCKME now,%s,%s,2)" % (int(pop3), scan.SENDER, scan.RECIPIENT)
                wait(lambda: want in self.calls()[before:], 20, 0.2)
                self.assertIn(want, self.calls()[before:])
            with self.subTest(channel=channel, case="keyword mask"):
                before = len(self.calls())
                outcome = self.through(channel, masked)
                self.assertEqual(outcome[0], "delivered")
                self.assertIn(b"the ********* plan", outcome[1])
                self.assertNotIn(b"topsecret", outcome[1])
                wait(lambda: any(c.startswith("ReportKeywordSummary(topsecret") for c in self.calls()[before:]), 20, 0.2)
                self.assertTrue(any(c.startswith("ReportKeywordSummary(topsecret") for c in self.calls()[before:]))


BAD_SERVERS = {"good": ("pop3", "server"), "goodsmtp": ("smtp", "server")}
for _bad in ("untrusted", "wrong_host", "expired"):
    BAD_SERVERS[_bad] = ("pop3", _bad)
    BAD_SERVERS[_bad + "smtp"] = ("smtp", _bad)


class ServerCertificateTest(tls_case(BAD_SERVERS)):
    """A server whose certificate does not pass a careful client's check:
    the client gets a clear refusal, nothing is delivered, the host is told
    once with the reason."""

    # certificate -> (MAIL_TLS_FAIL_* the host is told, words one of which the refusal says)
    REASONS = {"untrusted": (1, (b"",)), "wrong_host": (2, (b"not for localhost", b"hostname mismatch")),
               "expired": (3, (b"expired",))}
    TYPES = {"pop3s": 2, "stls": 1, "smtps": 3, "starttls": 0}
    # After STLS or STARTTLS a chain that fails is known before the client's
    # handshake, and refused in plain text; a name that does not match only
    # from the client's hello, and refused inside TLS. On a port of TLS from
    # the first byte every refusal comes inside TLS.
    KNOWN_AFTER_HELLO = ("wrong_host",)

    def test_each_bad_certificate_by_each_channel(self):
        message = corpus.small_batch(1, "must not pass")[0]
        for bad, (reason, words) in self.REASONS.items():
            for channel in CHANNELS:
                with self.subTest(certificate=bad, channel=channel):
                    before = len(self.stack.tls_failures())
                    refusal = self.refused(bad, channel, message)
                    if refusal is not None:
                        self.assertIn(b"server certificate rejected: ", refusal)
                        self.assertTrue(any(w in refusal for w in words), refusal)
                    self.assertTrue(wait(lambda: len(self.stack.tls_failures()) > before, 10))
                    told = self.stack.tls_failures()[before:]
                    self.assertEqual(len(told), 1, told)
                    mail_type, side, code = (int(v) for v in told[0].split(",")[:3])
                    self.assertEqual((mail_type, side, code), (self.TYPES[channel], 1, reason), told)
        # The good servers still work beside them.
        got = self.stack.retrieve("good", "pop3s", [message])
        self.assertEqual(pop3_message(got[0]), message)

    def after_tls_command(self, bad, conn, reply, prefix):
        """The refusal the client reads after its STLS or STARTTLS got `reply`:
        that reply itself, or, after a positive one, the reply to its next
        command inside TLS."""
        if bad not in self.KNOWN_AFTER_HELLO:
            self.assertTrue(reply.startswith(prefix), reply)
            return reply
        self.assertTrue(reply.startswith(b"+OK") or reply.startswith(b"220"), reply)
        try:
            conn.start_tls(self.stack.client())
            if prefix.startswith(b"454"):
                line = conn.command(b"EHLO client.test")
            else:
                conn.send(b"CAPA\r\n")
                line = conn.line()
        except (ssl.SSLError, OSError, EOFError) as e:
            self.fail("the session ended without a refusal: %r" % e)
        self.assertTrue(line.startswith(prefix), line)
        return line

    def refused(self, bad, channel, message):
        """Tries the server by channel; the refusal the client read (None
        when the session ended without one). Nothing may be delivered."""
        ctx = self.stack.client()
        refusal = None
        if channel in ("pop3s", "stls"):
            srv = self.stack.servers[bad]
            srv.set_mailbox([message])
            if channel == "stls":
                c = Pop3(self.stack.fronts[bad], login=False)
                c.send(b"STLS\r\n")
                refusal = self.after_tls_command(bad, c, c.line(), b"-ERR [SYS/PERM] ")
                c.close()
            else:
                # The client's handshake is finished so that the refusal
                # reaches it, inside TLS, in place of the greeting.
                c = Pop3(self.stack.fronts[bad + "s"], login=False, tls=ctx)
                refusal = c.greeting
                c.close()
                self.assertTrue(refusal.startswith(b"-ERR [SYS/PERM] "), refusal)
            self.assertEqual(srv.logins(), [])
            return refusal
        sink = self.stack.servers[bad + "smtp"]
        sink.take()
        if channel == "starttls":
            c = Smtp(self.stack.fronts[bad + "smtp"])
            c.command(b"EHLO client.test")
            refusal = self.after_tls_command(bad, c, c.command(b"STARTTLS"), b"454 TLS not available: ")
            c.close()
        else:
            with self.assertRaises((ssl.SSLError, OSError, smtplib.SMTPException)) as raised:
                self.stack.submit(bad + "smtp", "smtps", [message])
            refusal = str(raised.exception).encode()
        self.assertFalse(sink.wait_count(1, 2))
        return refusal if channel != "smtps" else None


class ClientDistrustTest(tls_case(GOOD)):
    """A client that does not trust the host's CA: it ends the handshake;
    the plug-in logs it with the client's alert, and nothing is lost. A
    client that speaks plain text to a port of TLS: the session ends."""

    def test_client_refuses_the_plugin_certificate(self):
        message = corpus.small_batch(1, "kept")[0]
        before = len(self.stack.tls_failures())
        stranger = TestCA(self.stack.dir, "stranger CA").client_context()
        for channel in CHANNELS:
            with self.subTest(channel=channel):
                sink = self.stack.servers["smtp"]
                sink.take()
                with self.assertRaises(ssl.SSLCertVerificationError):
                    if channel in ("pop3s", "stls"):
                        self.stack.retrieve("pop", channel, [message], context=stranger)
                    else:
                        self.stack.submit("smtp", channel, [message], context=stranger)
                self.assertFalse(sink.wait_count(1, 1))
        # Nothing lost: the mail is still on the server, and a trusting client gets it.
        got = self.stack.retrieve("pop", "pop3s", [message])
        self.assertEqual(pop3_message(got[0]), message)
        # Each refusal is logged with the client's alert and told to the host.
        self.assertTrue(wait(lambda: self.stack.log_count("alert") >= 4, 10))
        alerts = [l for l in self.stack.log() if "alert" in l]
        self.assertTrue(all("unknown ca" in l.lower() for l in alerts), alerts)
        told = self.stack.tls_failures()[before:]
        self.assertEqual(sorted(tuple(int(v) for v in t.split(",")[:3]) for t in told),
                         [(0, 2, 6), (1, 2, 6), (2, 2, 6), (3, 2, 6)], told)

    def test_plain_text_to_a_tls_port_ends_the_session(self):
        for front, command in (("pops", b"CAPA\r\n"), ("smtps", b"EHLO client.test\r\n")):
            with self.subTest(port=front):
                before = self.stack.log_count("plain text where TLS was due")
                with socket.create_connection(("127.0.0.1", self.stack.fronts[front]), timeout=20) as s:
                    s.sendall(command)
                    self.assertEqual(s.recv(100), b"")
                self.assertTrue(wait(lambda: self.stack.log_count("plain text where TLS was due") > before, 10))


class StarttlsRefusedTest(tls_case({"pop": ("pop3", None), "smtp": ("smtp", None)})):
    """A server without TLS refuses STLS and STARTTLS; the refusal reaches
    the client, which goes on in plain text, and the mail is checked as ever."""

    def test_refusal_reaches_the_client_which_goes_on(self):
        message = corpus.small_batch(1, "plain after a refusal")[0]
        self.stack.servers["pop"].set_mailbox([message])
        c = Pop3(self.stack.fronts["pop"], login=False)
        c.send(b"STLS\r\n")
        self.assertTrue(c.line().startswith(b"-ERR"))
        c.send(b"USER %s\r\nPASS %s\r\n" % (POP3_USER.encode(), POP3_PASSWORD.encode()))
        self.assertTrue(c.line().startswith(b"+OK") and c.line().startswith(b"+OK"))
        self.assertEqual(pop3_message(c.retr(1)), message)
        c.quit()

        sink = self.stack.servers["smtp"]
        sink.take()
        with smtplib.SMTP("127.0.0.1", self.stack.fronts["smtp"], timeout=60) as s:
            s.ehlo()
            code, _ = s.docmd("STARTTLS")
            self.assertEqual(code, 454)
            s.sendmail(SENDER, [RECIPIENT], message)
        self.assertTrue(sink.wait_count(1, 30))
        self.assertEqual(sink.take_channels()[0][0][2], message)
        # Both mails were captured and checked.
        self.assertEqual(self.stack.log_count("OnRecvFileEnd!"), 1)
        self.assertEqual(self.stack.log_count("Setp to MAIL_STEP_SMTP_LOCAL_DATA"), 1)


class OffTest(tls_case(GOOD, tls_on=False)):
    """TLS off: STLS and STARTTLS go to the server, the client's TLS runs
    through untouched to the server, and no TLS byte is read as a command."""

    def test_stls_and_starttls_pass_through(self):
        message = corpus.small_batch(1, "end to end TLS")[0]
        servers_ca = self.stack.pki.ca.client_context()
        self.stack.servers["pop"].set_mailbox([message])
        c = Pop3(self.stack.fronts["pop"], stls=servers_ca)
        self.assertEqual(pop3_message(c.retr(1)), message)
        c.quit()
        self.assertEqual(self.stack.servers["pop"].logins(), ["TLS"])

        sink = self.stack.servers["smtp"]
        sink.take()
        with LocalSmtp("localhost", self.stack.fronts["smtp"], timeout=60) as s:
            s.starttls(context=servers_ca)
            s.sendmail(SENDER, [RECIPIENT], message)
        self.assertTrue(sink.wait_count(1, 30))
        self.assertEqual(sink.take_channels(), [((SENDER, [RECIPIENT], message), "starttls")])
        # Nothing captured, no TLS record taken for a command or a mail.
        self.assertEqual(self.stack.log_count("OnRecvFileEnd!"), 0)
        self.assertEqual(self.stack.log_count("Setp to MAIL_STEP_SMTP_LOCAL_DATA"), 0)
        self.assertEqual(self.stack.host.mail_files(), [])


class SwitchTest(tls_case(GOOD)):
    """TLS turned off while the plug-in runs: STLS and STARTTLS go to the
    servers and the client's TLS runs through untouched, a 4 MB mail each
    way, nothing captured; turned on again, the plug-in takes TLS over."""

    def test_tls_off_and_on_again(self):
        message = corpus.many_lines()[1]
        servers_ca = self.stack.pki.ca.client_context()
        sink = self.stack.servers["smtp"]
        self.command("TLS off", "TLS OK")
        captured = self.stack.log_count("OnRecvFileEnd!"), self.stack.log_count("Setp to MAIL_STEP_SMTP_LOCAL_DATA")
        try:
            self.stack.servers["pop"].set_mailbox([message])
            c = Pop3(self.stack.fronts["pop"], stls=servers_ca, timeout=120)
            self.assertSameBytes(pop3_message(c.retr(1)), message, "STLS")
            c.quit()
            sink.take()
            self.stack.submit("smtp", "starttls", [message], context=servers_ca)
            self.assertTrue(sink.wait_count(1, 60))
            self.assertEqual(sink.take_channels(), [((SENDER, [RECIPIENT], message), "starttls")])
        finally:
            self.command(self.stack.tls_command(), "TLS OK")
        self.assertGreaterEqual(self.stack.log_count("the session goes on unchecked"), 2)
        self.assertEqual((self.stack.log_count("OnRecvFileEnd!"),
                          self.stack.log_count("Setp to MAIL_STEP_SMTP_LOCAL_DATA")), captured,
                         "TLS bytes were taken for a mail")
        got = self.stack.retrieve("pop", "pop3s", [message])
        self.assertSameBytes(pop3_message(got[0]), message, "POP3S once TLS is on again")
        self.assertEqual(self.stack.log_count("OnRecvFileEnd!"), captured[0] + 1)


class LoadTest(tls_case(GOOD)):
    """500 TLS sessions at once, each channel in turn, every mail intact."""

    def test_500_concurrent_tls_sessions(self):
        n = 500
        pop_msgs = corpus.small_batch(n // 2, "tls load pop3", 4000)
        smtp_msgs = corpus.small_batch(n // 2, "tls load smtp", 4000)
        self.stack.servers["pop"].set_mailbox(pop_msgs)
        ctx = self.stack.client()
        results, errors = {}, []
        start = threading.Barrier(n)

        def retrieve(i):
            try:
                start.wait(60)
                channel = "pop3s" if i % 2 else "stls"
                if channel == "pop3s":
                    c = Pop3(self.stack.fronts["pops"], tls=ctx, timeout=240)
                else:
                    c = Pop3(self.stack.fronts["pop"], stls=ctx, timeout=240)
                results[i] = c.retr(i + 1)
                c.quit()
            except Exception as e:  # noqa: BLE001
                errors.append(("pop3", i, repr(e)))

        def submit(i):
            try:
                start.wait(60)
                self.stack.submit("smtp", "smtps" if i % 2 else "starttls", [smtp_msgs[i]])
            except Exception as e:  # noqa: BLE001
                errors.append(("smtp", i, repr(e)))

        threads = [threading.Thread(target=retrieve, args=(i,)) for i in range(n // 2)]
        threads += [threading.Thread(target=submit, args=(i,)) for i in range(n // 2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(400)
        self.assertEqual(errors, [])
        for i in range(n // 2):
            self.assertEqual(pop3_message(results[i]), pop_msgs[i], "pop3 %d" % i)
        sink = self.stack.servers["smtp"]
        self.assertTrue(sink.wait_count(n // 2, 120))
        self.assertEqual(sorted(g[2] for g in sink.take()), sorted(smtp_msgs))
        self.assertEqual(self.stack.host.stats().get("relayfailed", 0), 0)


if __name__ == "__main__":
    main()
