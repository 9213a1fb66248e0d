"""A scripted POP3 server for faults a real server cannot be made to show."""

import socket
import threading
import time


class ScriptedPop3:
    """A POP3 server that follows a script per connection: it greets, accepts
    USER/PASS, and answers RETR with `retr_bytes` and then closes the
    connection (a server that breaks off in the middle of a message)."""

    def __init__(self, retr_bytes):
        self.retr_bytes = retr_bytes
        self.port = None
        self._sock = None
        self._thread = None
        self._stop = threading.Event()
        self.connections = 0

    def start(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        conn.settimeout(30)
        try:
            conn.sendall(b"+OK scripted\r\n")
            buf = b""
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
                while b"\r\n" in buf:
                    line, buf = buf.split(b"\r\n", 1)
                    verb = line[:4].upper()
                    if verb == b"RETR":
                        conn.sendall(self.retr_bytes)
                        time.sleep(0.2)
                        return
                    if verb == b"QUIT":
                        conn.sendall(b"+OK bye\r\n")
                        return
                    conn.sendall(b"+OK\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self._stop.set()
        if self._sock:
            self._sock.close()
        if self._thread:
            self._thread.join(timeout=5)
