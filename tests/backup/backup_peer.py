#!/usr/bin/python3
"""An independent reader and writer of LumenPost backup files.

  backup_peer.py open  FILE PASSPHRASE LABEL_HEX   -> prints the payload plaintext (compact JSON)
                                                     after checking format, version, envelope,
                                                     tag and digest; the manifest on stderr
  backup_peer.py write PAYLOAD_FILE PASSPHRASE LABEL_HEX OUT [M_KIB T P]
                                                  -> writes a file: pretty, members reordered,
                                                     positional records

LABEL_HEX is the fixed 9-byte label that starts every associated-data encoding of the system.
"""
import base64
import json
import os
import struct
import subprocess
import sys
import time
import uuid

import argon2.low_level
import nacl.bindings

FORMAT = "lumenpost-backup"
VAULT = "lumenpost-backup"


def no_duplicates(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise ValueError("duplicate member " + k)
        seen[k] = v
    return seen


def b64(text):
    data = base64.b64decode(text, validate=True)
    if base64.b64encode(data).decode() != text:
        raise ValueError("non-canonical base64")
    return data


def aad(label, pairs):
    out = bytearray(label)
    for name, value in pairs:
        out += struct.pack("<I", len(name)) + name
        out += struct.pack("<I", len(value)) + value
    return bytes(out)


def field(obj, names, i):
    return obj[i] if isinstance(obj, list) else obj[names[i]]


def record(obj, names):
    if isinstance(obj, list):
        if len(obj) != len(names):
            raise ValueError("positional record of wrong length")
        return dict(zip(names, obj))
    return {n: obj.get(n) for n in names}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def blake3_hex(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout.decode().strip()


def kek(passphrase, salt, kdf):
    if kdf["algorithm"] != "argon2id":
        raise ValueError("unsupported KDF")
    return argon2.low_level.hash_secret_raw(passphrase, salt, time_cost=kdf["t_cost"], memory_cost=kdf["m_cost_kib"],
                                            parallelism=kdf["parallelism"], hash_len=32,
                                            type=argon2.low_level.Type.ID, version=19)


MANIFEST = ["format", "version", "created_at", "counts", "content_hash"]
COUNTS = ["accounts", "mailboxes", "messages", "contacts", "rules"]
ENVELOPE = ["id", "envelope_type", "version", "kdf", "salt", "sealed", "created_at"]
KDF = ["algorithm", "version", "m_cost_kib", "t_cost", "parallelism"]
BLOB = ["v", "n", "ct"]
ACCOUNT = ["id", "display_name", "email_address", "provider_type", "imap", "smtp", "credential_reference", "enabled",
           "default_sender", "sync_policy", "attachment_policy", "remote_content_policy", "draft_policy",
           "encryption_policy", "created_at", "updated_at", "last_successful_sync_at", "last_error_code",
           "security_state"]
CONTACT = ["id", "display_name", "addresses", "notes", "public_key_fingerprints", "penumbrix_identity_reference",
           "trust_state", "created_at", "updated_at", "blocked_at"]


def open_file(path, passphrase, label):
    text = open(path, "rb").read()
    if text.startswith(b"\xef\xbb\xbf"):
        raise ValueError("byte-order mark")
    doc = json.loads(text.decode("utf-8"), object_pairs_hook=no_duplicates)
    archive = record(doc, ["manifest", "envelope", "payload"])
    manifest = record(archive["manifest"], MANIFEST)
    manifest["counts"] = record(manifest["counts"], COUNTS)
    if manifest["format"] != FORMAT:
        raise ValueError("wrong format")
    if manifest["version"] > 2:
        raise ValueError("from the future")
    env = record(archive["envelope"], ENVELOPE)
    uuid.UUID(env["id"])
    kdf = record(env["kdf"], KDF)
    sealed = record(env["sealed"], BLOB)
    key_aad = aad(label, [(b"vault", VAULT.encode()), (b"envelope", env["envelope_type"].encode())])
    key_encryption_key = kek(passphrase, b64(env["salt"]), kdf)
    data_key = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
        b64(sealed["ct"]), key_aad, b64(sealed["n"]), key_encryption_key)
    if len(data_key) != 32:
        raise ValueError("data key length")
    blob = record(json.loads(b64(archive["payload"]).decode("utf-8"), object_pairs_hook=no_duplicates), BLOB)
    manifest_bytes = compact({n: manifest[n] for n in MANIFEST}).encode("utf-8")
    plaintext = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
        b64(blob["ct"]), manifest_bytes, b64(blob["n"]), data_key)
    if blake3_hex(plaintext) != manifest["content_hash"]:
        raise ValueError("content hash mismatch")
    sys.stderr.write(compact(manifest) + "\n")
    sys.stdout.write(plaintext.decode("utf-8"))


