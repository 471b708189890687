#!/usr/bin/env python3
"""Writes the demo mailbox: a few hundred plain, HTML, attachment, thread, signed and encrypted
messages, one file per message under OUT/<folder>/, for `doveadm save`.
The encrypted message comes later, sealed to the account's own key (--encrypted).
Usage: seed-mail.py OUT GNUPGHOME ADDRESS | seed-mail.py --encrypted FILE GNUPGHOME ADDRESS"""
import os
import random
import subprocess
import sys
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import format_datetime, make_msgid
from datetime import datetime, timedelta, timezone

# "--encrypted FILE GNUPGHOME ADDRESS" writes only the encrypted message, to ADDRESS's key in
# GNUPGHOME (the demo account's own key, imported after the account was set up).
only_encrypted = sys.argv[1] == "--encrypted"
if only_encrypted:
    sys.argv.pop(1)
out, gnupg, me = sys.argv[1], sys.argv[2], sys.argv[3]
rng = random.Random(20261216)
people = [("Ada Byrne", "ada@example.org"), ("Tomas Reyes", "tomas@example.net"), ("Mina Sato", "mina@example.com"),
          ("Olu Adeyemi", "olu@example.org"), ("Greta Lind", "greta@example.net"), ("Ravi Menon", "ravi@example.com")]
topics = ["Quarterly report", "Lunch on Friday?", "Design review notes", "Trip photos", "Invoice 2041",
          "Release checklist", "Reading list", "Garden club meeting", "Server maintenance window", "Book recommendation"]
lines = ["Thanks for sending this over.", "Let me know what you think.", "I have attached the latest version.",
         "Could we move the meeting to Thursday?", "The numbers look good this month.", "See you soon!"]
now = datetime(2026, 12, 15, 9, 0, tzinfo=timezone.utc)


def gpg(*args, data):
    return subprocess.run(["gpg", "--homedir", gnupg, "--batch", "--yes", "--pinentry-mode", "loopback",
                           "--passphrase", "", *args], input=data, capture_output=True, check=True).stdout


def headers(msg, sender, subject, when, msgid=None, reply_to=None):
    msg["From"] = f"{sender[0]} <{sender[1]}>"
    msg["To"] = me
    msg["Subject"] = subject
    msg["Date"] = format_datetime(when)
    msg["Message-ID"] = msgid or make_msgid(domain=sender[1].split("@")[1])
    if reply_to:
        msg["In-Reply-To"] = reply_to
        msg["References"] = reply_to
    return msg


def plain(i, when):
    sender = rng.choice(people)
    msg = EmailMessage()
    msg.set_content("Hello,\n\n" + " ".join(rng.sample(lines, 3)) + f"\n\n{sender[0].split()[0]}\n")
    return headers(msg, sender, f"{rng.choice(topics)} #{i}", when)


def html(i, when):
    sender = rng.choice(people)
    msg = EmailMessage()
    msg.set_content("Our newsletter, as plain text.")
    msg.add_alternative(f"<html><body><h1>Newsletter {i}</h1><p>{rng.choice(lines)}</p>"
                        f"<img src=\"https://images.example.com/banner-{i}.png\" alt=\"banner\">"
                        f"<p><a href=\"https://example.com/read/{i}\">Read more</a></p></body></html>", subtype="html")
    return headers(msg, sender, f"Newsletter {i}: {rng.choice(topics)}", when)


def attachment(i, when):
    msg = plain(i, when)
    msg.add_attachment(("name,amount\nalpha,%d\nbeta,%d\n" % (rng.randint(1, 99), rng.randint(1, 99))).encode(),
                       maintype="text", subtype="csv", filename=f"figures-{i}.csv")
    msg.add_attachment(bytes(rng.getrandbits(8) for _ in range(2048)), maintype="application",
                       subtype="octet-stream", filename=f"data-{i}.bin")
    return msg


def thread(when):
    first = make_msgid(domain="example.org")
    messages, previous = [], first
    for n in range(4):
        sender = people[n % 2]
        msg = EmailMessage()
        msg.set_content(f"Part {n + 1} of our conversation. " + rng.choice(lines))
        subject = "Planning the offsite" if n == 0 else "Re: Planning the offsite"
        msgid = first if n == 0 else make_msgid(domain="example.org")
        headers(msg, sender, subject, when + timedelta(hours=n), msgid, None if n == 0 else previous)
        previous = msgid
        messages.append(msg)
    return messages


def signed(when):
    body = MIMEText("This message is signed with the demo key.\n")
    signature = gpg("--armor", "--detach-sign", "--digest-algo", "SHA256", "-u", "demo-sender@example.org",
                    data=body.as_bytes().replace(b"\n", b"\r\n"))
    sig = MIMEApplication(signature, "pgp-signature", name="signature.asc", _encoder=lambda part: None)
    msg = MIMEMultipart("signed", micalg="pgp-sha256", protocol="application/pgp-signature")
    msg.attach(body)
    msg.attach(sig)
    return headers(msg, ("Demo Sender", "demo-sender@example.org"), "A signed message", when)


def encrypted(when):
    inner = MIMEText("Only you can read this: the demo key opened it.\n")
    cipher = gpg("--armor", "--encrypt", "--trust-model", "always", "-r", me, data=inner.as_bytes())
    control = MIMEApplication("Version: 1\n", "pgp-encrypted", _encoder=lambda part: None)
    payload = MIMEApplication(cipher, "octet-stream", name="encrypted.asc", _encoder=lambda part: None)
    msg = MIMEMultipart("encrypted", protocol="application/pgp-encrypted")
    msg.attach(control)
    msg.attach(payload)
    return headers(msg, ("Demo Sender", "demo-sender@example.org"), "An encrypted message", when)


if only_encrypted:
    with open(out, "wb") as f:
        f.write(encrypted(datetime.now(timezone.utc)).as_bytes())
    sys.exit(0)

folders = {"INBOX": [], "Archive": [], "Projects": []}
for i in range(300):
    when = now - timedelta(hours=i * 5 + rng.randint(0, 4))
    kind = i % 10
    message = html(i, when) if kind == 3 else attachment(i, when) if kind == 7 else plain(i, when)
    folder = "INBOX" if i < 160 else "Archive" if i < 260 else "Projects"
    folders[folder].append(message)
folders["INBOX"] += thread(now - timedelta(days=1))
folders["INBOX"] += [signed(now - timedelta(minutes=30))]

for folder, messages in folders.items():
    os.makedirs(os.path.join(out, folder), exist_ok=True)
    for n, message in enumerate(messages):
        with open(os.path.join(out, folder, f"{n:04}.eml"), "wb") as f:
            f.write(message.as_bytes())
print(sum(len(m) for m in folders.values()))
