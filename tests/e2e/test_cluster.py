"""vexor-server as a cluster: nodes sharing a Redis registry behind HAProxy. Every node serves
every tunnel (HTTP and WebSocket, relayed between nodes), one client per token across the
cluster, takeovers across nodes, a node's death and a Redis outage, the internal listener's
secret, metrics, and the try-out script."""

from __future__ import annotations

import asyncio
import collections
import contextlib
import hashlib
import json
import os
import pathlib
import signal
import socket
import subprocess
import uuid

import aiohttp
import pytest
import websockets
from aiohttp import web

from cluster_rig import (Cluster, Node, Redis, check_haproxy_config, internal_get, metric,
                         missing_tools, node_metrics, until, until_health)
from harness import Vexor, scenario
from server_rig import MIB, NAME_LENGTH, TunnelClient, name_for, visit

# Skipped test by test rather than as a module, which pytest would report as nothing run.
pytestmark = pytest.mark.skipif(
    bool(missing_tools()),
    reason=f"the cluster tests need {', '.join(missing_tools())}: not installed")

ROOT = pathlib.Path(__file__).resolve().parents[2]


# ---------------------------------------------------------------------------------------------
# The local application and its clients


class App:
    """An aiohttp application that says whose it is: /who answers `ident`, /echo describes the
    request (its digest and headers), /big answers `big`, /ws greets with `ident` and then
    echoes."""

    def __init__(self, ident: str):
        self.ident = ident
        self.port = 0
        self._runner = None
        # Larger than an HTTP library holds in one reply by default.
        self.big = os.urandom(10 * MIB)

    async def who(self, _request: web.Request) -> web.Response:
        return web.Response(text=self.ident)

    async def big_reply(self, _request: web.Request) -> web.Response:
        return web.Response(body=self.big, content_type="application/octet-stream")

    async def echo(self, request: web.Request) -> web.Response:
        body = await request.read()
        return web.json_response({
            "ident": self.ident,
            "sha256": hashlib.sha256(body).hexdigest(),
            "headers": [[k.decode("latin-1"), v.decode("latin-1")]
                        for k, v in request.raw_headers],
        })

    async def websocket(self, request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse(max_msg_size=16 * MIB)
        await ws.prepare(request)
        await ws.send_str(self.ident)
        async for message in ws:
            if message.type == aiohttp.WSMsgType.TEXT:
                await ws.send_str(message.data)
            elif message.type == aiohttp.WSMsgType.BINARY:
                await ws.send_bytes(message.data)
        return ws

    async def __aenter__(self) -> "App":
        app = web.Application(client_max_size=16 * MIB)
        app.router.add_get("/who", self.who)
        app.router.add_get("/big", self.big_reply)
        app.router.add_route("*", "/echo", self.echo)
        app.router.add_get("/ws", self.websocket)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0, shutdown_timeout=1)
        await site.start()
        self.port = self._runner.addresses[0][1]
        return self

    async def __aexit__(self, *exc) -> None:
        await self._runner.cleanup()


def user(env: dict, tmp_path: pathlib.Path, label: str, token: str = "",
         name_length: int = NAME_LENGTH) -> tuple[dict, str]:
    """A home of its own with a stored token (a new one unless given): (the environment for its
    clients, the tunnel name)."""
    home = tmp_path / f"home-{label}"
    (home / ".vexor").mkdir(parents=True)
    token = token or str(uuid.uuid4())
    (home / ".vexor" / "config.json").write_text(
        json.dumps({"token": token, "server_url": "ws://unused.invalid"}))
    return {**env, "HOME": str(home)}, name_for(token, name_length)


def client(vexor_bin: str, env: dict, app: App, server_url: str) -> Vexor:
    return Vexor(vexor_bin, env, "start", str(app.port), "--server", server_url)


def direct_url(node: Node) -> str:
    return f"ws://127.0.0.1:{node.port}"


