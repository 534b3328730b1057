#!/usr/bin/python3
"""An SMTP sink that authenticates, as a provider's submission server does, for compare_latency.sh.

  auth_sink.py PORT [--pipelining] [--no-auth]

Listens on 127.0.0.1:PORT. EHLO lists AUTH LOGIN, and PIPELINING (RFC 2920) with --pipelining;
AUTH LOGIN takes any name and password with the usual prompts, other AUTH methods get 504. With
--no-auth it is a relay that takes mail without a login: EHLO lists no AUTH and AUTH gets 502. MAIL,
RCPT, RSET, NOOP, HELO: 250; DATA: 354, then 250 at the end of data; QUIT: 221. Commands are read
and answered one at a time however they arrive. Messages are kept nowhere; after each one the sink
prints "mesg=N" (N messages so far), as smtp-sink -c counts them. Runs until killed.
"""
import argparse
import asyncio
import socket
import sys

count = 0


async def session(reader, writer, pipelining, auth):
    global count
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    writer.write(b"220 sink ESMTP\r\n")
    extensions = [b"sink"] + ([b"PIPELINING"] if pipelining else []) + [b"AUTH LOGIN" if auth else b"8BITMIME"]
    ehlo = b"".join(b"250-" + e + b"\r\n" for e in extensions[:-1]) + b"250 " + extensions[-1] + b"\r\n"
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            verb = line[:4].upper()
            if verb == b"EHLO":
                writer.write(ehlo)
            elif verb == b"AUTH":
                if not auth:
                    writer.write(b"502 5.5.1 no authentication here\r\n")
                    continue
                if line[5:].strip().upper() != b"LOGIN":
                    writer.write(b"504 no such method\r\n")
                    continue
                writer.write(b"334 VXNlcm5hbWU6\r\n")
                await reader.readline()
                writer.write(b"334 UGFzc3dvcmQ6\r\n")
                await reader.readline()
                writer.write(b"235 welcome\r\n")
            elif verb == b"DATA":
                writer.write(b"354 go ahead\r\n")
                while True:
                    data = await reader.readline()
                    if not data or data == b".\r\n":
                        break
                count += 1
                writer.write(b"250 queued\r\n")
                print(f"mesg={count}", flush=True)
            elif verb == b"QUIT":
                writer.write(b"221 bye\r\n")
                break
            else:
                writer.write(b"250 ok\r\n")
        await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--pipelining", action="store_true")
    parser.add_argument("--no-auth", action="store_true")
    args = parser.parse_args()
    server = await asyncio.start_server(lambda r, w: session(r, w, args.pipelining, not args.no_auth), "127.0.0.1",
                                        args.port,
                                        backlog=64, limit=1 << 20)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
