#!/usr/bin/python3
"""Compares mimedump's view of the corpus with Python's email package.

For every message of the corpus that is well-formed MIME, in its wire form
(LF turned into CR LF), the part structure, the MD5 of each leaf's decoded
content and the decoded Subject must agree with email.policy.default -- a
parser no one here wrote. Where they differ because the parser is meant to
behave differently, the difference is listed below with its reason; a listed
difference that no longer occurs is reported too, so the table stays true.

usage: compare_python.py <mimedump> <corpus folder> <corpus list>
                         [<folder> <list>]...  (compared as stored, no LF -> CR LF)
The corpus is compared in its wire form and, as a further folder, as stored
(LF line ends): the reading must not depend on the line ends. The Subject
compared is mimedump's "text", each encoded word in its own charset.
Run it with Debian's /usr/bin/python3.
"""
import email
import email.policy
import hashlib
import json
import os
import subprocess
import sys
import tempfile

# Messages that are not well-formed MIME (boundary confusion, broken
# structure on purpose): parsers may see them differently and none is right.
NOT_WELL_FORMED = {
    "clamav--clam.mail": "attachment boundary shadowed",
    "clamav--clam.mail-boundary-content-disposition.eml": "boundary confusion",
    "clamav--clam.mail-comment-header-name.eml": "comment in a header name",
    "clamav--clam.mail-disposition-rfc2231-boundary.eml": "boundary confusion",
    "clamav--clam.mail-multiple-boundaries.eml": "two boundary parameters",
    "clamav--clam.mail-multiple-content-type.eml": "two Content-Type fields",
    "clamav--clam.mail-nested-comment-header-name.eml": "comment in a header name",
    "clamav--clam.mail-semicolon-boundary.eml": "boundary confusion",
    "cpython--msg_15.txt": "boundary confusion",
    "cpython--msg_31.txt": "boundary confusion",
    "cpython--msg_38.txt": "boundary confusion",
    "mime4j--boundary-name-clash.msg": "boundary confusion",
    "gmime--empty0.msg": "header without its final line end",
}

# Differences the parser has by design: (message, what) -> reason.
# what is "structure", "subject", or "md5:<path>" with the part's path.
REASONS = {
    "no-colon-field": "a header line without a colon is a field with an empty name, not the start of the body",
    "ws-line-fold": "a line of whitespace continues the field above it; it does not end the header",
    "adjacent-delimiters": "a delimiter line right after another is not one: the CR LF in front of it ended the line before",
    "delim-crlf": "the CR LF in front of a delimiter belongs to the delimiter, also after a multipart with no parts",
    "python-boundary-space": "Python drops the trailing spaces of a boundary, so a line lacking them is a delimiter to it",
    "obs-colon": "white space before the colon is the obsolete field syntax RFC 5322 section 4 asks readers to "
                 "accept (mail programs read the field); Python takes the line for the start of the body",
    "encoded-rfc822": "a message/rfc822 part in base64 (RFC 2046 allows only 7bit, 8bit, binary) stays a leaf "
                      "for the write-back; the mail it holds is read for the checks as a second reading",
    "cte-token": "the transfer encoding is the value's token: a comment after it does not make it unknown "
                 "(Python leaves the part undecoded)",
    "unquoted-boundary-eq": "an unquoted boundary holding '=' runs to the end of its parameter, as old mailers "
                            "write it and mail programs read it; Python's header parser ends it at the '='",
}
EXPECTED = {
    ("cpython--msg_35.txt", "md5:0"): "no-colon-field",
    ("cpython--msg_37.txt", "structure"): "adjacent-delimiters",
    ("cpython--msg_47.txt", "md5:0.0"): "no-colon-field",
    ("cpython--msg_47.txt", "md5:0.1"): "no-colon-field",
    ("mime4j--basic-plain-with-bad-header-separator.msg", "md5:0"): "ws-line-fold",
    ("mime4j--malformedHeader-nocrlfcrlf.msg", "md5:0"): "no-colon-field",
    ("mime4j--obsolete.msg", "md5:0"): "ws-line-fold",
    ("mime4j--very-very-long-boundary.msg", "structure"): "python-boundary-space",
    ("mime4j--weird-boundary.msg", "structure"): "python-boundary-space",
    ("mimekit--empty-multipart.txt", "md5:0.0"): "delim-crlf",
    ("mimetools--hdr-fakeout.msg", "md5:0"): "ws-line-fold",
    ("mime4j--obsolete.msg", "subject"): "obs-colon",
    ("mime4j--base64encoded-rfc822message-nested.msg", "structure"): "encoded-rfc822",
    # Small messages of our own (fixtures/compare), compared as stored.
    ("rfc2231-base64-junk.eml", "md5:0.1"): "cte-token",
    ("lf-unquoted-boundary.eml", "structure"): "unquoted-boundary-eq",
}


