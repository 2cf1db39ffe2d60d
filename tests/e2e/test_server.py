"""vexor-server against a scripted tunnel client: the hello and its refusals, routing, the relay
of requests and replies with their failure answers, relayed WebSockets, limits, keep-alive pings,
takeovers, the allow list and shutdown. Hostile clients and visitors: test_server_hostile.py."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import json
import os
import signal

import aiohttp
import pytest
import websockets

from harness import Vexor, make_test_ca, scenario
from server_rig import (MIB, Server, TunnelClient, name_for, new_token, raw_exchange, read_reply,
                        visit)


async def own(server: Server, path: str, method: str = "GET", headers=()):
    """A request for the server itself, by address."""
    async with aiohttp.ClientSession() as session:
        async with session.request(method, f"http://127.0.0.1:{server.port}{path}",
                                   headers=list(headers)) as response:
            return response.status, response.headers, await response.read()


@scenario
async def test_own_pages_health_and_unknown_tunnels(server_bin, env):
    async with Server(server_bin, env) as server:
        status, headers, body = await own(server, "/")
        assert status == 200 and headers["Content-Type"].startswith("text/html")
        assert f"vexor start 3000 --server ws://localhost:{server.port}".encode() in body

        status, _, body = await own(server, "/healthz")
        assert status == 200
        assert json.loads(body) == {"version": "0.2.0", "tunnels": 0, "websockets": 0,
                                    "requests_in_flight": 0, "buffered_bytes": 0,
                                    "max_buffered_bytes": 1024 * MIB}

        assert (await own(server, "/missing"))[0] == 404
        assert (await own(server, "/ws"))[0] == 400  # clients come with an upgrade
        # The bare domain is the server's own too.
        assert (await own(server, "/", headers=[("Host", f"localhost:{server.port}")]))[0] == 200

        reply = await visit(server, "0123456789ab")
        assert reply.status == 404
        assert b"0123456789ab" in reply.body and b"No tunnel" in reply.body

    async with Server(server_bin, env, "--max-buffered", "64MiB") as server:
        status, _, body = await own(server, "/healthz")
        assert status == 200
        assert json.loads(body)["max_buffered_bytes"] == 64 * MIB


@pytest.mark.parametrize("first, expected", [
    ({"type": "ping"}, "Expected client_hello"),
    ({"type": "proxy_response", "request_id": "1", "status": 200, "headers": [], "body_b64": ""},
     "Expected client_hello"),
    ("this is not JSON", "Expected client_hello"),
    (b"\x00\x01 binary", "Expected client_hello"),
    # Far longer than any hello: not read to its end.
    ("x" * 100_000, "Expected client_hello"),
    ({"type": "client_hello", "token": "not-a-uuid", "local_port": 3000}, "Invalid token"),
    ({"type": "client_hello", "token": "", "local_port": 3000}, "Invalid token"),
])
@scenario
async def test_a_client_without_a_valid_hello_is_refused(server_bin, env, first, expected):
    async with Server(server_bin, env) as server:
        async with TunnelClient(server) as client:
            if isinstance(first, dict):
                await client.send_json(first)
            else:
                await client.ws.send(first)
            assert await client.recv_json() == {"type": "error", "message": expected}
            await client.wait_closed()
            assert client.ws.close_code == 1008


@scenario
async def test_a_client_that_says_nothing_is_refused_after_the_hello_timeout(server_bin, env):
    async with Server(server_bin, env, "--hello-timeout", "1") as server:
        async with TunnelClient(server) as client:
            assert await client.recv_json(timeout=10) == {
                "type": "error", "message": "Expected client_hello within 1 second"}
            await client.wait_closed()


@scenario
async def test_the_public_url_is_derived_from_the_token_which_is_never_shown(server_bin, env):
    token = new_token()
    async with Server(server_bin, env) as server:
        async with TunnelClient(server) as client:
            url = await client.hello(token.upper(), 4000)
            assert url == f"http://{name_for(token)}.localhost:{server.port}"
            await server.wait_line("out", f"{name_for(token)} connected from 127.0.0.1, "
                                          "local port 4000")
        # Every spelling of the token is the same client, with the same URL.
        async with TunnelClient(server) as client:
            braced = "{" + token + "}"
            assert await client.hello(braced) == url
        await server.wait_line("out", "disconnected", count=2)
    for line in server.out + server.err:
        assert token not in line.lower()


@scenario
async def test_requests_and_replies_are_relayed_exactly(server_bin, env):
    token = new_token()
    name = name_for(token)
    async with Server(server_bin, env) as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            visitor = asyncio.create_task(visit(
                server, name, "POST", "/form?x=1&y=%20",
                headers=[("X-Dup", "first"), ("X-Keep", "kept"), ("X-Dup", "second"),
                         ("Connection", "keep-alive, X-Hop"), ("X-Hop", "secret"),
                         ("X-Forwarded-Proto", "https")],
                body=b"\x00binary\xffbody"))
            request = await client.recv_kind("proxy_request")
            assert request["method"] == "POST"
            assert request["path"] == "/form?x=1&y=%20"
            assert base64.b64decode(request["body_b64"]) == b"\x00binary\xffbody"
            names = [n.lower() for n, _ in request["headers"]]
            assert "x-hop" not in names and "connection" not in names
            relayed = [(n, v) for n, v in request["headers"] if n.lower().startswith("x-")]
            assert relayed == [("X-Dup", "first"), ("X-Keep", "kept"), ("X-Dup", "second"),
                               ("X-Forwarded-For", "127.0.0.1"), ("X-Forwarded-Proto", "http"),
                               ("X-Forwarded-Host", server.host(name))]

            await client.respond(request, 201, [("content-type", "text/plain"),
                                                ("set-cookie", "a=1"), ("set-cookie", "b=2"),
                                                ("transfer-encoding", "chunked"),
                                                ("content-length", "999")], b"created")
            reply = await visitor
            assert reply.status == 201 and reply.body == b"created"
            assert [v for n, v in reply.headers if n.lower() == "set-cookie"] == ["a=1", "b=2"]
            assert reply.header("content-length") == "7"
            assert reply.header("transfer-encoding") is None
        await server.wait_line("out", f"{name} POST /form?x=1&y=%20 201 7 ")


@pytest.mark.parametrize("reply, reason", [
    ({"status": 200, "headers": [], "body_b64": "not base64!"}, "could not be read"),
    ({"status": 101, "headers": [], "body_b64": ""}, "could not be read"),
    ({"status": 99, "headers": [], "body_b64": ""}, "could not be read"),
])
@scenario
async def test_an_unusable_reply_is_a_502_and_the_tunnel_keeps_working(server_bin, env, reply,
                                                                       reason):
    token = new_token()
    async with Server(server_bin, env) as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            visitor = asyncio.create_task(visit(server, name_for(token)))
            request = await client.recv_kind("proxy_request")
            await client.send_json({"type": "proxy_response",
                                    "request_id": request["request_id"], **reply})
            answer = await visitor
            assert answer.status == 502 and reason.encode() in answer.body

            visitor = asyncio.create_task(visit(server, name_for(token)))
            await client.respond(await client.recv_kind("proxy_request"), 200, [], b"fine")
            assert (await visitor).body == b"fine"


@scenario
async def test_a_reply_over_the_body_limit_is_discarded_as_it_arrives(server_bin, env):
    token = new_token()
    async with Server(server_bin, env, "--max-body", "1000") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            visitor = asyncio.create_task(visit(server, name_for(token)))
            request = await client.recv_kind("proxy_request")
            # Far over the limit: the server reads it frame by frame and keeps none of it.
            await client.respond(request, 200, [], os.urandom(6 * MIB))
            answer = await visitor
            assert answer.status == 502 and b"larger than this server relays" in answer.body

            visitor = asyncio.create_task(visit(server, name_for(token)))
            await client.respond(await client.recv_kind("proxy_request"), 200, [], b"x" * 1000)
            assert (await visitor).body == b"x" * 1000


@scenario
async def test_no_reply_in_time_is_a_504_and_a_late_reply_finds_nobody(server_bin, env):
    token = new_token()
    async with Server(server_bin, env, "--request-timeout", "1") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            visitor = asyncio.create_task(visit(server, name_for(token), path="/slow"))
            late = await client.recv_kind("proxy_request")
            answer = await visitor
            assert answer.status == 504
            await client.respond(late, 200, [], b"too late")
            visitor = asyncio.create_task(visit(server, name_for(token)))
            await client.respond(await client.recv_kind("proxy_request"), 200, [], b"on time")
            assert (await visitor).body == b"on time"
        await server.wait_line("out", "/slow 504 ")


@scenario
async def test_a_tunnel_that_goes_away_answers_its_waiting_visitors_with_502(server_bin, env):
    token = new_token()
    async with Server(server_bin, env) as server:
        client = await TunnelClient(server).__aenter__()
        await client.hello(token)
        visitors = [asyncio.create_task(visit(server, name_for(token), path=f"/{i}"))
                    for i in range(5)]
        for _ in visitors:
            await client.recv_kind("proxy_request")
        await client.ws.close()
        for visitor in visitors:
            answer = await visitor
            assert answer.status == 502 and b"tunnel closed" in answer.body
        assert (await visit(server, name_for(token))).status == 404


@scenario
async def test_request_bodies_over_the_limit_get_413_without_being_read(server_bin, env):
    token = new_token()
    async with Server(server_bin, env, "--max-body", "1000") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            host = server.host(name_for(token)).encode()
            announced = await raw_exchange(
                server.port,
                b"POST / HTTP/1.1\r\nHost: " + host + b"\r\nContent-Length: 100000000\r\n\r\n")
            assert announced.startswith(b"HTTP/1.1 413 ")
            assert b"Connection: close" in announced
            chunked = await raw_exchange(
                server.port,
                b"POST / HTTP/1.1\r\nHost: " + host + b"\r\nTransfer-Encoding: chunked\r\n\r\n" +
                b"3e8\r\n" + b"a" * 1000 + b"\r\n1\r\nb\r\n0\r\n\r\n")
            assert chunked.startswith(b"HTTP/1.1 413 ")
            # Exactly the limit is fine.
            visitor = asyncio.create_task(visit(server, name_for(token), "PUT", body=b"c" * 1000))
            request = await client.recv_kind("proxy_request")
            assert base64.b64decode(request["body_b64"]) == b"c" * 1000
            await client.respond(request, 204)
            assert (await visitor).status == 204


@scenario
async def test_slow_and_idle_visitors_are_cut_off(server_bin, env):
    async with Server(server_bin, env, "--head-timeout", "1", "--idle-timeout", "2") as server:
        # A head that never ends: the connection is closed without an answer.
        assert await raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: x\r\n", timeout=10) == b""
        # A connection that never sends anything.
        assert await raw_exchange(server.port, b"", timeout=10) == b""
        # A keep-alive connection is served, then closed once idle.
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        for _ in range(2):
            writer.write(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            status, _, _ = await read_reply(reader)
            assert status == 200
        assert await asyncio.wait_for(reader.read(), 10) == b""
        writer.close()


@scenario
async def test_keep_alive_serves_several_requests_on_one_connection(server_bin, env):
    token = new_token()
    async with Server(server_bin, env) as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
            host = server.host(name_for(token)).encode()
            for i in range(3):
                writer.write(b"GET /" + str(i).encode() + b" HTTP/1.1\r\nHost: " + host +
                             b"\r\n\r\n")
                request = await client.recv_kind("proxy_request")
                assert request["path"] == f"/{i}"
                await client.respond(request, 200, [], str(i).encode())
                status, _, body = await read_reply(reader)
                assert (status, body) == (200, str(i).encode())
            writer.close()


@scenario
async def test_relayed_websockets(server_bin, env):
    token = new_token()
    name = name_for(token)
    async with Server(server_bin, env, "--max-body", "1000") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            uri = f"ws://{server.host(name)}/chat?room=1"
            async with websockets.connect(uri, host="127.0.0.1", port=server.port,
                                          subprotocols=["chat", "superchat"]) as visitor:
                assert visitor.subprotocol == "chat"
                upgrade = await client.recv_kind("websocket_upgrade")
                ws_id = upgrade["ws_id"]
                assert (upgrade["path"], upgrade["query"]) == ("/chat", "room=1")
                await visitor.send("héllo")
                await visitor.send(b"\x00\xff")
                first = await client.recv_kind("websocket_message")
                second = await client.recv_kind("websocket_message")
                assert first == {"type": "websocket_message", "ws_id": ws_id,
                                 "message_b64": base64.b64encode("héllo".encode()).decode(),
                                 "is_binary": False}
                assert (second["message_b64"], second["is_binary"]) == ("AP8=", True)
                for payload, binary in (("back", False), (b"\x01\x02", True)):
                    raw = payload if binary else payload.encode()
                    await client.send_json({"type": "websocket_message", "ws_id": ws_id,
                                            "message_b64": base64.b64encode(raw).decode(),
                                            "is_binary": binary})
                    assert await asyncio.wait_for(visitor.recv(), 10) == payload
                status, _, body = await own(server, "/healthz")
                assert json.loads(body)["websockets"] == 1
                await client.send_json({"type": "websocket_close", "ws_id": ws_id})
                await asyncio.wait_for(visitor.wait_closed(), 10)
                assert visitor.close_code == 1000

            # The visitor closes: the client hears of it.
            async with websockets.connect(uri, host="127.0.0.1", port=server.port) as visitor:
                ws_id = (await client.recv_kind("websocket_upgrade"))["ws_id"]
            assert await client.recv_kind("websocket_close") == {"type": "websocket_close",
                                                                 "ws_id": ws_id}

            # A message over the limit closes the visitor's connection with 1009.
            async with websockets.connect(uri, host="127.0.0.1", port=server.port) as visitor:
                ws_id = (await client.recv_kind("websocket_upgrade"))["ws_id"]
                await visitor.send("x" * 1001)
                await asyncio.wait_for(visitor.wait_closed(), 10)
                assert visitor.close_code == 1009
            assert (await client.recv_kind("websocket_close"))["ws_id"] == ws_id

            # The tunnel goes away: its visitors are told it went away (1001).
            visitor = await websockets.connect(uri, host="127.0.0.1", port=server.port)
            await client.recv_kind("websocket_upgrade")
        await asyncio.wait_for(visitor.wait_closed(), 10)
        assert visitor.close_code == 1001
        await server.wait_line("out", f"{name} GET /chat?room=1 101 ")


@scenario
async def test_unanswered_pings_drop_a_tunnel_and_answered_ones_keep_it(server_bin, env):
    async with Server(server_bin, env, "--ping-interval", "1") as server:
        async with TunnelClient(server) as silent, TunnelClient(server) as lively:
            await silent.hello(new_token())
            await lively.hello(new_token())
            for _ in range(3):
                assert await silent.recv_json(timeout=5) == {"type": "ping"}
            answered = 0
            while not silent.ws.closed or answered < 5:
                assert answered < 20, "the silent client was never dropped"
                message = await lively.recv_json(timeout=5)
                assert message == {"type": "ping"}
                await lively.send_json({"type": "pong"})
                answered += 1
            await silent.wait_closed()
            assert not lively.ws.closed
        await server.wait_line("out", "dropped: no answer to the last pings")


@scenario
async def test_a_client_sending_a_long_reply_is_kept_though_its_pongs_wait(server_bin, env):
    """A reply that takes longer to arrive than three ping intervals, as a large one on a slow
    link does: the client's pongs wait behind it, and the bytes that keep coming show it is
    there."""
    async def trickled(text: str, pieces: int, every: float):
        step = -(-len(text) // pieces)
        for start in range(0, len(text), step):
            yield text[start:start + step]
            await asyncio.sleep(every)  # the slow link

    token = new_token()
    body = os.urandom(MIB)
    async with Server(server_bin, env, "--ping-interval", "1") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            visitor = asyncio.create_task(visit(server, name_for(token)))
            request = await client.recv_kind("proxy_request")
            reply = json.dumps({"type": "proxy_response", "request_id": request["request_id"],
                                "status": 200, "headers": [],
                                "body_b64": base64.b64encode(body).decode()})
            # Five seconds without a pong: more than three intervals.
            await client.ws.send(trickled(reply, pieces=20, every=0.25))
            answer = await visitor
            assert (answer.status, answer.body) == (200, body)
            assert not client.ws.closed
        assert not any("dropped" in line for line in server.out), server.output()


@scenario
async def test_a_second_client_with_a_live_token_is_refused(server_bin, env):
    token = new_token()
    async with Server(server_bin, env) as server:
        async with TunnelClient(server) as first, TunnelClient(server) as second:
            await first.hello(token)
            await second.send_json({"type": "client_hello", "token": token, "local_port": 1})
            ping = await first.recv_json()
            assert ping == {"type": "ping"}
            await first.send_json({"type": "pong"})
            assert await second.recv_json() == {
                "type": "error", "message": "Tunnel already active for this token"}
            await second.wait_closed()
            # The first keeps its tunnel.
            visitor = asyncio.create_task(visit(server, name_for(token)))
            await first.respond(await first.recv_kind("proxy_request"), 200, [], b"first")
            assert (await visitor).body == b"first"


@scenario
async def test_an_unresponsive_client_is_replaced_by_a_newcomer(server_bin, env):
    token = new_token()
    async with Server(server_bin, env, "--probe-timeout", "1") as server:
        async with TunnelClient(server) as stale, TunnelClient(server) as newcomer:
            url = await stale.hello(token)
            await newcomer.send_json({"type": "client_hello", "token": token, "local_port": 2})
            assert await newcomer.recv_json(timeout=15) == {"type": "server_hello",
                                                            "public_url": url}
            await stale.wait_closed()
            visitor = asyncio.create_task(visit(server, name_for(token)))
            await newcomer.respond(await newcomer.recv_kind("proxy_request"), 200, [], b"new")
            assert (await visitor).body == b"new"
        await server.wait_line("out", "(replaced an unresponsive client)")


@scenario
async def test_the_allow_list_admits_only_its_tokens_and_is_reread_on_sighup(server_bin, env,
                                                                             tmp_path):
    allowed, also_allowed, other = new_token(), new_token(), new_token()
    tokens = tmp_path / "tokens"
    tokens.write_text(f"# the team\n{allowed.upper()}\nnot a token\n{also_allowed}\n")
    async with Server(server_bin, env, "--allow-tokens", str(tokens)) as server:
        await server.wait_line("err", "line 3: not a token, ignored")
        assert server.out[0] == "Allow list: 2 tokens"
        async with TunnelClient(server) as client:
            await client.hello(allowed)
        async with TunnelClient(server) as client:
            await client.send_json({"type": "client_hello", "token": other, "local_port": 1})
            assert await client.recv_json() == {"type": "error", "message": "Token not allowed"}
            await client.wait_closed()
        tokens.write_text(f"{other}\n")
        os.kill(server.pid, signal.SIGHUP)
        assert await server.wait_line("out", "Allow list: 1") == "Allow list: 1 token"
        async with TunnelClient(server) as client:
            await client.hello(other)


@pytest.mark.parametrize("count, stopping", [
    (0, "Stopping: closing the listener and 0 tunnels"),
    (1, "Stopping: closing the listener and 1 tunnel"),
    (2, "Stopping: closing the listener and 2 tunnels"),
])
@scenario
async def test_sigterm_closes_tunnels_with_going_away_and_exits_zero(server_bin, env, count,
                                                                     stopping):
    async with Server(server_bin, env) as server:
        async with contextlib.AsyncExitStack() as stack:
            clients = [await stack.enter_async_context(TunnelClient(server))
                       for _ in range(count)]
            for client in clients:
                await client.hello(new_token())
            assert await server.stop() == 0
            for client in clients:
                await client.wait_closed()
                assert client.ws.close_code == 1001
        assert stopping in server.out  # a whole line
        assert "Stopped" in server.out


@scenario
async def test_start_up_failures(server_bin, env, tmp_path):
    async with Server(server_bin, env) as first:
        async with Vexor(server_bin, env, "--listen", f"127.0.0.1:{first.port}") as second:
            assert await second.wait_exit() == 1
            assert any("cannot listen on 127.0.0.1:" in line for line in second.err)
    bad = tmp_path / "bad.pem"
    bad.write_text("not a certificate")
    async with Vexor(server_bin, env, "--tls-cert", str(bad), "--tls-key", str(bad)) as third:
        assert await third.wait_exit() == 1
        assert any("cannot use the certificate" in line for line in third.err)
    async with Vexor(server_bin, env, "--max-body", "49283073") as fourth:
        assert await fourth.wait_exit() == 2


@scenario
async def test_a_tls_listener_with_http_public_urls_is_a_usage_error(server_bin, env, tmp_path):
    ca = make_test_ca(tmp_path / "ca")
    async with Vexor(server_bin, env, "--tls-cert", ca.cert_file, "--tls-key", ca.key_file,
                     "--public-scheme", "http") as server:
        assert await server.wait_exit() == 2
    assert server.out == []
    assert server.err == [
        "--public-scheme http: the listener serves TLS (--tls-cert), so public URLs are https"]


@pytest.mark.parametrize("tls, args, public, clients", [
    (False, [], "http://<name>.localhost:{port}", "ws://localhost:{port}"),
    (True, [], "https://<name>.localhost:{port}", "wss://localhost:{port}"),
    # TLS passed through a balancer on 443 to this listener.
    (True, ["--public-scheme", "https", "--public-port", "443"], "https://<name>.localhost",
     "wss://localhost"),
    # TLS ended at a proxy in front of a plain listener.
    (False, ["--public-scheme", "https", "--public-port", "443"], "https://<name>.localhost",
     "wss://localhost"),
], ids=["plain", "tls", "tls-passthrough", "tls-at-a-proxy"])
@scenario
async def test_start_up_lines_follow_the_listener(server_bin, env, tmp_path, tls, args, public,
                                                 clients):
    if tls:
        ca = make_test_ca(tmp_path / "ca")
        args = ["--tls-cert", ca.cert_file, "--tls-key", ca.key_file, *args]
    async with Server(server_bin, env, *args) as server:
        await server.wait_line("out", "Clients connect with: ")
        port = server.port
        listening, *rest = server.out[:3]
        assert listening.endswith(f" listening on 127.0.0.1:{port} ({'https' if tls else 'http'})")
        assert rest == [
            f"Public URLs: {public.format(port=port)}",
            f"Clients connect with: vexor start <port> --server {clients.format(port=port)}",
        ]


# ---------------------------------------------------------------------------------------------
# The budget for bodies in flight (--max-buffered)


async def health(server: Server) -> dict:
    return json.loads((await own(server, "/healthz"))[2])


async def until_buffered(server: Server, size: int, at_least: bool = False) -> None:
    """Waits until /healthz reports `size` bytes held (with `at_least`, `size` or more: a body
    holds what its buffers come to, rounded up as they are allocated): the server announces
    nothing else when a body takes or gives back its room, so this asks."""
    async def poll() -> None:
        while True:
            held = (await health(server))["buffered_bytes"]
            if held == size or (at_least and held > size):
                return
            await asyncio.sleep(0.01)
    await asyncio.wait_for(poll(), 10)


async def started_upload(server: Server, name: str, size: int, sent: int):
    """A request announcing a body of `size` bytes of which `sent` have gone out: (reader, writer,
    the rest of the body)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
    body = os.urandom(size)
    writer.write(f"POST /up HTTP/1.1\r\nHost: {server.host(name)}\r\nContent-Length: {size}\r\n"
                 "\r\n".encode() + body[:sent])
    await writer.drain()
    return reader, writer, body[sent:]


