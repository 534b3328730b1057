#!/usr/bin/python3
"""A real Postfix smtpd as a submission server, on a free port of 127.0.0.1, for the TLS tests;
or, with --relay, as the relay a large run is handed to.

STARTTLS is required before AUTH or MAIL, and AUTH (CRAM-MD5, LOGIN, PLAIN through a private
Dovecot auth service, one passwd-file user) is offered only after it. Postfix relays whatever an
authenticated client sends to a sink in this process, which stores it as smtp_server.py does:
FOLDER/mail/NNNN.eml and NNNN.json, numbered in the order they reach the sink (not necessarily
the order sent), with Postfix's Received line on top and the recipients in Postfix's order;
"auth" is the mechanism and user that submitted it, taken from Postfix's log. Delivery is
asynchronous: a message is complete once its NNNN.json exists (both files are renamed into place
whole, the .json last), usually a few hundredths of a second after the client's final 250; every
message taken has been relayed once Postfix's queue (FOLDER/postfix-queue) holds no file.

--relay: no TLS and no authentication; Postfix relays for clients on 127.0.0.1, and takes mail
from its own sendmail too (`/usr/sbin/sendmail -C FOLDER/postfix-conf`, run as root), all of it
to the sink. The sink stores each message as above, with an empty "auth".

--message-rate N, --connection-rate N (with --relay): a provider that throttles. Postfix's anvil
counts the client's MAIL commands (or connections) per --rate-unit SECONDS (default 60), refused
ones included, and starts again a unit after the client's first one; loopback clients are not
exempt here, as they are by default. MAIL over the limit gets "450 4.7.1 Error: too much mail from
127.0.0.1" and the session stays open; a connection over it gets "421 4.7.0 HOST Error: too many
connections from 127.0.0.1" and is closed (this script's own check that the port greets is the
first connection). --errors N closes a session after N refused commands with "421 4.7.0 HOST
Error: too many errors", as throttling providers do: with --errors 1 the MAIL over the limit is
answered 450, then 421, and the connection closed.

Needs root (Postfix's master does) and nothing of the system's mail setup: configuration, queue,
data, sockets and logs (FOLDER/postfix.log, FOLDER/dovecot.log) all live in FOLDER. Prints
"PORT <n>" once the submission port greets, or "ERROR <why>" with the logs on standard error,
and runs until its standard input closes or SIGTERM, then stops Postfix and Dovecot with it.
"""
import argparse
import asyncio
import ctypes
import os
import pty
import re
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import time

from aiosmtpd.smtp import SMTP

from pop3_server import free_port
from smtp_server import Handler

MASTER = "/usr/lib/postfix/sbin/master"

# Every service runs outside a chroot: the queue and the certificate are in FOLDER.
MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
cleanup   unix n - n - 0 cleanup
qmgr      unix n - n 300 1 qmgr
tlsmgr    unix - - n 1000? 1 tlsmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n - - proxymap
pickup    unix n - n 60 1 pickup
smtp      unix - - n - - smtp
relay     unix - - n - - smtp
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
showq     unix n - n - - showq
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

MAIN_CF = """\
compatibility_level = 3.6
myhostname = submission.quillet.test
mydomain = quillet.test
myorigin = $myhostname
queue_directory = {folder}/postfix-queue
data_directory = {folder}/postfix-data
maillog_file = {folder}/postfix.log
maillog_file_prefixes = {folder}
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.1/32

# Nothing is delivered here: every recipient goes to the sink.
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
relay_domains =
relayhost = [127.0.0.1]:{sink_port}
smtpd_recipient_restrictions =
# Pass messages on as sent: no header fixing or address completion.
local_header_rewrite_clients =
append_dot_mydomain = no

{security}
# Quick: no DNS, no waiting after errors, retries within seconds, one copy per message.
smtpd_peername_lookup = no
smtp_host_lookup = native
smtp_dns_support_level = disabled
smtpd_error_sleep_time = 0
smtpd_soft_error_limit = {errors}
smtpd_hard_error_limit = {errors}
queue_run_delay = 1s
minimal_backoff_time = 1s
maximal_backoff_time = 2s
delay_warning_time = 0h
default_destination_recipient_limit = 1000
message_size_limit = 30000000
biff = no
"""

SUBMISSION_CF = """\
# Relayed for authenticated clients only; TLS before anything else, AUTH only inside it.
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_tls_security_level = encrypt
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_tls_protocols = >=TLSv1.2
smtpd_tls_mandatory_protocols = >=TLSv1.2
smtpd_tls_auth_only = yes
smtpd_tls_received_header = yes
smtpd_tls_loglevel = 1
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = private/auth
smtpd_sasl_security_options = noanonymous
smtpd_sasl_tls_security_options = noanonymous
smtpd_sasl_authenticated_header = yes
smtp_tls_security_level = none

"""