def python_tree(msg, path="0"):
    """Leaves as (path, md5, media type); a message/rfc822 part holds its
    mail as its one part, other message/* parts count as leaves."""
    ctype = msg.get_content_type()
    if ctype == "message/rfc822" and msg.is_multipart():
        inner = msg.get_payload()[0]
        if not inner.keys() and not inner.get_payload():
            return [(path, "leaf", None)]  # an empty body carries no mail
        return [(path, "multipart", None)] + python_tree(msg.get_payload()[0], path + ".0")
    if msg.is_multipart() and not ctype.startswith("message/"):
        leaves = []
        for i, part in enumerate(msg.get_payload()):
            leaves += python_tree(part, "%s.%d" % (path, i))
        return [(path, "multipart", None)] + leaves
    if ctype.startswith("message/"):
        return [(path, "leaf", None)]
    payload = msg.get_payload(decode=True)
    if payload is None:
        payload = b""
    return [(path, "leaf", hashlib.md5(payload).hexdigest())]


def our_tree(ent, path="0"):
    if ent["parts"]:
        leaves = [(path, "multipart", None)]
        for i, part in enumerate(ent["parts"]):
            leaves += our_tree(part, "%s.%d" % (path, i))
        return leaves
    if ent["media_type"]["index"] == 6:
        return [(path, "leaf", None)]
    return [(path, "leaf", ent["content_md5"])]


def norm_space(s):
    return " ".join(s.split())


def our_subject(ent):
    # mimedump's "text": the decoded value as UTF-8, each run of it in the
    # charset of its own encoded word.
    for f in ent["fields"]:
        if f["name"].strip().lower() == "subject":
            return norm_space(f["text"])
    return None


def py_subject(msg):
    s = msg.get("Subject")
    return None if s is None else norm_space(str(s))


def compare(dump, corpus, name, wire=True):
    path = os.path.join(corpus, name)
    with open(path, "rb") as fh:
        data = fh.read()
    if wire and b"\r" not in data:
        data = data.replace(b"\n", b"\r\n")
    with tempfile.NamedTemporaryFile(suffix=".eml", delete=False) as tmp:
        tmp.write(data)
    try:
        out = subprocess.run([dump, "--unfold", tmp.name], capture_output=True, check=False)
    finally:
        os.unlink(tmp.name)
    ours = json.loads(out.stdout.decode("utf-8"))["message"]
    theirs = email.message_from_bytes(data, policy=email.policy.default)

    found = set()
    a, b = our_tree(ours), python_tree(theirs)
    if [(p, k) for p, k, _ in a] != [(p, k) for p, k, _ in b]:
        found.add("structure")
    else:
        for (p, _, m1), (_, _, m2) in zip(a, b):
            if m1 is not None and m2 is not None and m1 != m2:
                found.add("md5:" + p)
    if our_subject(ours) != py_subject(theirs):
        found.add("subject")
    return found


def main():
    dump = sys.argv[1]
    jobs = []
    for k, (folder, listing) in enumerate(zip(sys.argv[2::2], sys.argv[3::2])):
        with open(listing) as fh:
            jobs += [(folder, l.strip(), k == 0) for l in fh if l.strip()]
    failures = 0
    compared = 0
    for folder, name, wire in jobs:
        if name in NOT_WELL_FORMED:
            continue
        compared += 1
        found = compare(dump, folder, name, wire)
        expected = {w for (n, w) in EXPECTED if n == name}
        for what in sorted(found - expected):
            print("DIFFERS  %s: %s" % (name, what))
            failures += 1
        for what in sorted(expected - found):
            print("AGREES NOW  %s: %s (listed as %s)" % (name, what, EXPECTED[(name, what)]))
            failures += 1
        for what in sorted(found & expected):
            print("expected %s: %s -- %s" % (name, what, REASONS[EXPECTED[(name, what)]]))
    print("%d messages compared, %d unexpected" % (compared, failures))
    # Comparing nothing (an empty or misnamed listing) is no pass.
    return 1 if failures or compared == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
