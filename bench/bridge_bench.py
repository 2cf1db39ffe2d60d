"""WebSocket bridge figures, run by hand against a Release build:

    /usr/bin/python3 bench/bridge_bench.py build/h5-release/src/client/vexor

Resident memory per open bridge (VmRSS of the vexor process with 1,000 bridges open, minus before,
divided by 1,000) and the round-trip rate of one bridge (server -> vexor -> local echo
application -> vexor -> server, small text messages), one message in flight and a window of
many, next to the protocol ping round trip of the session alone. The Python peers on both sides take part in every round trip, so the rate is a floor for
vexor, not its ceiling.
"""

import asyncio
import base64
import json
import os
import pathlib
import resource
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))

import websockets  # noqa: E402
import websockets.exceptions  # noqa: E402

from harness import TunnelServer, Vexor  # noqa: E402

BRIDGES = 1000
ROUND_TRIPS = 20000
WINDOW = 64


def vm_rss_kib(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


def cpu_seconds(pid: int) -> float:
    """User plus system CPU time that the process has used."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_sockets(pid: int) -> int:
    return sum(1 for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir()
               if os.readlink(fd).startswith("socket:"))


async def settle_sockets(pid: int, expected: int) -> None:
    while open_sockets(pid) != expected:
        await asyncio.sleep(0.01)


class App:
    """Local application: echoes every message, or only holds the connection open."""

    def __init__(self, echo: bool):
        self.echo = echo
        self.opened: asyncio.Queue = asyncio.Queue()

    async def handle(self, ws, _path=None):
        await self.opened.put(ws)
        if self.echo:
            await ws.send("ready")  # reaching the server, it proves that the bridge relays
            try:
                async for message in ws:
                    await ws.send(message)
            except websockets.exceptions.ConnectionClosed:
                pass  # vexor is killed at the end of the run
        else:
            await ws.wait_closed()


def upgrade(ws_id: str) -> str:
    return json.dumps({"type": "websocket_upgrade", "ws_id": ws_id, "path": "/", "query": "",
                       "headers": []}, separators=(",", ":"))


def text_message(ws_id: str, text: str) -> str:
    return json.dumps({"type": "websocket_message", "ws_id": ws_id,
                       "message_b64": base64.b64encode(text.encode()).decode(),
                       "is_binary": False}, separators=(",", ":"))


async def memory_per_bridge(conn, app: App, pid: int) -> None:
    base_sockets = open_sockets(pid)
    before = vm_rss_kib(pid)
    ids = [f"m{i}" for i in range(BRIDGES)]
    for ws_id in ids:
        await conn.send_text(upgrade(ws_id))
    apps = [await asyncio.wait_for(app.opened.get(), 60) for _ in ids]
    # Each bridge relays one message, which proves that it is registered and its pumps run.
    for ws in apps:
        await ws.send("x")
    for _ in ids:
        await conn.recv_json(timeout=60)
    opened = vm_rss_kib(pid)
    for ws_id in ids:
        await conn.send_text(json.dumps({"type": "websocket_close", "ws_id": ws_id}))
    for _ in ids:
        await conn.recv_json(timeout=60)
    await settle_sockets(pid, base_sockets)
    closed = vm_rss_kib(pid)
    print(f"VmRSS before {before} KiB, with {BRIDGES} bridges open {opened} KiB, "
          f"after closing them {closed} KiB")
    print(f"resident memory per open bridge: {(opened - before) * 1024 / BRIDGES:.0f} bytes")


async def round_trip_rate(conn, app: App, pid: int) -> None:
    await conn.send_text(upgrade("rt"))
    await asyncio.wait_for(app.opened.get(), 20)
    await conn.recv_json()  # the application's "ready"
    payload = text_message("rt", "0123456789abcdef")

    # For comparison: the tunnel session alone (protocol ping, answered by vexor's reader).
    start = time.perf_counter()
    for _ in range(ROUND_TRIPS // 4):
        await conn.send_text('{"type":"ping"}')
        await conn.recv_frame()
    elapsed = time.perf_counter() - start
    print(f"protocol ping round trips (no bridge), one in flight: "
          f"{ROUND_TRIPS // 4 / elapsed:.0f} messages/s")

    start = time.perf_counter()
    for _ in range(ROUND_TRIPS // 4):
        await conn.send_text(payload)
        await conn.recv_frame()
    elapsed = time.perf_counter() - start
    print(f"round trips, one in flight: {ROUND_TRIPS // 4 / elapsed:.0f} messages/s")

    start = time.perf_counter()
    cpu_start = cpu_seconds(pid)
    for _ in range(WINDOW):
        await conn.send_text(payload)
    for _ in range(ROUND_TRIPS - WINDOW):
        await conn.recv_frame()
        await conn.send_text(payload)
    for _ in range(WINDOW):
        await conn.recv_frame()
    elapsed = time.perf_counter() - start
    cpu = cpu_seconds(pid) - cpu_start
    print(f"round trips, {WINDOW} in flight: {ROUND_TRIPS / elapsed:.0f} messages/s, "
          f"vexor CPU {cpu * 1e6 / ROUND_TRIPS:.0f} us per round trip")


async def run(vexor_bin: str, echo: bool, job) -> None:
    app = App(echo)
    async with TunnelServer() as server, websockets.serve(
            app.handle, "127.0.0.1", 0, ping_interval=None, max_size=None,
            compression=None) as local:
        port = local.sockets[0].getsockname()[1]
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home)
            async with Vexor(vexor_bin, env, "start", str(port), "--server", server.url) as v:
                conn = await server.accept()
                await conn.handshake()
                await v.wait_line("out", "Tunnel connected!")
                await job(conn, app, v.pid)
                await v.kill()


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit("usage: bridge_bench.py <path of a Release vexor>")
    vexor_bin = sys.argv[1]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * BRIDGES)), hard))
    asyncio.run(run(vexor_bin, False, memory_per_bridge))
    asyncio.run(run(vexor_bin, True, round_trip_rate))


if __name__ == "__main__":
    main()
