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
import sys
import tempfile

sys.dont_write_bytecode = True

from proxybench import (DEFAULT_BUILD, Build, Relay, fmt, interleaved_rounds, print_ways, small_added_ms,  # noqa: E402
                        small_adds, stop_all, throughput_ratio, timed)
import corpus  # noqa: E402
from hostproc import MailHost, to_windows_path  # noqa: E402
from mailservers import POP3_PASSWORD, POP3_USER, DovecotPop3  # noqa: E402
from testca import TestCA, TestPki  # noqa: E402

SMALL = 1000
WAYS = ["direct", "fronts", "TLS relay", "plug-in"]
HANDSHAKES = 40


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=DEFAULT_BUILD)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    build = Build(args.build_dir, ["tls_relay"])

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
        plugin = MailHost(build.host, build.dll, [("pop3s", pop3.tls_port)], build.prefix, build.wine_run, work,
                          tls).start()
        fronts = MailHost(build.host, None, [("pop3s", pop3.tls_port)], build.prefix, build.wine_run, work).start()
        relay = Relay(build, "tls_relay", pop3.tls_port, to_windows_path(relay_leaf.chain),
                      to_windows_path(relay_leaf.key), to_windows_path(pki.ca.cert), "localhost")
        relay_fronts = MailHost(build.host, None, [("pop3s", relay.port)], build.prefix, build.wine_run, work).start()
        ports = {"direct": pop3.tls_port, "fronts": fronts.fronts[0], "TLS relay": relay_fronts.fronts[0],
                 "plug-in": plugin.fronts[0]}
        servers_ctx, host_ctx = pki.ca.client_context(), host_ca.client_context()
        ctx = {"direct": servers_ctx, "fronts": servers_ctx, "TLS relay": host_ctx, "plug-in": host_ctx}
        for way in WAYS:  # untimed: Dovecot's index, the page cache, the plug-in's first leaf
            retr_list(ports[way], ctx[way], [1, 2])

        shake = {"direct": [], "TLS relay": [], "plug-in, leaf kept": [], "plug-in, leaf minted": []}

        def handshakes(r):
            for i in range(HANDSHAKES // args.rounds + 1):
                shake["direct"].append(timed(lambda: greeting(ports["direct"], servers_ctx, "localhost"))[0])
                shake["TLS relay"].append(timed(lambda: greeting(ports["TLS relay"], host_ctx, "localhost"))[0])
                shake["plug-in, leaf kept"].append(timed(lambda: greeting(ports["plug-in"], host_ctx,
                                                                          "localhost"))[0])
                name = "n%d-%d.bench.test" % (r, i)
                shake["plug-in, leaf minted"].append(timed(lambda: greeting(ports["plug-in"], host_ctx, name))[0])

        big_t, small_t, nbytes = interleaved_rounds(
            WAYS, args.rounds, lambda way, ns: retr_list(ports[way], ctx[way], ns), small_numbers,
            each_round=handshakes)

        print("POP3 over TLS, %d interleaved rounds; medians (ranges)" % args.rounds)
        print_ways(WAYS, big_t, small_t, nbytes, width=12)
        print("20 MB, plug-in / TLS relay throughput: %s   (goal >= 0.8)" %
              fmt(throughput_ratio(big_t, "plug-in", "TLS relay")))
        print("20 MB, plug-in / fronts throughput: %s" % fmt(throughput_ratio(big_t, "plug-in", "fronts")))
        print("small mail, what the plug-in adds / what the TLS relay adds: %s   (goal <= 1.5)" %
              fmt(small_adds(small_t, "plug-in", "TLS relay"), digits=2))
        print("small mail adds over the fronts, ms: plug-in %s, TLS relay %s" % (
            small_added_ms(small_t, "plug-in"), small_added_ms(small_t, "TLS relay")))
        print("session start (connection, handshakes, greeting, login, QUIT), ms, %d each:" % len(shake["direct"]))
        for k, v in shake.items():
            print("  %-22s %s" % (k, fmt(v, 1000, 2)))
        mint = statistics.median(shake["plug-in, leaf minted"]) - statistics.median(shake["plug-in, leaf kept"])
        print("minting a leaf (minted - kept, medians): %.2f ms   (goal < 50 ms)" % (mint * 1000))
        stats = plugin.stats()
        print("host with plug-in: peak working set %.1f MB, handles %d" % (stats["peakws"] / 1e6, stats["handles"]))
        print("mail of %d bytes, %d small mails of about %d bytes" % (len(big), SMALL, len(small[0])))
    finally:
        stop_all(plugin, fronts, relay_fronts, relay, pop3)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
