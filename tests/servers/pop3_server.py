#!/usr/bin/python3
"""A throw-away POP3 server for the tests: dovecot in the foreground, from a generated
configuration in FOLDER, with one passwd-file user, on a free port of 127.0.0.1.

Prints "PORT <n>" once the server accepts connections, then runs until its standard input closes
(the test process ended) or it receives SIGTERM, and stops dovecot with it. Needs no change to the
system: everything lives in FOLDER. Run as root, the mail processes use nobody's uid; otherwise
everything runs as the calling user.
"""
import argparse
import os
import pwd
import grp
import select
import signal
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(folder, port, user, password):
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
    passwd = os.path.join(folder, "passwd")
    with open(passwd, "w") as f:
        f.write(f"{user}:{{PLAIN}}{password}::::::\n")
    os.chmod(passwd, 0o644)
    conf = os.path.join(folder, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"""base_dir = {run}
state_dir = {state}
log_path = {folder}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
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
}}
""")
    return conf


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            return s.recv(64).startswith(b"+OK")
    except OSError:
        return False


def start(folder, user, password):
    for _ in range(3):
        port = free_port()
        conf = write_config(folder, port, user, password)
        proc = subprocess.Popen(["dovecot", "-F", "-c", conf], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and proc.poll() is None:
            if accepts(port):
                return proc, port
            time.sleep(0.1)
        stop(proc)
    log = os.path.join(folder, "dovecot.log")
    if os.path.exists(log):
        sys.stderr.write(open(log).read())
    return None, 0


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
    args = parser.parse_args()
    proc, port = start(args.folder, args.user, args.password)
    if not proc:
        print("ERROR dovecot did not start", flush=True)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: (stop(proc), sys.exit(0)))
    print(f"PORT {port}", flush=True)
    while proc.poll() is None:
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        if ready and not os.read(sys.stdin.fileno(), 4096):
            break
    stop(proc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