async def connected_url(v: Vexor, count: int = 1) -> str:
    """The public URL of the client's `count`-th connected banner."""
    await v.wait_line("out", "✓ Tunnel connected!", count=count, timeout=60)
    # The banner also shows the local application's address, at localhost.
    line = await v.wait_line("out", lambda l: l.startswith("   http") and
                             not l.startswith("   http://localhost:"), count=count)
    return line.strip()


async def who(entrance, name: str) -> tuple[int, bytes]:
    reply = await visit(entrance, name, path="/who", timeout=30)
    return reply.status, reply.body


async def websocket_round_trip(entrance, name: str, expected_ident: str) -> None:
    """Opens the tunnel's /ws through `entrance`, checks the greeting and echoes a text and a
    binary message of 256 KiB."""
    uri = f"ws://{entrance.host(name)}/ws"
    async with websockets.connect(uri, host="127.0.0.1", port=entrance.port,
                                  max_size=None) as visitor:
        assert await asyncio.wait_for(visitor.recv(), 20) == expected_ident
        for payload in ("héllo ✓", os.urandom(256 * 1024)):
            await visitor.send(payload)
            assert await asyncio.wait_for(visitor.recv(), 20) == payload


async def until_owner(redis: Redis, name: str, owners: set[str], timeout: float = 30) -> str:
    """Waits until the registry names one of `owners` for tunnel `name`; returns it."""
    return await until(lambda: redis.tunnel_owner(name), lambda owner: owner in owners, timeout,
                       lambda last: f"vexor:tunnel:{name} is {last!r} after {timeout} s, "
                                    f"not one of {sorted(owners)}")


# ---------------------------------------------------------------------------------------------
# Every node serves every tunnel


@scenario
async def test_every_node_serves_every_tunnel_over_http_and_websocket(vexor_bin, server_bin, env,
                                                                     tmp_path):
    async with Cluster(server_bin, env, tmp_path) as cluster, \
            contextlib.AsyncExitStack() as stack:
        tunnels = []  # (name, app, the node it connected to)
        for node in cluster.nodes:
            user_env, name = user(env, tmp_path, node.node_id)
            app = await stack.enter_async_context(App(f"app of {node.node_id}"))
            v = await stack.enter_async_context(client(vexor_bin, user_env, app,
                                                       direct_url(node)))
            # Public URLs name the balancer, whichever node a client reached.
            assert await connected_url(v) == f"http://{name}.localhost:{cluster.haproxy.port}"
            assert await cluster.redis.tunnel_owner(name) == node.node_id
            tunnels.append((name, app, node, v))

        upload = os.urandom(MIB)
        for name, app, holder, _ in tunnels:
            for entrance in cluster.entrances:
                where = f"{name} (held by {holder.node_id}) through port {entrance.port}"
                assert await who(entrance, name) == (200, app.ident.encode()), where
                reply = await visit(entrance, name, "POST", "/echo", body=upload, timeout=60)
                assert reply.status == 200, where
                seen = json.loads(reply.body)
                assert seen["sha256"] == hashlib.sha256(upload).hexdigest(), where
                # The visitor's Host is what the application is told, whichever node relayed.
                forwarded = [v for n, v in seen["headers"] if n.lower() == "x-forwarded-host"]
                assert forwarded == [entrance.host(name)], where
                # The fields nodes add for each other, the secret among them, stop at the holder.
                assert not [n for n, _ in seen["headers"] if n.lower().startswith("x-vexor-")], \
                    where
                await websocket_round_trip(entrance, name, app.ident)

        # A large reply and a HEAD come through every node whole, several on one kept-alive
        # visitor connection.
        name, app, holder, _ = tunnels[0]
        async with aiohttp.ClientSession(auto_decompress=False) as session:
            for entrance in cluster.entrances:
                where = f"{name} (held by {holder.node_id}) through port {entrance.port}"
                for _ in range(2):
                    big = await visit(entrance, name, path="/big", timeout=120, session=session)
                    assert (big.status, len(big.body)) == (200, len(app.big)), where
                    assert big.body == app.big, where
                    head = await visit(entrance, name, "HEAD", "/big", session=session)
                    assert (head.status, head.body) == (200, b""), where
                    who_reply = await visit(entrance, name, path="/who", session=session)
                    assert (who_reply.status, who_reply.body) == (200, app.ident.encode()), where

        for *_, v in tunnels:
            await v.kill()


