#!/usr/bin/env python3
"""The yardstick of the window's waits: the same operations as small imaplib/smtplib scripts.

Reads one command per line on standard input and answers each with the milliseconds it took:
  seed FOLDER N TAG      make FOLDER with N messages (not timed; answers "ok")
  open FOLDER UID        fresh login, select, fetch the whole message, parse it, read its text
  search FOLDER WORD     fresh login, select, search the text, fetch the found messages' headers
  send TO TAG            submission of one message, then an APPEND of it to Sent
  drop FOLDER            delete FOLDER (not timed; answers "ok")
Environment: LP_IMAP_HOST, LP_IMAP_PORT, LP_IMAP_USER, LP_IMAP_PASSWORD, LP_SMTP_HOST, LP_SMTP_NOTLS_PORT.
"""
import email
import email.policy
import imaplib
import os
import smtplib
import sys
import time
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

E = os.environ
IMAP = (E["LP_IMAP_HOST"], int(E["LP_IMAP_PORT"]))
SMTP = (E["LP_SMTP_HOST"], int(E["LP_SMTP_NOTLS_PORT"]))
USER, PASSWORD = E["LP_IMAP_USER"], E["LP_IMAP_PASSWORD"]


def login():
    imap = imaplib.IMAP4(*IMAP)
    imap.login(USER, PASSWORD)
    return imap


def message(i, tag, to="bench@example.org"):
    m = EmailMessage()
    m["From"] = "Bench Sender <sender@example.org>"
    m["To"] = to
    m["Subject"] = f"Bench {tag} {i}"
    m["Date"] = formatdate(localtime=True)
    m["Message-ID"] = make_msgid(domain="example.org")
    word = "quarterly" if i % 2 == 0 else "monthly"
    paragraph = f"Paragraph about the {word} figures of item {i}, with enough words to look like a real letter. "
    text = f"marker-{tag}-{i}\n\n" + paragraph * 40
    m.set_content(text)
    m.add_alternative(f"<html><body><p>marker-{tag}-{i}</p>" + f"<p>{paragraph}</p>" * 40 + "</body></html>", subtype="html")
    return m


def seed(folder, n, tag):
    imap = login()
    imap.create(folder)
    for i in range(int(n)):
        imap.append(folder, "", imaplib.Time2Internaldate(time.time() - (int(n) - i)), message(i, tag).as_bytes())
    imap.logout()


def open_message(folder, uid):
    imap = login()
    imap.select(folder, readonly=True)
    _, data = imap.uid("FETCH", uid, "(BODY.PEEK[])")
    parsed = email.message_from_bytes(data[0][1], policy=email.policy.default)
    body = parsed.get_body(preferencelist=("html", "plain"))
    assert body is not None and "marker-" in body.get_content()
    imap.logout()


def search(folder, word):
    imap = login()
    imap.select(folder, readonly=True)
    _, data = imap.uid("SEARCH", "CHARSET", "UTF-8", "TEXT", word)
    uids = data[0].split()[-50:]
    if uids:
        imap.uid("FETCH", b",".join(uids).decode(), "(FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])")
    imap.logout()


def send(to, tag):
    m = message(0, tag, to)
    with smtplib.SMTP(*SMTP) as smtp:
        smtp.send_message(m)
    imap = login()
    imap.append("Sent", "\\Seen", imaplib.Time2Internaldate(time.time()), m.as_bytes())
    imap.logout()


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        start = time.perf_counter()
        kind, args = words[0], words[1:]
        if kind in ("seed", "drop"):
            if kind == "seed":
                seed(*args)
            else:
                imap = login()
                imap.delete(args[0])
                imap.logout()
            print("ok", flush=True)
            continue
        {"open": open_message, "search": search, "send": send}[kind](*args)
        print(f"{(time.perf_counter() - start) * 1000:.1f}", flush=True)


if __name__ == "__main__":
    main()
