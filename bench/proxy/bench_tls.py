"""TLS benchmark of the proxy, run by hand (not part of CI):

    cmake --build build --target qlmailmon mailhost tls_relay
    (cd build && ctest -R wine_prefix_up)    # once, makes the Wine prefix
    flock /tmp/ql-ports.lock /usr/bin/python3 bench/proxy/bench_tls.py --build-dir build [--rounds 5]

POP3 over TLS against one Dovecot (TLS 1.3, ECDSA P-256 certificate) in one
run, every figure taken four ways, interleaved in each round:
- direct:     the client's TLS to Dovecot;
- fronts:     through the test host's redirecting fronts alone, TLS end to end;
- TLS relay:  fronts -> tls_relay.exe (the plug-in's OpenSSL; TLS ended and
              begun again, the server's certificate checked, no capture) -> Dovecot;
- plug-in:    fronts -> qlmailmon.dll on a port of type 2 (TLS both sides,
              capture, worker, delivery) -> Dovecot.
It retrieves the 20 MB mail and 1,000 small mails (one session) and prints
medians and ranges over the rounds, the ratio plug-in / TLS relay for the
20 MB mail, what the plug-in adds to a small mail against what the TLS relay
adds (both over the fronts), and the handshake cost (connection to greeting):
through the TLS relay, through the plug-in with the leaf for the name kept,
and with a leaf minted for a name it has not seen."""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "mailservers"))
sys.dont_write_bytecode = True

import corpus  # noqa: E402
from hostproc import MailHost, to_windows_path  # noqa: E402
from mailservers import POP3_PASSWORD, POP3_USER, DovecotPop3  # noqa: E402
from testca import TestCA, TestPki  # noqa: E402

SMALL = 1000
WAYS = ["direct", "fronts", "TLS relay", "plug-in"]
HANDSHAKES = 40


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


