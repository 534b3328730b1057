#!/usr/bin/python3
"""A TCP proxy that delays each direction: a server across the internet, on loopback.

  delay_proxy.py LISTEN_PORT TARGET_PORT [--delay-ms 5]

Listens on 127.0.0.1:LISTEN_PORT and joins every connection to 127.0.0.1:TARGET_PORT. Every chunk
read on either side is written to the other DELAY milliseconds after it arrived, in order, so a
reply comes back 2 x DELAY after its command left (a round trip); bandwidth is not limited.
Prints "READY" once it listens; runs until killed.
"""
import argparse
import asyncio
import socket
import sys


async def pump(reader, writer, delay):
    queue = asyncio.Queue()
    loop = asyncio.get_running_loop()

    async def forward():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.create_task(forward())
    try:
        while True:
            data = await reader.read(65536)
            await queue.put((loop.time() + delay, data))
            if not data:
                break
    except ConnectionError:
        await queue.put((loop.time(), b""))
    try:
        await sender
    except ConnectionError:
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listen", type=int)
    parser.add_argument("target", type=int)
    parser.add_argument("--delay-ms", type=float, default=5.0)
    args = parser.parse_args()
    delay = args.delay_ms / 1000

    async def join(client_reader, client_writer):
        client_writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target)
        except OSError:
            client_writer.close()
            return
        server_writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay),
                             return_exceptions=True)

    server = await asyncio.start_server(join, "127.0.0.1", args.listen, backlog=64)
    print("READY", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
