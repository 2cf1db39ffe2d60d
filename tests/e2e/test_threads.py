"""vexor-server with several worker threads under concurrent load: tunnels and visitors dealt out
to both threads, visitors that move to their tunnel's thread with keep-alive requests, relayed
WebSockets, a takeover and a shutdown while requests are in flight, an access log that loses
no line, and the number of threads both programs run by default."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import os
import re

import aiohttp
import websockets

from harness import Vexor, scenario, thread_count
from server_rig import Server, TunnelClient, name_for, new_token, visit

TUNNELS = 4
VISITORS = 16
REQUESTS_PER_VISITOR = 8


async def answer_everything(client: TunnelClient, label: str) -> None:
    """Answers every proxy_request with `label` and the path, echoes relayed WebSocket messages,
    and answers pings, until the connection ends."""
    with contextlib.suppress(websockets.ConnectionClosed):
        while True:
            message = await client.recv_json(timeout=60)
            kind = message["type"]
            if kind == "ping":
                await client.send_json({"type": "pong"})
            elif kind == "proxy_request":
                await client.respond(message, 200, [("content-type", "text/plain")],
                                     f"{label} {message['path']}".encode())
            elif kind == "websocket_message":
                await client.send_json(message)


@scenario
async def test_visitors_of_many_tunnels_on_two_threads_get_their_own_replies(server_bin, env):
    async with Server(server_bin, env, "--threads", "2") as server:
        async with contextlib.AsyncExitStack() as stack:
            tokens = [new_token() for _ in range(TUNNELS)]
            clients = [await stack.enter_async_context(TunnelClient(server)) for _ in tokens]
            for client, token in zip(clients, tokens):
                await client.hello(token)
            responders = [asyncio.create_task(answer_everything(client, f"tunnel{i}"))
                          for i, client in enumerate(clients)]

            async def keep_alive_visitor(v: int) -> None:
                # One connection each, several requests on it: the first moves the connection
                # to its tunnel's thread, the rest are served there.
                t = v % TUNNELS
                connector = aiohttp.TCPConnector(limit=1)
                async with aiohttp.ClientSession(connector=connector) as session:
                    for r in range(REQUESTS_PER_VISITOR):
                        reply = await visit(server, name_for(tokens[t]), path=f"/v{v}/r{r}",
                                            session=session)
                        assert reply.status == 200
                        assert reply.body == f"tunnel{t} /v{v}/r{r}".encode()

            async def websocket_visitor(v: int) -> None:
                t = v % TUNNELS
                uri = f"ws://{server.host(name_for(tokens[t]))}/ws{v}"
                async with websockets.connect(uri, host="127.0.0.1", port=server.port) as ws:
                    for m in range(REQUESTS_PER_VISITOR):
                        await ws.send(f"{v}:{m}")
                        assert await asyncio.wait_for(ws.recv(), 30) == f"{v}:{m}"

            await asyncio.gather(*(keep_alive_visitor(v) for v in range(VISITORS)),
                                 *(websocket_visitor(v) for v in range(VISITORS // 2)))
            assert await server.stop() == 0
            for responder in responders:
                await asyncio.wait_for(responder, 30)

    # Every request has its access line, whole, though the log is written in batches and the
    # server was stopped at once.
    out = "\n".join(server.out)
    for v in range(VISITORS):
        name = name_for(tokens[v % TUNNELS])
        for r in range(REQUESTS_PER_VISITOR):
            assert re.search(rf"^\S+ {name} GET /v{v}/r{r} 200 \d+ [\d.]+ms 127\.0\.0\.1$", out,
                             re.MULTILINE), (v, r)
    assert len(re.findall(r" GET /v\d+/r\d+ 200 ", out)) == VISITORS * REQUESTS_PER_VISITOR
    assert len(re.findall(r" GET /ws\d+ 101 ", out)) == VISITORS // 2


@scenario
async def test_a_takeover_and_a_shutdown_with_requests_in_flight(server_bin, env):
    token = new_token()
    async with Server(server_bin, env, "--threads", "2", "--probe-timeout", "1") as server:
        async with TunnelClient(server) as stale, TunnelClient(server) as newcomer, \
                TunnelClient(server) as other:
            await stale.hello(token)
            other_token = new_token()
            await other.hello(other_token)
            # Requests wait on the stale tunnel, which never answers them, nor the probe.
            waiting = [asyncio.create_task(visit(server, name_for(token), path=f"/w{i}"))
                       for i in range(8)]
            for _ in waiting:
                await stale.recv_kind("proxy_request")
            await newcomer.send_json({"type": "client_hello", "token": token, "local_port": 2})
            await newcomer.recv_kind("server_hello", timeout=15)
            for task in waiting:
                assert (await task).status == 502
            await stale.wait_closed()

            # The newcomer serves the name; then the server stops while requests are in flight
            # on both tunnels.
            in_flight = [asyncio.create_task(visit(server, name_for(t), path=f"/s{i}"))
                         for i, t in enumerate([token, other_token] * 4)]
            for _ in range(4):
                await newcomer.recv_kind("proxy_request")
                await other.recv_kind("proxy_request")
            assert await server.stop() == 0
            for task in in_flight:
                with contextlib.suppress(aiohttp.ClientError):
                    assert (await task).status == 502
            await newcomer.wait_closed()
            await other.wait_closed()
            assert newcomer.ws.close_code == other.ws.close_code == 1001
    assert "(replaced an unresponsive client)" in "\n".join(server.out)
    assert "Stopped" in server.out


@scenario
async def test_default_worker_threads_follow_the_cpus_the_process_may_use(server_bin, vexor_bin,
                                                                          env):
    """Without --threads, the server runs a worker thread per CPU it may run on: as many threads
    on one CPU as with --threads 1, on two as with --threads 2, whatever the machine has. The
    client, which has no such option, runs one thread more on two CPUs than on one."""
    cpus = sorted(os.sched_getaffinity(0))
    client_threads = []
    for mask in ([cpus[0]], cpus[:2]) if len(cpus) >= 2 else ([cpus[0]],):
        taskset = ("taskset", "-c", ",".join(map(str, mask)))
        async with Server(server_bin, env, "--threads", str(len(mask))) as sized:
            expected = thread_count(sized.pid)
        async with Server(server_bin, env, launcher=taskset) as server:
            assert thread_count(server.pid) == expected, mask
            async with Vexor(taskset[0], env, *taskset[1:], vexor_bin, "start", "1",
                             "--server", server.url) as client:
                await client.wait_line("out", "Tunnel connected")
                client_threads.append(thread_count(client.pid))
                await client.kill()
    if len(client_threads) == 2:
        assert client_threads[1] == client_threads[0] + 1, client_threads
