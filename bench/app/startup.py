#!/usr/bin/python3
"""Start-up and shut-down cost of an unattended run, measured from outside the process.

A minimal SMTP server on 127.0.0.1 (a thread of this script, no authentication offered) answers
one run of `quillet LIST RECIPIENT MESSAGE` to one recipient. For every run it notes:
  start -> greeting   from just before the process is spawned to the moment its connection is
                      accepted and the greeting written (what start-up costs before any SMTP);
  221 -> exit         from the reply to QUIT being written to the process having exited.
`/bin/true` spawned the same way gives the floor a process start costs on this machine.

usage: startup.py QUILLET_BINARY [RUNS]
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


class Server(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.greeted = []
        self.quit_answered = []

    def run(self):
        while True:
            conn, _ = self.sock.accept()
            self.serve(conn)

    def serve(self, conn):
        f = conn.makefile("rb")
        conn.sendall(b"220 bench ready\r\n")
        self.greeted.append(time.perf_counter())
        in_data = False
        for line in f:
            if in_data:
                if line == b".\r\n":
                    in_data = False
                    conn.sendall(b"250 queued\r\n")
                continue
            verb = line[:4].upper()
            if verb == b"EHLO" or verb == b"AUTH":
                conn.sendall(b"502 not here\r\n")
            elif verb == b"DATA":
                in_data = True
                conn.sendall(b"354 go on\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                self.quit_answered.append(time.perf_counter())
                break
            else:
                conn.sendall(b"250 ok\r\n")
        conn.close()


def median_ms(values):
    return statistics.median(values) * 1000


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    server = Server()
    server.start()
    work = tempfile.mkdtemp(prefix="quillet-startup-")
    with open(os.path.join(work, "bench.msg"), "wb") as f:
        f.write(b"From: bench@example.test\r\nTo: \r\nSubject: start-up\r\n\r\nHello\r\n")
    with open(os.path.join(work, "bench.lst"), "wb") as f:
        f.write(b"0\r\n127.0.0.1:%d\r\n\r\n\r\n\r\nbench.msg" % server.port)
    env = {"PATH": "/usr/bin:/bin", "HOME": work, "XDG_CONFIG_HOME": os.path.join(work, "config")}

    def spawn(argv):
        start = time.perf_counter()
        subprocess.run(argv, cwd=work, env=env, check=False, stdout=subprocess.DEVNULL)
        return start, time.perf_counter()

    floors = [spawn(["/bin/true"]) for _ in range(runs)]
    to_greeting, to_exit, whole = [], [], []
    for i in range(runs + 1):
        start, end = spawn([binary, "bench.lst", "a@example.test", "bench"])
        if i == 0:
            continue    # warm-up: page cache, dynamic loader
        to_greeting.append(server.greeted[-1] - start)
        to_exit.append(end - server.quit_answered[-1])
        whole.append(end - start)
    print(f"runs: {runs} (after one warm-up)")
    print(f"process start of /bin/true (floor): {median_ms([e - s for s, e in floors]):7.2f} ms median")
    print(f"start -> greeting written:          {median_ms(to_greeting):7.2f} ms median"
          f" (min {min(to_greeting) * 1000:.2f}, max {max(to_greeting) * 1000:.2f})")
    print(f"221 written -> process exited:      {median_ms(to_exit):7.2f} ms median"
          f" (min {min(to_exit) * 1000:.2f}, max {max(to_exit) * 1000:.2f})")
    print(f"whole unattended run:               {median_ms(whole):7.2f} ms median")


if __name__ == "__main__":
    main()
