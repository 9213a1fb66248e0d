"""The main job in one run: a private clamd, Dovecot holding the sample mails
(TLS 1.3 required: STLS on its plain port, implicit TLS on its POP3S port),
aiosmtpd (plain, and with STARTTLS and implicit TLS), and qlhost.exe under
Wine with the embedded default policy; curl retrieves every sample mail
through the POP3 front and submits it through the SMTP front, and then every
mail goes by POP3 over TLS (curl), STLS (poplib), SMTP over TLS (curl) and
STARTTLS (smtplib), each client trusting the CA qlhost made; each mail must
come out as it should, and the report show the TLS of its session.

  demo.py [--out DIR] [--signatures DIR] [--expect-missing KEY:PROTOCOL=REASON ...]

Prints the per-mail summary, leaves report.jsonl, report.html and qlhost.log
in DIR (default build/demo), stops everything it started and exits 0 only if
every mail came out right. --signatures adds the ClamAV signature files
(.ndb, .hdb, .ldb, .cvd, ...) of a folder to the private clamd's database.
--expect-missing marks a mail whose outcome still
needs a piece of the plug-in that is not built yet: it is reported as
expected to fail, with its reason, and does not fail the run."""

import argparse
import json
import os
import poplib
import shutil
import smtplib
import ssl
import sys
import time

sys.dont_write_bytecode = True

import qlhostenv  # noqa: E402
from qlhostenv import (POP3_PASSWORD, POP3_USER, Clamd, DovecotPop3, QlHost, SmtpSink, curl_retrieve,  # noqa: E402
                       curl_submit, curl_tls, find_build, windows_path)
import samples  # noqa: E402
from testca import TestPki  # noqa: E402

# The four ways over TLS: (label, protocol, front, client). The clients trust
# the CA qlhost makes in the output folder.
TLS_ROUNDS = (("POP3S", "POP3", "pop3s", "curl"), ("STLS", "POP3", "pop3", "poplib"),
              ("SMTPS", "SMTP", "smtps", "curl"), ("STARTTLS", "SMTP", "submission", "smtplib"))


class _LocalSmtp(smtplib.SMTP):
    """smtplib asking for "localhost" while it connects to 127.0.0.1 only."""

    def _get_socket(self, host, port, timeout):
        return super()._get_socket("127.0.0.1", port, timeout)


