"""Each rewritten mail's Subject, read by Python's email package, is the
notice followed by the Subject the same reader finds in the mail before."""
import email
import pathlib
import sys
from email import policy

folder = pathlib.Path(sys.argv[1])
names = sorted(p.name[: -len(".before.eml")] for p in folder.glob("*.before.eml"))
failed = 0
for name in names:
    def subject(suffix):
        msg = email.message_from_bytes((folder / (name + suffix)).read_bytes(), policy=policy.default)
        return str(msg["subject"] or "")
    notice = (folder / (name + ".notice")).read_text()
    want, got = notice + subject(".before.eml"), subject(".after.eml")
    if want != got:
        failed += 1
        print(f"FAIL {name}: want {want!r}, got {got!r}")
    else:
        print(f"ok   {name}: {got!r}")
print(f"{len(names) - failed} passed, {failed} failed")
sys.exit(1 if failed or not names else 0)