@scenario
async def test_bodies_over_the_budget_wait_for_room_then_get_503_with_retry_after(server_bin,
                                                                                  env):
    token = new_token()
    async with Server(server_bin, env, "--max-buffered", "4MiB", "--request-timeout",
                      "1") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            name = name_for(token)
            # Larger than the whole budget: turned away at once, and nothing reaches the tunnel.
            reader, writer, _ = await started_upload(server, name, 4 * MIB + 1, 0)
            status, headers, _ = await read_reply(reader)
            writer.close()
            assert status == 503 and ("Retry-After", "1") in headers

            # A body being sent holds its share of the budget from its head on: what its memory
            # will come to, here a whole huge page and the larger read buffer.
            reader, writer, rest = await started_upload(server, name, 700_000, 1000)
            try:
                await until_buffered(server, 2 * MIB, at_least=True)
                # A second one does not fit beside it: it waits out the request time-out.
                second_reader, second_writer, _ = await started_upload(server, name, 400_000, 0)
                status, headers, answer = await read_reply(second_reader)
                second_writer.close()
                assert status == 503 and ("Retry-After", "1") in headers
                assert b"try again" in answer
                # Small bodies still go through meanwhile.
                small = asyncio.create_task(visit(server, name, "POST", body=b"tiny"))
                request = await client.recv_kind("proxy_request")
                assert base64.b64decode(request["body_b64"]) == b"tiny"
                await client.respond(request, 200, [], b"ok")
                assert (await small).status == 200

                # The first one finishes and is relayed whole.
                writer.write(rest)
                await writer.drain()
                request = await client.recv_kind("proxy_request")
                assert len(base64.b64decode(request["body_b64"])) == 700_000
                await client.respond(request, 200, [], b"done")
                status, _, answer = await read_reply(reader)
                assert status == 200 and answer == b"done"
            finally:
                writer.close()
            await until_buffered(server, 0)


