"""The tenants file through the real server: files written per test, the hashes the server's own
commands print, and a scripted tunnel client that answers every relayed request and keeps what
it was sent."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import hashlib
import os
import pathlib
import signal
import subprocess

import websockets

from server_rig import Server, TunnelClient, new_token

TIMEOUT = 20


def digest(token: str) -> str:
    """The token_sha256 of a canonical token."""
    return hashlib.sha256(token.encode()).hexdigest()


def password_hash(server_bin: str, env: dict, password: str) -> str:
    """An Argon2id hash from `vexor-server hash-password`."""
    result = subprocess.run([server_bin, "hash-password"], env=env, input=password.encode(),
                            capture_output=True, timeout=TIMEOUT, check=True)
    return result.stdout.decode().strip()


def basic(user: str, password: str) -> tuple[str, str]:
    """The Authorization field of basic auth."""
    return ("Authorization", "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode())


def write_file(path: pathlib.Path, text: str) -> None:
    """Replaces the file at once, as an operator's editor does: a reload reads all or nothing of
    it."""
    staged = path.with_suffix(".new")
    staged.write_text(text)
    os.replace(staged, path)


async def reload(server: Server, loads: int) -> None:
    """SIGHUP, then waits until the server reports its `loads`th good reading of the file (the
    one at start counts)."""
    os.kill(server.proc.pid, signal.SIGHUP)
    await server.wait_line("out", lambda l: l.startswith("Tenants ") and " tenant" in l,
                           count=loads)


async def reload_refused(server: Server, refusals: int = 1) -> None:
    """SIGHUP with a bad file, then waits for the server to say the old one stays."""
    os.kill(server.proc.pid, signal.SIGHUP)
    await server.wait_line("err", "not reloaded, the previous file stays in force",
                           count=refusals)


class Application:
    """A scripted tunnel client that answers each proxy_request with 200 and its path as body,
    and records the requests and WebSocket upgrades it was sent."""

    def __init__(self, server: Server):
        self.client = TunnelClient(server)
        self.requests: list[dict] = []
        self.upgrades: list[dict] = []
        self.error: dict | None = None
        self._changed = asyncio.Condition()
        self._task: asyncio.Task | None = None

    async def __aenter__(self) -> "Application":
        await self.client.__aenter__()
        return self

    async def __aexit__(self, *exc) -> None:
        # Closed under the reader, which then ends: a reader cancelled mid-read can leave the
        # closing handshake unanswered until the close time-out.
        await self.client.__aexit__(*exc)
        if self._task:
            with contextlib.suppress(websockets.ConnectionClosed):
                await self._task

    async def hello(self, token: str) -> str:
        """The public URL the server gives `token`; from then on requests are answered."""
        url = await self.client.hello(token)
        self._task = asyncio.create_task(self._serve())
        return url

    async def _serve(self) -> None:
        while True:
            message = await self.client.recv_json(timeout=3600)
            kind = message["type"]
            if kind == "ping":
                await self.client.send_json({"type": "pong"})
            elif kind == "proxy_request":
                self.requests.append(message)
                await self.client.respond(message, 200, [], message["path"].encode())
            elif kind == "websocket_upgrade":
                self.upgrades.append(message)
            elif kind == "error":
                self.error = message
            async with self._changed:
                self._changed.notify_all()

    async def refused_hello(self, token: str) -> str:
        """The error message the server answers `token`'s hello with."""
        await self.client.send_json({"type": "client_hello", "token": token,
                                     "local_port": 3000})
        message = await self.client.recv_json()
        assert message["type"] == "error", message
        return message["message"]

    async def wait_for(self, predicate, timeout: float = TIMEOUT) -> None:
        async def wait():
            async with self._changed:
                await self._changed.wait_for(predicate)
        await asyncio.wait_for(wait(), timeout)


def header_names(message: dict) -> list[str]:
    return [name.lower() for name, _ in message["headers"]]


def last_forwarded(message: dict) -> str:
    """The last address of a relayed request's X-Forwarded-For: the visitor, as the server saw
    it."""
    values = [v for n, v in message["headers"] if n.lower() == "x-forwarded-for"]
    return values[-1].split(",")[-1].strip()


__all__ = ["Application", "basic", "digest", "header_names", "last_forwarded", "new_token", "password_hash",
           "reload", "reload_refused", "write_file"]
