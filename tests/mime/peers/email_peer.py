#!/usr/bin/python3
"""Reads one message file with Python's email package and prints what it sees as JSON."""
import email
import email.policy
import hashlib
import json
import sys


def addresses(msg, name):
    try:
        header = msg.get(name)
    except Exception:  # Python's own address parser fails on some obsolete forms
        return []
    if header is None:
        return []
    out = []
    try:
        for group in header.groups:
            for a in group.addresses:
                out.append([a.display_name or None, a.addr_spec])
    except Exception:
        return []
    return out


def ids(value):
    if value is None:
        return []
    return [t.strip("<>") for t in str(value).split() if t.strip("<>")]


def is_listed(part):
    if part.get_content_maintype() == "multipart":
        return False
    if part.get_content_type() in ("message/rfc822", "message/global"):
        return True
    if part.get_content_maintype() != "text":
        return True
    disposition = part.get("content-disposition")
    return (part.get_content_disposition() == "attachment"
            or (disposition is not None and part.get_param("filename", header="content-disposition") is not None)
            or part.get_param("name") is not None)


def leaf_info(part):
    info = {"type": part.get_content_type(), "filename": part.get_filename(),
            "cid": (part.get("content-id") or "").strip().strip("<>") or None,
            "disposition": part.get_content_disposition(), "charset": part.get_param("charset")}
    if part.get_content_type() not in ("message/rfc822", "message/global") and not part.is_multipart():
        payload = part.get_payload(decode=True) or b""
        if part.get_content_maintype() == "text":
            payload = content(part).encode("utf-8")
        info["size"] = len(payload)
        info["sha256"] = hashlib.sha256(payload).hexdigest()
    return info


def headers(msg):
    out = []
    for k, v in msg.raw_items():
        try:
            out.append([k, str(msg.policy.header_fetch_parse(k, v))])
        except Exception:  # a value Python's header classes refuse is left raw
            out.append([k, str(v)])
    return out


def date(msg):
    try:
        header = msg["date"]
        return header.datetime.timestamp() if header is not None and header.datetime else None
    except Exception:
        return None


def content(part):
    """The decoded text; a charset Python does not know is read as UTF-8 with replacements."""
    try:
        return part.get_content()
    except LookupError:
        return (part.get_payload(decode=True) or b"").decode("utf-8", "replace")


def body(msg, kind):
    part = msg.get_body(preferencelist=(kind,))
    if part is None or part.get_content_subtype() != kind:
        return None
    return content(part)


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    out = {
        "subject": str(msg["subject"]) if msg["subject"] is not None else None,
        "from": addresses(msg, "from"), "to": addresses(msg, "to"), "cc": addresses(msg, "cc"),
        "bcc": addresses(msg, "bcc"), "reply_to": addresses(msg, "reply-to"), "sender": addresses(msg, "sender"),
        "message_id": (ids(msg["message-id"]) or [None])[-1],
        "in_reply_to": (ids(msg["in-reply-to"]) or [None])[0],
        "references": ids(msg["references"]),
        "date": date(msg),
        "headers": headers(msg),
        "structure": [p.get_content_type() for p in msg.walk()],
        "listed": [leaf_info(p) for p in msg.walk() if is_listed(p)],
        "text": body(msg, "plain"), "html": body(msg, "html"),
    }
    json.dump(out, sys.stdout)


main()
