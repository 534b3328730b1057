#!/usr/bin/python3
"""A real DNS server for the check's tests: unbound answering from local data only, on a free
port of 127.0.0.1 (UDP and TCP).

--zone FILE holds unbound server-clause lines (local-zone:, local-data:) written by the test. Every
name outside them is NXDOMAIN (a static root zone: nothing is ever asked of the internet). A zone
declared `deny` drops its queries, so a client sees a time-out; `refuse` answers REFUSED.

Prints "PORT <n>" once unbound answers, or "ERROR <why>"; runs until its standard input closes or
SIGTERM, then stops unbound.
"""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import time

from pop3_server import free_port, stop

CONFIG = """\
server:
  interface: 127.0.0.1@{port}
  port: {port}
  do-ip6: no
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "{folder}"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: 1
  module-config: "iterator"
  do-not-query-localhost: no
  num-queries-per-thread: 4096
  local-zone: "." static
{zone}
"""


def answers(port):
    """Whether unbound answers a query for the root's SOA on UDP."""
    query = struct.pack(">HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0) + b"\x00" + struct.pack(">HH", 6, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        try:
            s.sendto(query, ("127.0.0.1", port))
            reply = s.recv(512)
        except OSError:
            return False
    return len(reply) >= 12 and reply[:2] == b"\x51\x51"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--zone", required=True)
    args = parser.parse_args()
    folder = os.path.realpath(args.folder)
    os.makedirs(folder, exist_ok=True)
    with open(args.zone) as f:
        zone = f.read()
    proc = None
    for _ in range(3):
        port = free_port()
        conf = os.path.join(folder, "unbound.conf")
        with open(conf, "w") as f:
            f.write(CONFIG.format(port=port, folder=folder, zone=zone))
        log = open(os.path.join(folder, "unbound.log"), "w")
        proc = subprocess.Popen(["unbound", "-d", "-c", conf], stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None and not answers(port):
            time.sleep(0.05)
        if proc.poll() is None and answers(port):
            break
        stop(proc)
        proc = None
    if proc is None:
        with open(os.path.join(folder, "unbound.log")) as f:
            print("ERROR unbound did not start: " + f.read().replace("\n", " | "), flush=True)
        return 1

    def finish(*_):
        stop(proc)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    print(f"PORT {port}", flush=True)
    sys.stdin.read()
    finish()


if __name__ == "__main__":
    sys.exit(main())
