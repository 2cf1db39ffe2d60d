"""The tunnel session against a fake server: hello, banner, pings, robustness, how a session ends,
and how failed connections are retried."""

import asyncio
import json
import time

import pytest
import websockets

from harness import TunnelServer, Vexor, make_test_ca, scenario

LOCAL_PORT = "3000"

BANNER = [
    "✓ Tunnel connected!",
    "",
    "🌐 Share this URL with others (clients, testers, etc.):",
    "   https://demo.example",
    "",
    "🖥️  Your local app is still on:",
    "   http://localhost:3000",
    "",
]


@pytest.fixture(scope="module")
def trusted_ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture(params=["ws", "wss"])
def transport(request, trusted_ca, env):
    """Server TLS context (None for ws) and the client environment that trusts it."""
    if request.param == "wss":
        env["SSL_CERT_FILE"] = trusted_ca.ca_file
        return trusted_ca.server_context(), env
    return None, env


def start_args(server_url: str) -> list:
    return ["start", LOCAL_PORT, "--server", server_url]


def stored_token(home) -> str:
    return json.loads((home / ".vexor" / "config.json").read_text())["token"]


def contains_run(lines: list, run: list) -> bool:
    return any(lines[i:i + len(run)] == run for i in range(len(lines) - len(run) + 1))


# ---------------------------------------------------------------------------------------------
# Connecting and the hello


@scenario
async def test_client_hello_is_the_first_frame_even_when_the_server_speaks_first(
        vexor_bin, transport, home):
    ssl_context, env = transport
    async with TunnelServer(ssl_context) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            conn = await server.accept()
            await conn.send_json({"type": "ping"})
            hello = await conn.recv_json()
            assert hello == {"type": "client_hello", "token": stored_token(home),
                             "local_port": int(LOCAL_PORT)}
            assert await conn.recv_frame() == '{"type":"pong"}'

            assert conn.path == "/ws"
            headers = {k.lower(): v for k, v in conn.request_headers.raw_items()}
            assert headers["host"] == server.url.split("://", 1)[1]
            for absent in ("sec-websocket-extensions", "sec-websocket-protocol", "user-agent",
                           "authorization", "cookie"):
                assert absent not in headers, f"unexpected {absent}: {headers[absent]}"
            assert v.out[0] == f"Connecting to server at {server.url}..."
            await v.kill()


@pytest.mark.parametrize("suffix, path", [("", "/ws"), ("/", "//ws"), ("/base", "/base/ws")])
@scenario
async def test_handshake_requests_the_server_url_path_plus_ws(vexor_bin, transport, suffix, path):
    ssl_context, env = transport
    async with TunnelServer(ssl_context) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url + suffix)) as v:
            conn = await server.accept()
            await conn.handshake()
            assert conn.path == path
            await v.wait_line("out", f"Connecting to server at {server.url + suffix}...")
            await v.kill()


@scenario
async def test_wss_to_an_ip_address_checks_the_address_in_the_certificate(vexor_bin, trusted_ca,
                                                                           env):
    env["SSL_CERT_FILE"] = trusted_ca.ca_file
    async with TunnelServer(trusted_ca.server_context()) as server:
        url = f"wss://127.0.0.1:{server.port}"
        async with Vexor(vexor_bin, env, *start_args(url)) as v:
            conn = await server.accept()
            await conn.handshake()
            assert conn.request_headers["Host"] == f"127.0.0.1:{server.port}"
            await v.wait_line("out", "✓ Tunnel connected!")
            await v.kill()


# ---------------------------------------------------------------------------------------------
# The message loop


@scenario
async def test_banner_is_printed_once_per_session(vexor_bin, transport):
    ssl_context, env = transport
    async with TunnelServer(ssl_context) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            conn = await server.accept()
            await conn.handshake()
            await conn.send_json({"type": "server_hello", "public_url": "https://other.example"})
            # The pong proves the second hello was read before it.
            await conn.send_json({"type": "ping"})
            assert await conn.recv_json() == {"type": "pong"}
            await v.wait_line("out", "   http://localhost:3000")
            assert contains_run(v.out, BANNER), v.output()
            assert v.out.count("✓ Tunnel connected!") == 1
            assert not any("other.example" in line for line in v.out)
            await v.kill()


@scenario
async def test_each_ping_gets_exactly_one_pong(vexor_bin, transport):
    ssl_context, env = transport
    async with TunnelServer(ssl_context) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            conn = await server.accept()
            await conn.handshake()
            for _ in range(3):
                await conn.send_json({"type": "ping", "id": 7})
            for _ in range(3):
                assert await conn.recv_frame() == '{"type":"pong"}'
            await conn.expect_no_frame(within=0.5)
            await v.kill()


