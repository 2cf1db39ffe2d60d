"""A stand-in for the server's inspector API, to develop and test the page without a server.

Serves the page's files from src/server/inspector/page/ with the server's own security fields
(read from security_headers.hpp), a login for one token, canned exchanges and a WebSocket in the
API's JSON forms (docs/INSPECTOR.md), a live event stream, and replays. One more endpoint lets a
test add an exchange as if a visitor had sent it: POST /__fake/exchange with the exchange's
detail form. Run: python3 fake_inspector.py [--port N]; prints "PORT <n>" once it listens.
"""

import argparse
import asyncio
import base64
import json
import pathlib
import re
import secrets

from aiohttp import web

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGE = ROOT / "src/server/inspector/page"
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8"}

TOKEN = "0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b"
TUNNEL = "5f2b9a61c0de"
COOKIE = "vexor_inspect"

LIST_KEYS = ["id", "started", "visitor", "method", "target", "status", "duration_ms", "outcome",
             "reason", "request_bytes", "response_bytes", "replay_of"]


def security_fields():
    """The fields every inspector reply carries, as the server writes them."""
    header = (ROOT / "src/server/inspector/security_headers.hpp").read_text()
    policy = re.search(r'content_security_policy =\s*"([^"]+)"', header).group(1)
    return {"Content-Security-Policy": policy, "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "no-referrer", "Cache-Control": "no-store"}


def b64(data):
    return base64.b64encode(data).decode()


def exchange(id, method, target, status, request_body=b"", response_body=b"", response_type="text/plain",
             started="2026-12-16T07:07:16.123Z", duration=3.25, replay_of=None):
    return {
        "id": id, "started": started, "visitor": "203.0.113.7", "method": method, "target": target,
        "status": status, "duration_ms": duration, "outcome": "answered", "reason": None,
        "request_bytes": len(request_body), "response_bytes": len(response_body), "replay_of": replay_of,
        "request_headers": [["Host", f"{TUNNEL}.tunnel.example"], ["User-Agent", "curl/8.5.0"],
                            ["Content-Type", "application/json"]],
        "response_headers": [["Content-Type", response_type]],
        "request_body_b64": b64(request_body), "response_body_b64": b64(response_body),
        "request_truncated": False, "response_truncated": False,
        "to_tunnel_ms": 0.2, "reply_ms": duration - 0.1, "written_ms": duration,
    }


# A 2x2 PNG, red and blue.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEUlEQVR4nGP4zwAEIOI/kAAAG/ID/VxhF44AAAAASUVORK5CYII=")


class Fake:
    def __init__(self):
        self.sessions = set()
        self.exchanges = {
            1: exchange(1, "POST", "/webhooks/stripe", 200, b'{"type":"invoice.paid","amount":4200}',
                        b'{"received":true}', "application/json"),
            2: exchange(2, "GET", "/logo.png", 200, b"", PNG, "image/png", duration=1.5),
            3: exchange(3, "GET", "/missing", 404, b"", b"not here\n", duration=0.8),
        }
        self.websockets = {4: {
            "id": 4, "opened": "2026-12-16T07:07:20.000Z", "closed": None, "closed_by": None,
            "visitor": "203.0.113.7", "target": "/live", "message_count": 2,
            "request_headers": [["Upgrade", "websocket"]],
            "messages": [
                {"direction": "in", "binary": False, "size": 4, "data_b64": b64(b"ping"),
                 "at": "2026-12-16T07:07:21.000Z"},
                {"direction": "out", "binary": False, "size": 4, "data_b64": b64(b"pong"),
                 "at": "2026-12-16T07:07:21.010Z"}]}}
        self.next_id = 5
        self.streams = []

    def origin_ok(self, request):
        return request.headers.get("Origin") == f"http://{request.host}"

    def who(self, request):
        return request.cookies.get(COOKIE) in self.sessions

    def publish(self, kind, item):
        text = f"event: {kind}\ndata: {json.dumps(item, separators=(',', ':'))}\n\n"
        for queue in self.streams:
            queue.put_nowait(text)

    def add(self, detail):
        detail["id"] = self.next_id
        self.next_id += 1
        self.exchanges[detail["id"]] = detail
        self.publish("exchange", {k: detail[k] for k in LIST_KEYS})
        return detail["id"]


def error(status, message):
    return web.json_response({"error": message}, status=status)


def routes(fake):
    r = web.RouteTableDef()

    @r.get("/inspect/{name:[^/]*}")
    async def page(request):
        name = request.match_info["name"] or "index.html"
        path = PAGE / name
        if not path.is_file():
            return error(404, "There is nothing at this address.")
        return web.Response(body=path.read_bytes(), headers={"Content-Type": TYPES[path.suffix]})

    @r.post("/inspect/login")
    async def login(request):
        if not fake.origin_ok(request):
            return error(403, "This request did not come from the inspector's page.")
        form = await request.post()
        if form.get("token", "").strip().lower() != TOKEN:
            return error(401, "That token opens no tunnel here.")
        session = secrets.token_hex(16)
        fake.sessions.add(session)
        response = web.json_response({"tunnel": TUNNEL, "admin": False})
        response.headers["Set-Cookie"] = f"{COOKIE}={session}; HttpOnly; SameSite=Strict; Path=/inspect/"
        return response

    @r.post("/inspect/logout")
    async def logout(request):
        fake.sessions.discard(request.cookies.get(COOKIE))
        return web.Response(status=204, headers={
            "Set-Cookie": f"{COOKIE}=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/inspect/"})

    @web.middleware
    async def guard(request, handler):
        if request.path.startswith("/inspect/api/") and not fake.who(request):
            return error(401, "Log in first.")
        response = await handler(request)
        response.headers.update(security_fields())
        return response

    @r.get("/inspect/api/session")
    async def session(request):
        return web.json_response({"tunnel": TUNNEL, "admin": False})

    @r.get("/inspect/api/exchanges")
    async def exchanges(request):
        limit = int(request.query.get("limit", "1000"))
        items = sorted(fake.exchanges.values(), key=lambda x: -x["id"])[:limit]
        return web.json_response({"tunnel": TUNNEL, "exchanges": [{k: x[k] for k in LIST_KEYS} for x in items]})

    @r.get("/inspect/api/exchanges/{id:\\d+}")
    async def one(request):
        found = fake.exchanges.get(int(request.match_info["id"]))
        return web.json_response(found) if found else error(404, "No such exchange is kept.")

    @r.post("/inspect/api/exchanges/{id:\\d+}/replay")
    async def replay(request):
        if not fake.origin_ok(request):
            return error(403, "This request did not come from the inspector's page.")
        found = fake.exchanges.get(int(request.match_info["id"]))
        if not found:
            return error(404, "No such exchange is kept.")
        edits = json.loads(await request.text() or "{}")
        again = dict(found, replay_of=found["id"], started="2026-12-16T07:08:00.000Z")
        again["method"] = edits.get("method", found["method"])
        again["target"] = edits.get("target", found["target"])
        return web.json_response({"id": fake.add(again)})

    @r.get("/inspect/api/events")
    async def events(request):
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        response.headers.update(security_fields())
        await response.prepare(request)
        queue = asyncio.Queue()
        fake.streams.append(queue)
        try:
            await response.write(b": keep-alive\n\n")
            while True:
                await response.write((await queue.get()).encode())
        finally:
            fake.streams.remove(queue)

    @r.get("/inspect/api/websockets")
    async def websockets(request):
        items = [{k: v for k, v in s.items() if k not in ("messages", "request_headers")}
                 for s in fake.websockets.values()]
        return web.json_response({"tunnel": TUNNEL, "websockets": items})

    @r.get("/inspect/api/websockets/{id:\\d+}")
    async def websocket(request):
        found = fake.websockets.get(int(request.match_info["id"]))
        return web.json_response(found) if found else error(404, "No such WebSocket is kept.")

    @r.post("/__fake/exchange")
    async def inject(request):
        return web.json_response({"id": fake.add(await request.json())})

    return r, guard


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    fake = Fake()
    table, guard = routes(fake)
    app = web.Application(middlewares=[guard])
    app.add_routes(table)

    async def serve():
        runner = web.AppRunner(app, handle_signals=True)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", args.port)
        await site.start()
        print(f"PORT {site._server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Event().wait()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