RELAY_CF = """\
# A relay for this machine's own clients, as a large run's mail transfer agent would be.
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_tls_security_level = none
smtp_tls_security_level = none
default_process_limit = 20
"""

# A provider that throttles: anvil counts per unit, and this client is not exempt. A session
# refused --errors times is closed with a 421 (the error limits of MAIN_CF).
THROTTLE_CF = """
smtpd_client_event_limit_exceptions =
smtpd_client_message_rate_limit = {messages}
smtpd_client_connection_rate_limit = {connections}
anvil_rate_time_unit = {unit}s
"""

DOVECOT_CONF = """\
base_dir = {folder}/dovecot-run
state_dir = {folder}/dovecot-state
log_path = {folder}/dovecot.log
protocols = none
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5
auth_failure_delay = 0
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {folder}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent
}}
service auth {{
  unix_listener {folder}/postfix-queue/private/auth {{
    mode = 0660
    user = postfix
    group = postfix
  }}
}}
"""


class RelayedHandler(Handler):
    """Stores what Postfix relays, with the submission's own mechanism and user from the log."""

    def __init__(self, folder, log, relay):
        mail = os.path.join(folder, "mail")
        os.makedirs(mail, exist_ok=True)
        super().__init__(mail, {})
        self.log = log
        self.relay = relay

    async def submitter(self, content):
        if self.relay:
            return None
        # Postfix's own Received line comes first: "... with ESMTPSA id QUEUEID".
        found = re.search(rb"\(Postfix\) with \w+ id (\w+)", content)
        if not found:
            return None
        # Only a whole line: postlogd may be writing it this moment.
        line = re.compile(rb" " + found.group(1) + rb": client=.*sasl_method=([^,\s]+), sasl_username=(\S+)\n")
        # postlogd writes a moment later, or many moments on a busy machine.
        deadline = time.monotonic() + 60
        while True:
            with open(self.log, "rb") as f:
                logged = line.search(f.read())
            if logged:
                return f"{logged.group(1).decode()}:{logged.group(2).decode()}"
            if time.monotonic() > deadline:
                sys.stderr.write(f"submission_server.py: no login logged for {found.group(1).decode()}\n")
                return None
            await asyncio.sleep(0.05)

    async def handle_DATA(self, server, session, envelope):
        session.auth_data = await self.submitter(envelope.original_content)
        return await super().handle_DATA(server, session, envelope)


libc = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36

# Kills the process groups named on its standard input once that closes, unless told "clear".
WATCHDOG = """
import os, signal, sys, time
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(sig, signal.SIG_IGN)
groups = set()
for line in sys.stdin:
    groups = set() if line.strip() == "clear" else groups | {int(line)}
for sig in (signal.SIGTERM, signal.SIGKILL):
    for group in groups:
        for kill in (os.kill, os.killpg):
            try:
                kill(group, sig)
            except ProcessLookupError:
                pass
    if groups:
        time.sleep(2)
"""


class Guard:
    """Stops Postfix and Dovecot should this script die before it can (SIGKILL, a crash). The
    parent-death signal would not do: Postfix's master loses it when it changes its user id."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", WATCHDOG], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, start_new_session=True, text=True)

    def watch(self, group):
        self.proc.stdin.write(f"{group}\n")
        self.proc.stdin.flush()

    def close(self, clear):
        if clear:
            self.proc.stdin.write("clear\n")
        self.proc.stdin.close()
        self.proc.wait()


class ConfigWarned(Exception):
    pass


def make_queue(folder):
    """Makes the queue and data directories as `postfix check` would, from postfix-files, without
    the seconds its checks of the whole installation take.

    Raises ConfigWarned when Postfix warns about the configuration: every daemon would log that
    as it starts, postlogd too, into its own socket before it reads from it, and once that
    socket's queue is full of the others' warnings postlogd waits for itself for good, and with it
    every daemon that logs (smtpd before its greeting)."""
    values = {"$queue_directory": os.path.join(folder, "postfix-queue"),
              "$data_directory": os.path.join(folder, "postfix-data"),
              "$mail_owner": "postfix", "$setgid_group": "postdrop"}
    said = subprocess.run(["postconf", "-c", os.path.join(folder, "postfix-conf"), "-h", "meta_directory"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
    if said.stderr.strip():
        raise ConfigWarned("postfix warns about its configuration: " + said.stderr.strip())
    meta = said.stdout.strip()
    lists = [os.path.join(meta, "postfix-files")]
    extra = os.path.join(meta, "postfix-files.d")
    if os.path.isdir(extra):
        lists += sorted(os.path.join(extra, f) for f in os.listdir(extra))
    for listing in lists:
        for line in open(listing):
            fields = line.strip().split(":")
            if len(fields) < 6 or fields[1] != "d" or "c" not in fields[5]:
                continue
            top, _, rest = fields[0].partition("/")
            if top not in ("$queue_directory", "$data_directory"):
                continue
            path = os.path.join(values[top], rest)
            os.makedirs(path, exist_ok=True)
            owner, group = (values.get(v, v) for v in fields[2:4])
            shutil.chown(path, owner, None if group == "-" else group)
            os.chmod(path, int(fields[4], 8))


def processes_in_group(group):
    """The live (not zombie) processes of a process group."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            found.append(int(pid))
    return found


