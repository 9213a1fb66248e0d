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
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True

from proxybench import (DEFAULT_BUILD, Build, Relay, fmt, interleaved_rounds, print_ways, small_added_ms,  # noqa: E402
                        small_adds, stop_all, throughput_ratio, timed)
import corpus  # noqa: E402
from hostproc import MailHost  # noqa: E402
from mailservers import DovecotPop3  # noqa: E402
from rawclients import Conn, Pop3  # noqa: E402

SMALL = 1000
# Mails of the size plot beside the 20 MB one, and how often each is
# retrieved per round (enough to see past the timer's grain).
SIZES = [(1000, 60), (4000, 40), (16000, 30), (64000, 20), (256000, 10), (1000000, 5), (4000000, 3)]
WAYS = ["direct", "fronts", "minimal relay", "plug-in"]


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
    ap.add_argument("--build-dir", default=DEFAULT_BUILD)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dll", help="another build of qlmailmon.dll to measure (default: the build's)")
    ap.add_argument("--plot", help="write the time-per-mail plot (PNG) here")
    ap.add_argument("--fairness", action="store_true")
    ap.add_argument("--idle", type=int, default=0)
    args = ap.parse_args()
    build = Build(args.build_dir, ["minimal_relay"], dll=args.dll)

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

        plugin = MailHost(build.host, build.dll, [("pop3", pop3.port)], build.prefix, build.wine_run, work).start()
        fronts = MailHost(build.host, None, [("pop3", pop3.port)], build.prefix, build.wine_run, work).start()
        relay = Relay(build, "minimal_relay", pop3.port)
        relay_fronts = MailHost(build.host, None, [("pop3", relay.port)], build.prefix, build.wine_run, work).start()
        ports = {"direct": pop3.port, "fronts": fronts.fronts[0], "minimal relay": relay_fronts.fronts[0],
                 "plug-in": plugin.fronts[0]}
        # One untimed pass each: Dovecot's index and the page cache warm up.
        for way in WAYS:
            retr_list(ports[way], [1, 2])

        size_t = {w: {s: [] for s, _ in SIZES} for w in WAYS}

        def sizes(_, way):
            if args.plot:
                for (size, times), number in zip(SIZES, sized_numbers):
                    t, _ = timed(lambda: retr_list(ports[way], [number] * times))
                    size_t[way][size].append(t / times)

        big_t, small_t, nbytes = interleaved_rounds(WAYS, args.rounds, lambda way, ns: retr_list(ports[way], ns),
                                                    small_numbers, each_way=sizes)

        print_ways(WAYS, big_t, small_t, nbytes)
        print("20 MB, plug-in / fronts throughput: %s   (goal >= 0.8)" %
              fmt(throughput_ratio(big_t, "plug-in", "fronts")))
        print("20 MB, plug-in / minimal relay throughput: %s" % fmt(throughput_ratio(big_t, "plug-in", "minimal relay")))
        ratio_small = [small_t["plug-in"][i] / small_t["fronts"][i] for i in range(args.rounds)]
        print("small mail, plug-in / fronts time: %s" % fmt(ratio_small, digits=2))
        print("small mail, what the plug-in adds / what the minimal relay adds: %s   (goal <= 1.5)" %
              fmt(small_adds(small_t, "plug-in", "minimal relay"), digits=2))
        print("small mail adds, ms: plug-in %s, minimal relay %s" % (
            small_added_ms(small_t, "plug-in"), small_added_ms(small_t, "minimal relay")))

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
        stop_all(plugin, fronts, relay_fronts, relay, pop3)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
