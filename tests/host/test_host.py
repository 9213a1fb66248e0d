"""qlhost.exe under Wine with the real clamd, aiosmtpd and Dovecot.

Run by CTest (tests/host/CMakeLists.txt), one CTest test per class:
  /usr/bin/python3 test_host.py <TestClass>
with QL_BUILD (the cross build folder) and WINEPREFIX set."""

import email
import pwd
import email.policy
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True

from qlhostenv import (KILL_NOTICE, POP3_PASSWORD, POP3_USER, Clamd, DovecotPop3, QlHost, SmtpSink,  # noqa: E402
                       curl_submit, eicar, find_build, windows_path)
import samples  # noqa: E402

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
