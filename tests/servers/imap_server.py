#!/usr/bin/python3
"""A throw-away IMAP and POP3 mailbox for the tests: Dovecot in the foreground, from a generated
configuration in FOLDER, on free ports of 127.0.0.1, TLS required.

One user, --user. With --password it signs in with that password (a passwd-file); with --oauth
also with the access tokens of the sign-in chain's authorization server (oauth/issuer.mjs, as in
oauth_chain.py), which Dovecot validates itself (passdb oauth2, local mode); --scope makes it
refuse a token whose scope lacks that value. --mechanisms limits the SASL mechanisms offered.
--hide CAPABILITY (repeatable) leaves capabilities out of what the IMAP server announces
(imap_capability), as a server without MOVE or UIDPLUS.

Listeners: imaps (TLS from the first byte), imap (STARTTLS), pop3s, pop3 (STLS). Dovecot takes a
client on its own address for a secured one, so the imap and pop3 ports handed out are relays that
reach it from 127.0.0.2. --cut COMMAND adds a TLS relay (the "cut" port) in front of the plain IMAP
listener that closes the connection, once, instead of passing on the first command line holding
COMMAND (case ignored): a connection lost at exactly that point of a session. --hold COMMAND adds
such a relay (the "hold" port) that instead keeps that line, once, until the file FOLDER/release
exists, then passes it on: a server that takes its time at exactly that point.

The mail lives in FOLDER/mail/USER (Maildir; a folder F in FOLDER/mail/USER/.F). Writes the ports
to FOLDER/ports ("imaps N" a line, and "issuer URL" with --oauth), then prints "PORT <imaps>";
runs until its standard input closes or SIGTERM. A part that cannot start prints "ERROR ..." and
exits 1.
"""
import argparse
import asyncio
import os
import select
import signal
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oauth_chain import start_issuer, write_oauth_config  # noqa: E402
from pop3_server import free_port, prepare_folders, start_dovecot, start_relay, stop, tls_settings  # noqa: E402

# Dovecot 2.3's own list after login, for --hide.
CAPABILITIES = ("IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS "
                "THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE UIDPLUS "
                "LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH "
                "LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE LITERAL+ NOTIFY")


def write_config(folder, ports, args, issuer=None, keydir=None):
    run, state, mail, uid, gid, users = prepare_folders(folder)
    passdbs = ""
    mechanisms = []
    if args.password is not None:
        passwd = os.path.join(folder, "passwd")
        with open(passwd, "w") as f:
            f.write(f"{args.user}:{{PLAIN}}{args.password}::::::\n")
        os.chmod(passwd, 0o644)
        passdbs += f"""passdb {{
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN {passwd}
}}
"""
        mechanisms += ["plain", "login"]
    if issuer:
        oauth = write_oauth_config(folder, issuer, keydir, args.scope)
        passdbs += f"""passdb {{
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = {oauth}
}}
"""
        mechanisms += ["oauthbearer", "xoauth2"]
    capability = ""
    if args.hide:
        hidden = {h.upper() for h in args.hide}
        capability = "imap_capability = " + " ".join(c for c in CAPABILITIES.split() if c.upper() not in hidden) + "\n"
    conf = os.path.join(folder, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"""base_dir = {run}
state_dir = {state}
log_path = {folder}/dovecot.log
protocols = imap pop3
listen = 127.0.0.1
hostname = mailbox.test
{tls_settings(args.tls_cert, args.tls_key)}auth_mechanisms = {args.mechanisms or " ".join(mechanisms)}
auth_failure_delay = 0
auth_verbose = yes
first_valid_uid = {min(uid, 500)}
mail_location = maildir:{mail}/%u
pop3_uidl_format = %08Xu%08Xv
{capability}{users}{passdbs}userdb {{
  driver = static
  args = uid={uid} gid={gid} home={mail}/%u
}}
{listeners("imap", ports)}{listeners("pop3", ports)}""")
    return conf


def listeners(protocol, ports):
    """The login service of `protocol`: its plain (STARTTLS) listener and its TLS one."""
    return f"""service {protocol}-login {{
  chroot =
  inet_listener {protocol} {{
    address = 127.0.0.1
    port = {ports[protocol + "-inner"]}
  }}
  inet_listener {protocol}s {{
    address = 127.0.0.1
    port = {ports[protocol + "s"]}
    ssl = yes
  }}
}}
"""


def accepts(port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=0.5)) as t:
            return t.recv(64).startswith((b"* OK", b"+OK"))
    except OSError:
        return False