def write_configs(folder, port, sink_port, user, password, cert, key, relay, throttle):
    conf = os.path.join(folder, "postfix-conf")
    for d in (conf, os.path.join(folder, "postfix-queue"), os.path.join(folder, "mail")):
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(conf, "main.cf"), "w") as f:
        security = RELAY_CF if relay else SUBMISSION_CF.format(cert=cert, key=key)
        throttled = relay and throttle and (throttle["messages"] or throttle["connections"])
        f.write(MAIN_CF.format(folder=folder, sink_port=sink_port, security=security,
                               errors=throttle["errors"] if throttled else 1000))
        if throttled:
            f.write(THROTTLE_CF.format(**throttle))
    with open(os.path.join(conf, "master.cf"), "w") as f:
        f.write(MASTER_CF.format(port=port))
    # Postfix waits for a configuration file changed in the last two seconds to "cool down".
    cool = time.time() - 10
    for name in ("main.cf", "master.cf"):
        os.utime(os.path.join(conf, name), (cool, cool))
    passwd = os.path.join(folder, "passwd")
    with open(passwd, "w") as f:
        f.write(f"{user}:{{PLAIN}}{password}::::::\n")
    os.chmod(passwd, 0o644)
    dovecot = os.path.join(folder, "dovecot.conf")
    with open(dovecot, "w") as f:
        f.write(DOVECOT_CONF.format(folder=folder))
    return conf, dovecot


async def greets(port):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 1)
    except (OSError, asyncio.TimeoutError):
        return False
    try:
        return (await asyncio.wait_for(reader.readline(), 2)).startswith(b"220 ")
    except (OSError, asyncio.TimeoutError):
        return False
    finally:
        writer.close()


def stop(*procs):
    """Stops the children and every process of their process groups (each leads one). Postfix's
    daemons come to this process, a subreaper, once their master is gone."""
    procs = [p for p in procs if p is not None]
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    deadline = time.monotonic() + 5
    for p in procs:
        while processes_in_group(p.pid):
            if time.monotonic() > deadline:
                os.killpg(p.pid, signal.SIGKILL)
            reap()
            time.sleep(0.02)
    reap()


def reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


