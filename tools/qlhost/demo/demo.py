"""The main job in one run: a private clamd, Dovecot holding the sample mails,
aiosmtpd, and qlhost.exe under Wine with the embedded default policy; curl
retrieves every sample mail through the POP3 front and submits it through
the SMTP front; each mail must come out as it should.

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
import shutil
import sys
import time

sys.dont_write_bytecode = True

import qlhostenv  # noqa: E402
from qlhostenv import Clamd, DovecotPop3, QlHost, SmtpSink, curl_retrieve, curl_submit, find_build  # noqa: E402
import samples  # noqa: E402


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
    clamd = Clamd(out, extra_db=args.signatures)
    dovecot = DovecotPop3(out)
    sink = SmtpSink()
    host = QlHost(paths["exe"], paths["prefix"], paths["wine_run"], out)
    results = []
    t0 = time.monotonic()
    try:
        clamd.start()
        dovecot.start()
        dovecot.set_mailbox([m for _, m in mails])
        sink.start()
        host.start(sets=["clamd:address=127.0.0.1:%d" % clamd.port,
                         "front.pop3:server=127.0.0.1:%d" % dovecot.port, "front.pop3:listen=0",
                         "front.smtp:server=127.0.0.1:%d" % sink.port, "front.smtp:listen=0",
                         "clamd:retry=1"])
        fronts = host.fronts()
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
        stopped = host.interrupt()
    finally:
        host.kill()
        sink.stop()
        dovecot.stop()
        clamd.stop()

    summaries = host.summaries()
    print("\n".join(l for l in host.text().splitlines() if qlhostenv.SUMMARY.match(l)))
    failed = 0
    print("\nmail                 protocol outcome     check")
    for (key, protocol, data, got), summary in zip(results, summaries):
        problems = samples.check(key, protocol, data, got, summary)
        tag = key + ":" + protocol
        if not problems:
            verdict = "ok"
        elif tag in expected_missing or key in expected_missing:
            verdict = "expected to fail: " + expected_missing.get(tag, expected_missing.get(key)) + \
                      " (" + "; ".join(problems) + ")"
        else:
            verdict = "WRONG: " + "; ".join(problems)
            failed += 1
        print("%-20s %-8s %-11s %s" % (key, protocol, summary["outcome"] if summary else "-", verdict))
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
    # The reports agree with the mails: each virus, each audit match, each keyword summary once.
    wanted = {"ReportVirusRecord": 4, "ReportFilterEvent": 4, "ReportKeywordSummary": 2}
    for call, n in wanted.items():
        got = sum(1 for c in calls if c["call"] == call)
        if got != n and not expected_missing:
            print("WRONG: %d %s calls, expected %d" % (got, call, n))
            failed += 1
    counts = {}
    for s in summaries:
        counts[s["outcome"]] = counts.get(s["outcome"], 0) + 1
    line = "%d mails." % len(summaries) + "".join(" %s: %d." % (o, counts.get(o, 0)) for o in
                                                   ("delivered", "cleaned", "masked", "notice", "refused"))
    if line not in open(page, encoding="utf-8").read():
        print("WRONG: the page does not say %r" % line)
        failed += 1
    print("%d mails in %.1f s: %s" % (len(results), time.monotonic() - t0, "all as they should be" if not failed
                                      else "%d WRONG" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
