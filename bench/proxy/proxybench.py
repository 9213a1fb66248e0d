"""What the proxy benchmarks share: the programs of a build tree, a relay
program under Wine, the interleaved rounds of the 20 MB mail and the small
mails through each way, and the medians and ranges they print.

Importing it puts the end-to-end tests' folder (the host program's driver,
the corpus, the raw clients) and tools/mailservers on the import path, so
the benchmarks run as plain scripts."""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
for folder in (os.path.join(ROOT, "tools", "mailservers"), os.path.join(ROOT, "tests", "e2e")):
    if folder not in sys.path:
        sys.path.insert(0, folder)
DEFAULT_BUILD = os.path.join(ROOT, "build")


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt(values, scale=1.0, digits=3):
    """"median (lowest-highest)" of the values times scale."""
    m, lo, hi = spread([v * scale for v in values])
    return "%.*f (%.*f-%.*f)" % (digits, m, digits, lo, digits, hi)


def per_round(fn, rounds):
    """fn(i) for each round i: a figure per round, so that its median and range can be given."""
    return [fn(i) for i in range(rounds)]


class Build:
    """The programs of a build tree that the benchmarks run: the test host,
    the plug-in (or another build of it) and the named benchmark programs
    of bench/proxy; the run ends with a message when one is missing."""

    def __init__(self, build_dir, programs=(), dll=None):
        build = os.path.abspath(build_dir)
        self.host = os.path.join(build, "tests", "e2e", "mailhost.exe")
        self.dll = os.path.abspath(dll) if dll else os.path.join(build, "shell", "qlmailmon.dll")
        self.prefix = os.environ.get("WINEPREFIX", os.path.join(build, "wineprefix"))
        self.wine_run = os.path.join(ROOT, "scripts", "wine-run")
        self.programs = {p: os.path.join(build, "bench", "proxy", p + ".exe") for p in programs}
        for p in [self.host, self.dll, os.path.join(self.prefix, ".ql-ready")] + list(self.programs.values()):
            if not os.path.exists(p):
                sys.exit("missing %s (build, and run the wine_prefix_up test once)" % p)


class Relay:
    """A benchmark relay under Wine: it says "LISTEN <port>" and ends when its input closes."""

    def __init__(self, build, program, *args):
        self.proc = subprocess.Popen([build.wine_run, build.prefix, build.programs[program]] + [str(a) for a in args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("LISTEN "):
            self.stop()
            raise RuntimeError("%s: %r" % (program, line))
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(20)
        self.proc.stdout.close()


def stop_all(*things):
    """Stops each of the host programs, relays and servers that was started."""
    for t in things:
        if t:
            t.stop()


def interleaved_rounds(ways, rounds, retr, small_numbers, each_way=None, each_round=None):
    """Each round retrieves message 1 (the 20 MB mail) and then the small
    mails through every way in turn, so that a slow moment of the machine
    falls on every way alike. retr(way, numbers) retrieves and returns the
    bytes it got; each_way(round, way) and each_round(round) take further
    figures in the same turn. Returns the times of the big mail per way, the
    time per small mail per way and the big mail's size."""
    big_t = {w: [] for w in ways}
    small_t = {w: [] for w in ways}
    nbytes = 0
    for r in range(rounds):
        for way in ways:
            t, nbytes = timed(lambda: retr(way, [1]))
            big_t[way].append(t)
            t, _ = timed(lambda: retr(way, small_numbers))
            small_t[way].append(t / len(small_numbers))
            if each_way:
                each_way(r, way)
        if each_round:
            each_round(r)
    return big_t, small_t, nbytes


def print_ways(ways, big_t, small_t, nbytes, width=14):
    """The table: throughput of the big mail and time per small mail, each way."""
    print("%-*s %26s %26s" % (width, "", "20 MB mail, MB/s", "small mail, ms"))
    for way in ways:
        print("%-*s %26s %26s" % (width, way, fmt([nbytes / t / 1e6 for t in big_t[way]], digits=1),
                                  fmt(small_t[way], 1000)))


def throughput_ratio(big_t, way, anchor):
    """Per round, the throughput of `way` over that of `anchor` for the big mail."""
    return per_round(lambda i: big_t[anchor][i] / big_t[way][i], len(big_t[way]))


def small_adds(small_t, way, anchor, base="fronts"):
    """Per round, what `way` adds to a small mail over `base`, against what `anchor` adds."""
    return per_round(lambda i: (small_t[way][i] - small_t[base][i]) / (small_t[anchor][i] - small_t[base][i]),
                     len(small_t[way]))


def small_added_ms(small_t, way, base="fronts"):
    """Per round, what `way` adds to a small mail over `base`, in ms."""
    return fmt(per_round(lambda i: small_t[way][i] - small_t[base][i], len(small_t[way])), 1000)