async def start(folder, user, password, cert, key, sink_port, guard, relay, throttle):
    """Postfix's master, dovecot (not for a relay) and the port; (None, None, why) when they did not."""
    for _ in range(3):
        port = free_port()
        conf, dovecot_conf = write_configs(folder, port, sink_port, user, password, cert, key, relay, throttle)
        try:
            make_queue(folder)
        except ConfigWarned as warned:
            return None, None, str(warned)
        # Dovecot's socket goes into the queue's private/ directory.
        dovecot = None
        if not relay:
            dovecot = subprocess.Popen(["dovecot", "-F", "-c", dovecot_conf], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, start_new_session=True)
            guard.watch(dovecot.pid)
        # The master makes itself a session (and process group) leader.
        master = subprocess.Popen([MASTER, "-c", conf], env=dict(os.environ, MAIL_CONFIG=conf),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        guard.watch(master.pid)
        socket_path = os.path.join(folder, "postfix-queue", "private", "auth")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and master.poll() is None and (relay or dovecot.poll() is None):
            if (relay or os.path.exists(socket_path)) and await greets(port):
                return master, dovecot, port
            await asyncio.sleep(0.1)
        if master.poll() is not None:
            why = f"postfix's master exited with status {master.returncode} (its port taken, or its configuration refused)"
        elif dovecot and dovecot.poll() is not None:
            why = f"dovecot exited with status {dovecot.returncode}"
        else:
            why = f"port {port} did not greet within 20 seconds"
        stop(master, dovecot)
    return None, None, why


def postfix_check(folder):
    """What `postfix check` finds in the configuration. It tells a terminal only (or a syslog
    daemon, where there is one), so it gets one."""
    conf = os.path.join(folder, "postfix-conf")
    reader, terminal = pty.openpty()
    proc = subprocess.Popen(["postfix", "-c", conf, "check"], env=dict(os.environ, MAIL_CONFIG=conf),
                            stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal)
    os.close(terminal)
    said = b""
    while True:
        try:
            chunk = os.read(reader, 4096)
        except OSError:   # EIO: the command is done with the terminal
            break
        if not chunk:
            break
        said += chunk
    os.close(reader)
    proc.wait()
    return said.decode(errors="replace")


def show_logs(folder):
    sys.stderr.write("--- postfix check\n" + postfix_check(folder))
    for name in ("postfix.log", "dovecot.log"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            sys.stderr.write(f"--- {path}\n" + open(path, errors="replace").read())


async def serve(folder, user, password, cert, key, relay, throttle=None):
    loop = asyncio.get_running_loop()
    handler = RelayedHandler(folder, os.path.join(folder, "postfix.log"), relay)
    sink = await loop.create_server(
        lambda: SMTP(handler, hostname="sink.quillet.test", decode_data=False, enable_SMTPUTF8=True),
        "127.0.0.1", 0)
    guard = Guard()
    stopped = False
    try:
        status = await run(folder, user, password, cert, key, sink, guard, relay, throttle)
        stopped = True
        return status
    finally:
        # Left to the watchdog when something went wrong on the way.
        guard.close(clear=stopped)
        sink.close()


async def run(folder, user, password, cert, key, sink, guard, relay, throttle):
    loop = asyncio.get_running_loop()
    master, dovecot, port = await start(folder, user, password, cert, key,
                                        sink.sockets[0].getsockname()[1], guard, relay, throttle)
    if not master:
        print(f"ERROR {port}", flush=True)
        show_logs(folder)
        return 1
    done = loop.create_future()

    def finish(*_):
        if not done.done():
            done.set_result(None)

    def read_stdin():
        # A thread, not add_reader: standard input may be /dev/null or a file, which epoll refuses.
        while os.read(sys.stdin.fileno(), 4096):
            pass
        loop.call_soon_threadsafe(finish)

    threading.Thread(target=read_stdin, daemon=True).start()
    loop.add_signal_handler(signal.SIGTERM, finish)
    print(f"PORT {port}", flush=True)
    while not done.done():
        if master.poll() is not None or (dovecot and dovecot.poll() is not None):
            sys.stderr.write("submission_server.py: postfix or dovecot stopped by itself\n")
            show_logs(folder)
            break
        await asyncio.wait([done], timeout=0.5)
    stop(master, dovecot)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--relay", action="store_true", help="a plain relay for 127.0.0.1 and sendmail")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--tls-cert", help="the certificate (PEM) STARTTLS presents")
    parser.add_argument("--tls-key", help="its private key (PEM)")
    parser.add_argument("--message-rate", type=int, default=0, help="MAIL commands per unit (relay only)")
    parser.add_argument("--connection-rate", type=int, default=0, help="connections per unit (relay only)")
    parser.add_argument("--rate-unit", type=int, default=60, help="the unit, in seconds")
    parser.add_argument("--errors", type=int, default=1000, help="refusals after which a session is closed")
    args = parser.parse_args()
    if not args.relay and not (args.user and args.password and args.tls_cert and args.tls_key):
        parser.error("a submission server needs --user, --password, --tls-cert and --tls-key")
    if not args.relay and (args.message_rate or args.connection_rate):
        parser.error("--message-rate and --connection-rate throttle a relay only")
    if os.getuid() != 0:
        print("ERROR submission_server.py needs root: Postfix's master does", flush=True)
        return 1
    # Postfix's daemons are orphaned when its master stops: adopted here, they can be waited for.
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
    folder = os.path.realpath(args.folder)
    os.makedirs(folder, exist_ok=True)
    # Postfix's master opens its lock file, and Dovecot's auth its passwd file, as their own users.
    os.chmod(folder, 0o755)
    parent = os.path.dirname(folder)
    while parent != "/":
        if not os.stat(parent).st_mode & 0o001:
            print(f"ERROR {parent} is closed to other users, so Postfix cannot reach {folder}", flush=True)
            return 1
        parent = os.path.dirname(parent)
    if args.relay:
        throttle = {"messages": args.message_rate, "connections": args.connection_rate, "unit": args.rate_unit,
                    "errors": args.errors}
        return asyncio.run(serve(folder, "", "", "", "", True, throttle))
    cert, key = (os.path.realpath(f) for f in (args.tls_cert, args.tls_key))
    try:
        # smtpd would quietly go without TLS instead.
        ssl.create_default_context(ssl.Purpose.CLIENT_AUTH).load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as error:
        print(f"ERROR cannot load the certificate: {error}", flush=True)
        return 1
    return asyncio.run(serve(folder, args.user, args.password, cert, key, False))


if __name__ == "__main__":
    sys.exit(main())