# ---------------------------------------------------------------------------------------------
# One client per token, across the cluster


@scenario
async def test_a_second_client_on_another_node_is_refused_while_the_first_answers(
        vexor_bin, server_bin, env, tmp_path):
    async with Cluster(server_bin, env, tmp_path, count=2) as cluster, App("first") as app:
        first_node, other_node = cluster.nodes
        user_env, name = user(env, tmp_path, "one")
        async with client(vexor_bin, user_env, app, direct_url(first_node)) as first:
            await connected_url(first)
            async with client(vexor_bin, user_env, app, direct_url(other_node)) as second:
                assert await second.wait_exit(timeout=30) == 0
                assert "❌ Error: Tunnel already active for this token" in second.err
            assert await cluster.redis.tunnel_owner(name) == first_node.node_id
            for entrance in cluster.entrances:
                assert await who(entrance, name) == (200, b"first")
            await first.kill()


@scenario
async def test_two_clients_with_one_token_racing_at_two_nodes_leave_exactly_one_tunnel(
        vexor_bin, server_bin, env, tmp_path):
    async with Cluster(server_bin, env, tmp_path, count=2, balancer=False) as cluster, \
            App("left") as left_app, App("right") as right_app:
        user_env, name = user(env, tmp_path, "one")
        apps = {cluster.nodes[0].node_id: left_app, cluster.nodes[1].node_id: right_app}
        async with client(vexor_bin, user_env, left_app, direct_url(cluster.nodes[0])) as left, \
                client(vexor_bin, user_env, right_app, direct_url(cluster.nodes[1])) as right:
            # Whichever claims first, the other is refused once the winner's tunnel answers.
            async def outcome(v):
                banner = asyncio.create_task(connected_url(v))
                refused = asyncio.create_task(v.wait_line("err", "Tunnel already active",
                                                          timeout=60))
                done, _ = await asyncio.wait({banner, refused},
                                             return_when=asyncio.FIRST_COMPLETED)
                if banner in done and banner.exception() is None:
                    refused.cancel()
                    with contextlib.suppress(asyncio.CancelledError, AssertionError):
                        await refused
                    return "connected"
                banner.cancel()
                with contextlib.suppress(asyncio.CancelledError, AssertionError):
                    await banner
                await refused  # fails the test unless the refusal was printed
                assert await v.wait_exit() == 0
                return "refused"

            results = await asyncio.gather(outcome(left), outcome(right))
            assert sorted(results) == ["connected", "refused"], (left.output(), right.output())
            owner = await cluster.redis.tunnel_owner(name)
            winner = cluster.nodes[results.index("connected")]
            assert owner == winner.node_id
            for node in cluster.nodes:
                assert await who(node, name) == (200, apps[owner].ident.encode())
            for v in (left, right):
                if v.proc.returncode is None:
                    await v.kill()


@scenario
async def test_a_stopped_client_is_taken_over_by_a_newcomer_on_another_node(
        vexor_bin, server_bin, env, tmp_path):
    async with Cluster(server_bin, env, tmp_path, count=3) as cluster, \
            App("stopped") as old_app, App("newcomer") as new_app:
        first_node, other_node, _ = cluster.nodes
        user_env, name = user(env, tmp_path, "one")
        async with client(vexor_bin, user_env, old_app, direct_url(first_node)) as first:
            url = await connected_url(first)
            os.kill(first.pid, signal.SIGSTOP)
            try:
                async with client(vexor_bin, user_env, new_app,
                                  direct_url(other_node)) as second:
                    assert await connected_url(second) == url
                    assert await cluster.redis.tunnel_owner(name) == other_node.node_id
                    for entrance in cluster.entrances:
                        assert await who(entrance, name) == (200, b"newcomer")
                        await websocket_round_trip(entrance, name, "newcomer")
                    await second.kill()
            finally:
                await first.kill()


