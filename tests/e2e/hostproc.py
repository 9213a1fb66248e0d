"""The host program (mailhost.exe) under Wine, driven over its stdin/stdout."""

import os
import queue
import subprocess
import threading


def to_windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class MailHost:
    def __init__(self, exe, dll, servers, prefix, wine_run, workdir, switches=()):
        """servers: list of ("pop3" | "smtp", port). dll None runs the fronts
        without the plug-in (straight to the servers). switches: further
        arguments of mailhost.exe (see mailhost.cpp)."""
        self.exe, self.dll, self.servers = exe, dll, servers
        self.switches = list(switches)
        self.prefix, self.wine_run, self.workdir = prefix, wine_run, workdir
        self.proc = None
        self.fronts = []
        self.listen_port = None
        self.temp = None
        self.tls_interface = None
        self._lines = queue.Queue()

    def start(self, timeout=60.0):
        args = [self.wine_run, self.prefix, self.exe, to_windows_path(self.dll) if self.dll else "-"]
        args += ["%s:%d" % s for s in self.servers] + self.switches
        self.stderr = open(os.path.join(self.workdir, "mailhost.stderr"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     bufsize=0)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        while True:
            line = self.next_line(timeout)
            if line.startswith("FAIL"):
                self.kill()
                raise RuntimeError("mailhost: " + line)
            if line.startswith("LISTEN "):
                self.listen_port = int(line.split()[1])
            elif line.startswith("TLSIF "):
                self.tls_interface = line == "TLSIF 1"
            elif line.startswith("TEMP "):
                self.temp = line[5:]
            elif line.startswith("FRONT "):
                self.fronts.append(int(line.split()[2]))
            elif line == "READY":
                return self

    def _read(self):
        for raw in self.proc.stdout:
            self._lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self._lines.put(None)

    def next_line(self, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("mailhost said nothing for %.0f s" % timeout)
        if line is None:
            raise RuntimeError("mailhost ended (exit %s)" % self.proc.poll())
        return line

    def command(self, cmd, until, timeout=60.0):
        """Sends a command line; returns the reply lines up to the one starting with `until`."""
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()
        out = []
        while True:
            line = self.next_line(timeout)
            out.append(line)
            if line.startswith(until):
                return out

    def stats(self):
        line = self.command("STATS", "STATS")[-1]
        return parse_fields(line)

    def mail_files(self):
        return [l[5:] for l in self.command("FILES", "END") if l.startswith("FILE ")]

    def log_path(self):
        """The plug-in's diagnostic log, as a path on this side of Wine."""
        if not self.temp or not self.temp[1:3] == ":\\":
            return None
        drive = self.temp[0].lower()
        rel = self.temp[3:].replace("\\", "/")
        return os.path.join(self.prefix, "drive_" + drive, rel, "mailmon.log")

    def log_lines(self):
        p = self.log_path()
        if not p or not os.path.exists(p):
            return []
        with open(p, "rb") as f:
            return f.read().decode("latin-1").splitlines()

    def stop(self, timeout=60.0):
        """QUIT: the host stops and releases the plug-in; returns the STOPPED fields."""
        try:
            lines = self.command("QUIT", "STOPPED", timeout)
            self.next_line(timeout)  # BYE
            self.proc.wait(timeout=timeout)
            return parse_fields(lines[-1])
        finally:
            self.kill()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        if self.proc:
            self.proc.stdin.close()
            # The reader ends at the end of the pipe, once the process has gone.
            self._reader.join(timeout=10)
            if not self._reader.is_alive():
                self.proc.stdout.close()
        if getattr(self, "stderr", None):
            self.stderr.close()
            self.stderr = None


def parse_fields(line):
    out = {}
    for part in line.split()[1:]:
        if "=" in part:
            k, v = part.split("=", 1)
            out[k] = int(v, 0) if v.lstrip("-").isdigit() or v.startswith("0x") else v
    return out
