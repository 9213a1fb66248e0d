"""Proxy benchmark, run by hand (not part of CI):

    cmake --build build --target qlmailmon mailhost minimal_relay
    (cd build && ctest -R wine_prefix_up)    # once, makes the Wine prefix
    flock /tmp/ql-ports.lock /usr/bin/python3 bench/proxy/bench_proxy.py --build-dir build [--rounds 3]
        [--dll other/qlmailmon.dll] [--plot docs/proxy-time-per-mail.png] [--fairness] [--idle N]

Against one Dovecot POP3 server in one run, every figure is taken four ways,
the ways interleaved in each round:
- direct:         the client talks to Dovecot;
- fronts:         through the test host's redirecting fronts alone (mailhost.exe, no plug-in);
- minimal relay:  fronts -> minimal_relay.exe (WSAAsyncSelect, 32 KiB blocks, no capture) -> Dovecot;
- plug-in:        fronts -> qlmailmon.dll (capture, worker, delivery) -> Dovecot.
It retrieves the 20 MB mail and 1,000 small mails (one session), prints the
medians and ranges over the rounds, the ratios plug-in / fronts and what the
plug-in adds to a small mail against what the minimal relay adds, and with
--plot the time per mail against mail size, 1 kB to 20 MB.
--fairness times small mails through the plug-in while a 20 MB mail is
delivered in another session, against the same mails with the plug-in idle.
--idle N opens N idle sessions through the plug-in and through the fronts
alone and reports the host's working set per session."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "mailservers"))
sys.dont_write_bytecode = True

import corpus  # noqa: E402
from hostproc import MailHost  # noqa: E402
from mailservers import DovecotPop3  # noqa: E402
from rawclients import Conn, Pop3  # noqa: E402

SMALL = 1000
# Mails of the size plot beside the 20 MB one, and how often each is
# retrieved per round (enough to see past the timer's grain).
SIZES = [(1000, 60), (4000, 40), (16000, 30), (64000, 20), (256000, 10), (1000000, 5), (4000000, 3)]
WAYS = ["direct", "fronts", "minimal relay", "plug-in"]


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def retr_list(port, numbers):
    c = Pop3(port, timeout=300)
    try:
        return sum(len(c.retr(i)) for i in numbers)
    finally:
        c.quit()


def sized_mail(size, i):
    if size < 8000:
        return corpus.small_batch(1, "size %d" % size, size - 300)[0]
    return corpus.big("size %d" % size, size, 100 + i)


class MinimalRelay:
    def __init__(self, exe, upstream, prefix, wine_run):
        self.proc = subprocess.Popen([wine_run, prefix, exe, str(upstream)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("LISTEN "):
            raise RuntimeError("minimal_relay: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt(values, scale=1.0, digits=3):
    m, lo, hi = spread([v * scale for v in values])
    return "%.*f (%.*f-%.*f)" % (digits, m, digits, lo, digits, hi)


def fairness(plugin_port, small_numbers, rounds):
    """Time per small mail through the plug-in, idle and beside a 20 MB delivery."""
    idle, busy = [], []
    for _ in range(rounds):
        t, _ = timed(lambda: retr_list(plugin_port, small_numbers))
        idle.append(t / len(small_numbers))
        done = threading.Event()

        def bulk():
            while not done.is_set():
                retr_list(plugin_port, [1])
        b = threading.Thread(target=bulk)
        b.start()
        time.sleep(1.0)  # the big mail is being captured and delivered by now
        t, _ = timed(lambda: retr_list(plugin_port, small_numbers))
        busy.append(t / len(small_numbers))
        done.set()
        b.join(300)
    return idle, busy


def idle_memory(host, port, n):
    """Working set of the host per idle session: n sessions that have their greeting."""
    before = host.stats()["ws"]
    conns = []
    try:
        for _ in range(n):
            c = Conn(port, timeout=60)
            c.line()
            conns.append(c)
        time.sleep(2.0)
        after = host.stats()["ws"]
    finally:
        for c in conns:
            c.close()
    return (after - before) / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dll", help="another build of qlmailmon.dll to measure (default: the build's)")
    ap.add_argument("--plot", help="write the time-per-mail plot (PNG) here")
    ap.add_argument("--fairness", action="store_true")
    ap.add_argument("--idle", type=int, default=0)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    exe = os.path.join(build, "tests", "e2e", "mailhost.exe")
    relay_exe = os.path.join(build, "bench", "proxy", "minimal_relay.exe")
    dll = os.path.abspath(args.dll) if args.dll else os.path.join(build, "shell", "qlmailmon.dll")
    prefix = os.environ.get("WINEPREFIX", os.path.join(build, "wineprefix"))
    wine_run = os.path.join(HERE, "..", "..", "scripts", "wine-run")
    for p in (exe, relay_exe, dll, os.path.join(prefix, ".ql-ready")):
        if not os.path.exists(p):
            sys.exit("missing %s (build, and run the wine_prefix_up test once)" % p)

    work = tempfile.mkdtemp(prefix="qlbench-")
    pop3 = plugin = fronts = relay = relay_fronts = None
    try:
        pop3 = DovecotPop3(work).start()
        big = corpus.twenty_mb()[1]
        small = corpus.small_batch(SMALL, "bench", 2000)
        sized = [sized_mail(size, i) for i, (size, _) in enumerate(SIZES)]
        pop3.set_mailbox([big] + small + sized)
        small_numbers = list(range(2, SMALL + 2))
        sized_numbers = list(range(SMALL + 2, SMALL + 2 + len(SIZES)))

        plugin = MailHost(exe, dll, [("pop3", pop3.port)], prefix, wine_run, work).start()
        fronts = MailHost(exe, None, [("pop3", pop3.port)], prefix, wine_run, work).start()
        relay = MinimalRelay(relay_exe, pop3.port, prefix, wine_run)
        relay_fronts = MailHost(exe, None, [("pop3", relay.port)], prefix, wine_run, work).start()
        ports = {"direct": pop3.port, "fronts": fronts.fronts[0], "minimal relay": relay_fronts.fronts[0],
                 "plug-in": plugin.fronts[0]}
        # One untimed pass each: Dovecot's index and the page cache warm up.
        for way in WAYS:
            retr_list(ports[way], [1, 2])

        big_t = {w: [] for w in WAYS}
        small_t = {w: [] for w in WAYS}
        size_t = {w: {s: [] for s, _ in SIZES} for w in WAYS}
        for _ in range(args.rounds):
            for way in WAYS:
                t, nbytes = timed(lambda: retr_list(ports[way], [1]))
                big_t[way].append(t)
                t, _ = timed(lambda: retr_list(ports[way], small_numbers))
                small_t[way].append(t / SMALL)
                if args.plot:
                    for (size, times), number in zip(SIZES, sized_numbers):
                        t, _ = timed(lambda: retr_list(ports[way], [number] * times))
                        size_t[way][size].append(t / times)

        print("%-14s %26s %26s" % ("", "20 MB mail, MB/s", "small mail, ms"))
        for way in WAYS:
            print("%-14s %26s %26s" % (way, fmt([nbytes / t / 1e6 for t in big_t[way]], digits=1),
                                       fmt(small_t[way], 1000)))
        ratio_big = [(big_t["fronts"][i] / big_t["plug-in"][i]) for i in range(args.rounds)]
        print("20 MB, plug-in / fronts throughput: %s   (goal >= 0.8)" % fmt(ratio_big, digits=3))
        ratio_relay_big = [(big_t["minimal relay"][i] / big_t["plug-in"][i]) for i in range(args.rounds)]
        print("20 MB, plug-in / minimal relay throughput: %s" % fmt(ratio_relay_big, digits=3))
        ratio_small = [small_t["plug-in"][i] / small_t["fronts"][i] for i in range(args.rounds)]
        print("small mail, plug-in / fronts time: %s" % fmt(ratio_small, digits=2))
        adds = [(small_t["plug-in"][i] - small_t["fronts"][i]) / (small_t["minimal relay"][i] - small_t["fronts"][i])
                for i in range(args.rounds)]
        print("small mail, what the plug-in adds / what the minimal relay adds: %s   (goal <= 1.5)" %
              fmt(adds, digits=2))
        print("small mail adds, ms: plug-in %s, minimal relay %s" % (
            fmt([small_t["plug-in"][i] - small_t["fronts"][i] for i in range(args.rounds)], 1000),
            fmt([small_t["minimal relay"][i] - small_t["fronts"][i] for i in range(args.rounds)], 1000)))

        if args.fairness:
            idle, busy = fairness(ports["plug-in"], small_numbers[:200], args.rounds)
            print("fairness: small mail through the plug-in, ms: idle %s, beside a 20 MB delivery %s; ratio %s"
                  "   (goal <= 2)" % (fmt(idle, 1000), fmt(busy, 1000),
                                      fmt([busy[i] / idle[i] for i in range(args.rounds)], digits=2)))
        if args.idle:
            with_plugin = idle_memory(plugin, ports["plug-in"], args.idle)
            fronts_only = idle_memory(fronts, ports["fronts"], args.idle)
            print("idle sessions (%d): host working set per session %.0f bytes with the plug-in, "
                  "%.0f through the fronts alone: the plug-in's share %.0f bytes" % (
                      args.idle, with_plugin, fronts_only, with_plugin - fronts_only))

        stats = plugin.stats()
        print("host with plug-in: peak working set %.1f MB, working set now %.1f MB, handles %d" % (
            stats["peakws"] / 1e6, stats["ws"] / 1e6, stats["handles"]))
        print("mail of %d bytes, %d small mails of about %d bytes, medians (ranges) of %d interleaved rounds" % (
            len(big), SMALL, len(small[0]), args.rounds))

        if args.plot:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
            xs = [len(m) for m in sized] + [len(big)]
            fig, ax = plt.subplots(figsize=(7, 4.5))
            for way in WAYS:
                ys = [statistics.median(size_t[way][s]) * 1000 for s, _ in SIZES]
                ys.append(statistics.median(big_t[way]) * 1000)
                ax.plot(xs, ys, marker="o", label=way)
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xlabel("mail size, bytes")
            ax.set_ylabel("time per mail (RETR), ms")
            ax.set_title("POP3 retrieval through the proxy, median of %d rounds" % args.rounds)
            ax.grid(True, which="both", alpha=0.3)
            ax.legend()
            fig.tight_layout()
            fig.savefig(args.plot, dpi=100)
            print("plot written to %s" % args.plot)
            for way in WAYS:
                print("%-14s %s" % (way, "  ".join("%d:%.2fms" % (x, statistics.median(size_t[way][s]) * 1000)
                                                    for x, (s, _) in zip(xs, SIZES))))
    finally:
        for h in (plugin, fronts, relay_fronts):
            if h:
                h.stop()
        if relay:
            relay.stop()
        if pop3:
            pop3.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
