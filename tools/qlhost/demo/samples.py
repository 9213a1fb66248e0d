"""The demo's sample mails, made as bytes with CR LF line ends, and what each
must look like after it has passed the plug-in under the embedded default
configuration (its audit policies and keyword rule)."""

import base64
import email
import email.policy

from qlhostenv import BLOCK_NOTICE, KILL_NOTICE, eicar, eicar_zip


def b64(data):
    s = base64.b64encode(data).decode()
    return "\r\n".join(s[i:i + 76] for i in range(0, len(s), 76))


def mail(subject, parts, sender="Ann Example <ann@example.test>"):
    head = ("From: %s\r\nTo: Bob Example <bob@example.test>\r\nSubject: %s\r\n"
            "Date: Wed, 23 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@example.test>\r\nMIME-Version: 1.0\r\n"
            % (sender, subject, abs(hash(subject)) % 10 ** 9))
    if len(parts) == 1:
        ctype, body = parts[0]
        return (head + ctype + "\r\n" + body + "\r\n").encode()
    boundary = "=_qlhost_demo_boundary"
    out = head + 'Content-Type: multipart/mixed; boundary="%s"\r\n\r\nThis is a multi-part message.\r\n' % boundary
    for ctype, body in parts:
        out += "--%s\r\n%s\r\n%s\r\n" % (boundary, ctype, body)
    return (out + "--%s--\r\n" % boundary).encode()


TEXT = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n"


def attachment(name, mime, data):
    return ('Content-Type: %s; name="%s"\r\nContent-Transfer-Encoding: base64\r\n'
            'Content-Disposition: attachment; filename="%s"\r\n' % (mime, name, name), b64(data))


def samples():
    """(key, bytes) in mailbox order."""
    pdf = b"%PDF-1.4\n" + bytes(range(256)) * 8 + b"\n%%EOF\n"
    return [
        ("clean", mail("Lunch on Friday", [(TEXT, "Shall we meet at noon?\r\n.. and a line that starts with a dot."),
                                           attachment("menu.pdf", "application/pdf", pdf)])),
        ("eicar-zip", mail("Scanned documents", [(TEXT, "The scans are in the archive."),
                                                 attachment("scans.zip", "application/zip", eicar_zip())])),
        ("eicar-attachment", mail("The tool you asked for", [(TEXT, "Run it once."),
                                                             attachment("tool.com", "application/octet-stream", eicar())])),
        ("audit-block", mail("Payroll export December", [(TEXT, "All salaries attached."),
                                                          attachment("payroll.csv", "text/csv", b"name,salary\r\nann,1\r\n")])),
        ("audit-record", mail("Invoice 2026-118", [(TEXT, "Please find our invoice below: 120 EUR.")])),
        ("keyword-mask", mail("Status update", [(TEXT, "The Project Falcon launch moves to May; FALCON-7 has the plan.")])),
    ]


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.default)


def check(key, protocol, original, got, summary):
    """Problems with one mail as it came out ([] when it is right). got is the
    delivered bytes (None when nothing was delivered)."""
    outcome = summary["outcome"] if summary else None
    expected = {
        "clean": "delivered", "audit-record": "delivered", "keyword-mask": "masked",
        "eicar-zip": "cleaned", "eicar-attachment": "cleaned",
        "audit-block": "refused" if protocol == "SMTP" else "notice",
    }[key]
    problems = []
    if outcome != expected:
        problems.append("outcome %s, expected %s" % (outcome, expected))
    if key == "audit-block" and protocol == "SMTP":
        if got is not None:
            problems.append("the server received the blocked mail")
        return problems
    if got is None:
        return problems + ["nothing delivered"]
    if key in ("clean", "audit-record"):
        if got != original:
            problems.append("not delivered byte for byte")
        return problems
    msg = parse(got)
    subject = str(msg["Subject"] or "")
    if key.startswith("eicar"):
        if not subject.startswith(KILL_NOTICE):
            problems.append("Subject %r lacks the kill notice" % subject)
        if eicar() in got or eicar() in b"".join(p.get_payload(decode=True) or b"" for p in msg.walk()
                                                  if not p.is_multipart()) or b"PK\x03\x04" in got:
            problems.append("the infected part is still there")
        notices = [p for p in msg.walk() if p.get_content_type() == "text/plain"
                   and "was removed from this mail" in p.get_content()]
        if not notices:
            problems.append("no notice part")
    elif key == "audit-block":
        if BLOCK_NOTICE not in got:
            problems.append("the POP3 client did not get the notice")
    elif key == "keyword-mask":
        body = "".join(p.get_content() for p in msg.walk() if p.get_content_type() == "text/plain")
        if "Project Falcon" in body or "FALCON-7" in body:
            problems.append("a keyword is still in clear")
        if "*" * len("Project Falcon") not in body:
            problems.append("the keyword was not masked with asterisks")
    return problems
