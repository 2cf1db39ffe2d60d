"""What a visitor's head may say at the public edge: one valid Host (or an absolute-form target's
own authority) names the tunnel, forwarding fields are the server's alone, and a WebSocket
handshake is refused unless it is one to accept."""

from __future__ import annotations

import asyncio

from edge_rig import exchange, parse_replies, public_edge
from harness import DEFAULT_TIMEOUT, scenario

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def get(target: str, *fields: str, version: str = "1.1") -> bytes:
    return (f"GET {target} HTTP/{version}\r\n" + "".join(f"{f}\r\n" for f in fields) +
            "Connection: close\r\n\r\n").encode("latin-1")


@scenario
async def test_one_host_names_the_tunnel(vexor_bin, server_bin, env, tmp_path):
    async with public_edge(vexor_bin, server_bin, env, tmp_path, tunnels=2) as edge:
        a, b = (edge.host(i).decode() for i in range(2))
        port = edge.server.port
        own = f"127.0.0.1:{port}"
        name = edge.names[0]
        # (case, the request for marker m, its status, the Host the application is told of or
        # None when nothing reaches it)
        cases = [
            ("host", lambda m: get(f"/{m}", f"Host: {a}"), 200, a),
            ("trailing-dot-upper-case",
             lambda m: get(f"/{m}", f"Host: {name.upper()}.LOCALHOST.:{port}"), 200,
             f"{name.upper()}.LOCALHOST.:{port}"),
            ("two-hosts", lambda m: get(f"/{m}", f"Host: {a}", f"Host: {a}"), 400, None),
            ("two-different-hosts", lambda m: get(f"/{m}", f"Host: {a}", f"Host: {b}"), 400,
             None),
            ("port-not-digits", lambda m: get(f"/{m}", f"Host: {name}.localhost:abc"), 400, None),
            ("port-too-large",
             lambda m: get(f"/{m}", f"Host: {name}.localhost:99999999999"), 400, None),
            ("userinfo-look-alike", lambda m: get(f"/{m}", f"Host: {a}@{b}"), 400, None),
            ("no-host", lambda m: get(f"/{m}"), 400, None),
            ("absolute-form-names-the-tunnel",
             lambda m: get(f"http://{a}/{m}", f"Host: {own}"), 200, own),
            ("absolute-form-names-the-server",
             lambda m: get(f"http://{own}/{m}", f"Host: {a}"), 404, None),
            ("absolute-form-and-host-disagree",
             lambda m: get(f"http://{b}/{m}", f"Host: {a}"), 400, None),
            ("absolute-form-with-userinfo",
             lambda m: get(f"http://user@{a}/{m}", f"Host: {a}"), 400, None),
        ]
        outcomes, expected = {}, {}
        for i, (case, make, status, host) in enumerate(cases):
            marker = f"h{i}"
            replies = await exchange(port, make(marker))
            received = edge.received(f"/{marker}".encode())
            told = [v.decode() for r in received for n, v in r.headers
                    if n.lower() == b"x-forwarded-host"]
            outcomes[case] = ([s for s, _, _ in replies], told)
            expected[case] = ([status], [host] if host else [])
        wrong = {case: got for case, got in outcomes.items() if got != expected[case]}
        assert not wrong, f"(statuses, X-Forwarded-Host the application got): {wrong}"