def write_file(payload_path, passphrase, label, out_path, m_kib, t_cost, lanes):
    payload = json.loads(open(payload_path, "rb").read().decode("utf-8"))
    # Top-level members reversed; accounts and contacts in their positional form.
    payload["accounts"] = [[a[n] for n in ACCOUNT] for a in payload["accounts"]]
    payload["contacts"] = [[c[n] for n in CONTACT] for c in payload["contacts"]]
    plaintext = json.dumps(dict(reversed(list(payload.items()))), indent=1, ensure_ascii=False).encode("utf-8")
    counts = {"accounts": len(payload["accounts"]), "mailboxes": len(payload["mailboxes"]),
              "messages": len(payload["messages"]), "contacts": len(payload["contacts"]),
              "rules": len(payload["rules"]["rules"]) if isinstance(payload["rules"], dict) else len(payload["rules"][0])}
    manifest = {"format": FORMAT, "version": 2, "created_at": int(time.time()), "counts": counts,
                "content_hash": blake3_hex(plaintext)}
    data_key = os.urandom(32)
    nonce = os.urandom(24)
    ct = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, compact(manifest).encode("utf-8"), nonce,
                                                                  data_key)
    blob_text = json.dumps([1, base64.b64encode(nonce).decode(), base64.b64encode(ct).decode()])
    salt = os.urandom(32)
    kdf = {"algorithm": "argon2id", "version": 1, "m_cost_kib": m_kib, "t_cost": t_cost, "parallelism": lanes}
    key_nonce = os.urandom(24)
    wrapped = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
        data_key, aad(label, [(b"vault", VAULT.encode()), (b"envelope", b"passphrase")]), key_nonce,
        kek(passphrase, salt, kdf))
    envelope = [str(uuid.uuid4()), {"passphrase": None}, 1, dict(reversed(list(kdf.items()))),
                base64.b64encode(salt).decode(),
                {"ct": base64.b64encode(wrapped).decode(), "n": base64.b64encode(key_nonce).decode(), "v": 1},
                "2026-01-01T00:00:00Z"]
    manifest_out = dict(reversed(list(manifest.items())))
    manifest_out["counts"] = [counts[n] for n in COUNTS]
    archive = {"payload": base64.b64encode(blob_text.encode()).decode(), "envelope": envelope,
               "extra": {"ignored": [1, 2]}, "manifest": manifest_out}
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(json.dumps(archive, indent=2, ensure_ascii=False) + "\n")


def main():
    if sys.argv[1] == "open":
        open_file(sys.argv[2], sys.argv[3].encode("utf-8"), bytes.fromhex(sys.argv[4]))
    elif sys.argv[1] == "write":
        rest = [int(x) for x in sys.argv[6:9]] if len(sys.argv) > 6 else [131072, 3, 4]
        write_file(sys.argv[2], sys.argv[3].encode("utf-8"), bytes.fromhex(sys.argv[4]), sys.argv[5], *rest)
    else:
        raise SystemExit("usage: backup_peer.py open|write ...")


if __name__ == "__main__":
    main()