@scenario
async def test_a_forged_token_is_refused_on_every_node_while_the_name_is_held(
        vexor_bin, server_bin, env, tmp_path):
    # Names of four digits, which only the test suite's builds allow, so that a token that
    # shares one can be found.
    async with Cluster(server_bin, env, tmp_path, count=2, balancer=False,
                       node_args=("--name-length", "4")) as cluster, App("owner") as app:
        owner_node, other_node = cluster.nodes
        token = str(uuid.uuid4())
        forged = next(t for t in iter(lambda: str(uuid.uuid4()), None)
                      if name_for(t, 4) == name_for(token, 4))
        owner_env, name = user(env, tmp_path, "owner", token, name_length=4)
        forger_env, _ = user(env, tmp_path, "forger", forged, name_length=4)
        async with client(vexor_bin, owner_env, app, direct_url(owner_node)) as owner:
            await connected_url(owner)
            # The registry keeps the digest of the token with the name.
            digest = hashlib.sha256(token.encode()).hexdigest()
            assert await cluster.redis.cli("HGET", f"vexor:tunnel:{name}", "token") == digest
            for answering in (True, False):
                if not answering:
                    os.kill(owner.pid, signal.SIGSTOP)  # no pong to any probe now
                async with client(vexor_bin, forger_env, app, direct_url(other_node)) as forger:
                    assert await forger.wait_exit(timeout=30) == 0
                    assert "❌ Error: Tunnel name held by another token" in forger.err
            assert await cluster.redis.tunnel_owner(name) == owner_node.node_id
            os.kill(owner.pid, signal.SIGCONT)
            for node in cluster.nodes:
                assert await who(node, name) == (200, b"owner")
            await owner.kill()


# ---------------------------------------------------------------------------------------------
# A node dies


async def back_on(stack: contextlib.AsyncExitStack, v: Vexor, relaunch) -> str:
    """The client after its node died, connected again through the balancer: vexor exits 0
    once an established session has ended, and is started again as a supervisor would
    (`relaunch()` makes the new process); a client that connects again by itself is waited for.
    Returns the public URL of the new session."""
    banner = asyncio.create_task(connected_url(v, count=2))
    exited = asyncio.create_task(v.proc.wait())
    done, _ = await asyncio.wait({banner, exited}, return_when=asyncio.FIRST_COMPLETED)
    if banner in done and banner.exception() is None:
        exited.cancel()
        return banner.result()
    banner.cancel()
    with contextlib.suppress(asyncio.CancelledError, AssertionError):
        await banner
    assert await v.wait_exit() == 0, v.output()
    again = await stack.enter_async_context(relaunch())
    return await connected_url(again)


