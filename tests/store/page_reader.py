#!/usr/bin/python3
"""An independent reader of the pages of a SQLCipher-4 file (raw key, page size 4096, 80 reserved
bytes: IV then HMAC-SHA512; AES-256-CBC over the page body; page 1 starts with the 16-byte salt).

  page_reader.py FILE KEY_HEX WORD...   decrypts every page of FILE (used and free alike) and of
                                        FILE-wal when present, and prints "found WORD page N" for
                                        each word met; exit 1 when a word was found, 0 when none,
                                        2 when the file does not decrypt to a SQLite database
"""
import os
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PAGE = 4096
RESERVE = 80
SALT = 16
FRAME_HEADER = 24
WAL_HEADER = 32


def decrypt(key, page, first):
    start = SALT if first else 0
    body_end = PAGE - RESERVE
    iv = page[body_end:body_end + 16]
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return dec.update(page[start:body_end]) + dec.finalize()


def pages_of(path):
    data = open(path, "rb").read()
    for index in range(len(data) // PAGE):
        yield index + 1, data[index * PAGE:(index + 1) * PAGE]


def frames_of(path):
    data = open(path, "rb").read()
    at = WAL_HEADER
    while at + FRAME_HEADER + PAGE <= len(data):
        pgno = int.from_bytes(data[at:at + 4], "big")
        yield pgno, data[at + FRAME_HEADER:at + FRAME_HEADER + PAGE]
        at += FRAME_HEADER + PAGE


def main():
    path, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    words = [w.encode() for w in sys.argv[3:]]
    found = False
    first = decrypt(key, open(path, "rb").read(PAGE), True)
    # The plaintext header after the salt: page size 4096 (big-endian) and 80 reserved bytes.
    if int.from_bytes(first[0:2], "big") != PAGE or first[4] != RESERVE:
        print("page 1 does not decrypt to a SQLite header", file=sys.stderr)
        return 2
    sources = [("main", pages_of(path))]
    if os.path.exists(path + "-wal"):
        sources.append(("wal", frames_of(path + "-wal")))
    for name, pages in sources:
        for pgno, page in pages:
            plain = decrypt(key, page, pgno == 1)
            for word in words:
                if word in plain:
                    print("found %s %s page %d" % (word.decode(), name, pgno))
                    found = True
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
