"""qlhost.exe under Wine with the real clamd, aiosmtpd and Dovecot.

Run by CTest (tests/host/CMakeLists.txt), one CTest test per class:
  /usr/bin/python3 test_host.py <TestClass>
with QL_BUILD (the cross build folder) and WINEPREFIX set."""

import email
import pwd
import email.policy
import json
import os
import poplib
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True

from qlhostenv import (KILL_NOTICE, POP3_PASSWORD, POP3_USER, Clamd, DovecotPop3, QlHost, SmtpSink,  # noqa: E402
                       curl_submit, eicar, find_build, windows_path)
import samples  # noqa: E402
from testca import TestCA, TestPki  # noqa: E402

PATHS = find_build()


def new_host(workdir, sets):
    return QlHost(PATHS["exe"], PATHS["prefix"], PATHS["wine_run"], workdir).start(sets=sets)


def report_calls(host):
    with open(host.report, encoding="utf-8") as f:
        return [json.loads(l) for l in f]


class ClamdTest(unittest.TestCase):
    """Detections and removal by the real clamd, and a clamd that goes away
    and comes back while the host runs. The steps run in order."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qlhost-")
        cls.clamd = Clamd(cls.dir).start()
        cls.sink = SmtpSink().start()
        cls.host = new_host(cls.dir, ["clamd:address=127.0.0.1:%d" % cls.clamd.port, "clamd:retry=1",
                                      "clamd:timeout=3000", "front.smtp:server=127.0.0.1:%d" % cls.sink.port,
                                      "front.smtp:listen=0", "front.pop3:listen=0", "front.pop3:server=127.0.0.1:9"])
        cls.front = cls.host.fronts()["smtp"]

    @classmethod
    def tearDownClass(cls):
        cls.host.kill()
        cls.sink.stop()
        cls.clamd.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def submit(self, data):
        self.sink.take()
        rc, err = curl_submit(self.front, data, self.dir)
        self.assertEqual(rc, 0, err)
        got = self.sink.take()
        self.assertEqual(len(got), 1)
        return got[0][2]

    def test_1_infected_parts_are_replaced_and_clean_mail_passes_byte_for_byte(self):
        mails = dict(samples.samples())
        for key, part in (("eicar-attachment", "tool.com"), ("eicar-zip", "scans.zip")):
            with self.subTest(key):
                got = self.submit(mails[key])
                msg = email.message_from_bytes(got, policy=email.policy.default)
                self.assertTrue(str(msg["Subject"]).startswith(KILL_NOTICE), msg["Subject"])
                leaves = [p for p in msg.walk() if not p.is_multipart()]
                self.assertNotIn(eicar(), b"".join(p.get_payload(decode=True) or b"" for p in leaves))
                self.assertFalse([p for p in leaves if p.get_filename() == part])
                notices = [p for p in leaves if p.get_content_type() == "text/plain"
                           and ('"%s" was removed' % part) in p.get_content()]
                self.assertEqual(len(notices), 1)
                # The part beside it stays as it was.
                self.assertIn("in the archive" if key == "eicar-zip" else "Run it once", got.decode())
                calls = report_calls(self.host)
                self.assertIn(part, [c.get("szVirusName") for c in calls if c["call"] == "ReportVirusRecord"])
                self.assertIn((0, part), [(c["code"], c["virusName"]) for c in calls if c["call"] == "ReportScanResult"])
        # Text with no header and no parts to take out: the mail as a whole gives way.
        got = self.submit(eicar() + b"\r\n")
        self.assertNotIn(eicar(), got)
        self.assertIn(b"This mail was removed: ClamAV found Eicar-Test-Signature", got)
        self.assertTrue(str(email.message_from_bytes(got, policy=email.policy.default)["Subject"]).startswith(KILL_NOTICE))
        self.assertEqual(self.submit(mails["clean"]), mails["clean"])
        self.assertEqual([s["outcome"] for s in self.host.wait_summaries(4)],
                         ["cleaned", "cleaned", "cleaned", "delivered"])

    def test_2_without_clamd_mail_is_delivered_and_logged_once(self):
        self.clamd.stop()
        mails = dict(samples.samples())
        # As for any scan service that cannot be reached: delivered as it came.
        self.assertEqual(self.submit(mails["eicar-attachment"]), mails["eicar-attachment"])
        time.sleep(1.2)  # past the retry time: the next mail tries clamd again
        self.assertEqual(self.submit(mails["clean"]), mails["clean"])
        down = self.host.log_lines(r"clamd at 127\.0\.0\.1:%d does not answer" % self.clamd.port)
        self.assertEqual(len(down), 1, self.host.text())
        summaries = self.host.wait_summaries(6)
        self.assertEqual([s["outcome"] for s in summaries[4:]], ["delivered", "delivered"])
        self.assertTrue(all("not scanned: clamd" in s["notes"] for s in summaries[4:]), summaries)

    def test_3_detections_resume_when_clamd_is_back(self):
        self.clamd.start(port=self.clamd.port)
        time.sleep(1.2)
        got = self.submit(dict(samples.samples())["eicar-zip"])
        self.assertNotIn(b"PK\x03\x04", got)
        self.assertIn(KILL_NOTICE, got.decode())
        self.assertEqual(len(self.host.log_lines(r"clamd at .* answers again")), 1, self.host.text())
        self.assertEqual(self.host.wait_summaries(7)[6]["outcome"], "cleaned")
        stopped = self.host.interrupt()
        self.assertIn("all given back", stopped)


def recv_until(sock, marker, timeout=30):
    sock.settimeout(timeout)
    data = b""
    while marker not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class StopTest(unittest.TestCase):
    """Ctrl-C while POP3 sessions sit logged in and an SMTP mail is half captured."""

    def test_ctrl_c_with_sessions_open_leaves_nothing_behind(self):
        workdir = tempfile.mkdtemp(prefix="qlhost-")
        dovecot = DovecotPop3(workdir).start()
        dovecot.set_mailbox([dict(samples.samples())["clean"]])
        sink = SmtpSink().start()
        host = None
        clients = []
        try:
            host = new_host(workdir, ["front.pop3:server=127.0.0.1:%d" % dovecot.port, "front.pop3:listen=0",
                                      "front.smtp:server=127.0.0.1:%d" % sink.port, "front.smtp:listen=0",
                                      "clamd:address=127.0.0.1:9"])
            fronts = host.fronts()
            for _ in range(3):
                s = socket.create_connection(("127.0.0.1", fronts["pop3"]), timeout=30)
                self.assertTrue(recv_until(s, b"\r\n").startswith(b"+OK"))
                s.sendall(b"USER %s\r\n" % POP3_USER.encode())
                recv_until(s, b"\r\n")
                s.sendall(b"PASS %s\r\n" % POP3_PASSWORD.encode())
                self.assertTrue(recv_until(s, b"\r\n").startswith(b"+OK"))
                clients.append(s)
            s = socket.create_connection(("127.0.0.1", fronts["smtp"]), timeout=30)
            recv_until(s, b"\r\n")
            for line, code in ((b"HELO me", b"250"), (b"MAIL FROM:<a@example.test>", b"250"),
                               (b"RCPT TO:<b@example.test>", b"250"), (b"DATA", b"354")):
                s.sendall(line + b"\r\n")
                self.assertTrue(recv_until(s, b"\r\n").startswith(code))
            s.sendall(b"Subject: half a mail\r\n\r\nthe rest never comes")
            clients.append(s)
            # The half-captured mail is on disk before the stop.
            folder = os.path.join(PATHS["prefix"], "drive_c", "users", pwd.getpwuid(os.getuid()).pw_name, "Temp",
                                  "OruTemp", "MailMon")
            deadline = time.monotonic() + 20
            while not (os.path.isdir(folder) and os.listdir(folder)) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(os.path.isdir(folder) and os.listdir(folder), folder)

            stopped = host.interrupt()
            self.assertIn("threads left 0;", stopped)
            self.assertIn("references all given back", stopped)
            self.assertIn("mail files left 0", stopped)
            self.assertEqual(host.proc.returncode, 0)
            self.assertEqual(os.listdir(folder), [])
            self.assertEqual(sink.take(), [])
            for c in clients:
                c.settimeout(10)
                try:
                    rest = c.recv(4096)
                    while rest:
                        rest = c.recv(4096)
                except ConnectionError:
                    pass
        finally:
            for c in clients:
                c.close()
            if host:
                host.kill()
            sink.stop()
            dovecot.stop()
            shutil.rmtree(workdir, ignore_errors=True)


DRY_RUN_INI = """\
[host]
dry-run = 1
[scan]
enable = 0
[front.smtp]
protocol = smtp
server = 127.0.0.1:9
[audit.payroll]
subject = Payroll export
action = block
[keywords.secret]
keyword = top-secret-plan
action = block
"""


class DryRunTest(unittest.TestCase):
    """A dry run delivers what the rules would block, and says which rule would have."""

    def test_blocking_rules_only_record(self):
        workdir = tempfile.mkdtemp(prefix="qlhost-")
        sink = SmtpSink().start()
        host = None
        try:
            path = os.path.join(workdir, "dry.ini")
            with open(path, "w") as f:
                f.write(DRY_RUN_INI)
            host = QlHost(PATHS["exe"], PATHS["prefix"], PATHS["wine_run"], workdir).start(
                config=path, sets=["front.smtp:server=127.0.0.1:%d" % sink.port, "front.smtp:listen=0"])
            front = host.fronts()["smtp"]
            payroll = dict(samples.samples())["audit-block"]
            secret = samples.mail("Plans", [(samples.TEXT, "The top-secret-plan is ready.")])
            for data in (payroll, secret):
                sink.take()
                rc, err = curl_submit(front, data, workdir)
                self.assertEqual(rc, 0, err)
                self.assertEqual([m[2] for m in sink.take()], [data])
            lines = host.wait_summaries(2)
            self.assertEqual([l["outcome"] for l in lines], ["delivered", "delivered"])
            self.assertIn("dry run: audit.payroll would have blocked it", lines[0]["notes"])
            self.assertIn("dry run: keywords.secret would have blocked it (top-secret-plan)", lines[1]["notes"])
            calls = report_calls(host)
            self.assertEqual([c["action"] for c in calls if c["call"] == "ReportFilterEvent"], [1])
            self.assertEqual([c["pszKeyword"] for c in calls if c["call"] == "ReportKeywordHit"], ["top-secret-plan"])
            self.assertIn("all given back", host.interrupt())
        finally:
            if host:
                host.kill()
            sink.stop()
            shutil.rmtree(workdir, ignore_errors=True)


TLS_INI = """\
[clamd]
address = 127.0.0.1:9
[tls]
roots = {roots}
[front.pop3]
protocol = pop3
server = 127.0.0.1:{pop3}
[front.pop3s]
protocol = pop3s
server = 127.0.0.1:{pop3s}
[front.smtps]
protocol = smtps
server = 127.0.0.1:{smtps}
[front.submission]
protocol = smtp
server = 127.0.0.1:{submission}
[front.untrusted]
protocol = pop3s
server = 127.0.0.1:{untrusted}
"""


class LocalSmtp(smtplib.SMTP):
    """smtplib asking for "localhost" while it connects to 127.0.0.1 only."""

    def _get_socket(self, host, port, timeout):
        return super()._get_socket("127.0.0.1", port, timeout)


class LocalSmtpSsl(smtplib.SMTP_SSL):
    def _get_socket(self, host, port, timeout):
        return super()._get_socket("127.0.0.1", port, timeout)


class TlsTest(unittest.TestCase):
    """qlhost's side of mail over TLS: its CA made on first run and kept, the
    TLS of each session in the report, a server the plug-in refuses told in
    the report, and the INI read again while the host runs. In order."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qlhost-tls-")
        cls.pki = TestPki(os.path.join(cls.dir, "pki"))
        os.makedirs(os.path.join(cls.dir, "good"))
        os.makedirs(os.path.join(cls.dir, "bad"))
        cls.dovecot = DovecotPop3(os.path.join(cls.dir, "good"), tls=cls.pki.server).start()
        cls.rogue = DovecotPop3(os.path.join(cls.dir, "bad"), tls=cls.pki.untrusted).start()
        cls.sink = SmtpSink(tls=cls.pki.server).start()
        cls.ini = os.path.join(cls.dir, "qlhost.ini")
        cls.ini_text = TLS_INI.format(roots=windows_path(cls.pki.ca.cert), pop3=cls.dovecot.port,
                                      pop3s=cls.dovecot.tls_port, smtps=cls.sink.tls_port, submission=cls.sink.port,
                                      untrusted=cls.rogue.tls_port)
        with open(cls.ini, "w") as f:
            f.write(cls.ini_text)
        cls.host = None

    @classmethod
    def tearDownClass(cls):
        if cls.host:
            cls.host.kill()
        cls.sink.stop()
        cls.rogue.stop()
        cls.dovecot.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start(self):
        host = QlHost(PATHS["exe"], PATHS["prefix"], PATHS["wine_run"], self.dir)
        self.__class__.host = host.start(config=self.ini, sets=["front.%s:listen=0" % f for f in
                                                                ("pop3", "pop3s", "smtps", "submission", "untrusted")])
        if host.log_lines(r"TLS: the plug-in has no TLS interface"):
            host.kill()
            self.__class__.host = None
            raise unittest.SkipTest("the plug-in cannot do TLS yet")
        return host

    def stop(self):
        stopped = self.host.interrupt()
        self.host.kill()  # the process has ended: this closes its pipe
        self.assertIn("references all given back", stopped)
        self.__class__.host = None

    def ca(self):
        return os.path.join(self.dir, "qlhost-ca.pem")

    def test_1_the_ca_is_made_once_in_the_data_folder(self):
        host = self.start()
        cert, key = self.ca(), os.path.join(self.dir, "qlhost-ca.key")
        self.assertTrue(os.path.exists(cert) and os.path.exists(key))
        self.assertTrue(host.log_lines(r"TLS: made the CA "))
        advice = host.log_lines(r"certutil -addstore Root ")
        self.assertTrue(advice and windows_path(cert) in advice[0], advice)
        text = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-text"], stdout=subprocess.PIPE,
                              check=True).stdout.decode()
        self.assertIn("CA:TRUE", text)
        self.assertIn("P-256", text)
        self.assertIn("Certificate Sign", text)
        with open(key, "rb") as f:
            self.assertTrue(f.read().startswith(b"-----BEGIN PRIVATE KEY-----"))
        # Nobody but its user can read the key (Wine maps the file's ACL to the mode).
        self.assertEqual(os.stat(key).st_mode & 0o007, 0)
        self.stop()
        with open(cert, "rb") as f:
            before = f.read()
        host = self.start()
        self.assertFalse(host.log_lines(r"TLS: made the CA "))
        self.assertTrue(host.log_lines(r"TLS: the CA "))
        with open(cert, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_2_each_way_over_tls_and_its_report(self):
        host = self.host or self.start()
        fronts = host.fronts()
        mails = [dict(samples.samples())["clean"].replace(b"Subject: ", b"Subject: way %d " % i, 1) for i in range(4)]
        self.dovecot.set_mailbox(mails[:2])
        ctx = ssl.create_default_context(cafile=self.ca())
        p = poplib.POP3_SSL("127.0.0.1", fronts["pop3s"], context=ctx, timeout=60)
        self.assertIsNotNone(p)
        p.user(POP3_USER)
        p.pass_(POP3_PASSWORD)
        self.assertEqual(b"".join(l + b"\r\n" for l in p.retr(1)[1]), mails[0])
        p.quit()
        host.wait_summaries(1, 30)
        p = poplib.POP3("127.0.0.1", fronts["pop3"], timeout=60)
        p.stls(context=ctx)
        p.user(POP3_USER)
        p.pass_(POP3_PASSWORD)
        self.assertEqual(b"".join(l + b"\r\n" for l in p.retr(2)[1]), mails[1])
        p.quit()
        host.wait_summaries(2, 30)
        self.sink.take()
        with LocalSmtpSsl("localhost", fronts["smtps"], context=ctx, timeout=60) as s:
            s.sendmail("a@example.test", ["b@example.test"], mails[2])
        host.wait_summaries(3, 30)
        with LocalSmtp("localhost", fronts["submission"], timeout=60) as s:
            s.starttls(context=ctx)
            s.sendmail("a@example.test", ["b@example.test"], mails[3])
        host.wait_summaries(4, 30)
        self.assertEqual([m[2] for m in self.sink.take()], mails[2:])
        tls = [s["tls"] for s in host.summaries()[-4:]]
        self.assertEqual([t.split(" ")[0] for t in tls], ["TLSv1.3", "STARTTLS", "TLSv1.3", "STARTTLS"], tls)
        with open(host.report[:-len(".jsonl")] + ".html", encoding="utf-8") as f:
            page = f.read()
        self.assertIn("<th>TLS</th>", page)
        self.assertIn("<td>STARTTLS TLSv1.3</td>", page)

    def test_3_an_untrusted_server_is_refused_and_reported(self):
        host = self.host or self.start()
        self.rogue.set_mailbox([dict(samples.samples())["clean"]])
        ctx = ssl.create_default_context(cafile=self.ca())
        with self.assertRaises((poplib.error_proto, ssl.SSLError, OSError, EOFError)):
            p = poplib.POP3_SSL("127.0.0.1", host.fronts()["untrusted"], context=ctx, timeout=30)
            p.user(POP3_USER)
        self.assertEqual(self.rogue.logins(), [])
        host.wait_line(lambda l: "TLS failure (server, untrusted)" in l, 20)
        with open(host.report, encoding="utf-8") as f:
            told = [json.loads(l) for l in f if "ReportTlsFailure" in l]
        self.assertEqual([(t["side"], t["reason_name"], t["server_name"]) for t in told],
                         [("server", "untrusted", "127.0.0.1")], told)
        with open(host.report[:-len(".jsonl")] + ".html", encoding="utf-8") as f:
            self.assertIn("TLS failure (server, untrusted) with 127.0.0.1", f.read())

    def test_4_the_ini_is_read_again_when_it_changes(self):
        host = self.host or self.start()
        mail = dict(samples.samples())["clean"].replace(b"Subject: ", b"Subject: RELOADED ", 1)
        start = len(host.lines)
        with open(self.ini, "w") as f:
            f.write(self.ini_text + "[audit.reloaded]\nsubject = RELOADED*\naction = block\n")
        host.wait_line(lambda l: "taken again: 1 audit policies" in l, 20, start=start)
        ctx = ssl.create_default_context(cafile=self.ca())
        self.sink.take()
        with self.assertRaises(smtplib.SMTPException):
            with LocalSmtp("localhost", host.fronts()["submission"], timeout=60) as s:
                s.starttls(context=ctx)
                s.sendmail("a@example.test", ["b@example.test"], mail)
        self.assertEqual(self.sink.take(), [])
        # A broken file is named and the rules in force stay.
        start = len(host.lines)
        with open(self.ini, "a") as f:
            f.write("[audit.broken]\naction = drop\n")
        host.wait_line(lambda l: "configuration changed but not taken" in l, 20, start=start)
        self.assertTrue(host.log_lines(r"qlhost.ini:\d+: action = drop: expected record or block"))
        with self.assertRaises(smtplib.SMTPException):
            with LocalSmtp("localhost", host.fronts()["submission"], timeout=60) as s:
                s.starttls(context=ctx)
                s.sendmail("a@example.test", ["b@example.test"], mail)
        self.stop()
        with open(self.ini, "w") as f:
            f.write(self.ini_text)

    def test_5_a_ca_of_the_ini_signs_what_clients_see(self):
        own = TestCA(os.path.join(self.dir, "own"), "company CA")
        host = QlHost(PATHS["exe"], PATHS["prefix"], PATHS["wine_run"], self.dir)
        self.__class__.host = host.start(config=self.ini, sets=[
            "tls:ca=" + windows_path(own.cert), "tls:ca-key=" + windows_path(own.key),
            "front.pop3s:listen=0", "front.pop3:listen=0", "front.smtps:listen=0", "front.submission:listen=0",
            "front.untrusted:listen=0"])
        self.assertTrue(host.log_lines(r"TLS: the CA .*own"))
        self.dovecot.set_mailbox([dict(samples.samples())["clean"]])
        p = poplib.POP3_SSL("127.0.0.1", host.fronts()["pop3s"], context=own.client_context(), timeout=60)
        p.user(POP3_USER)
        p.pass_(POP3_PASSWORD)
        self.assertEqual(b"".join(l + b"\r\n" for l in p.retr(1)[1]), dict(samples.samples())["clean"])
        p.quit()
        self.stop()


class ConfigTest(unittest.TestCase):
    def test_a_broken_file_keeps_the_host_from_starting(self):
        workdir = tempfile.mkdtemp(prefix="qlhost-")
        try:
            path = os.path.join(workdir, "broken.ini")
            with open(path, "w") as f:
                f.write("[scan]\nenable = 1\nreport-mode = often\n")
            r = subprocess.run([PATHS["wine_run"], PATHS["prefix"], PATHS["exe"], "--config", windows_path(path)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            out = r.stdout.decode("utf-8", "replace")
            self.assertEqual(r.returncode, 2, out)
            self.assertIn("broken.ini:3: report-mode = often: expected 0, 1 or 2", out)
            self.assertIn("not started", out)
            self.assertNotIn("ready", out)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
