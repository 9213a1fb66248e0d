"""Real mail servers on one machine, each on 127.0.0.1 with a free port and
its files in a work folder: Dovecot's POP3 (a child process, ended by its
pid) and aiosmtpd's SMTP (in this process). The reference host's demo, the
end-to-end tests and the proxy benchmarks all run their mail through these.

Import it as `mailservers` with this folder on the import path (PYTHONPATH):
CTest and scripts/run set it."""

import asyncio
import getpass
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

DOVECOT = "/usr/sbin/dovecot"
POP3_USER = "alice"
POP3_PASSWORD = "secret"


def stop_process(proc, timeout=15):
    """Ends a server this test started: SIGTERM, then SIGKILL after timeout."""
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)


def _reachable_by_others(path):
    """True when every folder from the root down to path lets others pass."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1.0) as s:
                s.settimeout(5.0)
                return s.recv(512)
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("nothing answers on port %d" % port)


class DovecotPop3:
    """Dovecot with a private configuration: one passwd-file user whose
    maildir the test fills by writing files into it. With tls (a testca.Cert)
    it requires TLS before login: STLS on the plain port and implicit TLS on
    tls_port, from min_tls up."""

    def __init__(self, workdir, tls=None, min_tls="TLSv1.3"):
        self.dir = os.path.join(workdir, "dovecot")
        self.maildir = os.path.join(self.dir, "home", POP3_USER, "Maildir")
        self.port = None
        self.tls_port = None
        self.tls, self.min_tls = tls, min_tls
        self.proc = None
        self._seq = 0

    def start(self):
        # Dovecot's auth process runs as its own user and must reach the passwd
        # file: under a folder that others cannot pass through (a clone in a
        # private mktemp folder, say), its files go to a folder of their own.
        self._own_dir = None
        if not _reachable_by_others(os.path.dirname(os.path.dirname(os.path.abspath(self.dir)))):
            self._own_dir = tempfile.mkdtemp(prefix="ql-dovecot-")
            self.dir = os.path.join(self._own_dir, "dovecot")
            self.maildir = os.path.join(self.dir, "home", POP3_USER, "Maildir")
        os.chmod(os.path.dirname(self.dir), 0o755)
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        for sub in ("run", "state", "home"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub), exist_ok=True)
        user = getpass.getuser()
        if os.geteuid() == 0:
            # Dovecot never gives mail to uid 0: its own user owns the mailbox.
            import pwd
            pw = pwd.getpwnam("dovecot")
            login_user, internal_user, uid, gid = "dovenull", "dovecot", pw.pw_uid, pw.pw_gid
            for root, dirs, _ in os.walk(os.path.join(self.dir, "home")):
                os.chown(root, uid, gid)
                for d in dirs:
                    os.chown(os.path.join(root, d), uid, gid)
        else:
            login_user = internal_user = user
            uid, gid = os.getuid(), os.getgid()
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s::::::\n" % (POP3_USER, POP3_PASSWORD))
        self.uid, self.gid = uid, gid
        self.port = free_port()
        if self.tls:
            self.tls_port = free_port()
            tls_conf = _DOVECOT_TLS.format(cert=self.tls.chain, key=self.tls.key, min_tls=self.min_tls)
            pop3s = "address = 127.0.0.1\n    port = %d\n    ssl = yes" % self.tls_port
        else:
            tls_conf, pop3s = "ssl = no\ndisable_plaintext_auth = no\n", "port = 0"
        conf = os.path.join(self.dir, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(_DOVECOT_CONF.format(dir=self.dir, port=self.port, login_user=login_user,
                                         internal_user=internal_user, uid=uid, gid=gid, tls=tls_conf, pop3s=pop3s,
                                         user=POP3_USER, instance="qle2e%d" % os.getpid()))
        self.log = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen([DOVECOT, "-F", "-c", conf], stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        try:
            greeting = wait_for_port(self.port)
        except TimeoutError:
            self.stop()
            raise RuntimeError("dovecot did not start: " + self.logs())
        if not greeting.startswith(b"+OK"):
            self.stop()
            raise RuntimeError("dovecot greeting %r: %s" % (greeting, self.logs()))
        return self

    def logs(self):
        out = []
        for name in ("stderr.log", "dovecot.log"):
            p = os.path.join(self.dir, name)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    out.append(f.read()[-4000:].decode("utf-8", "replace"))
        return "\n".join(out)

    def logins(self):
        """How each login so far came, from Dovecot's log: "TLS", or
        "secured" for plain text (Dovecot counts a client on its own address
        as secure and lets it log in without TLS, even when TLS is required)."""
        p = os.path.join(self.dir, "dovecot.log")
        if not os.path.exists(p):
            return []
        with open(p, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return re.findall(r"pop3-login: Info: Login: user=<[^>]*>, .*?, (TLS|secured)[,:]", text)

    def set_mailbox(self, messages):
        """Replaces the mailbox with the given messages (bytes), in order:
        message n of the POP3 listing is messages[n - 1]."""
        for sub in ("new", "cur", "tmp"):
            d = os.path.join(self.maildir, sub)
            for name in os.listdir(d):
                os.unlink(os.path.join(d, name))
        for name in os.listdir(self.maildir):
            if name.startswith("dovecot"):
                os.unlink(os.path.join(self.maildir, name))
        base = int(time.time()) - len(messages) - 10
        for i, data in enumerate(messages):
            self._seq += 1
            # Dovecot orders a new maildir by file name: the time stamp first.
            name = "%d.M%dP%d.qle2e" % (base + i, self._seq, os.getpid())
            path = os.path.join(self.maildir, "new", name)
            with open(path, "wb") as f:
                f.write(data)
            if os.geteuid() == 0:
                os.chown(path, self.uid, self.gid)

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        if getattr(self, "log", None):
            self.log.close()
            self.log = None
        if getattr(self, "_own_dir", None):
            shutil.rmtree(self._own_dir, ignore_errors=True)
            self._own_dir = None


# Without TLS, plain logins; with it, none before TLS (Dovecot's "required").
_DOVECOT_TLS = """\
ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = {min_tls}
disable_plaintext_auth = yes
"""

_DOVECOT_CONF = """\
instance_name = {instance}
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
protocols = pop3
listen = 127.0.0.1
{tls}auth_mechanisms = plain
default_login_user = {login_user}
default_internal_user = {internal_user}
first_valid_uid = {uid}
first_valid_gid = {gid}
default_process_limit = 400
default_client_limit = 2000
default_vsz_limit = 0
mail_location = maildir:{dir}/home/%u/Maildir
pop3_uidl_format = %08Xu%08Xv
protocol pop3 {{
  mail_max_userip_connections = 1000
}}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {dir}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={dir}/home/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    {pop3s}
  }}
  process_min_avail = 2
  service_count = 0
  chroot =
}}
service anvil {{
  chroot =
}}
service auth {{
  client_limit = 1000
}}
# Without root, sockets cannot be given to Dovecot's group.
service stats {{
  unix_listener stats-writer {{
    group =
    mode = 0666
  }}
}}
service dict {{
  unix_listener dict {{
    group =
    mode = 0666
  }}
}}
service dict-async {{
  unix_listener dict-async {{
    group =
    mode = 0666
  }}
}}
"""


class SmtpSink:
    """aiosmtpd on its own event-loop thread; keeps every message it accepts
    (envelope and the data bytes as they arrived, dot-stuffing removed).
    With tls (a testca.Cert) the plain port offers STARTTLS and requires it
    before MAIL, and tls_port takes implicit TLS; both keep into one list."""

    def __init__(self, tls=None):
        self.port = None
        self.tls_port = None
        self.tls = tls
        self.messages = []
        self._lock = threading.Lock()
        self.controller = None
        self.tls_controller = None
        # Which listener took each kept message: "plain", "starttls" or "implicit".
        self.channels = []
        # When set, every mail is refused after its data with this reply.
        self.refusal = None
        # When set, every recipient is refused with this reply (so DATA is too).
        self.rcpt_refusal = None

    class _Handler:
        def __init__(self, sink):
            self.sink = sink

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if self.sink.rcpt_refusal:
                return self.sink.rcpt_refusal
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if self.sink.refusal:
                return self.sink.refusal
            with self.sink._lock:
                self.sink.messages.append((envelope.mail_from, list(envelope.rcpt_tos),
                                           bytes(envelope.original_content)))
                if session.ssl is not None:
                    channel = "starttls"
                elif server.transport.get_extra_info("ssl_object") is not None:
                    channel = "implicit"
                else:
                    channel = "plain"
                self.sink.channels.append(channel)
            return "250 OK queued"

    def start(self):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import SMTP

        class LongLineSMTP(SMTP):
            # The corpus has lines far beyond 1000 bytes; the sink stores what
            # it is sent instead of refusing it.
            line_length_limit = 1 << 26

        class LongLineController(Controller):
            def factory(self):
                return LongLineSMTP(self.handler, **self.SMTP_kwargs)

        handler = self._Handler(self)
        tls_kwargs = {}
        if self.tls:
            tls_kwargs = dict(tls_context=self.tls.server_context(), require_starttls=True)
        self.port = free_port()
        self.controller = LongLineController(handler, hostname="127.0.0.1", port=self.port,
                                     data_size_limit=64 * 1024 * 1024, ready_timeout=20,
                                     server_hostname="sink.test", **tls_kwargs)
        self.controller.start()
        if self.tls:
            self.tls_port = free_port()
            self.tls_controller = LongLineController(handler, hostname="127.0.0.1", port=self.tls_port,
                                                     data_size_limit=64 * 1024 * 1024, ready_timeout=20,
                                                     server_hostname="sink.test",
                                                     ssl_context=self.tls.server_context())
            self.tls_controller.start()
        return self

    def take(self):
        with self._lock:
            out, self.messages, self.channels = self.messages, [], []
        return out

    def take_channels(self):
        """take(), with the listener that took each message beside it."""
        with self._lock:
            out = list(zip(self.messages, self.channels))
            self.messages, self.channels = [], []
        return out

    def wait_count(self, n, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self.messages) >= n:
                    return True
            time.sleep(0.05)
        return False

    def stop(self):
        for c in (self.controller, self.tls_controller):
            if c:
                c.stop()
        self.controller = self.tls_controller = None
