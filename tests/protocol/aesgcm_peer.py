#!/usr/bin/python3
# AES-128-GCM reference peer for the crypto tests (Python's cryptography module).
# One request per line on stdin, hex fields, one answer line each:
#   enc KEY IV PLAINTEXT  -> CIPHERTEXT TAG
#   dec KEY IV CIPHERTEXT TAG -> PLAINTEXT, or FAIL when the tag does not verify
# A PLAINTEXT or CIPHERTEXT of "-" stands for the empty message.
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

TAG_LENGTH = 16


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def tohex(data):
    return data.hex() if data else "-"


for line in sys.stdin:
    fields = line.split()
    if not fields:
        continue
    op, key, iv = fields[0], unhex(fields[1]), unhex(fields[2])
    gcm = AESGCM(key)
    if op == "enc":
        sealed = gcm.encrypt(iv, unhex(fields[3]), None)
        print(tohex(sealed[:-TAG_LENGTH]), tohex(sealed[-TAG_LENGTH:]))
    elif op == "dec":
        try:
            print(tohex(gcm.decrypt(iv, unhex(fields[3]) + unhex(fields[4]), None)))
        except InvalidTag:
            print("FAIL")
    else:
        print("BAD-REQUEST")
    sys.stdout.flush()
