"""Scale benchmark, run by hand (not part of CI):

    flock /tmp/ql-ports.lock /usr/bin/python3 bench/proxy/bench_scale.py --build-dir build [--sessions 5000]

Opens N sessions at once through the test host (half POP3, half SMTP), each
connected before any goes on, then lets every one move one small mail: each
POP3 session retrieves a mail of its own from a small asyncio POP3 server,
each SMTP session submits one to aiosmtpd. Every mail is compared byte for
byte. Run once through the plug-in and once through the fronts alone; prints
the wall time, the host's peak working set and the CPU time of each busy
thread of the host process (Linux /proc: under Wine each Windows thread is a
Linux thread), and the busiest thread's CPU per session."""

import argparse
import asyncio
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True

from proxybench import DEFAULT_BUILD, Build  # noqa: E402
import corpus  # noqa: E402
from hostproc import MailHost  # noqa: E402
from mailservers import SmtpSink  # noqa: E402


def thread_cpu(pid):
    """CPU seconds (user + system) of each thread of a process, by thread id."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(tid)] = (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return out


class Pop3Server:
    """Enough POP3 for the benchmark: USER, PASS, STAT, RETR n, QUIT; mail n of
    the mailbox is mails[n - 1], dot-stuffed."""

    def __init__(self, mails):
        self.mails = [corpus_stuff(m) for m in mails]

    async def handle(self, reader, writer):
        writer.write(b"+OK bench\r\n")
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                cmd = line.strip().upper()
                if cmd.startswith(b"RETR "):
                    n = int(cmd[5:])
                    writer.write(b"+OK %d octets\r\n" % len(self.mails[n - 1]) + self.mails[n - 1])
                elif cmd == b"QUIT":
                    writer.write(b"+OK bye\r\n")
                    await writer.drain()
                    break
                else:
                    writer.write(b"+OK\r\n")
                await writer.drain()
        finally:
            writer.close()


def corpus_stuff(message):
    lines = message.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"


async def pop3_session(port, n, want, gate, errors):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port, limit=1 << 22)
        await r.readline()
        await gate.wait()
        w.write(b"USER u\r\nPASS p\r\nRETR %d\r\n" % n)
        await r.readline()
        await r.readline()
        status = await r.readline()
        body = await r.readuntil(b"\r\n.\r\n")
        if not status.startswith(b"+OK") or body != want:
            errors.append(("pop3", n, status[:40], len(body), len(want)))
        w.write(b"QUIT\r\n")
        await r.readline()
        w.close()
    except Exception as e:  # noqa: BLE001
        errors.append(("pop3", n, repr(e)))


async def smtp_session(port, i, data, gate, errors):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port, limit=1 << 22)
        await r.readline()
        await gate.wait()

        async def reply():
            while True:
                line = await r.readline()
                if len(line) < 4 or line[3:4] != b"-":
                    return line

        for cmd in (b"HELO bench", b"MAIL FROM:<a@example.test>", b"RCPT TO:<b@example.test>", b"DATA"):
            w.write(cmd + b"\r\n")
            line = await reply()
        w.write(corpus_stuff(data))
        line = await reply()
        if not line.startswith(b"250"):
            errors.append(("smtp", i, line[:60]))
        w.write(b"QUIT\r\n")
        await reply()
        w.close()
    except Exception as e:  # noqa: BLE001
        errors.append(("smtp", i, repr(e)))


async def run_sessions(pop3_port, smtp_port, pop_msgs, smtp_msgs):
    gate = asyncio.Event()
    errors = []
    tasks = [asyncio.create_task(pop3_session(pop3_port, i + 1, corpus_stuff(m), gate, errors))
             for i, m in enumerate(pop_msgs)]
    tasks += [asyncio.create_task(smtp_session(smtp_port, i, m, gate, errors)) for i, m in enumerate(smtp_msgs)]
    await asyncio.sleep(0)
    # Every session connected (its greeting read) before any goes on.
    await asyncio.sleep(5 + len(tasks) / 500)
    start = time.perf_counter()
    gate.set()
    await asyncio.wait_for(asyncio.gather(*tasks), 900)
    return time.perf_counter() - start, errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=DEFAULT_BUILD)
    ap.add_argument("--sessions", type=int, default=5000)
    args = ap.parse_args()
    build = Build(args.build_dir)
    half = args.sessions // 2
    pop_msgs = corpus.small_batch(half, "scale pop3", 2000)
    smtp_msgs = corpus.small_batch(half, "scale smtp", 2000)

    async def serve_and_run(with_plugin):
        server = await asyncio.start_server(Pop3Server(pop_msgs).handle, "127.0.0.1", 0, backlog=4096)
        pop3_port = server.sockets[0].getsockname()[1]
        sink = SmtpSink().start()
        work = tempfile.mkdtemp(prefix="qlscale-")
        host = MailHost(build.host, build.dll if with_plugin else None, [("pop3", pop3_port), ("smtp", sink.port)],
                        build.prefix, build.wine_run, work).start()
        try:
            before = thread_cpu(host.proc.pid)
            wall, errors = await run_sessions(host.fronts[0], host.fronts[1], pop_msgs, smtp_msgs)
            after = thread_cpu(host.proc.pid)
            deadline = time.monotonic() + 60
            while len(sink.messages) < half and time.monotonic() < deadline:
                await asyncio.sleep(0.1)
            got = sorted(m[2] for m in sink.take())
            want = sorted(m if m.endswith(b"\r\n") else m + b"\r\n" for m in smtp_msgs)
            if got != want:
                errors.append(("smtp mails", len(got), "differ" if len(got) == len(want) else "missing"))
            stats = host.stats()
            busy = sorted(((after[t] - before.get(t, 0.0), t) for t in after), reverse=True)[:3]
            return wall, errors, stats, busy
        finally:
            host.stop()
            sink.stop()
            server.close()
            shutil.rmtree(work, ignore_errors=True)

    for with_plugin in (True, False):
        wall, errors, stats, busy = asyncio.run(serve_and_run(with_plugin))
        name = "plug-in" if with_plugin else "fronts only"
        print("%s: %d sessions at once (%d POP3, %d SMTP) in %.1f s, %d errors %s" % (
            name, 2 * half, half, half, wall, len(errors), errors[:3]))
        print("  host peak working set %.1f MB; busiest threads, CPU s: %s; busiest per session %.0f us" % (
            stats["peakws"] / 1e6, ", ".join("%.2f" % c for c, _ in busy), busy[0][0] / (2 * half) * 1e6))


if __name__ == "__main__":
    main()
