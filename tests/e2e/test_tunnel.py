"""The whole tunnel: visitors -> vexor-server -> the real vexor -> a real local application, and
back. Methods, statuses, headers, bodies, concurrency, keep-alive, WebSockets, reconnects,
takeovers, failures, limits, the allow list and TLS."""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import json
import os
import signal
import ssl

import aiohttp
import pytest
import websockets
from aiohttp import web

from harness import Vexor, make_test_ca, scenario
from server_rig import MIB, Server, name_for, new_token, raw_exchange, read_reply, visit


# ---------------------------------------------------------------------------------------------
# The local application


class App:
    """An aiohttp application: /echo describes the request, /status/N answers N, /redirect
    redirects, /big serves `big`, /hold waits until released, /ws greets and then echoes,
    /slow-ws takes half a second to accept, never speaks first, records what it receives in
    `slow_received` and echoes it."""

    def __init__(self):
        self.big = b""
        self.held = 0
        self.held_changed = asyncio.Condition()
        self.release = asyncio.Event()
        self.slow_received: list = []
        self.port = 0
        self._runner = None

    async def echo(self, request: web.Request) -> web.Response:
        body = await request.read()
        return web.json_response({
            "method": request.method,
            "target": request.raw_path,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")]
                        for k, v in request.raw_headers],
            "length": len(body),
            "sha256": hashlib.sha256(body).hexdigest(),
        })

    async def status(self, request: web.Request) -> web.Response:
        code = int(request.match_info["code"])
        if code in (204, 304):
            return web.Response(status=code)
        return web.Response(status=code, text=f"status {code}")

    async def redirect(self, _request: web.Request) -> web.Response:
        return web.Response(status=302, headers={"Location": "/elsewhere"}, text="moved")

    async def serve_big(self, _request: web.Request) -> web.Response:
        return web.Response(body=self.big, content_type="application/octet-stream")

    async def hold(self, request: web.Request) -> web.Response:
        async with self.held_changed:
            self.held += 1
            self.held_changed.notify_all()
        await self.release.wait()
        return web.Response(text=request.query.get("i", "held"))

    async def wait_held(self, count: int, timeout: float = 60) -> None:
        async with self.held_changed:
            await asyncio.wait_for(self.held_changed.wait_for(lambda: self.held >= count), timeout)

    async def websocket(self, request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse(max_msg_size=64 * MIB)
        await ws.prepare(request)
        # The greeting tells a test that the whole path is open before it counts on it.
        await ws.send_str("ready")
        async for message in ws:
            if message.type == aiohttp.WSMsgType.TEXT:
                if message.data == "close-me":
                    await ws.close(code=4000, message=b"bye")
                    break
                await ws.send_str(message.data)
            elif message.type == aiohttp.WSMsgType.BINARY:
                await ws.send_bytes(message.data)
        return ws

    async def slow_websocket(self, request: web.Request) -> web.WebSocketResponse:
        # A busy development server: the handshake is answered half a second late.
        await asyncio.sleep(0.5)
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        async for message in ws:
            if message.type in (aiohttp.WSMsgType.TEXT, aiohttp.WSMsgType.BINARY):
                self.slow_received.append(message.data)
                if message.type == aiohttp.WSMsgType.TEXT:
                    await ws.send_str(message.data)
                else:
                    await ws.send_bytes(message.data)
        return ws

    async def __aenter__(self) -> "App":
        app = web.Application(client_max_size=64 * MIB)
        app.router.add_route("*", "/echo", self.echo)
        app.router.add_route("*", "/echo/{tail:.*}", self.echo)
        app.router.add_route("*", "/status/{code}", self.status)
        app.router.add_get("/redirect", self.redirect)
        app.router.add_get("/big", self.serve_big)
        app.router.add_get("/hold", self.hold)
        app.router.add_get("/ws", self.websocket)
        app.router.add_get("/slow-ws", self.slow_websocket)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0, shutdown_timeout=1)
        await site.start()
        self.port = self._runner.addresses[0][1]
        return self

    async def __aexit__(self, *exc) -> None:
        self.release.set()
        await self._runner.cleanup()


# ---------------------------------------------------------------------------------------------
# The tunnel


def client(vexor_bin: str, env: dict, app: App, server: Server, scheme: str = "ws") -> Vexor:
    host = "localhost" if scheme == "wss" else "127.0.0.1"
    return Vexor(vexor_bin, env, "start", str(app.port), "--server",
                 f"{scheme}://{host}:{server.port}")