@scenario
async def test_a_killed_nodes_clients_come_back_on_the_others_with_their_names(
        vexor_bin, server_bin, env, tmp_path):
    async with Cluster(server_bin, env, tmp_path, count=3) as cluster, \
            contextlib.AsyncExitStack() as stack:
        haproxy = cluster.haproxy
        tunnels = {}  # name -> (app, client, its URL, the environment it runs with)
        for i in range(4):
            user_env, name = user(env, tmp_path, str(i))
            app = await stack.enter_async_context(App(f"app {i}"))
            v = await stack.enter_async_context(client(vexor_bin, user_env, app, haproxy.url))
            tunnels[name] = (app, v, await connected_url(v), user_env)
        owners = {name: await cluster.redis.tunnel_owner(name) for name in tunnels}
        assert set(owners.values()) <= {n.node_id for n in cluster.nodes}
        victim = cluster.node(owners[next(iter(tunnels))])
        survivors = [n for n in cluster.nodes if n is not victim]
        orphans = [name for name in tunnels if owners[name] == victim.node_id]

        # Visitors keep coming through the balancer and the surviving nodes all along.
        seen = collections.defaultdict(list)  # name -> [(start, end, entrance, status)]
        recorded = asyncio.Condition()
        came_back = {}  # name -> the time its client's new session was seen
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        entrances = [haproxy, *survivors]

        async def keep_visiting(entrance, name):
            # A connection per request, as the first request on a connection is answered in any
            # case: a balancer may close a kept-alive one without a word when the node behind it
            # dies, for the visitor to try again.
            connector = aiohttp.TCPConnector(force_close=True)
            async with aiohttp.ClientSession(connector=connector) as session:
                while not stop.is_set():
                    start = loop.time()
                    try:
                        status = (await visit(entrance, name, path="/who", timeout=30,
                                              session=session)).status
                    except (aiohttp.ClientError, asyncio.TimeoutError) as e:
                        status = repr(e)
                    async with recorded:
                        seen[name].append((start, loop.time(), label(entrance), status))
                        recorded.notify_all()
                    # Paced, so that the visitors leave the nodes room to work on two cores.
                    await asyncio.sleep(0.02)

        def label(entrance) -> str:
            return getattr(entrance, "node_id", "haproxy")

        async def everyone_visited_since(moment: float) -> None:
            def done():
                return all(any(start >= moment and where == label(entrance)
                               for start, _, where, _ in seen[name])
                           for name in tunnels for entrance in entrances)
            async with recorded:
                await asyncio.wait_for(recorded.wait_for(done), 60)

        visitors = [asyncio.create_task(keep_visiting(entrance, name))
                    for name in tunnels for entrance in entrances]
        try:
            await everyone_visited_since(loop.time())
            killed_at = loop.time()
            await victim.kill()
            for name in orphans:
                app, v, url, user_env = tunnels[name]
                relaunched = []

                def relaunch():
                    relaunched.append(client(vexor_bin, user_env, app, haproxy.url))
                    return relaunched[-1]

                assert await back_on(stack, v, relaunch) == url
                came_back[name] = loop.time()
                assert await cluster.redis.tunnel_owner(name) in {n.node_id for n in survivors}
                tunnels[name] = (app, (relaunched or [v])[-1], url, user_env)
            await everyone_visited_since(loop.time())
        finally:
            stop.set()
            await asyncio.gather(*visitors)

        # The gap: from the kill until a tunnel's client is back, and for the others until the
        # last orphan is (a visitor that HAProxy had sent to the dying node gets 502 too).
        all_back = max(came_back.values())
        for name, records in seen.items():
            statuses = collections.Counter(status for *_, status in records)
            odd = [(where, round(start - killed_at, 3), status)
                   for start, _, where, status in records if status not in (200, 502)]
            assert not odd, (name, statuses, odd)
            back = came_back.get(name, all_back)
            for start, end, where, status in records:
                if end < killed_at or start >= back:
                    assert status == 200, (name, where, round(start - killed_at, 3), statuses)
        for name, (app, *_) in tunnels.items():
            for entrance in entrances:
                assert await who(entrance, name) == (200, app.ident.encode())
        for _, v, _, _ in tunnels.values():
            await v.kill()


# ---------------------------------------------------------------------------------------------
# Redis goes away and comes back


