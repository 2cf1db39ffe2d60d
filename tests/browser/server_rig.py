"""The real programs for the inspector's browser test: vexor-server with --inspect, a real vexor
client with a home of its own, and an application behind its tunnel that answers with what a
hostile visitor sent. Prints "READY <server port> <control port> <token>" and runs until its
standard input closes; POST /visit on the control port sends one visitor request through the
tunnel and answers once it has its reply.
    VEXOR_BIN=... VEXOR_SERVER_BIN=... python3 server_rig.py"""

from __future__ import annotations

import asyncio
import json
import os
import pathlib
import sys
import tempfile
import uuid

from aiohttp import ClientSession, web

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from harness import Vexor  # noqa: E402
from server_rig import Server, name_for  # noqa: E402


async def application(request: web.Request) -> web.Response:
    """Answers with the body it was sent, as HTML: recorded markup both ways."""
    body = await request.read()
    return web.Response(status=201, body=body, content_type="text/html", charset="utf-8")


async def serve_app() -> tuple[web.AppRunner, int]:
    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", application)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    return runner, site._server.sockets[0].getsockname()[1]


async def main() -> None:
    vexor_bin, server_bin = os.environ["VEXOR_BIN"], os.environ["VEXOR_SERVER_BIN"]
    with tempfile.TemporaryDirectory() as home:
        token = str(uuid.uuid4())
        (pathlib.Path(home) / ".vexor").mkdir()
        (pathlib.Path(home) / ".vexor" / "config.json").write_text(
            json.dumps({"token": token, "server_url": "ws://unused.invalid"}))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               **{k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}}
        app, app_port = await serve_app()
        async with Server(server_bin, env, "--inspect") as server:
            async with Vexor(vexor_bin, env, "start", str(app_port), "--server",
                             server.url) as client:
                await client.wait_line("out", "✓ Tunnel connected!")
                host = server.host(name_for(token))

                async def visit(request: web.Request) -> web.Response:
                    asked = await request.json()
                    async with ClientSession() as session:
                        async with session.request(
                                asked["method"], f"http://127.0.0.1:{server.port}{asked['target']}",
                                headers={"Host": host, "Content-Type": "text/html"},
                                data=asked["body"].encode()) as reply:
                            await reply.read()
                            return web.json_response({"status": reply.status})

                control = web.Application()
                control.router.add_post("/visit", visit)
                runner = web.AppRunner(control)
                await runner.setup()
                site = web.TCPSite(runner, "127.0.0.1", 0)
                await site.start()
                control_port = site._server.sockets[0].getsockname()[1]
                print(f"READY {server.port} {control_port} {token}", flush=True)
                await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
                await runner.cleanup()
                await client.kill()
        await app.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
