"""vexor-server under hostile input: tunnel clients that send what no client should, and visitors
that send broken, oversized, endless or no requests at all, by the thousand. Each case is answered
with an error or a close, and a healthy tunnel beside it is relayed through afterwards (and, for
the floods, during)."""

from __future__ import annotations

import asyncio
import contextlib
import os
import shutil
import socket
import struct
import subprocess

import pytest
import websockets

from harness import cpu_seconds, fd_count, raise_own_fd_limit, scenario, status_kib
from server_rig import MIB, Server, TunnelClient, name_for, new_token, raw_exchange, visit

IDLE_VISITORS = 10_000
# Generous: an idle connection costs some 10 KiB in a Release build and 18 KiB under
# AddressSanitizer; ThreadSanitizer's shadow memory multiplies it again. A buffer or frame grown by
# an order of magnitude still fails.
MAX_KIB_PER_IDLE_VISITOR = 256


class HealthyTunnel:
    """A well-behaved tunnel client that answers every relayed request with its path. check()
    relays one request through it and asserts the answer; `paths` holds every path it was sent."""

    def __init__(self, server: Server):
        self.server = server
        self.token = new_token()
        self.name = name_for(self.token)
        self.client = TunnelClient(server)
        self.paths: list[str] = []
        self._checks = 0
        self._answering = None

    async def __aenter__(self) -> "HealthyTunnel":
        await self.client.__aenter__()
        await self.client.hello(self.token)
        self._answering = asyncio.create_task(self._answer())
        return self

    async def __aexit__(self, *exc) -> None:
        self._answering.cancel()
        await self.client.__aexit__(*exc)

    async def _answer(self) -> None:
        while True:
            message = await self.client.recv_json(timeout=None)
            if message["type"] == "ping":
                await self.client.send_json({"type": "pong"})
            elif message["type"] == "proxy_request":
                self.paths.append(message["path"])
                await self.client.respond(message, 200, [("content-type", "text/plain")],
                                          message["path"].encode())

    async def check(self) -> None:
        assert not self._answering.done(), self._answering
        self._checks += 1
        path = f"/healthy/{self._checks}"
        reply = await visit(self.server, self.name, path=path, timeout=20)
        assert (reply.status, reply.body) == (200, path.encode())


@contextlib.asynccontextmanager
async def server_with_healthy_tunnel(server_bin: str, env: dict, *args: str,
                                     launcher: tuple[str, ...] = ()):
    async with Server(server_bin, env, *args, launcher=launcher) as server:
        async with HealthyTunnel(server) as healthy:
            await healthy.check()
            yield server, healthy


def masked_frame(opcode: int, payload: bytes) -> bytes:
    """One final client frame, masked as a client must, built by hand so that its payload can be
    what the library would refuse to send."""
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    elif len(payload) < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


# ---------------------------------------------------------------------------------------------
# The tunnel side


async def malformed_json(client: TunnelClient) -> None:
    for text in ("{not json", "", "null", "[1,2,3]", '{"type":', '"proxy_response"',
                 '{"type":"proxy_response"}',
                 '{"type":"proxy_response","request_id":7,"status":"200","headers":{},'
                 '"body_b64":[]}',
                 "[" * 100_000 + "]" * 100_000):
        await client.ws.send(text)


async def unknown_types(client: TunnelClient) -> None:
    for message in ({"type": "no_such_type"}, {"type": 42}, {"no_type": "at all"},
                    {"type": "PROXY_RESPONSE", "request_id": "1"},
                    # The server's own messages, and a second hello, are not for it to obey.
                    {"type": "proxy_request", "request_id": "1", "method": "GET", "path": "/",
                     "headers": [], "body_b64": ""},
                    {"type": "server_hello", "public_url": "http://elsewhere"},
                    {"type": "client_hello", "token": new_token(), "local_port": 1},
                    {"type": "websocket_message", "ws_id": "none", "message_b64": "",
                     "is_binary": False},
                    {"type": "websocket_close", "ws_id": "none"}):
        await client.send_json(message)


async def binary_frames(client: TunnelClient) -> None:
    await client.ws.send(b"\x00binary frame")
    await client.ws.send(b'{"type":"ping"}')
    await client.ws.send(os.urandom(MIB))


async def over_the_size_limit(client: TunnelClient) -> None:
    # With --max-body 1000 a client message may be some 4 MiB long; these are longer, and are
    # thrown away as they arrive.
    await client.ws.send("x" * (6 * MIB))
    await client.ws.send('{"type":"proxy_response","request_id":"nobody","status":200,'
                         '"headers":[],"body_b64":"' + "A" * (6 * MIB) + '"}')


async def response_flood(client: TunnelClient) -> None:
    for i in range(20_000):
        await client.send_json({"type": "proxy_response", "request_id": f"unknown{i}",
                                "status": 200, "headers": [], "body_b64": "aGk="})


@pytest.mark.parametrize("send", [malformed_json, unknown_types, binary_frames,
                                  over_the_size_limit, response_flood],
                         ids=lambda f: f.__name__)
