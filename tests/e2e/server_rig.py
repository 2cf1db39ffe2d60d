"""End-to-end rig for vexor-server: the server process, a scripted tunnel client that speaks the
protocol, and visitors that reach tunnels through the server's public port on loopback."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import json
import os
import re
import signal
import uuid
from typing import Optional

import aiohttp
import websockets

from harness import DEFAULT_TIMEOUT, Vexor

MIB = 1024 * 1024


def new_token() -> str:
    return str(uuid.uuid4())


# Hex digits of a tunnel name unless the server is told otherwise (--name-length).
NAME_LENGTH = 20


def name_for(token: str, length: int = NAME_LENGTH) -> str:
    """The tunnel name the server derives from a token (any UUID spelling)."""
    digits = re.sub(r"[^0-9a-f]", "", token.lower().removeprefix("urn:uuid:"))
    canonical = "-".join([digits[:8], digits[8:12], digits[12:16], digits[16:20], digits[20:]])
    return hashlib.sha256(canonical.encode()).hexdigest()[:length]


class Server(Vexor):
    """A vexor-server on 127.0.0.1 with an ephemeral port; `port` is known once it listens.
    `launcher` goes before the program on the command line (a program that execs it, such as
    prlimit with its options).

    Leaving the context stops it with SIGTERM unless the test ended it, and fails the test if it
    did not exit with status 0 on its own afterwards."""

    def __init__(self, server_bin: str, env: dict, *args: str, listen: str = "127.0.0.1:0",
                 launcher: tuple[str, ...] = ()):
        super().__init__(server_bin, env, "--listen", listen, *args)
        self._argv = [*launcher, *self._argv]
        self.port = 0

    async def __aenter__(self) -> "Server":
        await super().__aenter__()
        line = await self.wait_line("out", "listening on")
        self.port = int(re.search(r":(\d+) \(", line).group(1))
        return self

    async def __aexit__(self, exc_type, exc, tb) -> None:
        if self.proc.returncode is None and not self._ended_by_test:
            os.kill(self.proc.pid, signal.SIGTERM)
            code = await self.wait_exit()
            if exc_type is None:
                assert code == 0, self.output()
        await super().__aexit__(exc_type, exc, tb)

    async def stop(self) -> int:
        """SIGTERM, then the exit status."""
        os.kill(self.proc.pid, signal.SIGTERM)
        return await self.wait_exit()

    @property
    def url(self) -> str:
        """The server URL a client is given (without "/ws")."""
        return f"ws://127.0.0.1:{self.port}"

    def host(self, name: str) -> str:
        """The Host of tunnel `name`."""
        return f"{name}.localhost:{self.port}"


class TunnelClient:
    """A scripted tunnel client: the server's peer, driven message by message by the test."""

    def __init__(self, server: Server, path: str = "/ws"):
        self._uri = f"ws://127.0.0.1:{server.port}{path}"
        self.ws = None

    async def __aenter__(self) -> "TunnelClient":
        self.ws = await websockets.connect(self._uri, max_size=None, max_queue=None,
                                           ping_interval=None, compression=None)
        return self

    async def __aexit__(self, *exc) -> None:
        await self.ws.close()

    async def send_json(self, obj) -> None:
        await self.ws.send(json.dumps(obj, separators=(",", ":")))

    async def recv_json(self, timeout: float = DEFAULT_TIMEOUT) -> dict:
        frame = await asyncio.wait_for(self.ws.recv(), timeout)
        assert isinstance(frame, str), frame
        return json.loads(frame)

    async def recv_kind(self, kind: str, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """The next message of type `kind`; pings on the way are answered."""
        while True:
            message = await self.recv_json(timeout)
            if message["type"] == "ping" and kind != "ping":
                await self.send_json({"type": "pong"})
                continue
            assert message["type"] == kind, message
            return message

    async def hello(self, token: str, local_port: int = 3000) -> str:
        """Sends client_hello and returns the public URL of the server_hello."""
        await self.send_json({"type": "client_hello", "token": token, "local_port": local_port})
        return (await self.recv_kind("server_hello"))["public_url"]

    async def respond(self, request: dict, status: int = 200, headers=(), body: bytes = b"") -> None:
        await self.send_json({"type": "proxy_response", "request_id": request["request_id"],
                              "status": status, "headers": [list(h) for h in headers],
                              "body_b64": base64.b64encode(body).decode()})

    async def wait_closed(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        await asyncio.wait_for(self.ws.wait_closed(), timeout)


class Reply:
    def __init__(self, status: int, headers, body: bytes):
        self.status = status
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def header(self, name: str) -> Optional[str]:
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


async def visit(server: Server, name: str, method: str = "GET", path: str = "/", headers=(),
                body: bytes = b"", timeout: float = 60, session=None) -> Reply:
    """One request to tunnel `name` through the server's public port."""
    own = session is None
    session = session or aiohttp.ClientSession(auto_decompress=False)
    try:
        async with session.request(method, f"http://127.0.0.1:{server.port}{path}",
                                   headers=[("Host", server.host(name)), *headers], data=body,
                                   timeout=aiohttp.ClientTimeout(total=timeout),
                                   allow_redirects=False) as response:
            data = await response.read()
            headers = [(k.decode("latin-1"), v.decode("latin-1"))
                       for k, v in response.raw_headers]
            return Reply(response.status, headers, data)
    finally:
        if own:
            await session.close()


async def raw_exchange(port: int, data: bytes, timeout: float = DEFAULT_TIMEOUT) -> bytes:
    """Writes `data` on a fresh connection and returns everything read until the server closes."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(data)
        await writer.drain()
        return await asyncio.wait_for(reader.read(), timeout)
    finally:
        writer.close()


async def read_reply(reader: asyncio.StreamReader, timeout: float = DEFAULT_TIMEOUT):
    """One HTTP/1.1 reply with a Content-Length body: (status, headers, body)."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    lines = head[:-4].decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    length = sum(int(v) for n, v in headers if n.lower() == "content-length")
    body = await asyncio.wait_for(reader.readexactly(length), timeout)
    return status, headers, body
