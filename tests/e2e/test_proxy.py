"""Relayed HTTP requests: proxy_request frames from the fake tunnel server are carried out against
real local applications (aiohttp, and a hand-written HTTP/1.1 server for raw replies), and the
replies come back as proxy_response frames."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import hashlib
import json
import os
import socket
from dataclasses import dataclass
from typing import Awaitable, Callable, Optional

import pytest
from aiohttp import web

from harness import LoopbackPort, TunnelServer, Vexor, scenario
from raw_app import RawApp, RawRequest, raw_reply, replying

ERROR_LINE = "Error handling proxy request: "
MIB = 1024 * 1024


# ---------------------------------------------------------------------------------------------
# Local applications


@contextlib.asynccontextmanager
async def aiohttp_app(host: str, handler):
    """An aiohttp application on `host` (a LoopbackPort) that sends every request to `handler`;
    yields its port."""
    app = web.Application(client_max_size=64 * MIB)
    app.router.add_route("*", "/{tail:.*}", handler)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    with LoopbackPort() as held:
        site = web.SockSite(runner, held.take(host), shutdown_timeout=1)
        await site.start()
        try:
            yield held.port
        finally:
            await runner.cleanup()


async def echo(request: web.Request) -> web.Response:
    """Describes the request it got: method, raw target, Host, body length and digest."""
    body = await request.read()
    return web.json_response({
        "method": request.method,
        "target": request.raw_path,
        "host": request.headers.get("Host"),
        "length": len(body),
        "sha256": hashlib.sha256(body).hexdigest(),
    })


OK_REPLY = raw_reply(b"HTTP/1.1 200 OK", [(b"Content-Length", b"2")], b"ok")


# ---------------------------------------------------------------------------------------------
# The tunnel


@contextlib.asynccontextmanager
async def tunnel(vexor_bin: str, env: dict, local_port: int):
    """A connected vexor session forwarding to `local_port`; yields (connection, vexor). On the
    way out the server closes the tunnel and vexor must end with status 0."""
    async with TunnelServer() as server:
        async with Vexor(vexor_bin, env, "start", str(local_port), "--server", server.url) as v:
            conn = await server.accept()
            await conn.handshake()
            yield conn, v
            await conn.close()
            assert await v.wait_exit() == 0, v.output()


async def send_request(conn, request_id: str, method: str, path: str, headers=(),
                       body: bytes = b"") -> None:
    await conn.send_json({
        "type": "proxy_request",
        "request_id": request_id,
        "method": method,
        "path": path,
        "headers": [list(pair) for pair in headers],
        "body_b64": base64.b64encode(body).decode(),
    })


async def relay(conn, method: str, path: str, headers=(), body: bytes = b"",
                request_id: str = "r1") -> dict:
    """Sends one proxy_request and returns the proxy_response that answers it."""
    await send_request(conn, request_id, method, path, headers, body)
    response = await conn.recv_json(timeout=60)
    assert response["type"] == "proxy_response", response
    assert response["request_id"] == request_id, response
    return response


def body_of(response: dict) -> bytes:
    return base64.b64decode(response["body_b64"], validate=True)


async def expect_only_pong(conn) -> None:
    """The next frame after a ping is its pong: nothing else was queued before it."""
    await conn.send_json({"type": "ping"})
    assert await conn.recv_json() == {"type": "pong"}


# ---------------------------------------------------------------------------------------------
# Targets, methods and the two loopback addresses


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
@scenario
async def test_paths_reach_an_application_on_either_loopback_address(vexor_bin, env, host):
    async with aiohttp_app(host, echo) as port:
        async with tunnel(vexor_bin, env, port) as (conn, _v):
            for path, target in [("", "/"), ("/", "/"), ("/search?q=a&b=%2F", "/search?q=a&b=%2F"),
                                 ("?x=1", "/?x=1")]:
                response = await relay(conn, "GET", path)
                assert response["status"] == 200
                seen = json.loads(body_of(response))
                assert seen["target"] == target, path
                assert seen["method"] == "GET"
                assert seen["host"] == f"localhost:{port}"


@scenario
async def test_head_and_expect_continue_get_their_final_reply(vexor_bin, env):
    async with aiohttp_app("127.0.0.1", echo) as port:
        async with tunnel(vexor_bin, env, port) as (conn, _v):
            head = await relay(conn, "HEAD", "/h")
            assert head["status"] == 200
            assert head["body_b64"] == ""
            assert ("content-type", "application/json; charset=utf-8") in map(tuple,
                                                                              head["headers"])

            # aiohttp answers "100 Continue" first; the relayed status is the final one.
            posted = await relay(conn, "POST", "/upload", [("Expect", "100-continue")], b"abc")
            assert posted["status"] == 200
            seen = json.loads(body_of(posted))
            assert (seen["method"], seen["length"]) == ("POST", 3)


@scenario
async def test_methods_go_out_exactly_as_received(vexor_bin, env):
    async with RawApp("127.0.0.1", replying(OK_REPLY)) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, _v):
            for method in ["get", "M-SEARCH", "PATCH"]:
                assert (await relay(conn, method, "/m"))["status"] == 200
            assert [r.method for r in app.requests] == [b"get", b"M-SEARCH", b"PATCH"]


# ---------------------------------------------------------------------------------------------
# Request header rules


@scenario
async def test_request_headers_are_filtered_and_kept_in_order(vexor_bin, env):
    async with RawApp("127.0.0.1", replying(OK_REPLY)) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, _v):
            relayed = [
                ("Connection", "close"),
                ("KEEP-ALIVE", "timeout=1"),
                ("Te", "trailers"),
                ("TRAILERS", "x"),
                ("Transfer-Encoding", "chunked"),
                ("Upgrade", "websocket"),
                ("Proxy-Authorization", "Basic eDp5"),
                ("proxy-Authenticate", "Basic"),
                ("X-Multi", "one"),
                ("Accept", "*/*"),
                ("X-Other", "1"),
                ("X-Utf8", "café"),
                ("x-newline", "a\nb"),
                ("x-delete", "a\x7f"),
                ("bad name", "v"),
                ("X-Multi", "two"),
                ("x-other", "2"),
                ("X-MULTI", "three"),
            ]
            assert (await relay(conn, "POST", "/h", relayed, b"body"))["status"] == 200

            [request] = app.requests
            # Exactly the order of the surviving pairs: repeated names are not gathered.
            assert [(n, v) for n, v in request.headers if n != b"content-length"] == [
                (b"x-multi", b"one"),
                (b"accept", b"*/*"),
                (b"x-other", b"1"),
                (b"x-utf8", "café".encode()),
                (b"x-multi", b"two"),
                (b"x-other", b"2"),
                (b"x-multi", b"three"),
                (b"host", f"localhost:{app.port}".encode()),
            ]
            assert request.body == b"body"


@scenario
async def test_relayed_host_is_forwarded_unchanged(vexor_bin, env):
    async with RawApp("127.0.0.1", replying(OK_REPLY)) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, _v):
            await relay(conn, "GET", "/", [("Host", "demo.example")])
            [request] = app.requests
            assert [v for n, v in request.headers if n == b"host"] == [b"demo.example"]


# ---------------------------------------------------------------------------------------------
# Reply rules


@scenario
async def test_reply_headers_are_grouped_and_non_ascii_values_left_out(vexor_bin, env):
    reply = raw_reply(b"HTTP/1.1 201 Created Here", [
        (b"Set-Cookie", b"a=1"),
        (b"Content-Type", b"text/plain"),
        (b"X-Latin", b"caf\xe9"),
        (b"set-cookie", b"b=2"),
        (b"Connection", b"keep-alive"),
        (b"Content-Length", b"4"),
    ], b"body")
    async with RawApp("127.0.0.1", replying(reply)) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, _v):
            response = await relay(conn, "GET", "/cookies")
            assert response["status"] == 201
            assert response["headers"] == [
                ["set-cookie", "a=1"],
                ["set-cookie", "b=2"],
                ["content-type", "text/plain"],
                ["connection", "keep-alive"],
                ["content-length", "4"],
            ]
            assert body_of(response) == b"body"


@scenario
async def test_chunked_reply_is_dechunked_and_keeps_its_transfer_encoding(vexor_bin, env):
    chunks = [b"first ", b"", b"second and a longer third chunk " * 100]
    chunked = b"".join(b"%x;ext=1\r\n%s\r\n" % (len(c), c) for c in chunks if c)
    reply = raw_reply(b"HTTP/1.1 200 OK", [(b"Transfer-Encoding", b"chunked"),
                                           (b"X-Before", b"1")],
                      chunked + b"0\r\nX-Trailer: t\r\n\r\n")
    async with RawApp("127.0.0.1", replying(reply)) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, _v):
            for request_id in ["c1", "c2"]:  # the connection stays usable after the trailer
                response = await relay(conn, "GET", "/chunked", request_id=request_id)
                assert response["headers"] == [["transfer-encoding", "chunked"],
                                               ["x-before", "1"]]
                assert body_of(response) == b"".join(chunks)
            assert app.connections == 1


@pytest.mark.parametrize("status", [301, 302, 307, 308])
@scenario
async def test_redirects_are_returned_not_followed(vexor_bin, env, status):
    reply = raw_reply(b"HTTP/1.1 %d Moved" % status,
                      [(b"Location", b"/elsewhere"), (b"Content-Length", b"0")])
    async with RawApp("127.0.0.1", replying(reply)) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, _v):
            response = await relay(conn, "GET", "/old")
            assert response["status"] == status
            assert ["location", "/elsewhere"] in response["headers"]
            assert response["body_b64"] == ""
            await expect_only_pong(conn)
            assert [r.target for r in app.requests] == [b"/old"]


# ---------------------------------------------------------------------------------------------
# Failures: one error line, nothing to the server


@scenario
async def test_rejected_requests_print_one_line_and_reach_nobody(vexor_bin, env):
    cases = [
        ("bad-path", "GET", "abc", ""),
        ("space", "GET", "/a b", ""),
        ("base64", "GET", "/", "aGk"),
        ("method", "GE T", "/", ""),
    ]
    async with RawApp("127.0.0.1", replying(OK_REPLY)) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, v):
            for request_id, method, path, body_b64 in cases:
                await conn.send_json({"type": "proxy_request", "request_id": request_id,
                                      "method": method, "path": path, "headers": [],
                                      "body_b64": body_b64})
            await v.wait_line("err", ERROR_LINE, count=len(cases))
            await expect_only_pong(conn)
            assert app.connections == 0
            assert len([line for line in v.err if line.startswith(ERROR_LINE)]) == len(cases)


@scenario
async def test_nothing_listening_prints_one_line_and_sends_nothing(vexor_bin, env, refused_port):
    async with tunnel(vexor_bin, env, refused_port) as (conn, v):
        await send_request(conn, "r1", "GET", "/")
        line = await v.wait_line("err", ERROR_LINE)
        assert line.startswith(ERROR_LINE) and len(line) > len(ERROR_LINE)
        await expect_only_pong(conn)
        assert len([line for line in v.err if ERROR_LINE in line]) == 1


@scenario
async def test_session_end_is_not_held_up_by_a_pending_request(vexor_bin, env):
    # The application holds the request while the server ends the session. The process ends
    # with the session; the pending request is dropped and no response is sent.
    release = asyncio.Event()

    async def held(_request):
        await release.wait()
        return OK_REPLY

    async with RawApp("127.0.0.1", held) as app:
        async with TunnelServer() as server:
            async with Vexor(vexor_bin, env, "start", str(app.port), "--server",
                             server.url) as v:
                conn = await server.accept()
                await conn.handshake()
                await send_request(conn, "held", "GET", "/slow")
                await app.wait_requests(1)
                await conn.close()
                assert await v.wait_exit() == 0
                release.set()
                assert "Connection closed" in v.out
                assert not [line for line in v.err if "Error sending message" in line]


# ---------------------------------------------------------------------------------------------
# Connections: reuse and the resend after a dead pooled connection


@scenario
async def test_keep_alive_connection_is_reused(vexor_bin, env):
    async with RawApp("127.0.0.1", replying(OK_REPLY)) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, _v):
            for i in range(5):
                assert (await relay(conn, "GET", f"/{i}", request_id=f"k{i}"))["status"] == 200
            assert app.connections == 1
            assert [r.index for r in app.requests] == [0, 1, 2, 3, 4]


@scenario
async def test_connection_closed_by_the_application_is_not_reused(vexor_bin, env):
    closing = raw_reply(b"HTTP/1.1 200 OK", [(b"Connection", b"close"),
                                             (b"Content-Length", b"2")], b"ok")
    async with RawApp("127.0.0.1", replying(closing)) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, _v):
            for i in range(3):
                assert (await relay(conn, "GET", "/", request_id=f"c{i}"))["status"] == 200
            assert app.connections == 3


@scenario
async def test_dead_pooled_connection_resends_only_safe_requests(vexor_bin, env):
    # Each connection answers its first request and drops the second unanswered, as a server
    # does that closes an idle connection just as a request arrives on it.
    async def first_only(request):
        return OK_REPLY if request.index == 0 else None

    async with RawApp("127.0.0.1", first_only) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, v):
            assert (await relay(conn, "GET", "/a", request_id="a"))["status"] == 200
            # Idempotent: sent again on a fresh connection and answered there.
            assert (await relay(conn, "GET", "/b", request_id="b"))["status"] == 200
            assert [(r.target, r.connection) for r in app.requests] == [
                (b"/a", 1), (b"/b", 1), (b"/b", 2)]

            # Not idempotent: the application may have acted on it, so it is not repeated.
            await send_request(conn, "c", "POST", "/c", body=b"once")
            await v.wait_line("err", ERROR_LINE)
            await expect_only_pong(conn)
            assert [r.target for r in app.requests].count(b"/c") == 1


# ---------------------------------------------------------------------------------------------
# Bodies and concurrency


@scenario
async def test_large_bodies_travel_byte_exact(vexor_bin, env):
    upload = os.urandom(32 * MIB)
    download = os.urandom(32 * MIB)

    async def handler(request):
        if request.path == "/download":
            return web.Response(body=download, content_type="application/octet-stream")
        return await echo(request)

    async with aiohttp_app("127.0.0.1", handler) as port:
        async with tunnel(vexor_bin, env, port) as (conn, _v):
            up = await relay(conn, "POST", "/upload", [("Content-Type", "application/x")],
                             upload, request_id="up")
            seen = json.loads(body_of(up))
            assert seen["length"] == len(upload)
            assert seen["sha256"] == hashlib.sha256(upload).hexdigest()

            down = await relay(conn, "GET", "/download", request_id="down")
            assert body_of(down) == download


@scenario
async def test_concurrent_requests_are_each_answered_once(vexor_bin, env):
    count = 200
    all_in = asyncio.Event()
    inflight = 0

    # No request is answered before all of them have reached the application: requests that
    # waited for one another would never all arrive.
    async def barrier(request):
        nonlocal inflight
        inflight += 1
        if inflight == count:
            all_in.set()
        await all_in.wait()
        return web.Response(text=request.path)

    async with aiohttp_app("127.0.0.1", barrier) as port:
        async with tunnel(vexor_bin, env, port) as (conn, _v):
            for i in range(count):
                await send_request(conn, f"id-{i}", "GET", f"/item/{i}")
            answers = {}
            for _ in range(count):
                response = await conn.recv_json(timeout=60)
                assert response["type"] == "proxy_response"
                assert response["request_id"] not in answers, response["request_id"]
                answers[response["request_id"]] = body_of(response).decode()
            assert answers == {f"id-{i}": f"/item/{i}" for i in range(count)}


@scenario
async def test_slow_request_does_not_delay_a_pong(vexor_bin, env):
    release = asyncio.Event()

    async def slow(_request):
        await release.wait()
        return OK_REPLY

    async with RawApp("127.0.0.1", slow) as app:
        async with tunnel(vexor_bin, env, app.port) as (conn, _v):
            await send_request(conn, "slow", "GET", "/slow")
            await app.wait_requests(1)
            await expect_only_pong(conn)
            release.set()
            response = await conn.recv_json()
            assert (response["type"], response["request_id"]) == ("proxy_response", "slow")