@scenario
async def test_a_redis_outage_keeps_tunnels_serving_and_turns_new_clients_away(
        vexor_bin, server_bin, env, tmp_path):
    async with Cluster(server_bin, env, tmp_path, count=2) as cluster, \
            App("before") as early_app, App("during") as late_app:
        holder, other = cluster.nodes
        early_env, early = user(env, tmp_path, "early")
        late_env, late = user(env, tmp_path, "late")
        async with client(vexor_bin, early_env, early_app, direct_url(holder)) as v:
            await connected_url(v)
            uri = f"ws://{holder.host(early)}/ws"
            async with websockets.connect(uri, host="127.0.0.1", port=holder.port) as bridged:
                assert await asyncio.wait_for(bridged.recv(), 20) == "before"

                await cluster.redis.kill()
                for node in cluster.nodes:
                    body = await until_health(node, 503)
                    assert (body["node"], body["redis"]) == (node.node_id, False)
                    # A new client's upgrade is turned away; it comes back later by itself.
                    with pytest.raises(websockets.InvalidStatusCode) as refused:
                        await websockets.connect(f"ws://127.0.0.1:{node.port}/ws")
                    assert refused.value.status_code == 503

                # The balancer keeps passing visitors on to the nodes, which have the say.
                async with aiohttp.ClientSession() as session:
                    async with session.get(f"http://127.0.0.1:{cluster.haproxy.port}/healthz",
                                           headers={"Host": f"localhost:{cluster.haproxy.port}"}
                                           ) as through:
                        assert through.status == 503
                        assert json.loads(await through.read())["redis"] is False

                # What was connected goes on: the tunnel at its node, and the open WebSocket.
                assert await who(holder, early) == (200, b"before")
                await bridged.send("still here")
                assert await asyncio.wait_for(bridged.recv(), 20) == "still here"

                async with client(vexor_bin, late_env, late_app, direct_url(other)) as newcomer:
                    await newcomer.wait_line("err", "Reconnecting in ", timeout=30)
                    assert not any("Tunnel connected" in line for line in newcomer.out)

                    await cluster.redis.restart()
                    for node in cluster.nodes:
                        body = await until_health(node, 200)
                        assert (body["node"], body["redis"]) == (node.node_id, True)
                    await connected_url(newcomer)
                    # The restarted Redis is empty: the nodes write their tunnels again.
                    assert await until_owner(cluster.redis, early, {holder.node_id}) \
                        == holder.node_id
                    assert await cluster.redis.tunnel_owner(late) == other.node_id
                    for entrance in cluster.entrances:
                        assert await who(entrance, early) == (200, b"before")
                        assert await who(entrance, late) == (200, b"during")
                    await newcomer.kill()
                await bridged.send("after")
                assert await asyncio.wait_for(bridged.recv(), 20) == "after"
            await v.kill()


# ---------------------------------------------------------------------------------------------
# Redis URLs, start-up


@pytest.mark.parametrize("form", ["tcp", "tcp-password-db", "unix"])
@scenario
async def test_a_node_reaches_redis_by_each_url_form(server_bin, env, tmp_path, form):
    password = "s3cret-pass" if form == "tcp-password-db" else None
    db = 3 if form == "tcp-password-db" else 0
    async with Redis(env, password=password) as redis:
        url = {"tcp": redis.url, "tcp-password-db": f"{redis.url}/{db}",
               "unix": redis.unix_url}[form]
        async with Node(server_bin, env, url, "solo", tmp_path / "secret") as node:
            body = await until_health(node, 200)
            assert (body["node"], body["redis"]) == ("solo", True)
            token = str(uuid.uuid4())
            async with TunnelClient(node) as tunnel:
                await tunnel.hello(token)
                assert await redis.tunnel_owner(name_for(token), db=db) == "solo"


@pytest.mark.parametrize("drop", ["--internal-listen", "--cluster-secret-file"])
@scenario
async def test_cluster_mode_without_its_required_options_does_not_start(server_bin, env,
                                                                       tmp_path, drop):
    secret = tmp_path / "secret"
    secret.write_text("s\n")
    options = {"--redis": "redis://127.0.0.1:1", "--internal-listen": "127.0.0.1:0",
               "--cluster-secret-file": str(secret)}
    del options[drop]
    argv = [part for pair in options.items() for part in pair]
    async with Vexor(server_bin, env, "--listen", "127.0.0.1:0", *argv) as server:
        assert await server.wait_exit() != 0
    assert not any("listening on" in line for line in server.out), server.output()
    assert any(drop in line for line in server.err), server.output()


# ---------------------------------------------------------------------------------------------
# The internal listener and metrics


