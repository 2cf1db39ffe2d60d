"""A local application that reads HTTP/1.1 requests by hand and records each one as it came,
for tests that must see exactly what reached an application."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import Awaitable, Callable, Optional

from harness import LoopbackPort


@dataclass
class RawRequest:
    method: bytes
    target: bytes
    headers: list  # (name, value) byte pairs, as sent
    body: bytes
    connection: int  # which connection (1, 2, ...) carried it
    index: int  # its position on that connection (0 for the first)


Responder = Callable[[RawRequest], Awaitable[Optional[bytes]]]


class RawApp:
    """A local application that reads HTTP/1.1 requests by hand (keep-alive, Content-Length
    bodies), records them, and writes whatever bytes `respond` returns; None closes the
    connection without an answer. Its port is a LoopbackPort."""

    def __init__(self, host: str, respond: Responder):
        self._host = host
        self._respond = respond
        self.port = 0
        self.connections = 0
        self.requests: list[RawRequest] = []
        self.arrived = asyncio.Condition()

    async def __aenter__(self) -> "RawApp":
        self._held = LoopbackPort()
        self._server = await asyncio.start_server(self._serve, sock=self._held.take(self._host))
        self.port = self._held.port
        return self

    async def __aexit__(self, *exc) -> None:
        self._server.close()
        await self._server.wait_closed()
        self._held.close()

    async def wait_requests(self, count: int, timeout: float = 20) -> None:
        async with self.arrived:
            await asyncio.wait_for(
                self.arrived.wait_for(lambda: len(self.requests) >= count), timeout)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        connection = self.connections
        index = 0
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head[:-4].split(b"\r\n")
                method, target, _version = lines[0].split(b" ")
                headers = []
                for line in lines[1:]:
                    name, value = line.split(b":", 1)
                    headers.append((name, value.strip(b" \t")))
                length = sum(int(v) for n, v in headers if n.lower() == b"content-length")
                body = await reader.readexactly(length)
                request = RawRequest(method, target, headers, body, connection, index)
                index += 1
                async with self.arrived:
                    self.requests.append(request)
                    self.arrived.notify_all()
                reply = await self._respond(request)
                if reply is None:
                    break
                writer.write(reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


def raw_reply(status_line: bytes, headers: list, body: bytes = b"") -> bytes:
    lines = [status_line] + [name + b": " + value for name, value in headers]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def replying(reply: bytes) -> Responder:
    async def respond(_request: RawRequest) -> bytes:
        return reply
    return respond
