"""imaplib doing what message_get does, for comparison: per call connect, LOGIN, SELECT, UID FETCH
BODY.PEEK[], LOGOUT, and the message parsed with the email package (policy.default, as a reader
would: the text and HTML bodies and the attachment names taken out). Prints the p50 and p95 of the
calls in milliseconds."""
import email
import email.policy
import imaplib
import sys
import time

host, port, user, password, mailbox, uid, calls = sys.argv[1:8]
times = []
for _ in range(int(calls)):
    start = time.perf_counter()
    conn = imaplib.IMAP4(host, int(port))
    conn.login(user, password)
    conn.select('"' + mailbox + '"')
    status, data = conn.uid("FETCH", uid, "(BODY.PEEK[])")
    if status != "OK" or not data or not isinstance(data[0], tuple):
        sys.exit("fetch failed")
    message = email.message_from_bytes(data[0][1], policy=email.policy.default)
    shown = 0
    for kind in ("plain", "html"):
        part = message.get_body(preferencelist=(kind,))
        if part is not None:
            shown += len(part.get_content())
    for attachment in message.iter_attachments():
        shown += len(attachment.get_filename() or "")
    shown += len(str(message["subject"] or "")) + len(str(message["from"] or ""))
    conn.logout()
    times.append((time.perf_counter() - start) * 1000.0)
times.sort()
print("%.3f %.3f" % (times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.95))]))
