"""Messages of many shapes for the end-to-end runs, all in CRLF form, plus
the real-world messages of the MIME fixtures."""

import os
import quopri
import random
from email import policy
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "mime", "fixtures", "corpus")
SHARED_CORPUS = "/work/shared/corpus"

MB = 1024 * 1024


def crlf(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def headers(subject, extra=""):
    return ("From: Alice Sender <alice@example.test>\n"
            "To: Bob Receiver <bob@example.test>\n"
            "Subject: %s\n"
            "Date: Tue, 22 Dec 2026 10:00:00 +0000\n"
            "Message-ID: <%s@example.test>\n%s" % (subject, subject.replace(" ", "."), extra))


def with_attachment(subject, size, seed):
    rnd = random.Random(seed)
    msg = MIMEMultipart(boundary="=_qle2e_%d" % seed)
    msg["From"] = "Alice Sender <alice@example.test>"
    msg["To"] = "Bob Receiver <bob@example.test>"
    msg["Subject"] = subject
    msg.attach(MIMEText("See the attachment.\n", "plain", "utf-8"))
    part = MIMEApplication(rnd.randbytes(size), "octet-stream")
    part.add_header("Content-Disposition", "attachment", filename="data-%d.bin" % seed)
    msg.attach(part)
    return msg.as_bytes(policy=policy.SMTP)


def big(subject, total, seed):
    """A mail of about `total` bytes: one base64 attachment."""
    return with_attachment(subject, total * 3 // 4 - 2000, seed)


def generated():
    out = []
    out.append(("plain", crlf(headers("plain") + "\nHello Bob,\n\nthis is a plain mail.\n\n-- \nAlice\n")))
    out.append(("empty-body", crlf(headers("empty body") + "\n")))
    mp = MIMEMultipart(boundary="=_qle2e_mixed")
    mp["From"], mp["To"], mp["Subject"] = "alice@example.test", "bob@example.test", "attachments"
    mp.attach(MIMEText("Two files attached.\n", "plain", "utf-8"))
    rnd = random.Random(7)
    for i, size in enumerate((30000, 4097)):
        part = MIMEApplication(rnd.randbytes(size), "octet-stream")
        part.add_header("Content-Disposition", "attachment", filename="file%d.bin" % i)
        mp.attach(part)
    out.append(("multipart-base64", mp.as_bytes(policy=policy.SMTP)))
    body = quopri.encodestring("<html><body><p>Grüße — café = ".encode() + b"x" * 120 +
                               b"</p><p>=3D literal</p>\n.</body></html>\n")
    out.append(("qp-html", crlf(headers("qp html", "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n"
                                                   "Content-Transfer-Encoding: quoted-printable\n").encode() +
                                b"\n" + body)))
    out.append(("encoded-words", crlf(
        "From: =?ISO-8859-1?Q?Andr=E9_Pirard?= <andre@example.test>\n"
        "To: =?UTF-8?B?w5xiZXJ3ZWlzdW5n?= <bob@example.test>\n"
        "Subject: =?UTF-8?B?VGVzdCDinJMgw6TDtsO8?= =?ISO-8859-2?Q?_=BEluto?=\n"
        "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n"
        "\nÄÖÜ äöü ß — 8-bit body.\n")))
    out.append(("dot-lines", crlf(headers("dots") +
                                  "\n.\n..\n...\n.leading dot\n. space after dot\n"
                                  "middle . dot\n.\r\n.\n.\n\n.end\n")))
    out.append(("line-10000", crlf(headers("long line") + "\n" + "".join(
        chr(0x41 + i % 26) for i in range(10000)) + "\nshort line after\n")))
    out.append(("one-mb", big("one megabyte", 1 * MB, 1)))
    return out


def twenty_mb():
    return ("twenty-mb", big("twenty megabytes", 20 * MB, 20))


def many_lines():
    """About 4 MB of short text lines: many TLS records, full socket buffers both ways."""
    return ("four-mb-lines", crlf(headers("many lines") + "\n" + "".join(
        "%07d the quick brown fox jumps over the lazy dog, line after line\n" % i for i in range(60000))))


def fixtures():
    folder = FIXTURES if os.path.isdir(FIXTURES) else (SHARED_CORPUS if os.path.isdir(SHARED_CORPUS) else None)
    if not folder:
        return []
    out = []
    for name in sorted(os.listdir(folder)):
        if name.upper() in ("README.MD", "SOURCES.MD"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            out.append((name, f.read()))
    return out


def small_batch(n, tag, size=2000):
    """n distinct small mails, each naming its index in its subject."""
    out = []
    for i in range(n):
        body = ("line %d of mail %d %s\n" % (j, i, tag) for j in range(size // 30))
        out.append(crlf(headers("%s %d" % (tag, i)) + "\n" + "".join(body)))
    return out