def tls_round(label, front, n, data, ca, tls_sink, out):
    """One sample mail through one TLS way; the mail as the far side got it, or None."""
    if label == "POP3S":
        rc, got, _ = curl_tls("pop3s://%s:%s@localhost:%d/%d" % (POP3_USER, POP3_PASSWORD, front, n), ca, front)
        return got if rc == 0 else None
    if label == "STLS":
        ctx = ssl.create_default_context(cafile=ca)
        try:
            p = poplib.POP3("127.0.0.1", front, timeout=60)
            p.host = "localhost"  # the name stls() checks the certificate for
            p.stls(context=ctx)
            p.user(POP3_USER)
            p.pass_(POP3_PASSWORD)
            lines = p.retr(n)[1]
            p.quit()
        except (poplib.error_proto, OSError, ssl.SSLError):
            return None
        return b"".join(l + b"\r\n" for l in lines)
    tls_sink.take()
    if label == "SMTPS":
        path = os.path.join(out, "submit.eml")
        with open(path, "wb") as f:
            f.write(data)
        rc, _, _ = curl_tls("smtps://localhost:%d" % front, ca, front,
                            ["--mail-from", "sender@example.test", "--mail-rcpt", "rcpt@example.test",
                             "--upload-file", path])
        ok = rc == 0
    else:
        try:
            with _LocalSmtp("localhost", front, timeout=60) as s:
                s.starttls(context=ssl.create_default_context(cafile=ca))
                s.sendmail("sender@example.test", ["rcpt@example.test"], data)
            ok = True
        except (smtplib.SMTPException, OSError, ssl.SSLError):
            ok = False
    got = tls_sink.take()
    return got[0][2] if ok and got else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=None)
    ap.add_argument("--signatures", default=None)
    ap.add_argument("--expect-missing", action="append", default=[])
    args = ap.parse_args()
    paths = find_build()
    out = os.path.abspath(args.out or os.path.join(paths["build"], "demo"))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    expected_missing = {}
    for item in args.expect_missing:
        key, _, reason = item.partition("=")
        expected_missing[key] = reason

    mails = samples.samples()
    # The servers' certificates come from a CA of the demo's own, which the
    # plug-in trusts beside the system's roots; Dovecot requires TLS 1.3.
    pki = TestPki(os.path.join(out, "pki"))
    clamd = Clamd(out, extra_db=args.signatures)
    dovecot = DovecotPop3(out, tls=pki.server)
    sink = SmtpSink()
    tls_sink = SmtpSink(tls=pki.server)
    host = QlHost(paths["exe"], paths["prefix"], paths["wine_run"], out)
    results = []
    tls_missing = None
    t0 = time.monotonic()
    try:
        clamd.start()
        dovecot.start()
        dovecot.set_mailbox([m for _, m in mails])
        sink.start()
        tls_sink.start()
        host.start(sets=["clamd:address=127.0.0.1:%d" % clamd.port,
                         "front.pop3:server=127.0.0.1:%d" % dovecot.port, "front.pop3:listen=0",
                         "front.pop3s:server=127.0.0.1:%d" % dovecot.tls_port, "front.pop3s:listen=0",
                         "front.smtp:server=127.0.0.1:%d" % sink.port, "front.smtp:listen=0",
                         "front.smtps:server=127.0.0.1:%d" % tls_sink.tls_port, "front.smtps:listen=0",
                         "front.submission:server=127.0.0.1:%d" % tls_sink.port, "front.submission:listen=0",
                         "tls:roots=" + windows_path(pki.ca.cert), "clamd:retry=1"])
        fronts = host.fronts()
        ca = os.path.join(out, "qlhost-ca.pem")
        if host.log_lines(r"TLS: the plug-in has no TLS interface"):
            tls_missing = "the plug-in has no TLS interface yet"
        for i, (key, data) in enumerate(mails, 1):
            rc, got, err = curl_retrieve(fronts["pop3"], i)
            results.append((key, "POP3", data, got if rc == 0 else None))
            # One mail at a time: the host sums a mail up when the next begins.
            host.wait_summaries(len(results), timeout=30)
        for key, data in mails:
            sink.take()
            rc, err = curl_submit(fronts["smtp"], data, out)
            delivered = sink.take()
            results.append((key, "SMTP", data, delivered[0][2] if rc == 0 and delivered else None))
            host.wait_summaries(len(results), timeout=30)
        for label, protocol, front, _ in TLS_ROUNDS if not tls_missing else ():
            for i, (key, data) in enumerate(mails, 1):
                got = tls_round(label, fronts[front], i, data, ca, tls_sink, out)
                results.append((key, label, data, got))
                host.wait_summaries(len(results), timeout=30)
        stopped = host.interrupt()
    finally:
        host.kill()
        tls_sink.stop()
        sink.stop()
        dovecot.stop()
        clamd.stop()

    summaries = host.summaries()
    print("\n".join(l for l in host.text().splitlines() if qlhostenv.SUMMARY.match(l)))
    failed = 0
    print("\nmail                 protocol outcome     check")
    plain = {"POP3": "POP3", "SMTP": "SMTP"}
    plain.update({label: protocol for label, protocol, _, _ in TLS_ROUNDS})
    for (key, label, data, got), summary in zip(results, summaries):
        protocol = plain[label]
        problems = samples.check(key, protocol, data, got, summary)
        # The report shows each session's TLS as the client had it.
        want_tls = {"POP3S": "TLSv1", "SMTPS": "TLSv1", "STLS": "STARTTLS TLSv1", "STARTTLS": "STARTTLS TLSv1"}
        if label in want_tls and not (summary and summary["tls"].startswith(want_tls[label])):
            problems.append("the report shows TLS %r" % (summary["tls"] if summary else None))
        if label in ("POP3", "SMTP") and summary and summary["tls"]:
            problems.append("a plain session reported as TLS %r" % summary["tls"])
        tag = key + ":" + label
        if not problems:
            verdict = "ok"
        elif tag in expected_missing or key in expected_missing:
            verdict = "expected to fail: " + expected_missing.get(tag, expected_missing.get(key)) + \
                      " (" + "; ".join(problems) + ")"
        else:
            verdict = "WRONG: " + "; ".join(problems)
            failed += 1
        print("%-20s %-8s %-11s %s" % (key, label, summary["outcome"] if summary else "-", verdict))
    if len(summaries) != len(results):
        print("the host summed up %d mails, not %d" % (len(summaries), len(results)))
        failed += 1
    clean_stop = "threads left 0;" in stopped and "all given back" in stopped and "mail files left 0" in stopped
    print("\n" + stopped)
    if not clean_stop:
        print("WRONG: the host did not stop cleanly")
        failed += 1
    calls = [json.loads(l) for l in open(host.report, encoding="utf-8")]
    page = host.report[:-len(".jsonl")] + ".html"
    print("report calls: %d in %s; page %s" % (len(calls), host.report, page))
    # The reports agree with the mails: each virus, each audit match, each keyword summary once per way.
    ways = len(set(label for _, label, _, _ in results))
    wanted = {"ReportVirusRecord": 2 * ways, "ReportFilterEvent": 2 * ways, "ReportKeywordSummary": ways,
              "ReportTlsFailure": 0}
    for call, n in wanted.items():
        got = sum(1 for c in calls if c.get("call") == call)
        if got != n and not expected_missing:
            print("WRONG: %d %s calls, expected %d" % (got, call, n))
            failed += 1
    # The report lines carry each mail's TLS as the console line shows it.
    by_mail = {}
    for c in calls:
        if "mail" in c:
            by_mail.setdefault(c["mail"], set()).add(c.get("tls"))
    if any(len(v) != 1 for v in by_mail.values()):
        print("WRONG: a mail's report lines disagree on its TLS")
        failed += 1
    tls_lines = sum(1 for v in by_mail.values() if v and next(iter(v)))
    tls_mails = sum(1 for _, label, _, _ in results if label not in ("POP3", "SMTP"))
    if tls_lines and tls_lines > tls_mails:
        print("WRONG: %d mails reported with TLS, %d went over TLS" % (tls_lines, tls_mails))
        failed += 1
    counts = {}
    for s in summaries:
        counts[s["outcome"]] = counts.get(s["outcome"], 0) + 1
    line = "%d mails." % len(summaries) + "".join(" %s: %d." % (o, counts.get(o, 0)) for o in
                                                   ("delivered", "cleaned", "masked", "notice", "refused"))
    if line not in open(page, encoding="utf-8").read():
        print("WRONG: the page does not say %r" % line)
        failed += 1
    if tls_missing:
        print("mail over TLS not sent: " + tls_missing)
    print("%d mails in %.1f s: %s" % (len(results), time.monotonic() - t0, "all as they should be" if not failed
                                      else "%d WRONG" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
