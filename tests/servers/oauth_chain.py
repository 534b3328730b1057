#!/usr/bin/python3
"""The real OAuth 2.0 chain for the sign-in tests, all on 127.0.0.1 from FOLDER:

- the authorization server (oauth/issuer.mjs over oauth2-mock-server, installed from the pinned
  oauth/package-lock.json) issuing RS256 JWTs whose subject is --user, over HTTPS;
- Dovecot's submission server (STARTTLS required) validating those JWTs itself through
  `passdb { driver = oauth2 }` in local mode against the issuer's public key, relaying to
- a counting sink (aiosmtpd) storing every message it receives as FOLDER/received/NNNN.eml.

Writes FOLDER/issuer (the issuer URL) and then prints "PORT <submission port>"; runs until its
standard input closes or SIGTERM. A part that cannot start prints "ERROR ..." and exits 1.
Dovecot takes a client on its own address for a secured one, so the port printed is a relay that
reaches it from 127.0.0.2 (as in pop3_server.py); its log is FOLDER/dovecot.log.
"""
import argparse
import asyncio
import fcntl
import os
import select
import signal
import socket
import subprocess
import sys
import threading

from aiosmtpd.controller import Controller

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pop3_server import free_port, prepare_folders, start_dovecot, start_relay, stop, tls_settings  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class Sink:
    """Counts what arrives: one file per message, written whole under a dot name first."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            name = os.path.join(self.folder, f"{self.count:04d}.eml")
        temporary = os.path.join(self.folder, f".{self.count:04d}.part")
        with open(temporary, "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(temporary, name)
        return "250 2.0.0 counted"


def write_oauth_config(folder, issuer, keydir, scope=None):
    """Dovecot's oauth2 passdb settings: the issuer's JWTs validated locally against its key in
    KEYDIR; with `scope`, a token must claim it. Returns the file's path."""
    oauth = os.path.join(folder, "oauth2.conf.ext")
    with open(oauth, "w") as f:
        f.write(f"""introspection_mode = local
local_validation_key_dict = fs:posix:prefix={keydir}/
username_attribute = sub
issuers = {issuer}
""")
        if scope:
            f.write(f"scope = {scope}\n")
    os.chmod(oauth, 0o644)
    return oauth


def write_config(folder, port, sink_port, issuer, keydir, cert, key, mechanisms):
    run, state, mail, uid, gid, users = prepare_folders(folder)
    oauth = write_oauth_config(folder, issuer, keydir)
    conf = os.path.join(folder, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"""base_dir = {run}
state_dir = {state}
log_path = {folder}/dovecot.log
protocols = submission
listen = 127.0.0.1
hostname = chain.test
{tls_settings(cert, key)}auth_mechanisms = {mechanisms}
auth_failure_delay = 0
auth_verbose = yes
first_valid_uid = {min(uid, 500)}
mail_location = maildir:{mail}/%u
submission_relay_host = 127.0.0.1
submission_relay_port = {sink_port}
submission_relay_trusted = yes
{users}passdb {{
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = {oauth}
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={mail}/%u
}}
service submission-login {{
  chroot =
  inet_listener submission {{
    address = 127.0.0.1
    port = {port}
  }}
}}
""")
    return conf


def greets(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            return s.recv(64).startswith(b"220")
    except OSError:
        return False


def start_issuer(folder, user, cert, key):
    oauth = os.path.join(HERE, "oauth")
    # Tests run side by side: one installs the server while the others wait for the whole of it
    # (its folder appears long before npm is done).
    with open(os.path.join(oauth, ".install.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(oauth, "node_modules", ".installed")):
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=oauth, check=True,
                           stdout=sys.stderr)
            open(os.path.join(oauth, "node_modules", ".installed"), "w").close()
    keydir = os.path.join(folder, "keys")
    proc = subprocess.Popen(["node", os.path.join(oauth, "issuer.mjs"), "--cert", cert, "--key", key,
                             "--keydir", keydir, "--user", user],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=oauth)
    line = proc.stdout.readline().decode().split()
    if len(line) != 2 or line[0] != "ISSUER":
        stop(proc)
        return None, None, None
    # The key folder must be readable by Dovecot's auth process.
    for root, dirs, files in os.walk(keydir):
        os.chmod(root, 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    return proc, line[1], keydir


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)
    parser.add_argument("--mechanisms", default="oauthbearer xoauth2", help="what EHLO lists")
    args = parser.parse_args()
    folder = os.path.abspath(args.folder)
    cert, key = os.path.abspath(args.tls_cert), os.path.abspath(args.tls_key)
    received = os.path.join(folder, "received")
    os.makedirs(received, exist_ok=True)

    sink = Controller(Sink(received), hostname="127.0.0.1", port=free_port())
    sink.start()
    issuer_proc, issuer, keydir = start_issuer(folder, args.user, cert, key)
    if not issuer_proc:
        print("ERROR the authorization server did not start", flush=True)
        return 1
    def configure():
        port = free_port()
        return write_config(folder, port, sink.port, issuer, keydir, cert, key, args.mechanisms), port

    dovecot, port = start_dovecot(folder, configure, greets)
    if not dovecot:
        stop(issuer_proc)
        print("ERROR dovecot did not start", flush=True)
        return 1

    def finish(*_):
        stop(dovecot)
        stop(issuer_proc)
        sink.stop()

    signal.signal(signal.SIGTERM, lambda *_: (finish(), sys.exit(0)))
    with open(os.path.join(folder, ".issuer"), "w") as f:
        f.write(issuer + "\n")
    os.rename(os.path.join(folder, ".issuer"), os.path.join(folder, "issuer"))
    print(f"PORT {start_relay(port)}", flush=True)
    while dovecot.poll() is None:
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        if ready and not os.read(sys.stdin.fileno(), 4096):
            break
    finish()
    return 0


if __name__ == "__main__":
    sys.exit(main())
