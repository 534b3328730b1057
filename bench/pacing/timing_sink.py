#!/usr/bin/python3
"""A sink that notes when each message was handed to it, for the pacing benchmark.

  timing_sink.py TIMES      prints "PORT <n>" once it listens on a free port of 127.0.0.1

Takes every message (no authentication, PIPELINING offered as a provider would) and discards it.
For each one it appends a line "MAIL END RECIPIENTS" to TIMES: the wall-clock times (seconds since
the epoch) of its MAIL command and of its end of data, and how many recipients it had. The line is
written and flushed before the answer to the end of data, so once the client has its last answer
the file is whole. Runs until its standard input closes.
"""
import asyncio
import os
import sys
import threading
import time

from aiosmtpd.smtp import SMTP


class Timing:
    def __init__(self, out):
        self.out = out

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ["250-PIPELINING", responses[-1]]

    async def handle_MAIL(self, server, session, envelope, address, options):
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        session.mail_time = time.time()
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.out.write(f"{session.mail_time:.6f} {time.time():.6f} {len(envelope.rcpt_tos)}\n")
        self.out.flush()
        return "250 OK"


async def main():
    out = open(sys.argv[1], "a")
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Timing(out), hostname="sink.bench.test"), "127.0.0.1", 0)
    done = loop.create_future()

    def read_stdin():
        while os.read(sys.stdin.fileno(), 4096):
            pass
        loop.call_soon_threadsafe(lambda: done.done() or done.set_result(None))

    threading.Thread(target=read_stdin, daemon=True).start()
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    await done
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