@scenario
async def test_frames_that_are_not_messages_leave_the_session_running(vexor_bin, transport):
    ssl_context, env = transport
    async with TunnelServer(ssl_context) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            conn = await server.accept()
            await conn.handshake()
            for junk in ["not json", "{\"type\":\"ping\"", "{\"type\":\"Ping\"}",
                         "{\"type\":\"nonsense\"}", "[1,2,3]", "",
                         "{\"type\":\"client_hello\",\"token\":\"x\",\"local_port\":1}",
                         "{\"type\":\"pong\"}"]:
                await conn.send_text(junk)
            await conn.send_bytes(b"\x00\xff binary")
            await conn.send_bytes(b'{"type":"ping"}')  # a message only counts in a text frame
            await conn.send_json({"type": "ping"})
            assert await conn.recv_frame() == '{"type":"pong"}'
            await conn.expect_no_frame(within=0.3)
            assert v.err == []
            assert v.proc.returncode is None
            await v.kill()


@scenario
async def test_a_silent_server_keeps_the_session_open(vexor_bin, transport):
    ssl_context, env = transport
    async with TunnelServer(ssl_context) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            conn = await server.accept()
            assert (await conn.recv_json())["type"] == "client_hello"
            await conn.expect_no_frame(within=1.0)
            await conn.send_json({"type": "ping"})
            assert await conn.recv_json() == {"type": "pong"}
            assert v.out == [f"Connecting to server at {server.url}..."]
            assert v.err == []
            await v.kill()


def padded_ping(size: int) -> str:
    """A ping message of exactly `size` bytes."""
    head, tail = '{"type":"ping","pad":"', '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


@scenario
async def test_messages_over_16_mib_are_read_and_over_64_mib_end_the_session(vexor_bin, env):
    async with TunnelServer() as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            conn = await server.accept()
            await conn.handshake()
            await conn.send_text(padded_ping(20 << 20))
            assert await conn.recv_json() == {"type": "pong"}
            # A header announcing one byte more than 64 MiB is refused before any payload.
            too_long = (64 << 20) + 1
            await conn.send_raw(bytes([0x81, 127]) + too_long.to_bytes(8, "big"))
            assert await v.wait_exit() == 0
            assert len(v.err) == 1 and v.err[0].startswith("WebSocket error: "), v.output()


# ---------------------------------------------------------------------------------------------
# How a session ends


@scenario
async def test_server_close_ends_the_program_without_a_retry(vexor_bin, transport):
    ssl_context, env = transport
    async with TunnelServer(ssl_context) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            conn = await server.accept()
            await conn.handshake()
            await v.wait_line("out", "✓ Tunnel connected!")
            await conn.close()
            assert await v.wait_exit() == 0
            assert v.out[-1] == "Connection closed"
            assert not any("Reconnecting" in line for line in v.err), v.output()


@pytest.mark.parametrize("message, hint", [
    ("Tunnel already active for this token",
     ["⚠️  A tunnel with this token is already active.",
      "   Stop the existing tunnel first, or use 'vexor logout' to get a new token."]),
    ("Tunnel ALREADY ACTIVE", ["Connection rejected."]),
    ("invalid token", ["Connection rejected."]),
])
@scenario
async def test_server_error_is_reported_and_ends_the_program(vexor_bin, transport, message, hint):
    ssl_context, env = transport
    async with TunnelServer(ssl_context) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            conn = await server.accept()
            await conn.recv_json()
            # The server keeps the connection open: the client ends the session by itself.
            await conn.send_json({"type": "error", "message": message})
            assert await v.wait_exit() == 0
            assert v.err == [f"❌ Error: {message}", *hint]
            await conn.wait_closed()


# ---------------------------------------------------------------------------------------------
# Connections that cannot be established


@scenario
async def test_untrusted_certificate_is_a_connection_error_and_retried(vexor_bin, trusted_ca, env):
    env.pop("SSL_CERT_FILE", None)
    async with TunnelServer(trusted_ca.server_context()) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            line = await v.wait_line("err", "Connection error: ")
            assert "certificate" in line, v.output()
            await v.wait_line("err", lambda l: l == "Reconnecting in 1 seconds...")
            assert not any("Tunnel connected" in line for line in v.out)
            await v.kill()