@scenario
async def test_hostile_tunnel_messages_are_ignored(server_bin, env, send):
    async with server_with_healthy_tunnel(server_bin, env, "--max-body", "1000") as (
            server, healthy):
        token = new_token()
        async with TunnelClient(server) as hostile:
            await hostile.hello(token)
            sending = asyncio.create_task(send(hostile))
            # The healthy tunnel is served while the hostile one is being read.
            await healthy.check()
            await sending
            await healthy.check()
            # The hostile tunnel is still there, and nothing it sent reached a visitor.
            visitor = asyncio.create_task(visit(server, name_for(token), path="/after"))
            request = await hostile.recv_kind("proxy_request", timeout=60)
            assert request["path"] == "/after"
            await hostile.respond(request, 200, [], b"still here")
            assert (await visitor).body == b"still here"
        await healthy.check()


@scenario
async def test_a_tunnel_that_breaks_the_websocket_protocol_is_closed(server_bin, env):
    async with server_with_healthy_tunnel(server_bin, env) as (server, healthy):
        token = new_token()
        async with TunnelClient(server) as hostile:
            await hostile.hello(token)
            waiting = asyncio.create_task(visit(server, name_for(token)))
            await hostile.recv_kind("proxy_request")
            # A text frame that is not UTF-8.
            hostile.ws.transport.write(masked_frame(0x1, b'{"type":"\xff\xfe"}'))
            await hostile.wait_closed()
            assert hostile.ws.close_code in (1006, 1007)
            answer = await waiting
            assert answer.status == 502 and b"tunnel closed" in answer.body
            await server.wait_line("out", f"{name_for(token)} disconnected")
        await healthy.check()
        assert (await visit(server, name_for(token))).status == 404


# ---------------------------------------------------------------------------------------------
# The visitor side


@pytest.mark.parametrize("request_bytes, answer", [
    (b"NOT HTTP\r\n\r\n", b"HTTP/1.1 400 "),
    (b"\x00\x01\x02\x03\r\n\r\n", b"HTTP/1.1 400 "),
    (b"GET / HTTP/9.9\r\nHost: {healthy}\r\n\r\n", b"HTTP/1.1 400 "),
    (b"GET / HTTP/1.1\r\nHost {healthy}\r\n\r\n", b"HTTP/1.1 400 "),
    (b"GET / HTTP/1.1\r\nHost: {healthy}\r\nX-Bad: a\x00b\r\n\r\n", b"HTTP/1.1 400 "),
    (b"POST / HTTP/1.1\r\nHost: {healthy}\r\nContent-Length: -1\r\n\r\n", b"HTTP/1.1 400 "),
    (b"POST / HTTP/1.1\r\nHost: {healthy}\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
     b"HTTP/1.1 400 "),
    # A body whose chunking breaks off: the head was fine, the request is dropped unanswered.
    (b"POST / HTTP/1.1\r\nHost: {healthy}\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n",
     b""),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (70 * 1024) + b"\r\n\r\n",
     b"HTTP/1.1 431 "),
    (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Many: abcdefghijklmnopqrstuvwxyz\r\n" * 3000 +
     b"\r\n", b"HTTP/1.1 431 "),
    (b"GET /" + b"a" * (70 * 1024) + b" HTTP/1.1\r\nHost: {healthy}\r\n\r\n", b"HTTP/1.1 431 "),
], ids=["not-http", "binary", "version", "no-colon", "nul-in-value",
        "negative-length", "two-lengths", "broken-chunks", "big-field", "many-fields",
        "big-target"])
@scenario
async def test_malformed_and_oversized_requests_are_refused(server_bin, env, request_bytes,
                                                            answer):
    async with server_with_healthy_tunnel(server_bin, env) as (server, healthy):
        data = request_bytes.replace(b"{healthy}", server.host(healthy.name).encode())
        reply = await raw_exchange(server.port, data)
        if answer:
            assert reply.startswith(answer), reply[:200]
            assert b"Connection: close" in reply
        else:
            assert reply == b""
        await healthy.check()
        assert all(path.startswith("/healthy/") for path in healthy.paths), healthy.paths


@scenario
async def test_heads_that_trickle_in_are_cut_off_at_the_head_timeout(server_bin, env):
    async with server_with_healthy_tunnel(server_bin, env, "--head-timeout", "1") as (
            server, healthy):
        host = server.host(healthy.name).encode()

        async def trickle() -> bytes:
            """A head that keeps coming, a byte at a time, and never ends."""
            reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
            head = b"GET / HTTP/1.1\r\nHost: " + host + b"\r\nX-Slow: " + b"s" * 10_000
            reading = asyncio.create_task(reader.read())
            try:
                for byte in head:
                    if reading.done():
                        return reading.result()
                    writer.write(bytes([byte]))
                    await asyncio.sleep(0.05)
                raise AssertionError("the server was still reading the head after 500 s")
            except ConnectionError:
                return b""
            finally:
                writer.close()

        slow = [asyncio.create_task(trickle()) for _ in range(200)]
        await healthy.check()
        assert await asyncio.gather(*slow) == [b""] * len(slow)
        await healthy.check()
        assert all(path.startswith("/healthy/") for path in healthy.paths), healthy.paths


