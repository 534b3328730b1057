#!/usr/bin/python3
"""Certificates for the TLS tests, made with the openssl command into FOLDER:

  ca.pem                          the test authority; a test trusts it through SSL_CERT_FILE
  server.pem, server.key          localhost, 127.0.0.1 and ::1, valid now
  other-name.pem, other-name.key  valid, but only for mail.other.test
  expired.pem, expired.key        localhost and 127.0.0.1, valid only in 2020
  unknown-ca.pem, unknown-ca.key  localhost and 127.0.0.1, from an authority not in ca.pem

Each .pem is the leaf certificate alone: the authority is trusted directly. Files already made
are kept, so a shared folder costs one run; concurrent runs on one folder wait for each other.
Usable as `tls_certs.py FOLDER` or through make(folder).
"""
import datetime
import fcntl
import os
import shutil
import subprocess
import sys

LOCALHOST = "DNS:localhost,IP:127.0.0.1,IP:::1"
LEAVES = (
    # name, authority, common name, subjectAltName, validity (None: from yesterday for ten years)
    ("server", "test", "localhost", LOCALHOST, None),
    ("other-name", "test", "mail.other.test", "DNS:mail.other.test", None),
    ("expired", "test", "localhost", "DNS:localhost,IP:127.0.0.1", ("20200101000000Z", "20201231000000Z")),
    ("unknown-ca", "stranger", "localhost", "DNS:localhost,IP:127.0.0.1", None),
)
FILES = [f"{name}.{ext}" for name, *_ in LEAVES for ext in ("pem", "key")] + ["ca.pem"]

CONFIG = """\
[ca]
default_ca = authority

[authority]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none

[anything]
commonName = supplied

[req]
distinguished_name = empty

[empty]

[authority_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash

[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $ENV::QUILLET_SAN
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
"""


def _openssl(*args, san=""):
    env = dict(os.environ, QUILLET_SAN=san or "DNS:unused")
    result = subprocess.run(["openssl", *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stdout.decode(errors='replace')}")


def _authority(work, name):
    base = os.path.join(work, name)
    os.makedirs(os.path.join(base, "issued"))
    open(os.path.join(base, "index.txt"), "w").close()
    with open(os.path.join(base, "serial"), "w") as f:
        f.write("1000\n")
    config = os.path.join(base, "openssl.cnf")
    with open(config, "w") as f:
        f.write(CONFIG.format(dir=base))
    _openssl("req", "-x509", "-config", config, "-extensions", "authority_ext",
             "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", os.path.join(base, "ca.key"), "-out", os.path.join(base, "ca.pem"),
             "-days", "3650", "-subj", f"/O=Quillet tests/CN=Quillet {name} authority")
    return config


def _leaf(work, config, name, common_name, san, validity):
    key, request, cert = (os.path.join(work, f"{name}.{ext}") for ext in ("key", "csr", "pem"))
    _openssl("req", "-new", "-config", config, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", request, "-subj", f"/CN={common_name}")
    if validity is None:
        # From yesterday: a clock a little behind must not make it "not yet valid".
        start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
        validity = (start.strftime("%Y%m%d%H%M%SZ"), (start + datetime.timedelta(days=3650)).strftime("%Y%m%d%H%M%SZ"))
    authority = os.path.dirname(config)
    _openssl("ca", "-batch", "-notext", "-config", config, "-extensions", "leaf_ext",
             "-cert", os.path.join(authority, "ca.pem"), "-keyfile", os.path.join(authority, "ca.key"),
             "-startdate", validity[0], "-enddate", validity[1], "-in", request, "-out", cert, san=san)


def make(folder):
    """Makes whatever of FILES is missing in `folder` (all of them, from new authorities)."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".tls-certs.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if all(os.path.exists(os.path.join(folder, f)) for f in FILES):
            return folder
        work = os.path.join(folder, ".tls-certs-work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        configs = {name: _authority(work, name) for name in ("test", "stranger")}
        for name, authority, common_name, san, validity in LEAVES:
            _leaf(work, configs[authority], name, common_name, san, validity)
        shutil.copy(os.path.join(work, "test", "ca.pem"), os.path.join(work, "ca.pem"))
        # ca.pem goes last: the folder counts as done once it is there.
        for f in FILES:
            os.replace(os.path.join(work, f), os.path.join(folder, f))
        shutil.rmtree(work, ignore_errors=True)
    return folder


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: tls_certs.py FOLDER\n")
        return 2
    try:
        make(sys.argv[1])
    except (OSError, RuntimeError) as error:
        sys.stderr.write(f"ERROR {error}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
