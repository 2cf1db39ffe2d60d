"""The public edge through the real programs: vexor-server, real vexor clients each with a home
of its own, and one recording application behind all of their tunnels, reached by visitors that
write raw bytes. What a case sent, what the visitor got back and what the application received
are compared as tables."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import hashlib
import pathlib
import re
from dataclasses import dataclass

from harness import DEFAULT_TIMEOUT, Vexor
from raw_app import RawApp, RawRequest, raw_reply
from server_rig import Server

WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


async def answer(request: RawRequest) -> bytes:
    """The recording application's answer: 200 with the target as body, or the acceptance of a
    WebSocket upgrade."""
    headers = {name.lower(): value for name, value in request.headers}
    if headers.get(b"upgrade", b"").lower() == b"websocket":
        accept = base64.b64encode(hashlib.sha1(headers[b"sec-websocket-key"] +
                                               WEBSOCKET_GUID).digest())
        return raw_reply(b"HTTP/1.1 101 Switching Protocols",
                         [(b"Upgrade", b"websocket"), (b"Connection", b"Upgrade"),
                          (b"Sec-WebSocket-Accept", accept)])
    return raw_reply(b"HTTP/1.1 200 OK", [(b"Content-Length", str(len(request.target)).encode())],
                     request.target)


@dataclass
class Edge:
    server: Server
    names: list[str]  # the tunnels' names, one per client
    app: RawApp

    def host(self, index: int = 0) -> bytes:
        """The Host of tunnel `index`."""
        return self.server.host(self.names[index]).encode()

    def received(self, marker: bytes) -> list[RawRequest]:
        """What the application received whose target holds `marker`."""
        return [r for r in self.app.requests if marker in r.target]


async def connected_name(v: Vexor) -> str:
    """The tunnel name of the client's connected banner."""
    await v.wait_line("out", "✓ Tunnel connected!")
    line = await v.wait_line("out", lambda l: l.startswith("   http") and
                             not l.startswith("   http://localhost:"))
    return re.match(r"\s*https?://([^.]+)\.", line).group(1)


@contextlib.asynccontextmanager
async def public_edge(vexor_bin: str, server_bin: str, env: dict, tmp_path: pathlib.Path,
                      *server_args: str, tunnels: int = 1):
    """A server with `tunnels` connected real clients in front of one recording application;
    yields the Edge. The clients end with the test."""
    async with RawApp("127.0.0.1", answer) as app:
        async with Server(server_bin, env, *server_args) as server:
            async with contextlib.AsyncExitStack() as stack:
                names, clients = [], []
                for i in range(tunnels):
                    home = tmp_path / f"client-{i}"
                    home.mkdir()
                    v = await stack.enter_async_context(
                        Vexor(vexor_bin, {**env, "HOME": str(home)}, "start", str(app.port),
                              "--server", server.url))
                    clients.append(v)
                    names.append(await connected_name(v))
                yield Edge(server, names, app)
                for v in clients:
                    await v.kill()


def parse_replies(data: bytes) -> list[tuple[int, list, bytes]]:
    """The replies in `data`, in order, each (status, headers, body), the body framed by its
    Content-Length; what is left after the last whole one is ignored."""
    replies = []
    while b"\r\n\r\n" in data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:]]
        length = sum(int(v) for n, v in headers if n.lower() == "content-length")
        replies.append((status, headers, rest[:length]))
        data = rest[length:]
    return replies


async def exchange(port: int, data: bytes, timeout: float = DEFAULT_TIMEOUT) -> list:
    """Writes `data` on a fresh connection and returns the replies read until the server closes
    it (parse_replies)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(data)
        await writer.drain()
        received = b""
        try:
            received = await asyncio.wait_for(reader.read(), timeout)
        except ConnectionResetError:
            pass
        return parse_replies(received)
    finally:
        writer.close()