class FastPop3:
    """A POP3 client over TLS that keeps a message as a list of the blocks
    it came in: TLS hands over one record (16 KiB) per read, and joining
    20 MB in growing bytes would time the client rather than the proxy."""

    def __init__(self, port, ctx, name):
        raw = socket.create_connection(("127.0.0.1", port), timeout=300)
        try:
            self.sock = ctx.wrap_socket(raw, server_hostname=name)
        except BaseException:
            raw.close()
            raise
        self.pending = b""
        self.line()
        self.command(b"USER " + POP3_USER.encode())
        self.command(b"PASS " + POP3_PASSWORD.encode())

    def read(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("the connection closed")
        return data

    def line(self):
        while b"\r\n" not in self.pending:
            self.pending += self.read()
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line

    def command(self, text):
        self.sock.sendall(text + b"\r\n")
        reply = self.line()
        if not reply.startswith(b"+OK"):
            raise RuntimeError("%r: %r" % (text, reply))
        return reply

    def retr(self, n):
        """The size of message n as it came, up to and with its end line."""
        self.command(b"RETR %d" % n)
        size, tail = len(self.pending), b"\r\n" + self.pending
        self.pending = b""
        while not tail.endswith(b"\r\n.\r\n"):
            data = self.read()
            size += len(data)
            tail = (tail + data[-5:])[-5:] if len(data) < 5 else data[-5:]
        return size

    def quit(self):
        try:
            self.command(b"QUIT")
        finally:
            self.sock.close()


def retr_list(port, ctx, numbers, name="localhost"):
    c = FastPop3(port, ctx, name)
    try:
        return sum(c.retr(i) for i in numbers)
    finally:
        c.quit()


def greeting(port, ctx, name):
    """Connection, both handshakes and the login: what a session pays before its first command."""
    FastPop3(port, ctx, name).quit()


class TlsRelay:
    def __init__(self, exe, upstream, leaf, roots, name, prefix, wine_run):
        args = [wine_run, prefix, exe, str(upstream), to_windows_path(leaf.chain), to_windows_path(leaf.key),
                to_windows_path(roots), name]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("LISTEN "):
            raise RuntimeError("tls_relay: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(20)
        self.proc.stdout.close()


def fmt(values, scale=1.0, digits=3):
    v = [x * scale for x in values]
    return "%.*f (%.*f-%.*f)" % (digits, statistics.median(v), digits, min(v), digits, max(v))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    exe = os.path.join(build, "tests", "e2e", "mailhost.exe")
    relay_exe = os.path.join(build, "bench", "proxy", "tls_relay.exe")
    dll = os.path.join(build, "shell", "qlmailmon.dll")
    prefix = os.environ.get("WINEPREFIX", os.path.join(build, "wineprefix"))
    wine_run = os.path.join(HERE, "..", "..", "scripts", "wine-run")
    for p in (exe, relay_exe, dll, os.path.join(prefix, ".ql-ready")):
        if not os.path.exists(p):
            sys.exit("missing %s (build, and run the wine_prefix_up test once)" % p)

    work = tempfile.mkdtemp(prefix="qlbench-tls-")
    pop3 = plugin = fronts = relay = relay_fronts = None
    try:
        pki = TestPki(work)
        # Any name under bench.test is the server's, so each new name the
        # client asks for passes the plug-in's check and mints a new leaf.
        server = pki.ca.issue("bench-server", names=("DNS:localhost", "DNS:*.bench.test", "IP:127.0.0.1"))
        host_ca = TestCA(work, "bench host CA")
        relay_leaf = host_ca.issue("relay-leaf", names=("DNS:localhost",))
        os.makedirs(os.path.join(work, "pop"))
        pop3 = DovecotPop3(os.path.join(work, "pop"), tls=server).start()
        big = corpus.twenty_mb()[1]
        small = corpus.small_batch(SMALL, "bench", 2000)
        pop3.set_mailbox([big] + small)
        small_numbers = list(range(2, SMALL + 2))

        tls = ["tlsca=" + to_windows_path(host_ca.cert), "tlskey=" + to_windows_path(host_ca.key),
               "tlsroots=" + to_windows_path(pki.ca.cert)]
        plugin = MailHost(exe, dll, [("pop3s", pop3.tls_port)], prefix, wine_run, work, tls).start()
        fronts = MailHost(exe, None, [("pop3s", pop3.tls_port)], prefix, wine_run, work).start()
        relay = TlsRelay(relay_exe, pop3.tls_port, relay_leaf, pki.ca.cert, "localhost", prefix, wine_run)
        relay_fronts = MailHost(exe, None, [("pop3s", relay.port)], prefix, wine_run, work).start()
        ports = {"direct": pop3.tls_port, "fronts": fronts.fronts[0], "TLS relay": relay_fronts.fronts[0],
                 "plug-in": plugin.fronts[0]}
        servers_ctx, host_ctx = pki.ca.client_context(), host_ca.client_context()
        ctx = {"direct": servers_ctx, "fronts": servers_ctx, "TLS relay": host_ctx, "plug-in": host_ctx}
        for way in WAYS:  # untimed: Dovecot's index, the page cache, the plug-in's first leaf
            retr_list(ports[way], ctx[way], [1, 2])

        big_t = {w: [] for w in WAYS}
        small_t = {w: [] for w in WAYS}
        shake = {"direct": [], "TLS relay": [], "plug-in, leaf kept": [], "plug-in, leaf minted": []}
        nbytes = 0
        for r in range(args.rounds):
            for way in WAYS:
                t, nbytes = timed(lambda: retr_list(ports[way], ctx[way], [1]))
                big_t[way].append(t)
                t, _ = timed(lambda: retr_list(ports[way], ctx[way], small_numbers))
                small_t[way].append(t / SMALL)
            for i in range(HANDSHAKES // args.rounds + 1):
                shake["direct"].append(timed(lambda: greeting(ports["direct"], servers_ctx, "localhost"))[0])
                shake["TLS relay"].append(timed(lambda: greeting(ports["TLS relay"], host_ctx, "localhost"))[0])
                shake["plug-in, leaf kept"].append(timed(lambda: greeting(ports["plug-in"], host_ctx,
                                                                          "localhost"))[0])
                name = "n%d-%d.bench.test" % (r, i)
                shake["plug-in, leaf minted"].append(timed(lambda: greeting(ports["plug-in"], host_ctx, name))[0])

        print("POP3 over TLS, %d interleaved rounds; medians (ranges)" % args.rounds)
        print("%-12s %26s %26s" % ("", "20 MB mail, MB/s", "small mail, ms"))
        for way in WAYS:
            print("%-12s %26s %26s" % (way, fmt([nbytes / t / 1e6 for t in big_t[way]], digits=1),
                                       fmt(small_t[way], 1000)))
        rounds = range(args.rounds)
        print("20 MB, plug-in / TLS relay throughput: %s   (goal >= 0.8)" %
              fmt([big_t["TLS relay"][i] / big_t["plug-in"][i] for i in rounds]))
        print("20 MB, plug-in / fronts throughput: %s" % fmt([big_t["fronts"][i] / big_t["plug-in"][i] for i in rounds]))
        adds = [(small_t["plug-in"][i] - small_t["fronts"][i]) / (small_t["TLS relay"][i] - small_t["fronts"][i])
                for i in rounds]
        print("small mail, what the plug-in adds / what the TLS relay adds: %s   (goal <= 1.5)" % fmt(adds, digits=2))
        print("small mail adds over the fronts, ms: plug-in %s, TLS relay %s" % (
            fmt([small_t["plug-in"][i] - small_t["fronts"][i] for i in rounds], 1000),
            fmt([small_t["TLS relay"][i] - small_t["fronts"][i] for i in rounds], 1000)))
        print("session start (connection, handshakes, greeting, login, QUIT), ms, %d each:" % len(shake["direct"]))
        for k, v in shake.items():
            print("  %-22s %s" % (k, fmt(v, 1000, 2)))
        mint = statistics.median(shake["plug-in, leaf minted"]) - statistics.median(shake["plug-in, leaf kept"])
        print("minting a leaf (minted - kept, medians): %.2f ms   (goal < 50 ms)" % (mint * 1000))
        stats = plugin.stats()
        print("host with plug-in: peak working set %.1f MB, handles %d" % (stats["peakws"] / 1e6, stats["handles"]))
        print("mail of %d bytes, %d small mails of about %d bytes" % (len(big), SMALL, len(small[0])))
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