@scenario
async def test_a_waiting_body_goes_on_once_another_lets_its_room_go(server_bin, env):
    token = new_token()
    async with Server(server_bin, env, "--max-buffered", "4MiB") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            name = name_for(token)
            reader, writer, rest = await started_upload(server, name, 700_000, 10)
            try:
                await until_buffered(server, 2 * MIB, at_least=True)
                second = asyncio.create_task(
                    visit(server, name, "POST", path="/second", body=b"2" * 400_000))
                writer.write(rest)
                await writer.drain()
                first = await client.recv_kind("proxy_request")
                assert first["path"] == "/up"
                # Written to the tunnel, the first body lets its room go: the second follows.
                request = await client.recv_kind("proxy_request")
                assert request["path"] == "/second"
                assert base64.b64decode(request["body_b64"]) == b"2" * 400_000
                await client.respond(request, 201, [], b"second")
                await client.respond(first, 200, [], b"first")
                assert (await second).status == 201
                assert (await read_reply(reader))[0] == 200
            finally:
                writer.close()


@scenario
async def test_a_reply_over_the_budget_is_a_503_and_the_tunnel_goes_on(server_bin, env):
    token = new_token()
    async with Server(server_bin, env, "--max-buffered", "1MiB") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            name = name_for(token)
            visitor = asyncio.create_task(visit(server, name))
            await client.respond(await client.recv_kind("proxy_request"), 200, [],
                                 os.urandom(2 * MIB))
            answer = await visitor
            assert answer.status == 503 and answer.header("Retry-After") == "1"
            await until_buffered(server, 0)

            # A reply that fits is relayed, and counted only while it is on its way.
            body = os.urandom(600_000)
            visitor = asyncio.create_task(visit(server, name))
            await client.respond(await client.recv_kind("proxy_request"), 200, [], body)
            assert (await visitor).body == body
            await until_buffered(server, 0)
