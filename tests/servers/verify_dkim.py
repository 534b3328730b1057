#!/usr/bin/python3
"""Verifies the DKIM signature of each message file with dkimpy, the public key handed in instead
of looked up in DNS.

usage: verify_dkim.py PUBLIC_KEY_DER rsa|ed25519 SELECTOR DOMAIN first|relayed MESSAGE...

Prints one line per message that does not verify (or, with "first", whose first header field is
not its DKIM-Signature: a relay puts its own fields above) and exits with 1 then; 0 when every
message verifies.
"""
import base64
import sys

import dkim


def main():
    der_path, kind, selector, domain, where = sys.argv[1:6]
    with open(der_path, "rb") as f:
        der = f.read()
    # RFC 8463 4.2: an Ed25519 record holds the bare 32-byte key, an RSA one the whole SPKI.
    public = der[-32:] if kind == "ed25519" else der
    record = b"v=DKIM1; k=" + kind.encode() + b"; p=" + base64.b64encode(public)
    name = f"{selector}._domainkey.{domain}.".encode()

    def dnsfunc(queried, timeout=5):
        return record if queried.rstrip(b".") == name.rstrip(b".") else None

    failures = 0
    for path in sys.argv[6:]:
        with open(path, "rb") as f:
            message = f.read()
        if where == "first" and not message.startswith(b"DKIM-Signature:"):
            print(f"{path}: the first field is not DKIM-Signature: {message[:60]!r}")
            failures += 1
            continue
        if not dkim.verify(message, dnsfunc=dnsfunc):
            print(f"{path}: the signature does not verify")
            failures += 1
    print(f"{len(sys.argv) - 6 - failures} verified, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