@scenario
async def test_forwarding_fields_are_the_servers(vexor_bin, server_bin, env, tmp_path):
    async with public_edge(vexor_bin, server_bin, env, tmp_path) as edge:
        a = edge.host().decode()
        forged = [
            ("Forwarded", "for=203.0.113.9;host=evil.example;proto=https"),
            ("X-Real-IP", "203.0.113.9"),
            ("X-Forwarded-Port", "443"),
            ("X-Forwarded-Prefix", "/admin"),
            ("X-Forwarded-Server", "evil.example"),
            ("X-Forwarded-Proto", "https"),
            ("X-Forwarded-Host", "evil.example"),
            ("X_Forwarded_For", "203.0.113.10"),
            ("X_Forwarded_Host", "evil.example"),
            ("X_Forwarded_Proto", "https"),
            ("X_Real_IP", "203.0.113.11"),
            ("X-Forwarded-For", "198.51.100.7"),
            ("X-Request-Id", "kept"),
        ]
        replies = await exchange(edge.server.port,
                                 get("/fields", f"Host: {a}", *(f"{n}: {v}" for n, v in forged)))
        assert [s for s, _, _ in replies] == [200]
        (request,) = edge.received(b"/fields")
        # The client writes field names in lower case.
        got = [(n.decode().lower(), v.decode()) for n, v in request.headers]
        forwarding = [(n, v) for n, v in got if "forward" in n or "real" in n]
        # Only the server's own, the visitor's X-Forwarded-For kept ahead of its address.
        assert forwarding == [("x-forwarded-for", "198.51.100.7, 127.0.0.1"),
                              ("x-forwarded-proto", "http"), ("x-forwarded-host", a)], got
        assert ("x-request-id", "kept") in got


async def handshake(port: int, data: bytes):
    """The first reply to `data`: (status, headers). Unless it is 101, the server must then close
    the connection."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(data)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), DEFAULT_TIMEOUT)
        (status, headers, _), = parse_replies(head)
        if status != 101:
            await asyncio.wait_for(reader.read(), DEFAULT_TIMEOUT)
        return status, headers
    finally:
        writer.close()


@scenario
async def test_websocket_handshakes_are_checked(vexor_bin, server_bin, env, tmp_path):
    async with public_edge(vexor_bin, server_bin, env, tmp_path) as edge:
        a = edge.host().decode()
        upgrade = ("Upgrade: websocket", "Connection: Upgrade")

        def opening(target, *fields):
            return (f"GET {target} HTTP/1.1\r\nHost: {a}\r\n" +
                    "".join(f"{f}\r\n" for f in (*upgrade, *fields)) + "\r\n").encode()

        version = "Sec-WebSocket-Version: 13"
        # (case, the handshake for marker m, its status, whether the application is asked)
        cases = [
            ("valid", lambda m: opening(f"/{m}", f"Sec-WebSocket-Key: {KEY}", version), 101,
             True),
            ("key-not-16-bytes", lambda m: opening(f"/{m}", "Sec-WebSocket-Key: abc", version),
             400, False),
            ("two-keys",
             lambda m: opening(f"/{m}", f"Sec-WebSocket-Key: {KEY}",
                               "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==", version),
             400, False),
            ("no-key", lambda m: opening(f"/{m}", version), 400, False),
            ("version-8",
             lambda m: opening(f"/{m}", f"Sec-WebSocket-Key: {KEY}", "Sec-WebSocket-Version: 8"),
             426, False),
            ("no-version", lambda m: opening(f"/{m}", f"Sec-WebSocket-Key: {KEY}"), 426, False),
            ("target-not-a-path",
             lambda m: opening(f"@127.0.0.1:{edge.server.port}/{m}", f"Sec-WebSocket-Key: {KEY}",
                               version),
             400, False),
        ]
        outcomes, expected = {}, {}
        for i, (case, make, status, asked) in enumerate(cases):
            before = len(edge.app.requests)
            got, headers = await handshake(edge.server.port, make(f"w{i}"))
            if got == 426:
                assert ("Sec-WebSocket-Version", "13") in headers, headers
            if got == 101:
                # The visitor's upgrade is answered first; the application is asked after.
                await edge.app.wait_requests(before + 1)
            outcomes[case] = (got, len(edge.app.requests) > before)
            expected[case] = (status, asked)
        wrong = {case: got for case, got in outcomes.items() if got != expected[case]}
        assert not wrong, f"(status, whether the application was asked): {wrong}"
