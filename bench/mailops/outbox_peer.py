"""The delivery benchmark's reference: Python's smtplib and imaplib send COUNT messages of SIZE bytes,
one SMTP connection (STARTTLS, AUTH) per message, then a plaintext IMAP session per message that
appends the copy to Sent with \\Seen. Prints the seconds the loop took.

usage: outbox_peer.py SMTP_PORT IMAP_PORT CA_PEM COUNT SIZE TOKEN
"""
import imaplib
import smtplib
import ssl
import sys
import time


def message(token, index, size):
    ident = "%s-%d" % (token, index)
    head = ("From: Me <me@lumen.test>\r\nTo: A <a@lumen.test>\r\nSubject: bench %s\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@lp>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\n" % (ident, ident)).encode()
    line = b"x" * 76 + b"\r\n"
    return head + line * max(0, (size - len(head)) // len(line))


def main():
    smtp_port, imap_port, ca, count, size, token = sys.argv[1:7]
    context = ssl.create_default_context(cafile=ca)
    messages = [message(token, i, int(size)) for i in range(int(count))]
    start = time.monotonic()
    for data in messages:
        with smtplib.SMTP("127.0.0.1", int(smtp_port)) as smtp:
            smtp.starttls(context=context)
            smtp.login("lumen", "lumen-pass")
            smtp.sendmail("me@lumen.test", ["a@lumen.test"], data)
        imap = imaplib.IMAP4("127.0.0.1", int(imap_port))
        imap.login("lumen", "lumen-pass")
        imap.append("Sent", "(\\Seen)", None, data)
        imap.logout()
    print("%.6f" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