async def public_url(v: Vexor) -> str:
    """The URL of the connected banner."""
    await v.wait_line("out", "✓ Tunnel connected!")
    line = await v.wait_line("out", lambda l: l.startswith("   http"))
    return line.strip()


def stored_token(home) -> str:
    return json.loads((home / ".vexor" / "config.json").read_text())["token"]


@contextlib.asynccontextmanager
async def tunnel(vexor_bin, server_bin, env, home, *server_args):
    """A server, the application and a connected client; yields (server, app, client, name)."""
    async with Server(server_bin, env, *server_args) as server, App() as app:
        async with client(vexor_bin, env, app, server) as v:
            url = await public_url(v)
            name = name_for(stored_token(home))
            assert url == f"http://{name}.localhost:{server.port}"
            yield server, app, v, name
            await v.kill()


# ---------------------------------------------------------------------------------------------
# HTTP


@scenario
async def test_methods_statuses_and_redirects_pass_through(vexor_bin, server_bin, env, home):
    async with tunnel(vexor_bin, server_bin, env, home) as (server, app, v, name):
        for method in ("GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"):
            reply = await visit(server, name, method, "/echo/a%20b?q=1&r=", body=b"data")
            assert reply.status == 200, method
            seen = json.loads(reply.body)
            assert (seen["method"], seen["target"]) == (method, "/echo/a%20b?q=1&r=")
            assert seen["length"] == 4
        # A target with bytes that a visitor's parser accepts but a URL may not hold reaches the
        # application percent-encoded, instead of leaving the visitor waiting for the timeout.
        raw = await raw_exchange(server.port, (
            f'GET /echo/{{"a"}}?q="v" HTTP/1.1\r\nHost: {server.host(name)}\r\n'
            f'Connection: close\r\n\r\n').encode())
        head_text, _, body = raw.partition(b"\r\n\r\n")
        assert head_text.startswith(b"HTTP/1.1 200 "), head_text
        assert json.loads(body)["target"] == "/echo/%7B%22a%22%7D?q=%22v%22"
        head = await visit(server, name, "HEAD", "/echo")
        assert head.status == 200 and head.body == b""
        for code in (200, 201, 204, 304, 400, 404, 418, 500, 503):
            reply = await visit(server, name, path=f"/status/{code}")
            assert reply.status == code
            assert reply.body == (b"" if code in (204, 304) else f"status {code}".encode())
        moved = await visit(server, name, path="/redirect")
        assert (moved.status, moved.header("location"), moved.body) == (302, "/elsewhere",
                                                                        b"moved")
        await server.wait_line("out", f"{name} GET /redirect 302 5 ")


@scenario
async def test_duplicate_headers_reach_the_application_in_order(vexor_bin, server_bin, env, home):
    async with tunnel(vexor_bin, server_bin, env, home) as (server, app, v, name):
        reply = await visit(server, name, path="/echo", headers=[
            ("X-Dup", "first"), ("X-Keep", "kept"), ("X-Dup", "second"), ("Cookie", "a=1")])
        seen = [(n.lower(), v) for n, v in json.loads(reply.body)["headers"]]
        relayed = [h for h in seen if h[0] in ("x-dup", "x-keep", "cookie", "x-forwarded-for",
                                              "x-forwarded-proto", "x-forwarded-host", "host")]
        assert relayed == [("host", server.host(name)), ("x-dup", "first"), ("x-keep", "kept"),
                           ("x-dup", "second"), ("cookie", "a=1"),
                           ("x-forwarded-for", "127.0.0.1"), ("x-forwarded-proto", "http"),
                           ("x-forwarded-host", server.host(name))]


@scenario
async def test_rewrite_host_gives_the_application_its_own_host(vexor_bin, server_bin, env, home):
    async with tunnel(vexor_bin, server_bin, env, home, "--rewrite-host") as (server, app, v,
                                                                              name):
        seen = json.loads((await visit(server, name, path="/echo")).body)
        headers = {n.lower(): v for n, v in seen["headers"]}
        assert headers["host"] == f"localhost:{app.port}"
        assert headers["x-forwarded-host"] == server.host(name)


@scenario
async def test_32_mib_bodies_both_ways_byte_exact(vexor_bin, server_bin, env, home):
    async with tunnel(vexor_bin, server_bin, env, home) as (server, app, v, name):
        upload = os.urandom(32 * MIB)
        reply = await visit(server, name, "POST", "/echo", body=upload, timeout=120)
        seen = json.loads(reply.body)
        assert (seen["length"], seen["sha256"]) == (len(upload),
                                                    hashlib.sha256(upload).hexdigest())
        app.big = os.urandom(32 * MIB)
        download = await visit(server, name, path="/big", timeout=120)
        assert download.status == 200 and download.body == app.big


