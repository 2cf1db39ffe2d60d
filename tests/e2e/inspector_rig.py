"""The inspector through the real server: requests to its bare domain, as the page and curl
send them, and a reader of its live stream."""

from __future__ import annotations

import asyncio
import json
from typing import Optional

import aiohttp

from harness import DEFAULT_TIMEOUT
from server_rig import Reply, Server


def origin(server: Server) -> str:
    """The server's public origin, as its own page's requests carry it."""
    return f"http://localhost:{server.port}"


def bearer(secret: str) -> tuple[str, str]:
    return ("Authorization", f"Bearer {secret}")


async def inspect(server: Server, path: str, method: str = "GET", headers=(), body: bytes = b"",
                  session: Optional[aiohttp.ClientSession] = None) -> Reply:
    """One request for /inspect<path> on the server's bare domain."""
    own = session is None
    session = session or aiohttp.ClientSession(cookie_jar=aiohttp.DummyCookieJar())
    try:
        async with session.request(method, f"http://127.0.0.1:{server.port}/inspect{path}",
                                   headers=[("Host", f"localhost:{server.port}"), *headers],
                                   data=body, allow_redirects=False,
                                   timeout=aiohttp.ClientTimeout(total=DEFAULT_TIMEOUT)) as r:
            data = await r.read()
            fields = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in r.raw_headers]
            return Reply(r.status, fields, data)
    finally:
        if own:
            await session.close()


async def api(server: Server, path: str, secret: str, method: str = "GET", body=None):
    """An API call with a Bearer credential: (status, decoded JSON or None)."""
    data = b"" if body is None else json.dumps(body).encode()
    reply = await inspect(server, f"/api/{path}", method, [bearer(secret)], data)
    return reply.status, (json.loads(reply.body) if reply.body else None)


async def until_record(server: Server, secret: str, done, timeout: float = DEFAULT_TIMEOUT,
                       query: str = ""):
    """The exchange list once `done(exchanges)` holds; the server records as it answers, so the
    list is read again until then."""
    async def poll():
        while True:
            status, listed = await api(server, f"exchanges{query}", secret)
            assert status == 200, listed
            if done(listed["exchanges"]):
                return listed
            await asyncio.sleep(0.05)
    return await asyncio.wait_for(poll(), timeout)


class EventStream:
    """GET /inspect/api/events, read event by event."""

    def __init__(self, server: Server, headers):
        self._server, self._headers = server, list(headers)
        self._session = self._response = None
        self.status = 0
        self.fields = None

    async def __aenter__(self) -> "EventStream":
        self._session = aiohttp.ClientSession(cookie_jar=aiohttp.DummyCookieJar())
        self._response = await self._session.get(
            f"http://127.0.0.1:{self._server.port}/inspect/api/events",
            headers=[("Host", f"localhost:{self._server.port}"), *self._headers],
            timeout=aiohttp.ClientTimeout(total=None))
        self.status = self._response.status
        self.fields = self._response.headers
        if self.status == 200:
            # The first comment says the subscription is live.
            assert (await self._response.content.readuntil(b"\n\n")).startswith(b":")
        return self

    async def __aexit__(self, *exc) -> None:
        self._response.close()
        await self._session.close()

    async def next(self, timeout: float = DEFAULT_TIMEOUT) -> tuple[str, dict]:
        """The next event's name and data, keep-alive comments skipped."""
        while True:
            block = await asyncio.wait_for(self._response.content.readuntil(b"\n\n"), timeout)
            lines = block.decode().strip("\n").split("\n")
            if lines[0].startswith(":"):
                continue
            name = lines[0].removeprefix("event: ")
            data = lines[1].removeprefix("data: ") if len(lines) > 1 else "null"
            return name, json.loads(data)
