#!/usr/bin/python3
"""Relay benchmark, run by hand against a Release build: the vexor process's CPU time per relayed
small request, and its peak resident memory while relaying one 32 MiB response.

    /usr/bin/python3 bench/relay_bench.py [--vexor build/h4-release/src/client/vexor]
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import os
import pathlib
import sys
import tempfile
import time

from aiohttp import web

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import TunnelServer, Vexor  # noqa: E402

MIB = 1024 * 1024
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    """utime + stime of `pid`, in seconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid: int, key: str) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


async def local_app(big: bytes):
    async def handler(request: web.Request) -> web.Response:
        if request.path == "/big":
            return web.Response(body=big, content_type="application/octet-stream")
        return web.Response(text="ok")

    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", handler)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    return runner, runner.addresses[0][1]


def request_frame(request_id: str, path: str) -> dict:
    return {"type": "proxy_request", "request_id": request_id, "method": "GET", "path": path,
            "headers": [["accept", "*/*"], ["user-agent", "relay-bench"]], "body_b64": ""}


async def session(vexor_bin: str, port: int):
    """Starts vexor against a fresh fake server; returns (server, vexor, connection)."""
    home = tempfile.mkdtemp(prefix="vexor-bench-")
    env = {k: v for k, v in os.environ.items() if k != "PERSIST_SERVER_URL"}
    env["HOME"] = home
    server = await TunnelServer().__aenter__()
    vexor = await Vexor(vexor_bin, env, "start", str(port), "--server", server.url).__aenter__()
    conn = await server.accept()
    await conn.handshake()
    return server, vexor, conn


async def finish(server, vexor, conn) -> None:
    await conn.close()
    await vexor.wait_exit()
    await vexor.__aexit__(None, None, None)
    await server.__aexit__(None, None, None)


async def small_requests(vexor_bin: str, port: int, count: int, window: int) -> None:
    server, vexor, conn = await session(vexor_bin, port)
    # Warm up: the first connection to the application, allocator pools.
    for i in range(50):
        await conn.send_json(request_frame(f"w{i}", "/warm"))
        await conn.recv_json()

    before = cpu_seconds(vexor.pid)
    started = time.perf_counter()
    sent = received = 0
    while received < count:
        while sent < count and sent - received < window:
            await conn.send_json(request_frame(f"r{sent}", f"/item/{sent}"))
            sent += 1
        response = await conn.recv_json()
        assert response["type"] == "proxy_response" and response["status"] == 200, response
        received += 1
    elapsed = time.perf_counter() - started
    used = cpu_seconds(vexor.pid) - before
    await finish(server, vexor, conn)

    print(f"small requests: {count} relayed, {window} in flight")
    print(f"  vexor CPU time: {used:.3f} s = {used / count * 1e6:.1f} us per request")
    print(f"  wall time:      {elapsed:.3f} s ({count / elapsed:.0f} requests/s, "
          f"bounded by the Python server and application)")


async def big_response(vexor_bin: str, port: int, size: int) -> None:
    server, vexor, conn = await session(vexor_bin, port)
    await conn.send_json(request_frame("warm", "/warm"))
    await conn.recv_json()
    baseline = status_kib(vexor.pid, "VmHWM")

    await conn.send_json(request_frame("big", "/big"))
    response = await conn.recv_json(timeout=120)
    assert len(base64.b64decode(response["body_b64"])) == size
    peak = status_kib(vexor.pid, "VmHWM")
    await finish(server, vexor, conn)

    body_kib = size / 1024
    print(f"one {size // MIB} MiB response:")
    print(f"  peak resident (VmHWM): {peak / 1024:.1f} MiB = {peak / body_kib:.2f} x body "
          f"(before: {baseline / 1024:.1f} MiB; growth {(peak - baseline) / body_kib:.2f} x body)")


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vexor", default=str(ROOT / "build/h4-release/src/client/vexor"))
    parser.add_argument("--requests", type=int, default=3000)
    parser.add_argument("--window", type=int, default=32, help="requests in flight")
    parser.add_argument("--size-mib", type=int, default=32)
    args = parser.parse_args()

    size = args.size_mib * MIB
    runner, port = await local_app(os.urandom(size))
    try:
        await small_requests(args.vexor, port, args.requests, args.window)
        await big_response(args.vexor, port, size)
    finally:
        await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