@scenario
async def test_the_internal_listener_wants_the_cluster_secret(server_bin, env, tmp_path):
    async with Cluster(server_bin, env, tmp_path, count=1, balancer=False) as cluster:
        node = cluster.nodes[0]
        refused = [
            None,
            "",
            "Bearer",
            "Bearer ",
            "Bearer wrong-secret",
            f"Bearer {node.secret}x",
            f"Bearer {node.secret[:-1]}",
            f"Basic {node.secret}",
            node.secret,
        ]
        for authorization in refused:
            for path in ("/metrics", "/", "/anything"):
                status, _, _ = await internal_get(node, path, authorization)
                assert status == 403, (authorization, path)
        status, headers, _ = await internal_get(node, "/metrics", f"Bearer {node.secret}")
        assert status == 200
        assert headers["Content-Type"].startswith("text/plain; version=0.0.4")

        # A relayed visitor's request carries the secret in a field of its own: its Authorization
        # belongs to the application, and never opens the listener.
        async with aiohttp.ClientSession() as session:
            for fields in ({"X-Vexor-Tunnel": "abc"},
                           {"X-Vexor-Tunnel": "abc", "X-Vexor-Secret": "wrong-secret"},
                           {"X-Vexor-Tunnel": "abc", "Authorization": f"Bearer {node.secret}"}):
                async with session.get(node.internal_url + "/who", headers=fields) as response:
                    assert response.status == 403, fields
            # With the secret, a tunnel this node does not hold is a misdirected request.
            fields = {"X-Vexor-Tunnel": "abc", "X-Vexor-Secret": node.secret}
            async with session.get(node.internal_url + "/who", headers=fields) as response:
                assert response.status == 421


@scenario
async def test_the_internal_listener_refuses_ambiguous_framing_as_the_public_one(
        server_bin, env, tmp_path):
    async with Cluster(server_bin, env, tmp_path, count=1, balancer=False) as cluster:
        node = cluster.nodes[0]
        reader, writer = await asyncio.open_connection("127.0.0.1", node.internal_port)
        writer.write((f"POST /probe/abc HTTP/1.1\r\nHost: x\r\nX-Vexor-Secret: {node.secret}\r\n"
                      "Transfer-Encoding: xchunked\r\nContent-Length: 4\r\n\r\n43\r\n"
                      f"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Vexor-Secret: {node.secret}\r\n"
                      "\r\n\r\n0\r\n\r\n").encode())
        answer = await asyncio.wait_for(reader.read(), 20)
        writer.close()
        # One answer, and the connection closed: the hidden request was never read.
        assert answer.startswith(b"HTTP/1.1 400 ") and answer.count(b"HTTP/1.1 ") == 1, answer


@scenario
async def test_metrics_count_tunnels_requests_and_relays_between_nodes(vexor_bin, server_bin, env,
                                                                      tmp_path):
    async with Cluster(server_bin, env, tmp_path, count=2, balancer=False) as cluster, \
            App("counted") as app:
        holder, relay = cluster.nodes
        user_env, name = user(env, tmp_path, "one")
        async with client(vexor_bin, user_env, app, direct_url(holder)) as v:
            await connected_url(v)
            before = [await node_metrics(n) for n in cluster.nodes]
            for entrance in (holder, relay, relay):
                assert await who(entrance, name) == (200, b"counted")
            after = [await node_metrics(n) for n in cluster.nodes]

            # Each node counts what it holds and what it relayed; the cluster-wide sums are
            # Prometheus's business.
            assert [metric(s, "vexor_tunnels") for s in after] == [1, 0]
            assert [metric(s, "vexor_redis_up") for s in after] == [1, 1]
            for samples in after:
                assert metric(samples, "vexor_redis_round_trip_seconds") >= 0
                assert metric(samples, "vexor_visitors") >= 0
                assert metric(samples, "vexor_request_duration_seconds_bucket", le="+Inf") >= 0

            def grew(name, **labels):
                return sum(metric(a, name, **labels) - metric(b, name, **labels)
                           for a, b in zip(after, before))

            assert grew("vexor_requests_total", **{"class": "2xx"}) >= 3
            assert grew("vexor_cross_node_relays_total") >= 2
            assert grew("vexor_relayed_bytes_total") >= 3 * len(b"counted")
            assert grew("vexor_request_duration_seconds_bucket", le="+Inf") >= 3
            await v.kill()


