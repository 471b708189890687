#!/usr/bin/python3
"""The messages_search benchmark's comparison: Python's imaplib over the same plaintext port.

Usage: search_peer.py HOST PORT USER PASSWORD MAILBOX QUERY
  "fill COUNT TOKEN EVERY": appends COUNT small messages to MAILBOX (created when missing);
      every EVERY-th one carries TOKEN in its subject. Prints "filled N".
  otherwise: reads one line per iteration on stdin and answers with the seconds one whole search
      took (connect, LOGIN, SELECT, UID SEARCH TEXT, UID FETCH of the hit set with the listing's
      items, LOGOUT) and the number of records fetched.
"""
import imaplib
import sys
import time

ITEMS = "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])"


def fill(host, port, user, password, mailbox, count, token, every):
    conn = imaplib.IMAP4(host, port)
    conn.login(user, password)
    conn.create('"%s"' % mailbox)
    for i in range(count):
        subject = ("%s hit %d" % (token, i)) if i % every == every // 2 else ("filler %d" % i)
        message = (
            "From: Sender %d <s%d@example.org>\r\nTo: lumen@example.org\r\nSubject: %s\r\n"
            "Date: Mon, 1 Jan 2024 00:%02d:%02d +0000\r\nMessage-ID: <bench.%d@lp>\r\n\r\nbody %d\r\n"
            % (i, i, subject, (i // 60) % 60, i % 60, i, i)
        )
        conn.append('"%s"' % mailbox, None, None, message.encode())
    conn.logout()
    print("filled %d" % count, flush=True)


def search_once(host, port, user, password, mailbox, query):
    conn = imaplib.IMAP4(host, port)
    conn.login(user, password)
    conn.select('"%s"' % mailbox)
    typ, data = conn.uid("SEARCH", None, "TEXT", '"%s"' % query)
    uids = sorted((int(u) for u in data[0].split()), reverse=True)[:50]
    count = 0
    if uids:
        typ, data = conn.uid("FETCH", ",".join(str(u) for u in sorted(uids)), ITEMS)
        count = sum(1 for item in data if isinstance(item, tuple))
    conn.logout()
    return count


def main():
    host, port, user, password, mailbox = sys.argv[1:6]
    port = int(port)
    if sys.argv[6] == "fill":
        fill(host, port, user, password, mailbox, int(sys.argv[7]), sys.argv[8], int(sys.argv[9]))
        return 0
    query = sys.argv[6]
    print("ready", flush=True)
    for _ in sys.stdin:
        start = time.perf_counter()
        count = search_once(host, port, user, password, mailbox, query)
        print("%.9f %d" % (time.perf_counter() - start, count), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
