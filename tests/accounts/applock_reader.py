#!/usr/bin/python3
"""An independent reader of applock.json, written from the file format alone.

Usage: applock_reader.py FILE PIN RECOVERY_CODE ACCOUNT_ID
Prints three lines: the vault key opened with the PIN (hex), the same opened with the recovery
code (hex), the recovery code opened from the recovery display, and then the account's sealed
OpenPGP passphrase.
"""
import base64
import json
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

SEALING_LABEL = b"lpseal-v1"
KEY_MATERIAL_LABEL = b"lumenpost-key-v1:key-material"


def aad(*pairs):
    out = SEALING_LABEL
    for name, value in pairs:
        name, value = name.encode(), value.encode()
        out += struct.pack("<I", len(name)) + name + struct.pack("<I", len(value)) + value
    return out


def open_blob(key, blob, associated):
    if blob["v"] != 1:
        raise ValueError("unknown sealed value version")
    nonce = base64.b64decode(blob["n"], validate=True)
    ct = base64.b64decode(blob["ct"], validate=True)
    return crypto_aead_xchacha20poly1305_ietf_decrypt(ct, associated, nonce, key)


def open_envelope(envelope, vault_id, secret):
    kdf = envelope["kdf"]
    if kdf["algorithm"] != "argon2id" or kdf["version"] != 1:
        raise ValueError("unexpected kdf")
    kek = hash_secret_raw(secret.encode(), base64.b64decode(envelope["salt"], validate=True),
                          time_cost=kdf["t_cost"], memory_cost=kdf["m_cost_kib"],
                          parallelism=kdf["parallelism"], hash_len=32, type=Type.ID, version=19)
    return open_blob(kek, envelope["sealed"], aad(("vault", vault_id), ("envelope", envelope["envelope_type"])))


def main():
    path, pin, code, account = sys.argv[1:5]
    with open(path, "rb") as f:
        lock = json.loads(f.read().decode("utf-8"))
    vault_id = lock["vault_id"]
    by_pin = open_envelope(lock["pin"], vault_id, pin)
    by_code = open_envelope(lock["recovery"], vault_id, code)
    key_material = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=KEY_MATERIAL_LABEL).derive(by_pin)
    display = json.loads(bytes(lock["recovery_display"]).decode("utf-8"))
    shown = open_blob(key_material, display, aad(("lumenpost", "applock-recovery-display-v1"), ("vault", vault_id)))
    sealed = json.loads(bytes(lock["sealed_pgp"][account]).decode("utf-8"))
    passphrase = open_blob(key_material, sealed, aad(("lumenpost", "pgp-passphrase"), ("account", account)))
    print(by_pin.hex())
    print(by_code.hex())
    print(shown.decode("utf-8"))
    print(passphrase.decode("utf-8"))


if __name__ == "__main__":
    main()