async def wait_fd_count(pid: int, most: int, timeout: float = 60) -> None:
    """Waits until `pid` has at most `most` descriptors open."""
    async def wait():
        while fd_count(pid) > most:
            await asyncio.sleep(0.05)
    try:
        await asyncio.wait_for(wait(), timeout)
    except asyncio.TimeoutError:
        raise AssertionError(f"{fd_count(pid)} descriptors open in {pid}, not {most}") from None


def open_idle(port: int, count: int) -> list[socket.socket]:
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        sockets.append(s)
    return sockets


@scenario
async def test_ten_thousand_idle_visitors(server_bin, env):
    raise_own_fd_limit(IDLE_VISITORS + 1000)
    # A head time-out that outlasts the test, on the slowest machine, keeps every visitor open.
    async with server_with_healthy_tunnel(server_bin, env, "--head-timeout", "3600") as (
            server, healthy):
        # A few rounds of traffic first, so that the figure is not the first allocations'.
        for _ in range(20):
            await healthy.check()
        fds_before = fd_count(server.pid)
        rss_before = status_kib(server.pid, "VmRSS")
        idle = await asyncio.to_thread(open_idle, server.port, IDLE_VISITORS)
        try:
            # Connections are accepted in the order they came: once a request on a newer one is
            # answered, every idle one has been accepted and is waiting for its first read.
            await healthy.check()
            assert fd_count(server.pid) >= IDLE_VISITORS
            rss_idle = status_kib(server.pid, "VmRSS")
            per_visitor = (rss_idle - rss_before) / IDLE_VISITORS
            print(f"\nvexor-server VmRSS: {rss_before} KiB before, {rss_idle} KiB with "
                  f"{IDLE_VISITORS} idle visitor connections: {per_visitor:.2f} KiB each")
            assert per_visitor < MAX_KIB_PER_IDLE_VISITOR
            # One of them may still ask for something.
            idle[0].sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert (await asyncio.to_thread(idle[0].recv, 100)).startswith(b"HTTP/1.1 200 ")
        finally:
            for s in idle:
                s.close()
        await wait_fd_count(server.pid, fds_before)
        await healthy.check()


# Tests that leave the server without a descriptor to spare. UndefinedBehaviorSanitizer checks an
# object's dynamic type by probing its memory through a pipe: with no descriptor left, the probe
# fails and it reports a sound object as invalid. The other builds run these tests.
runs_out_of_descriptors = pytest.mark.skipif(
    "undefined" in os.environ.get("VEXOR_SANITIZE", ""),
    reason="UndefinedBehaviorSanitizer needs descriptors of its own")


@runs_out_of_descriptors
def test_threads_the_descriptor_limit_cannot_hold_stop_the_server_at_once(server_bin, env):
    """Every worker thread's event loop takes its descriptors when the server starts: a server
    with more threads than its descriptor limit can hold ends at once with one line, instead of
    when visitors first reach a thread whose event loop cannot be made."""
    result = subprocess.run([shutil.which("prlimit") or "/usr/bin/prlimit", "--nofile=32:32",
                             server_bin, "--listen", "127.0.0.1:0", "--threads", "32"],
                            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert result.returncode == 101, result.stderr
    assert result.stdout == b""
    assert result.stderr.startswith(b"Failed building the Runtime: "), result.stderr
    assert b"Too many open files" in result.stderr and result.stderr.count(b"\n") == 1


@runs_out_of_descriptors
@scenario
async def test_out_of_descriptors_the_server_keeps_serving(server_bin, env):
    limit = 64
    launcher = (shutil.which("prlimit") or "/usr/bin/prlimit", f"--nofile={limit}:{limit}")
    # Each worker thread's event loop holds three descriptors: a few threads, whatever the
    # machine's CPUs, so that visitors take the rest.
    async with server_with_healthy_tunnel(server_bin, env, "--threads", "2",
                                          launcher=launcher) as (server, healthy):
        # A visitor connected before the descriptors run out.
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        idle = await asyncio.to_thread(open_idle, server.port, 2 * limit)
        try:
            await server.wait_line("err", "Accepting a connection failed: Too many open files")
            # Waiting for a descriptor, the listener neither spins nor stops the connections it
            # has: the one from before is relayed through the healthy tunnel.
            cpu_before = cpu_seconds(server.pid)
            host = server.host(healthy.name).encode()
            writer.write(b"GET /kept HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 20)
            assert head.startswith(b"HTTP/1.1 200 ")
            await asyncio.sleep(1)
            assert cpu_seconds(server.pid) - cpu_before < 0.5
        finally:
            writer.close()
            for s in idle:
                s.close()
        # Once descriptors are free again, new visitors are served.
        await healthy.check()
        assert server.proc.returncode is None