def start_cut_relay(inner_port, cert, key, command, release=None):
    """A TLS listener that hands each connection on to the plain IMAP port and closes it, the
    first time only, in place of the first client line holding `command`; with `release` (a
    file), holds that line until the file exists instead."""
    listener = socket.create_server(("127.0.0.1", 0))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    needle = command.upper().encode()
    state = {"cut": False}

    async def client_to_server(reader, writer, client_writer):
        pending = b""
        try:
            while data := await reader.read(65536):
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if not state["cut"] and needle in line.upper():
                        state["cut"] = True
                        if release:
                            while not os.path.exists(release):
                                await asyncio.sleep(0.05)
                            writer.write(line + b"\n")
                            continue
                        writer.close()
                        client_writer.close()
                        return
                    writer.write(line + b"\n")
                await writer.drain()
        except OSError:
            pass
        writer.close()

    async def server_to_client(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        writer.close()

    async def connection(client_reader, client_writer):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", inner_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(client_to_server(client_reader, writer, client_writer), server_to_client(reader, client_writer))

    async def serve():
        server = await asyncio.start_server(connection, sock=listener, ssl=context)
        await server.serve_forever()

    threading.Thread(target=asyncio.run, args=(serve(),), daemon=True).start()
    return listener.getsockname()[1]


class Mailbox:
    """A running Dovecot of this module's, the authorization server with --oauth, and the lines
    naming their ports."""

    def __init__(self, dovecot, issuer_proc, lines):
        self.dovecot, self.issuer_proc, self.lines = dovecot, issuer_proc, lines

    def stop(self):
        stop(self.dovecot)
        if self.issuer_proc:
            stop(self.issuer_proc)

    def write_ports(self, folder):
        with open(os.path.join(folder, ".ports"), "w") as f:
            f.write("\n".join(self.lines) + "\n")
        os.rename(os.path.join(folder, ".ports"), os.path.join(folder, "ports"))


def start_mailbox(folder, args):
    """Starts the mailbox of `args` (this script's options) in FOLDER: a Mailbox, or None with
    "ERROR ..." printed."""
    issuer_proc = issuer = keydir = None
    if args.oauth:
        issuer_proc, issuer, keydir = start_issuer(folder, args.user, args.tls_cert, args.tls_key)
        if not issuer_proc:
            print("ERROR the authorization server did not start", flush=True)
            return None
    def configure():
        ports = {name: free_port() for name in ("imaps", "imap-inner", "pop3s", "pop3-inner")}
        return write_config(folder, ports, args, issuer, keydir), ports

    dovecot, ports = start_dovecot(folder, configure, lambda p: accepts(p["imaps"]) and accepts(p["pop3s"]))
    if not dovecot:
        if issuer_proc:
            stop(issuer_proc)
        print("ERROR dovecot did not start", flush=True)
        return None
    lines = [f"imaps {ports['imaps']}", f"imap {start_relay(ports['imap-inner'])}", f"pop3s {ports['pop3s']}",
             f"pop3 {start_relay(ports['pop3-inner'])}"]
    if args.cut:
        lines.append(f"cut {start_cut_relay(ports['imap-inner'], args.tls_cert, args.tls_key, args.cut)}")
    if getattr(args, "hold", None):
        release = os.path.join(folder, "release")
        lines.append(f"hold {start_cut_relay(ports['imap-inner'], args.tls_cert, args.tls_key, args.hold, release)}")
    if issuer:
        lines.append(f"issuer {issuer}")
    return Mailbox(dovecot, issuer_proc, lines)


def add_options(parser):
    """The options of the mailbox itself, beside --folder and --user."""
    parser.add_argument("--password")
    parser.add_argument("--oauth", action="store_true")
    parser.add_argument("--scope")
    parser.add_argument("--mechanisms", help="what the server offers, e.g. \"xoauth2\"")
    parser.add_argument("--hide", action="append", default=[])
    parser.add_argument("--cut")
    parser.add_argument("--hold")
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", required=True)
    add_options(parser)
    args = parser.parse_args()
    if args.password is None and not args.oauth:
        parser.error("--password, --oauth or both")
    folder = os.path.abspath(args.folder)
    args.tls_cert, args.tls_key = os.path.abspath(args.tls_cert), os.path.abspath(args.tls_key)

    mailbox = start_mailbox(folder, args)
    if not mailbox:
        return 1
    signal.signal(signal.SIGTERM, lambda *_: (mailbox.stop(), sys.exit(0)))
    mailbox.write_ports(folder)
    print(f"PORT {mailbox.lines[0].split()[1]}", flush=True)
    while mailbox.dovecot.poll() is None:
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        if ready and not os.read(sys.stdin.fileno(), 4096):
            break
    mailbox.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
