#!/usr/bin/python3
"""A throw-away POP3 server for the tests: dovecot in the foreground, from a generated
configuration in FOLDER, with one passwd-file user, on a free port of 127.0.0.1.

Prints "PORT <n>" once the server accepts connections, then runs until its standard input closes
(the test process ended) or it receives SIGTERM, and stops dovecot with it. Needs no change to the
system: everything lives in FOLDER. Run as root, the mail processes use nobody's uid; otherwise
everything runs as the calling user.

With --tls-cert FILE --tls-key FILE, TLS is required: the pop3 listener offers STLS and refuses
USER, PASS and AUTH before it, and a second, pop3s listener speaks TLS from the first byte.
The PORT printed is the pop3 one, or the pop3s one with --implicit. Dovecot takes a client from
its own address for a secured one and would accept a password before STLS, so there the pop3
port is a relay that reaches dovecot from 127.0.0.2.
"""
import argparse
import asyncio
import os
import pwd
import grp
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare_folders(folder):
    """Makes FOLDER's run, state and mail folders for a Dovecot of the tests'. Returns them, the
    uid and gid the mail processes run as (nobody's when run as root), and the configuration lines
    that let Dovecot run as a user who is not root."""
    run, state, mail = (os.path.join(folder, d) for d in ("run", "state", "mail"))
    for d in (run, state, mail):
        os.makedirs(d, exist_ok=True)
    os.chmod(folder, 0o755)
    if os.getuid() == 0:
        uid, gid = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
        os.chmod(mail, 0o1777)
        users = ""
    else:
        uid, gid = os.getuid(), os.getgid()
        me = pwd.getpwuid(uid).pw_name
        users = f"default_login_user = {me}\ndefault_internal_user = {me}\n"
    return run, state, mail, uid, gid, users


def tls_settings(cert, key):
    """Dovecot's lines that require TLS with the certificate CERT and its KEY (absolute paths)."""
    return f"""ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
disable_plaintext_auth = yes
"""


def write_config(folder, port, user, password, tls=None):
    run, state, mail, uid, gid, users = prepare_folders(folder)
    passwd = os.path.join(folder, "passwd")
    with open(passwd, "w") as f:
        f.write(f"{user}:{{PLAIN}}{password}::::::\n")
    os.chmod(passwd, 0o644)
    if tls:
        cert, key, tls_port = tls
        security = tls_settings(cert, key)
        pop3s = f"""  inet_listener pop3s {{
    address = 127.0.0.1
    port = {tls_port}
    ssl = yes
  }}
"""
    else:
        security = "ssl = no\ndisable_plaintext_auth = no\n"
        pop3s = ""
    conf = os.path.join(folder, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"""base_dir = {run}
state_dir = {state}
log_path = {folder}/dovecot.log
protocols = pop3
listen = 127.0.0.1
{security}auth_mechanisms = plain
auth_failure_delay = 0
mail_location = maildir:{mail}/%u
{users}passdb {{
  driver = passwd-file
  args = scheme=PLAIN {passwd}
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={mail}/%u
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
{pop3s}}}
""")
    return conf


def accepts(port, tls=False):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            if tls:
                # Only whether it answers: the certificate may well be one made to fail.
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                with context.wrap_socket(s) as t:
                    return t.recv(64).startswith(b"+OK")
            return s.recv(64).startswith(b"+OK")
    except OSError:
        return False


async def forward(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        writer.write_eof()
    except OSError:
        writer.close()


async def relay_connection(client_reader, client_writer, port):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=("127.0.0.2", 0))
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(forward(client_reader, writer), forward(reader, client_writer))
    writer.close()
    client_writer.close()


def start_relay(port):
    """Listens on a port of 127.0.0.1 and hands each connection on to `port` from 127.0.0.2;
    returns the port it listens on."""
    listener = socket.create_server(("127.0.0.1", 0))

    async def serve():
        server = await asyncio.start_server(lambda r, w: relay_connection(r, w, port), sock=listener)
        await server.serve_forever()

    threading.Thread(target=asyncio.run, args=(serve(),), daemon=True).start()
    return listener.getsockname()[1]


def start(folder, user, password, cert=None, key=None):
    """dovecot and its ports, pop3 then pop3s (0 without a certificate)."""
    def configure():
        port = free_port()
        tls = (cert, key, free_port()) if cert else None
        return write_config(folder, port, user, password, tls), (port, tls[2] if tls else 0)

    proc, ports = start_dovecot(folder, configure, lambda p: accepts(p[0]) and (not p[1] or accepts(p[1], tls=True)))
    if not proc:
        return None, 0, 0
    port, tls_port = ports
    return proc, start_relay(port) if tls_port else port, tls_port


def start_dovecot(folder, configure, ready):
    """Starts dovecot on what `configure()` writes in FOLDER (the configuration's path and its
    ports) until `ready(ports)`, three times at most: a free port may be taken before dovecot
    binds it. The process and the ports, or None and None with dovecot's log on stderr."""
    for _ in range(3):
        conf, ports = configure()
        proc = subprocess.Popen(["dovecot", "-F", "-c", conf], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and proc.poll() is None:
            if ready(ports):
                return proc, ports
            time.sleep(0.1)
        stop(proc)
    log = os.path.join(folder, "dovecot.log")
    if os.path.exists(log):
        sys.stderr.write(open(log).read())
    return None, None


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--tls-cert", help="the certificate (PEM); TLS is then required")
    parser.add_argument("--tls-key", help="its private key (PEM)")
    parser.add_argument("--implicit", action="store_true", help="print the pop3s port")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key) or (args.implicit and not args.tls_cert):
        parser.error("--tls-cert and --tls-key go together, and --implicit needs them")
    cert, key = (os.path.abspath(f) if f else None for f in (args.tls_cert, args.tls_key))
    if cert:
        try:
            # Dovecot would start and then fail every handshake instead.
            ssl.create_default_context(ssl.Purpose.CLIENT_AUTH).load_cert_chain(cert, key)
        except (OSError, ssl.SSLError) as error:
            print(f"ERROR cannot load the certificate: {error}", flush=True)
            return 1
    proc, port, tls_port = start(args.folder, args.user, args.password, cert, key)
    if not proc:
        print("ERROR dovecot did not start", flush=True)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: (stop(proc), sys.exit(0)))
    print(f"PORT {tls_port if args.implicit else port}", flush=True)
    while proc.poll() is None:
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        if ready and not os.read(sys.stdin.fileno(), 4096):
            break
    stop(proc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