@scenario
async def test_the_relaying_node_writes_an_access_line_naming_the_holder(vexor_bin, server_bin,
                                                                        env, tmp_path):
    async with Cluster(server_bin, env, tmp_path, count=2, balancer=False) as cluster, \
            App("logged") as app:
        holder, relay = cluster.nodes
        user_env, name = user(env, tmp_path, "one")
        async with client(vexor_bin, user_env, app, direct_url(holder)) as v:
            await connected_url(v)
            assert await who(relay, name) == (200, b"logged")
            # Both nodes log the request: the holder as it served it, the relaying node with
            # where it went.
            relayed = await relay.wait_line("out", f" {name} GET /who 200 ")
            assert relayed.endswith(f"ms 127.0.0.1 via 127.0.0.1:{holder.internal_port}"), relayed
            served = await holder.wait_line("out", f" {name} GET /who 200 ")
            assert served.endswith("ms 127.0.0.1"), served
            await v.kill()


async def test_metrics_on_the_public_port_only_with_the_option(server_bin, env, tmp_path):
    async with Redis(env) as redis:
        for args, expected in (((), 404), (("--metrics",), 200)):
            async with Node(server_bin, env, redis.url, "solo", tmp_path / "secret",
                            *args) as node:
                async with aiohttp.ClientSession() as session:
                    async with session.get(f"http://127.0.0.1:{node.port}/metrics",
                                           headers={"Host": f"localhost:{node.port}"}) as r:
                        assert r.status == expected, args
                        if expected == 200:
                            assert r.headers["Content-Type"].startswith(
                                "text/plain; version=0.0.4")
                            assert "vexor_tunnels" in await r.text()


# ---------------------------------------------------------------------------------------------
# The rig


@scenario
async def test_a_balancer_port_that_another_program_holds_fails_the_cluster_at_once(
        server_bin, env, tmp_path):
    """The balancer's port is the test's before anything starts: visitors meant for the balancer
    never reach a stranger on its port (a Redis there closes their connections unanswered)."""
    with socket.socket() as stranger:
        stranger.bind(("127.0.0.1", 0))
        stranger.listen()
        stranger.setblocking(False)
        with pytest.raises(OSError):
            async with Cluster(server_bin, env, tmp_path, count=1,
                               balancer_port=stranger.getsockname()[1]):
                pass
        with pytest.raises(BlockingIOError):
            stranger.accept()


# ---------------------------------------------------------------------------------------------
# The try-out script


def test_the_try_out_script_checks_a_round_trip_through_every_node(vexor_bin, server_bin,
                                                                  tmp_path):
    env = {**os.environ, "VEXOR_BIN": vexor_bin, "VEXOR_SERVER_BIN": server_bin,
           "TMPDIR": str(tmp_path)}
    result = subprocess.run([str(ROOT / "scripts" / "cluster"), "--check"], env=env,
                            capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    for node_id in ("node1", "node2", "node3"):
        assert f"{node_id}: ok" in result.stdout, result.stdout
    assert "haproxy: ok" in result.stdout, result.stdout
    assert "cluster check passed" in result.stdout
    # Everything it started is gone, its work folders too.
    assert list(tmp_path.iterdir()) == []


def test_the_sample_balancer_configuration_is_valid(tmp_path):
    """docs/haproxy.cfg, with a certificate where it names one, passes `haproxy -c`."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "key.pem", "-out",
                    "cert.pem", "-days", "1", "-subj", "/CN=example.com", "-addext",
                    "subjectAltName=DNS:example.com,DNS:*.example.com"],
                   cwd=tmp_path, check=True, capture_output=True)
    pem = tmp_path / "example.com.pem"
    pem.write_text((tmp_path / "cert.pem").read_text() + (tmp_path / "key.pem").read_text())
    sample = (ROOT / "docs" / "haproxy.cfg").read_text()
    assert "/etc/haproxy/certs/example.com.pem" in sample
    config = tmp_path / "haproxy.cfg"
    config.write_text(sample.replace("/etc/haproxy/certs/example.com.pem", str(pem)))
    check_haproxy_config(config)
