#!/usr/bin/env python3
"""The demo's local web application: a page, a form that posts, and a WebSocket echo.

    demo_app.py PORT                 serve on 127.0.0.1:PORT until interrupted
    demo_app.py --probe URL          check a running copy through URL (a tunnel's public URL):
                                     the page, the form and a WebSocket round trip; exit 0 if all
                                     three work
"""

import asyncio
import html
import sys
import urllib.parse

import aiohttp
from aiohttp import web

PAGE = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Hello from your machine</title>
<style>body{{font-family:system-ui,sans-serif;max-width:40em;margin:3em auto;padding:0 1em}}
#log{{background:#f4f4f4;padding:.5em;min-height:4em;white-space:pre-wrap}}</style></head>
<body>
<h1>Hello from your machine</h1>
<p>This page is served by a small application on your own computer, reached through a vexor
tunnel.</p>
<h2>A form</h2>
<form method="post" action="/form"><label>Your name <input name="name" value="visitor"></label>
<button>Send</button></form>
<h2>A WebSocket echo</h2>
<p><input id="text" value="hello"> <button id="send" disabled>Send</button></p>
<div id="log"></div>
<script>
const log = (line) => {{ document.getElementById("log").textContent += line + "\\n"; }};
const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
ws.onopen = () => {{ document.getElementById("send").disabled = false; log("connected"); }};
ws.onmessage = (event) => log("echo: " + event.data);
ws.onclose = () => log("closed");
document.getElementById("send").onclick = () => ws.send(document.getElementById("text").value);
</script>
</body>
</html>
"""


async def page(_request):
    return web.Response(text=PAGE.format(), content_type="text/html")


async def form(request):
    data = await request.post()
    name = html.escape(str(data.get("name", "")))
    return web.Response(text=f"<!doctype html><title>Thanks</title><p>Thanks, {name}!</p>"
                             f"<p><a href=\"/\">Back</a></p>", content_type="text/html")


async def echo(request):
    ws = web.WebSocketResponse()
    await ws.prepare(request)
    async for message in ws:
        if message.type == aiohttp.WSMsgType.TEXT:
            await ws.send_str(message.data)
        elif message.type == aiohttp.WSMsgType.BINARY:
            await ws.send_bytes(message.data)
    return ws


def serve(port: int) -> None:
    app = web.Application()
    app.router.add_get("/", page)
    app.router.add_post("/form", form)
    app.router.add_get("/ws", echo)
    print(f"demo application on http://127.0.0.1:{port}", flush=True)
    web.run_app(app, host="127.0.0.1", port=port, print=None, access_log=None)


async def probe(url: str) -> None:
    """The three round trips through `url`; raises on the first that fails."""
    parts = urllib.parse.urlsplit(url)
    # Names under .localhost are loopback; the resolver need not know them.
    base = f"{parts.scheme}://127.0.0.1:{parts.port or (443 if parts.scheme == 'https' else 80)}"
    headers = {"Host": parts.netloc}
    async with aiohttp.ClientSession() as session:
        async with session.get(base + "/", headers=headers) as r:
            assert r.status == 200 and "Hello from your machine" in await r.text(), r.status
        print("page: ok")
        async with session.post(base + "/form", data={"name": "vexor"}, headers=headers) as r:
            assert "Thanks, vexor!" in await r.text(), r.status
        print("form: ok")
        ws_base = base.replace("http", "ws", 1)
        async with session.ws_connect(ws_base + "/ws", headers=headers) as ws:
            # Sent the moment the visitor's side is open, as a page does: the tunnel holds it
            # until its own connection to this application is open.
            await ws.send_str("round trip")
            assert (await ws.receive(timeout=20)).data == "round trip"
        print("websocket: ok")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--probe":
        asyncio.run(probe(sys.argv[2]))
    elif len(sys.argv) == 2 and sys.argv[1].isdigit():
        serve(int(sys.argv[1]))
    else:
        sys.exit(__doc__)
