"""Proxy benchmark, run by hand (not part of CI):

    /usr/bin/python3 bench/proxy/bench_proxy.py --build-dir build [--rounds 3]

Against one Dovecot POP3 server in one run, retrieves a 20 MB mail and a
batch of 1,000 small mails three ways: directly from the server, through the
test fronts alone (the substitute host's relay, no plug-in), and through the
plug-in (front -> qlmailmon.dll -> server). Prints the throughput and time
per mail of each way, the ratios through / direct, and the peak working set
of the host process that carries the plug-in."""

import argparse
import os
import statistics
import sys
import tempfile
import shutil
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.dont_write_bytecode = True

import corpus  # noqa: E402
from hostproc import MailHost  # noqa: E402
from mailservers import DovecotPop3  # noqa: E402
from rawclients import Pop3  # noqa: E402

SMALL = 1000


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def retr_range(port, first, last):
    c = Pop3(port, timeout=300)
    try:
        return sum(len(c.retr(i)) for i in range(first, last + 1))
    finally:
        c.quit()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dll", help="another build of qlmailmon.dll to measure (default: the build's)")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    exe = os.path.join(build, "tests", "e2e", "mailhost.exe")
    dll = os.path.abspath(args.dll) if args.dll else os.path.join(build, "shell", "qlmailmon.dll")
    prefix = os.environ.get("WINEPREFIX", os.path.join(build, "wineprefix"))
    wine_run = os.path.join(HERE, "..", "..", "scripts", "wine-run")
    for p in (exe, dll, os.path.join(prefix, ".ql-ready")):
        if not os.path.exists(p):
            sys.exit("missing %s (build, and run the wine_prefix_up test once)" % p)

    work = tempfile.mkdtemp(prefix="qlbench-")
    pop3 = plugin = relay = None
    try:
        pop3 = DovecotPop3(work).start()
        big = corpus.twenty_mb()[1]
        small = corpus.small_batch(SMALL, "bench", 2000)
        pop3.set_mailbox([big] + small)
        plugin = MailHost(exe, dll, [("pop3", pop3.port)], prefix, wine_run, work).start()
        relay = MailHost(exe, None, [("pop3", pop3.port)], prefix, wine_run, work).start()
        ways = [("direct", pop3.port), ("fronts only", relay.fronts[0]), ("through plug-in", plugin.fronts[0])]
        # One untimed pass each: Dovecot's index and the page cache warm up.
        for _, port in ways:
            retr_range(port, 1, 2)
        results = {}
        for name, port in ways:
            big_t, small_t = [], []
            for _ in range(args.rounds):
                t, nbytes = timed(lambda: retr_range(port, 1, 1))
                big_t.append(t)
                t, _ = timed(lambda: retr_range(port, 2, SMALL + 1))
                small_t.append(t)
            results[name] = (nbytes, statistics.median(big_t), statistics.median(small_t))
        stats = plugin.stats()
        print("%-16s %12s %14s" % ("", "20 MB MB/s", "small ms/mail"))
        for name, (nbytes, tb, ts) in results.items():
            print("%-16s %12.1f %14.3f" % (name, nbytes / tb / 1e6, ts / SMALL * 1000))
        d, p, f = results["direct"], results["through plug-in"], results["fronts only"]
        print("ratio through/direct: throughput %.3f, time per small mail %.2f" % (
            (p[0] / p[1]) / (d[0] / d[1]), p[2] / d[2]))
        print("ratio fronts only/direct: throughput %.3f, time per small mail %.2f" % (
            (f[0] / f[1]) / (d[0] / d[1]), f[2] / d[2]))
        print("host with plug-in: peak working set %.1f MB, working set now %.1f MB, handles %d" % (
            stats["peakws"] / 1e6, stats["ws"] / 1e6, stats["handles"]))
        print("mail of %d bytes, %d small mails of about %d bytes, median of %d rounds" % (
            len(big), SMALL, len(small[0]), args.rounds))
    finally:
        for h in (plugin, relay):
            if h:
                h.stop()
        if pop3:
            pop3.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