@scenario
async def test_certificate_for_another_host_is_a_connection_error_and_retried(
        vexor_bin, trusted_ca, env):
    # The same CA signed both certificates: only the name they carry differs.
    env["SSL_CERT_FILE"] = trusted_ca.ca_file
    async with TunnelServer(trusted_ca.server_context(other_host=True)) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            line = await v.wait_line("err", "Connection error: ")
            assert "certificate" in line, v.output()
            await v.wait_line("err", lambda l: l == "Reconnecting in 1 seconds...")
            assert server.waiting == 0
            assert not any("Tunnel connected" in line for line in v.out)
            await v.kill()
    right = trusted_ca.server_context()
    server_names = []
    right.sni_callback = lambda _socket, name, _context: server_names.append(name)
    async with TunnelServer(right) as server:
        async with Vexor(vexor_bin, env, *start_args(server.url)) as v:
            conn = await server.accept()
            await conn.handshake()
            await v.wait_line("out", "✓ Tunnel connected!")
            assert server_names == ["localhost"]
            assert not any("Connection error" in line for line in v.err)
            await v.kill()


@scenario
async def test_unreachable_server_is_retried_after_growing_delays(vexor_bin, env, refused_port):
    url = f"ws://127.0.0.1:{refused_port}"
    async with Vexor(vexor_bin, env, *start_args(url)) as v:
        await v.wait_line("err", lambda l: l == "Reconnecting in 1 seconds...")
        first_retry_announced = time.monotonic()
        await v.wait_line("err", lambda l: l == "Reconnecting in 2 seconds...")
        assert time.monotonic() - first_retry_announced >= 0.9
        await v.kill()
    assert v.err[:4] == [v.err[0], "Reconnecting in 1 seconds...",
                         v.err[2], "Reconnecting in 2 seconds..."]
    assert v.err[0].startswith("Connection error: ") and v.err[2] == v.err[0]
    assert v.out[:2] == [f"Connecting to server at {url}..."] * 2


@scenario
async def test_other_scheme_with_a_port_fails_after_connecting(vexor_bin, env):
    connected = asyncio.Event()

    async def on_connect(reader, writer):
        connected.set()
        writer.close()

    listener = await asyncio.start_server(on_connect, "127.0.0.1", 0)
    port = listener.sockets[0].getsockname()[1]
    async with listener:
        async with Vexor(vexor_bin, env, *start_args(f"http://127.0.0.1:{port}")) as v:
            line = await v.wait_line("err", "Connection error: ")
            assert connected.is_set()
            assert line == "Connection error: URL scheme not supported"
            await v.wait_line("err", lambda l: l == "Reconnecting in 1 seconds...")
            await v.kill()


@pytest.mark.parametrize("url, error", [
    ("http://127.0.0.1", "URL scheme not supported"),
    ("", "invalid URL"),
    ("ws://127.0.0.1:99999", "invalid port number"),
])
@scenario
async def test_unusable_url_fails_before_connecting_and_is_retried(vexor_bin, env, url, error):
    async with Vexor(vexor_bin, env, *start_args(url)) as v:
        await v.wait_line("err", lambda l: l == "Reconnecting in 1 seconds...")
        assert v.err[0] == f"Connection error: {error}"
        assert v.out[0] == f"Connecting to server at {url}..."
        await v.kill()


# ---------------------------------------------------------------------------------------------
# Work started by a session does not outlive it


async def silent_local_http(seen: asyncio.Event):
    """A local application that reads a request and never answers."""
    async def on_connect(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        seen.set()
        await reader.read()  # until the client goes away
        writer.close()

    return await asyncio.start_server(on_connect, "127.0.0.1", 0)


async def silent_local_websocket(seen: asyncio.Event):
    """A local WebSocket application that accepts and never sends."""
    async def on_connect(ws, _path=None):
        seen.set()
        await ws.wait_closed()

    return await websockets.serve(on_connect, "127.0.0.1", 0)


@pytest.mark.parametrize("local_app, opening", [
    (silent_local_http, {"type": "proxy_request", "request_id": "r1", "method": "GET",
                         "path": "/slow", "headers": [], "body_b64": ""}),
    (silent_local_websocket, {"type": "websocket_upgrade", "ws_id": "w1", "path": "/",
                              "query": "", "headers": []}),
])
@scenario
async def test_a_closed_session_ends_the_program_despite_pending_local_work(
        vexor_bin, env, local_app, opening):
    seen = asyncio.Event()
    local = await local_app(seen)
    local_port = local.sockets[0].getsockname()[1]
    async with local, TunnelServer() as server:
        async with Vexor(vexor_bin, env, "start", str(local_port), "--server", server.url) as v:
            conn = await server.accept()
            await conn.handshake()
            await conn.send_json(opening)
            await asyncio.wait_for(seen.wait(), 20)
            await conn.close()
            assert await v.wait_exit() == 0
            assert v.out[-1] == "Connection closed"
