#!/usr/bin/python3
"""The soak's local application: an HTTP/1.1 server on raw asyncio streams that misbehaves on
request. The request target says how: /r/ID?f=FAULT[&d=SECONDS]

    none       the answer, and the connection kept for the next request
    slow       the answer after d seconds
    reset      half a reply, then a TCP reset
    malformed  a reply that is not HTTP (one of several kinds), then a close
    close      the answer without "Connection: close", then a close

The answer is 200 with the body "ID METHOD LENGTH CRC32" of what arrived, so the sender can tell
its own answer from anyone else's.

    soak_app.py PORT     serves on 127.0.0.1:PORT (0: any free port) and prints
                         "soak application on PORT" once it listens. SIGUSR1 waits until no request is
                         being answered, closes every connection and prints
                         "closed N idle connections".
"""

from __future__ import annotations

import asyncio
import signal
import socket
import struct
import sys
import urllib.parse
import zlib

MALFORMED = (
    b"this is not HTTP at all\r\n\r\n",
    b"HTTP/1.1 2x0 Broken\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nBad header line without a colon\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
)


class Connection:
    """One accepted connection; `idle` while it waits for the next request to begin."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.reader = reader
        self.writer = writer
        self.idle = True


open_connections: set[Connection] = set()


def reset(writer: asyncio.StreamWriter) -> None:
    """Closes with a TCP reset instead of an orderly end."""
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def read_request(reader: asyncio.StreamReader):
    """(method, target, body), or None once the peer has closed."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        return None
    lines = head[:-4].decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await reader.readexactly(length) if length else b""
    return method, target, body


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    conn = Connection(reader, writer)
    open_connections.add(conn)
    try:
        while True:
            conn.idle = True
            request = await read_request(reader)
            conn.idle = False
            if request is None:
                return
            method, target, body = request
            url = urllib.parse.urlsplit(target)
            query = urllib.parse.parse_qs(url.query)
            fault = query.get("f", ["none"])[0]
            ident = url.path.rsplit("/", 1)[-1]
            text = f"{ident} {method} {len(body)} {zlib.crc32(body):08x}".encode()
            answer = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                      str(len(text)).encode() + b"\r\n\r\n" + text)
            if fault == "slow":
                await asyncio.sleep(float(query.get("d", ["1"])[0]))
            elif fault == "reset":
                writer.write(answer[:len(answer) // 2])
                await writer.drain()
                reset(writer)
                return
            elif fault == "malformed":
                writer.write(MALFORMED[zlib.crc32(ident.encode()) % len(MALFORMED)])
                await writer.drain()
                return
            writer.write(answer)
            await writer.drain()
            if fault == "close":
                return
    except ConnectionError:
        pass
    finally:
        open_connections.discard(conn)
        writer.close()


async def close_idle() -> None:
    """Once no request is being answered, closes every connection (all idle by then)."""
    while any(not conn.idle for conn in open_connections):
        await asyncio.sleep(0.05)
    idle = list(open_connections)
    for conn in idle:
        conn.writer.close()
    for conn in idle:
        try:
            await conn.writer.wait_closed()
        except ConnectionError:
            pass
    print(f"closed {len(idle)} idle connections", flush=True)


async def main(port: int) -> None:
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=1024)
    closing: set[asyncio.Task] = set()

    def on_usr1() -> None:
        task = asyncio.create_task(close_idle())
        closing.add(task)
        task.add_done_callback(closing.discard)

    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, on_usr1)
    print(f"soak application on {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: soak_app.py PORT")
    try:
        asyncio.run(main(int(sys.argv[1])))
    except KeyboardInterrupt:
        pass