@scenario
async def test_200_concurrent_requests_are_each_answered_once(vexor_bin, server_bin, env, home):
    async with tunnel(vexor_bin, server_bin, env, home) as (server, app, v, name):
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
            visitors = [asyncio.create_task(visit(server, name, path=f"/hold?i={i}",
                                                  session=session)) for i in range(200)]
            await app.wait_held(200)  # all 200 are inside the application at once
            app.release.set()
            replies = await asyncio.gather(*visitors)
        assert [r.body for r in replies] == [str(i).encode() for i in range(200)]
        assert all(r.status == 200 for r in replies)


@scenario
async def test_keep_alive_carries_several_requests_on_one_connection(vexor_bin, server_bin, env,
                                                                     home):
    async with tunnel(vexor_bin, server_bin, env, home) as (server, app, v, name):
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        for i in range(3):
            writer.write(f"GET /status/200 HTTP/1.1\r\nHost: {server.host(name)}\r\n\r\n"
                         .encode())
            status, _, body = await read_reply(reader)
            assert (status, body) == (200, b"status 200")
        writer.close()


# ---------------------------------------------------------------------------------------------
# WebSockets


@scenario
async def test_websocket_echo_and_closes_from_both_sides(vexor_bin, server_bin, env, home):
    async with tunnel(vexor_bin, server_bin, env, home) as (server, app, v, name):
        uri = f"ws://{server.host(name)}/ws"
        async with websockets.connect(uri, host="127.0.0.1", port=server.port) as visitor:
            assert await asyncio.wait_for(visitor.recv(), 20) == "ready"
            for payload in ("hello", "héllo ✓", b"\x00\x01\xff", b"", "x" * 100000):
                await visitor.send(payload)
                assert await asyncio.wait_for(visitor.recv(), 20) == payload
            await visitor.send("close-me")
            await asyncio.wait_for(visitor.wait_closed(), 20)
        # The application's close reaches the visitor (its code is not carried: 1000).
        assert visitor.close_code == 1000

        async with websockets.connect(uri, host="127.0.0.1", port=server.port) as visitor:
            assert await asyncio.wait_for(visitor.recv(), 20) == "ready"
        # The visitor's close reaches the application, whose bridge ends: no error line.
        await server.wait_line("out", f"{name} GET /ws 101 ", count=2)
        assert not any("WebSocket error" in line for line in v.err), v.output()


@scenario
async def test_a_visitor_that_speaks_at_once_reaches_a_slow_application(vexor_bin, server_bin,
                                                                       env, home):
    """The visitor's upgrade is complete before the application has accepted the client's
    local connection; what the visitor sends meanwhile waits for it, in order."""
    async with tunnel(vexor_bin, server_bin, env, home) as (server, app, v, name):
        uri = f"ws://{server.host(name)}/slow-ws"
        sent = ["first", "second", b"\x00third\xff"]
        async with websockets.connect(uri, host="127.0.0.1", port=server.port) as visitor:
            for payload in sent:
                await visitor.send(payload)
            for payload in sent:
                assert await asyncio.wait_for(visitor.recv(), 20) == payload
        assert app.slow_received == sent


# ---------------------------------------------------------------------------------------------
# Clients coming and going


@scenario
async def test_a_reconnecting_client_gets_the_same_public_url(vexor_bin, server_bin, env, home):
    async with Server(server_bin, env) as server, App() as app:
        async with client(vexor_bin, env, app, server) as first:
            url = await public_url(first)
            await first.kill()
        await server.wait_line("out", "disconnected")
        async with client(vexor_bin, env, app, server) as second:
            assert await public_url(second) == url
            name = name_for(stored_token(home))
            assert (await visit(server, name, path="/status/200")).body == b"status 200"
            await second.kill()


@scenario
async def test_a_second_client_with_the_same_token_is_refused(vexor_bin, server_bin, env, home):
    async with Server(server_bin, env) as server, App() as app:
        async with client(vexor_bin, env, app, server) as first:
            await public_url(first)
            async with client(vexor_bin, env, app, server) as second:
                assert await second.wait_exit() == 0
                assert "❌ Error: Tunnel already active for this token" in second.err
                assert "⚠️  A tunnel with this token is already active." in second.err
            name = name_for(stored_token(home))
            assert (await visit(server, name, path="/status/200")).status == 200
            await first.kill()


