"""Socket-level POP3 and SMTP clients that keep the exact bytes of every
reply, for byte-for-byte comparison and for pipelining."""

import socket
import time

from mailservers import POP3_USER, POP3_PASSWORD

TIMEOUT = 60.0


class Conn:
    """tls: an ssl.SSLContext for implicit TLS from the first byte;
    server_name: the name the client asks for (SNI and the name it checks)."""

    def __init__(self, port, timeout=TIMEOUT, tls=None, server_name="localhost"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buf = b""
        self.server_name = server_name
        if tls:
            self.start_tls(tls)

    def start_tls(self, context):
        """Turns the connection to TLS after a positive STLS/STARTTLS reply;
        a failed handshake closes it."""
        if self.buf:
            self.sock.close()
            raise RuntimeError("bytes after the STARTTLS reply: %r" % self.buf[:100])
        try:
            self.sock = context.wrap_socket(self.sock, server_hostname=self.server_name)
        except BaseException:
            self.sock.close()
            raise

    def tls_version(self):
        return self.sock.version() if hasattr(self.sock, "version") else None

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed; unread %r" % self.buf[-200:])
        self.buf += data

    def line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line + b"\r\n"

    def until(self, marker, start=0):
        """Bytes up to and including `marker`, searched from offset `start`."""
        while True:
            i = self.buf.find(marker, start)
            if i >= 0:
                end = i + len(marker)
                out, self.buf = self.buf[:end], self.buf[end:]
                return out
            start = max(start, len(self.buf) - len(marker) + 1)
            self._fill()

    def read_to_eof(self):
        """Everything until the peer closes (bounded by the socket timeout)."""
        try:
            while True:
                data = self.sock.recv(1 << 20)
                if not data:
                    break
                self.buf += data
        except (ConnectionResetError, socket.timeout):
            pass
        out, self.buf = self.buf, b""
        return out

    def close(self):
        self.sock.close()


class Pop3(Conn):
    """stls: a context to change to TLS with STLS before the login."""

    def __init__(self, port, login=True, timeout=TIMEOUT, tls=None, stls=None, server_name="localhost"):
        super().__init__(port, timeout, tls, server_name)
        self.greeting = self.line()
        if stls:
            self.send(b"STLS\r\n")
            reply = self.line()
            if not reply.startswith(b"+OK"):
                raise RuntimeError("STLS refused: %r" % reply)
            self.start_tls(stls)
        if login:
            self.send(b"USER %s\r\nPASS %s\r\n" % (POP3_USER.encode(), POP3_PASSWORD.encode()))
            replies = self.line() + self.line()
            if replies.count(b"+OK") != 2:
                raise RuntimeError("POP3 login failed: %r" % replies)

    def read_retr(self):
        """One RETR answer as it came: the status line and, after +OK, the
        message up to and including the line "." that ends it."""
        status = self.line()
        if not status.startswith(b"+OK"):
            return status
        if self.buf.startswith(b".\r\n") or (len(self.buf) < 3 and b".\r\n".startswith(self.buf)):
            while len(self.buf) < 3:
                self._fill()
            if self.buf.startswith(b".\r\n"):
                self.buf = self.buf[3:]
                return status + b".\r\n"
        return status + self.until(b"\r\n.\r\n")

    def retr(self, n):
        self.send(b"RETR %d\r\n" % n)
        return self.read_retr()

    def quit(self):
        self.send(b"QUIT\r\n")
        reply = self.line()
        self.close()
        return reply


class Smtp(Conn):
    def __init__(self, port, timeout=TIMEOUT, tls=None, server_name="localhost"):
        super().__init__(port, timeout, tls, server_name)
        self.greeting = self.reply()

    def starttls(self, context, helo=b"EHLO client.test"):
        """EHLO, STARTTLS, TLS, and EHLO again; the reply to STARTTLS."""
        self.command(helo)
        reply = self.command(b"STARTTLS")
        if reply.startswith(b"220"):
            self.start_tls(context)
            self.command(helo)
        return reply

    def reply(self):
        """One complete reply, continuation lines included."""
        out = b""
        while True:
            line = self.line()
            out += line
            if len(line) < 4 or line[3:4] != b"-":
                return out

    def command(self, line):
        self.send(line + b"\r\n")
        return self.reply()


def dot_stuff(message):
    """The DATA form of a CRLF message: leading dots doubled, ended by the line "."."""
    lines = message.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"


def wait(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
