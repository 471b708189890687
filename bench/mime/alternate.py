#!/usr/bin/env python3
"""Runs parse_message and its peer alternately, run by run (even runs ours first, odd runs the peer
first, so a busy machine slows both alike), and prints min/median/max and the ratio of medians for
text-only mail of 64 KiB and 5 MiB, the 64 KiB and 5 MiB multipart messages and the corpus (the sum over its messages).

usage: bench/mime/alternate.py BUILD/bench/mime/bench_mime [runs]"""
import json
import statistics
import subprocess
import sys

binary = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
# name: (filter, seconds per benchmark)
cases = {
    "text 64 KiB": ("{}Text/65536$", "0.2"),
    "text 5 MiB": ("{}Text/5242880$", "0.2"),
    "64 KiB": ("{}/65536/32768$", "0.2"),
    "5 MiB": ("{}/5242880/32768$", "0.2"),
    "5 MiB HTML": ("{}/5242880/4718592$", "0.2"),
    "corpus": ("{}/[a-z]", "0.02"),
}


def run(pattern, seconds):
    out = subprocess.run([binary, "--benchmark_filter=" + pattern, "--benchmark_min_time=" + seconds,
                          "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    return sum(b["real_time"] for b in json.loads(out)["benchmarks"])  # microseconds


for name, (pattern, seconds) in cases.items():
    times = {"peer": [], "ours": []}
    for index in range(runs):
        order = ("ours", "peer") if index % 2 == 0 else ("peer", "ours")
        for side in order:
            name_of = "BM_ParseMessage" if side == "ours" else "BM_Peer"
            times[side].append(run(pattern.format(name_of), seconds))
    med = {k: statistics.median(v) for k, v in times.items()}
    for k, v in times.items():
        print(f"{name:12} {k}: min {min(v):10.0f} us  median {med[k]:10.0f} us  max {max(v):10.0f} us")
    print(f"{name:12} ratio of medians (ours / peer): {med['ours'] / med['peer']:.2f}")
