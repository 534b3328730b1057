#!/usr/bin/python3
"""A real Postfix that delivers mail for one domain into mailboxes of its own, and a Dovecot that
serves one of them over POP3 with TLS: the bounce scan's whole chain, on loopback.

Postfix (smtpd on a free port of 127.0.0.1, relaying for 127.0.0.1 only) takes mail for
quillet.test, accepts unknown recipients there and lets its virtual delivery agent refuse them, so
each one comes back as a real delivery status notification to the sender. The mailboxes are
Maildirs FOLDER/mail/NAME/ for NAME in --mailbox and --others; --mailbox is also the POP3 user
(--password), served by Dovecot over POP3S (pop3_server.py's configuration) with --tls-cert and
--tls-key; with --imap, over IMAP and POP3 as imap_server.py serves it (--hide, --cut, --oauth,
--scope), its ports (and with --oauth the authorization server's address) in FOLDER/ports.

Needs root (Postfix's master does) and nothing of the system's mail setup. Writes the POP3S port
into FOLDER/pop3s.port, then prints "PORT <smtp port>", or "ERROR <why>"; runs until its standard
input closes or SIGTERM, then stops Postfix and Dovecot.
"""
import argparse
import asyncio
import os
import pwd
import signal
import sys
import threading
import time

import imap_server
import pop3_server
from pop3_server import free_port
from submission_server import MASTER, MASTER_CF, ConfigWarned, Guard, greets, make_queue, reap, show_logs, stop
from submission_server import PR_SET_CHILD_SUBREAPER, libc

DOMAIN = "quillet.test"

MAIN_CF = """\
compatibility_level = 3.6
myhostname = mx.{domain}
mydomain = {domain}
myorigin = $mydomain
queue_directory = {folder}/postfix-queue
data_directory = {folder}/postfix-data
maillog_file = {folder}/postfix.log
maillog_file_prefixes = {folder}
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.1/32
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions =
smtpd_tls_security_level = none
smtp_tls_security_level = none

# Every address of the domain is taken; the delivery agent refuses the unknown ones, so their
# refusal comes back as a notification instead of a refused RCPT.
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
relay_domains =
smtpd_reject_unlisted_recipient = no
# sender+anything@ reaches sender's mailbox (VERP).
recipient_delimiter = +
virtual_mailbox_domains = {domain}
virtual_mailbox_base = {folder}/mail
virtual_mailbox_maps = texthash:{folder}/postfix-conf/mailboxes
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
local_header_rewrite_clients =
append_dot_mydomain = no

smtpd_peername_lookup = no
smtp_host_lookup = native
smtp_dns_support_level = disabled
smtpd_error_sleep_time = 0
queue_run_delay = 1s
minimal_backoff_time = 1s
maximal_backoff_time = 2s
delay_warning_time = 0h
biff = no
"""


def write_configs(folder, port, names, uid, gid):
    conf = os.path.join(folder, "postfix-conf")
    os.makedirs(conf, exist_ok=True)
    with open(os.path.join(conf, "main.cf"), "w") as f:
        f.write(MAIN_CF.format(folder=folder, domain=DOMAIN, uid=uid, gid=gid))
    with open(os.path.join(conf, "master.cf"), "w") as f:
        f.write(MASTER_CF.format(port=port) + "virtual   unix - n n - - virtual\n")
    with open(os.path.join(conf, "mailboxes"), "w") as f:
        for name in names:
            f.write(f"{name}@{DOMAIN} {name}/\n")
    cool = time.time() - 10
    for name in ("main.cf", "master.cf"):
        os.utime(os.path.join(conf, name), (cool, cool))
    return conf


async def start_postfix(folder, names, uid, gid, guard):
    for _ in range(3):
        port = free_port()
        conf = write_configs(folder, port, names, uid, gid)
        try:
            make_queue(folder)
        except ConfigWarned as warned:
            sys.stderr.write(f"local_postfix.py: {warned}\n")
            return None, 0
        master = subprocess_master(conf)
        guard.watch(master.pid)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and master.poll() is None:
            if await greets(port):
                return master, port
            await asyncio.sleep(0.1)
        stop(master)
    return None, 0


def subprocess_master(conf):
    import subprocess
    return subprocess.Popen([MASTER, "-c", conf], env=dict(os.environ, MAIL_CONFIG=conf),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


async def run(args):
    folder = os.path.realpath(args.folder)
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    nobody = pwd.getpwnam("nobody")
    mail = os.path.join(folder, "mail")
    names = [args.mailbox] + [n for n in args.others.split(",") if n]
    for name in names:
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(mail, name, sub), exist_ok=True)
    for root, dirs, files in os.walk(mail):
        os.chown(root, nobody.pw_uid, nobody.pw_gid)
    cert, key = (os.path.realpath(p) for p in (args.tls_cert, args.tls_key))
    mailbox = None
    if args.imap:
        args.user, args.tls_cert, args.tls_key = args.mailbox, cert, key
        args.mechanisms = None
        mailbox = imap_server.start_mailbox(folder, args)
        if not mailbox:
            return 1
        dovecot = mailbox.dovecot
        mailbox.write_ports(folder)
        pop3s = dict(line.split() for line in mailbox.lines)["pop3s"]
    else:
        dovecot, _, pop3s = pop3_server.start(folder, args.mailbox, args.password, cert, key)
    if not dovecot:
        print("ERROR dovecot did not start", flush=True)
        return 1
    guard = Guard()
    master, port = await start_postfix(folder, names, nobody.pw_uid, nobody.pw_gid, guard)
    if not master:
        print("ERROR postfix did not start", flush=True)
        show_logs(folder)
        if mailbox:
            mailbox.stop()
        else:
            pop3_server.stop(dovecot)
        guard.close(clear=False)
        return 1
    with open(os.path.join(folder, "pop3s.port.tmp"), "w") as f:
        f.write(str(pop3s))
    os.rename(os.path.join(folder, "pop3s.port.tmp"), os.path.join(folder, "pop3s.port"))
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def finish(*_):
        if not done.done():
            done.set_result(None)

    def read_stdin():
        while os.read(sys.stdin.fileno(), 4096):
            pass
        loop.call_soon_threadsafe(finish)

    threading.Thread(target=read_stdin, daemon=True).start()
    loop.add_signal_handler(signal.SIGTERM, finish)
    print(f"PORT {port}", flush=True)
    while not done.done():
        if master.poll() is not None or dovecot.poll() is not None:
            sys.stderr.write("local_postfix.py: postfix or dovecot stopped by itself\n")
            show_logs(folder)
            break
        await asyncio.wait([done], timeout=0.5)
    stop(master)
    if mailbox:
        mailbox.stop()
    else:
        pop3_server.stop(dovecot)
    guard.close(clear=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--mailbox", required=True, help="the POP3 user and its mailbox")
    parser.add_argument("--password", required=True)
    parser.add_argument("--others", default="", help="more mailboxes, separated by commas")
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)
    parser.add_argument("--imap", action="store_true",
                        help="serve the mailbox over IMAP too (imap_server.py: its ports in FOLDER/ports)")
    parser.add_argument("--hide", action="append", default=[], help="with --imap: a capability left out")
    parser.add_argument("--cut", help="with --imap: imap_server.py's --cut")
    parser.add_argument("--oauth", action="store_true", help="with --imap: also sign in with the tokens of an "
                        "authorization server of its own (imap_server.py's --oauth)")
    parser.add_argument("--scope", help="with --oauth: the scope a token must claim")
    args = parser.parse_args()
    if os.getuid() != 0:
        print("ERROR local_postfix.py needs root: Postfix's master does", flush=True)
        return 1
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