@scenario
async def test_a_stopped_client_is_taken_over_by_a_newcomer(vexor_bin, server_bin, env, home):
    async with Server(server_bin, env, "--probe-timeout", "1") as server, App() as app:
        async with client(vexor_bin, env, app, server) as first:
            url = await public_url(first)
            os.kill(first.pid, signal.SIGSTOP)
            try:
                async with client(vexor_bin, env, app, server) as second:
                    assert await public_url(second) == url
                    name = name_for(stored_token(home))
                    assert (await visit(server, name, path="/status/201")).status == 201
                    await second.kill()
            finally:
                await first.kill()
        await server.wait_line("out", "(replaced an unresponsive client)")


@scenario
async def test_a_client_that_dies_mid_request_gives_502(vexor_bin, server_bin, env, home):
    async with tunnel(vexor_bin, server_bin, env, home) as (server, app, v, name):
        visitor = asyncio.create_task(visit(server, name, path="/hold"))
        await app.wait_held(1)
        await v.kill()
        reply = await visitor
        assert reply.status == 502
        assert (await visit(server, name)).status == 404


@scenario
async def test_a_slow_application_gives_504(vexor_bin, server_bin, env, home):
    async with tunnel(vexor_bin, server_bin, env, home, "--request-timeout", "1") as (
            server, app, v, name):
        assert (await visit(server, name, path="/hold")).status == 504
        # The tunnel stays usable.
        assert (await visit(server, name, path="/status/200")).status == 200


@scenario
async def test_a_body_over_the_limit_gives_413(vexor_bin, server_bin, env, home):
    async with tunnel(vexor_bin, server_bin, env, home, "--max-body", "1000") as (
            server, app, v, name):
        assert (await visit(server, name, "POST", "/echo", body=b"x" * 1001)).status == 413
        assert (await visit(server, name, "POST", "/echo", body=b"x" * 1000)).status == 200
        app.big = b"y" * 2000
        assert (await visit(server, name, path="/big")).status == 502


@scenario
async def test_the_allow_list_refuses_other_tokens(vexor_bin, server_bin, env, home, tmp_path):
    allowed = new_token()
    (home / ".vexor").mkdir()
    (home / ".vexor" / "config.json").write_text(
        json.dumps({"token": allowed, "server_url": "ws://x"}))
    tokens = tmp_path / "tokens"
    tokens.write_text(allowed + "\n")
    async with Server(server_bin, env, "--allow-tokens", str(tokens)) as server, App() as app:
        async with client(vexor_bin, env, app, server) as admitted:
            await public_url(admitted)
            other_home = tmp_path / "other"
            other_home.mkdir()
            async with client(vexor_bin, {**env, "HOME": str(other_home)}, app, server) as other:
                assert await other.wait_exit() == 0
                assert "❌ Error: Token not allowed" in other.err
                assert "Connection rejected." in other.err
            await admitted.kill()


@scenario
async def test_wss_and_https_with_a_test_ca(vexor_bin, server_bin, env, home, tmp_path):
    ca = make_test_ca(tmp_path / "ca")
    env = {**env, "SSL_CERT_FILE": ca.ca_file}
    async with Server(server_bin, env, "--tls-cert", ca.cert_file, "--tls-key",
                      ca.key_file) as server, App() as app:
        async with client(vexor_bin, env, app, server, scheme="wss") as v:
            await v.wait_line("out", "✓ Tunnel connected!")
            line = await v.wait_line("out", lambda l: l.startswith("   https://"))
            name = name_for(stored_token(home))
            assert line.strip() == f"https://{name}.localhost:{server.port}"
            trust = ssl.create_default_context(cafile=ca.ca_file)
            async with aiohttp.ClientSession() as session:
                async with session.get(f"https://127.0.0.1:{server.port}/status/200",
                                       headers={"Host": server.host(name)}, ssl=trust) as r:
                    assert (r.status, await r.read()) == (200, b"status 200")
            uri = f"wss://{server.host(name)}/ws"
            async with websockets.connect(uri, host="127.0.0.1", port=server.port, ssl=trust,
                                          server_hostname="127.0.0.1") as visitor:
                assert await asyncio.wait_for(visitor.recv(), 20) == "ready"
                await visitor.send("over tls")
                assert await asyncio.wait_for(visitor.recv(), 20) == "over tls"
            await v.kill()


@scenario
async def test_stopping_the_server_ends_the_client_cleanly(vexor_bin, server_bin, env, home):
    async with Server(server_bin, env) as server, App() as app:
        async with client(vexor_bin, env, app, server) as v:
            await public_url(v)
            assert await server.stop() == 0
            assert await v.wait_exit() == 0
            assert "Connection closed" in v.out
