"""imaplib doing what message_get does on the wire, for comparison: per call connect, LOGIN,
SELECT, UID FETCH BODY.PEEK[] and LOGOUT. Prints the p50 and p95 of the calls in milliseconds."""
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
    conn.logout()
    times.append((time.perf_counter() - start) * 1000.0)
times.sort()
print("%.3f %.3f" % (times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.95))]))
