#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that adds a round-trip delay: every chunk is
passed on half the delay after it arrived, in each direction, in order.

  delay-relay.py TARGET_PORT RTT_MS PORTFILE

It listens on a port of its own, writes it to PORTFILE, and relays to
127.0.0.1:TARGET_PORT until it is killed.
"""
import asyncio
import os
import sys

target, rtt, port_file = int(sys.argv[1]), float(sys.argv[2]) / 1000, sys.argv[3]


async def pipe(reader, writer):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            await asyncio.sleep(max(0, due - loop.time()))
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.create_task(deliver())
    try:
        while data := await reader.read(65536):
            queue.put_nowait((loop.time() + rtt / 2, data))
    finally:
        queue.put_nowait((0, None))
        await sender


async def serve(client_reader, client_writer):
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer),
                         return_exceptions=True)


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    with open(port_file + ".part", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(port_file + ".part", port_file)
    await server.serve_forever()


asyncio.run(main())
