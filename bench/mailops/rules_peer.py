#!/usr/bin/python3
"""Independent rule planner for the rule benchmark.

Reads {"now", "rules": <rule set object>, "summaries": [...]} from the file named on the command
line, computes the plan of every summary with str.lower() (Python's full Unicode lower-casing,
final sigma included), and prints one line with the planning time in seconds and one line with the
plan as compact JSON. Reading the file is not timed.
"""
import json
import sys
import time

WHITE = ("\u0009\u000a\u000b\u000c\u000d\u0020\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
         "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")


def trim(text):
    return text.strip(WHITE)


def bare_address(text):
    text = trim(text)
    if len(text) >= 2 and text[0] == "<" and text[-1] == ">":
        text = text[1:-1]
    if not 1 <= len(text.encode()) <= 320 or text.count("@") != 1:
        return None
    local, domain = text.split("@")
    if not local or not domain or domain.startswith("."):
        return None
    if any(c in WHITE or ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in text):
        return None
    return local, domain


def display(text):
    """The canonical display form of a "Name <a@b>" text, or None."""
    text = trim(text)
    name = None
    address = text
    lt, gt = text.rfind("<"), text.rfind(">")
    if lt != -1 and gt != -1 and lt < gt:
        name = trim(trim(text[:lt]).strip('"')) or None
        address = trim(text[lt + 1:gt])
    parts = bare_address(address)
    if parts is None:
        return None
    bare = parts[0] + "@" + parts[1]
    return name + " <" + bare + ">" if name else bare


def compile_condition(c):
    if isinstance(c, str):
        return ("has",)
    (kind, value), = c.items()
    if kind in ("SenderContains", "RecipientContains", "SubjectContains"):
        return (kind, value.lower())
    if kind == "LargerThan":
        return (kind, value)
    if kind in ("All", "Any"):
        return (kind, [compile_condition(x) for x in value])
    return (kind, compile_condition(value))


def matches(c, view):
    kind = c[0]
    if kind == "SenderContains":
        return view["sender"] is not None and c[1] in view["sender"]
    if kind == "RecipientContains":
        return any(c[1] in r for r in view["to"])
    if kind == "SubjectContains":
        return view["subject"] is not None and c[1] in view["subject"]
    if kind == "has":
        return view["att"]
    if kind == "LargerThan":
        return view["size"] > c[1]
    if kind == "All":
        return all(matches(x, view) for x in c[1])
    if kind == "Any":
        return any(matches(x, view) for x in c[1])
    return not matches(c[1], view)


def plan(rules, summaries, now):
    active = [(compile_condition(r["condition"]), r["actions"], r["stop_processing"]) for r in rules if r["enabled"]]
    out = {"trash": [], "snoozes": [], "matched": 0, "flag_updates": {}, "marked_read": 0, "flagged": 0, "moves": {}}
    for s in summaries:
        if s["deleted"] or s["unreadable"]:
            continue
        sender = display(s["from"]) if s["from"] is not None else None
        view = {
            "sender": sender.lower() if sender is not None else None,
            "to": [d.lower() for d in (display(t) for t in s["to"]) if d is not None],
            "subject": s["subject"].lower() if s["subject"] is not None else None,
            "att": s["has_attachments"],
            "size": s["size_bytes"],
        }
        collected = []
        for condition, actions, stop in active:
            if matches(condition, view):
                collected.extend(actions)
                if stop:
                    break
        if not collected:
            continue
        out["matched"] += 1
        delete = "Delete" in collected
        moves = [a["MoveTo"]["mailbox_id"] for a in collected if isinstance(a, dict) and "MoveTo" in a]
        snoozes = [a["SnoozeUntil"]["at"] for a in collected
                   if isinstance(a, dict) and "SnoozeUntil" in a and a["SnoozeUntil"]["at"] > now]
        seen = s["seen"] or "MarkRead" in collected
        flagged = s["flagged"] or "Flag" in collected
        if seen != s["seen"] or flagged != s["flagged"]:
            out["flag_updates"][s["uid"]] = [seen, flagged, s["answered"]]
            out["marked_read"] += seen != s["seen"]
            out["flagged"] += flagged != s["flagged"]
        if delete:
            out["trash"].append(s["uid"])
        elif moves:
            out["moves"].setdefault(moves[0], []).append(s["uid"])
        elif snoozes:
            out["snoozes"].append([s["uid"], snoozes[0]])
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    rules = doc["rules"]["rules"]
    start = time.perf_counter()
    result = plan(rules, doc["summaries"], doc["now"])
    elapsed = time.perf_counter() - start
    result["flag_updates"] = [[uid] + v for uid, v in sorted(result["flag_updates"].items())]
    result["moves"] = [[k, result["moves"][k]] for k in sorted(result["moves"])]
    print(f"{elapsed:.6f}")
    print(json.dumps(result, separators=(",", ":"), ensure_ascii=False))


if __name__ == "__main__":
    main()
