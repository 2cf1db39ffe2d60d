"""Relayed WebSocket connections: a real local WebSocket application joined through vexor to the
fake tunnel server, messages both ways, how each side ends a bridge, failures to connect, and
what many bridges cost."""

import asyncio
import base64
import errno
import pathlib
import resource
import socket
import struct
from http import HTTPStatus
from typing import Optional

import pytest
import websockets
import websockets.exceptions

from harness import LOOPBACK_ADDRESSES, LoopbackPort, TunnelServer, Vexor, scenario

TIMEOUT = 20.0


# ---------------------------------------------------------------------------------------------
# The local application and the messages around it


class LocalApp:
    """A WebSocket application on `host` (127.0.0.1 unless told otherwise; a LoopbackPort). Every
    handshake request is recorded in `requests` (path with query, headers); each opened
    connection is handed to the test by `accept()`. With `gate`, handshakes wait until the gate
    is set; a handshake for a path in `refused` is then answered with 403."""

    def __init__(self, gate: Optional[asyncio.Event] = None, host: str = "127.0.0.1",
                 refused: tuple = ()):
        self._gate = gate
        self._host = host
        self._refused = refused
        self._server = None
        self._held: Optional[LoopbackPort] = None
        self._opened: asyncio.Queue = asyncio.Queue()
        self._requested: asyncio.Queue = asyncio.Queue()
        self.requests: list = []
        self.port = 0

    async def _process_request(self, path, headers):
        self.requests.append((path, headers))
        self._requested.put_nowait(path)
        if self._gate is not None:
            await self._gate.wait()
        if path in self._refused:
            return HTTPStatus.FORBIDDEN, [], b"refused\n"
        return None  # go on with the handshake

    async def _handle(self, ws, _path=None):
        await self._opened.put(ws)
        await ws.wait_closed()

    async def __aenter__(self) -> "LocalApp":
        self._held = LoopbackPort()
        self._server = await websockets.serve(
            self._handle, sock=self._held.take(self._host), process_request=self._process_request,
            ping_interval=None, max_size=None, max_queue=None, compression=None)
        self.port = self._held.port
        return self

    async def __aexit__(self, *exc) -> None:
        self._server.close()
        await self._server.wait_closed()
        self._held.close()

    async def accept(self, timeout: float = TIMEOUT):
        """The next connection whose handshake has completed."""
        try:
            return await asyncio.wait_for(self._opened.get(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"no local connection within {timeout} s") from None

    async def requested(self, timeout: float = TIMEOUT) -> str:
        """The path of the next handshake request, as soon as it arrives."""
        try:
            return await asyncio.wait_for(self._requested.get(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"no handshake request within {timeout} s") from None


def upgrade(ws_id: str, path: str = "/ws", query: str = "", headers=()) -> dict:
    return {"type": "websocket_upgrade", "ws_id": ws_id, "path": path, "query": query,
            "headers": [list(h) for h in headers]}


def ws_message(ws_id: str, payload: bytes, is_binary: bool) -> dict:
    return {"type": "websocket_message", "ws_id": ws_id,
            "message_b64": base64.b64encode(payload).decode(), "is_binary": is_binary}


def ws_close(ws_id: str) -> dict:
    return {"type": "websocket_close", "ws_id": ws_id}


async def recv(ws, timeout: float = TIMEOUT):
    """The next message the local application receives."""
    try:
        return await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        raise AssertionError(f"nothing reached the local application within {timeout} s") from None


async def expect_local_close(ws, timeout: float = TIMEOUT) -> None:
    """Asserts that the local connection ends with a close and no further message."""
    with pytest.raises(websockets.exceptions.ConnectionClosed):
        message = await recv(ws, timeout)
        raise AssertionError(f"unexpected message before the close: {message!r}")


def vexor_for(vexor_bin, env, server: TunnelServer, port: int) -> Vexor:
    """vexor forwarding to local `port` through `server`."""
    return Vexor(vexor_bin, env, "start", str(port), "--server", server.url)


async def session(server: TunnelServer, v: Vexor):
    """The server's side of vexor's session, once the hello is done."""
    conn = await server.accept()
    await conn.handshake()
    await v.wait_line("out", "Tunnel connected!")
    return conn


async def open_bridge(conn, app: LocalApp, ws_id: str, **fields):
    """Opens a bridge and returns the local side once the bridge relays: the application's
    "ready" reaching the server proves that its local connection is open and its pumps run."""
    await conn.send_json(upgrade(ws_id, **fields))
    local = await app.accept()
    await local.send("ready")
    assert await conn.recv_json() == ws_message(ws_id, b"ready", False)
    return local


async def round_trip(conn) -> None:
    """A protocol ping answered: every message sent before it has been handled by the session."""
    await conn.send_json({"type": "ping"})
    assert await conn.recv_frame() == '{"type":"pong"}'


def open_sockets(pid: int) -> int:
    fd_dir = pathlib.Path(f"/proc/{pid}/fd")
    count = 0
    for fd in fd_dir.iterdir():
        try:
            if fd.readlink().name.startswith("socket:"):
                count += 1
        except FileNotFoundError:
            pass
    return count


async def wait_for_sockets(pid: int, expected: int, timeout: float = TIMEOUT) -> None:
    """Waits until vexor holds `expected` sockets: the kernel is the only witness of a released
    local connection, so its fd table is polled."""
    deadline = asyncio.get_running_loop().time() + timeout
    while open_sockets(pid) != expected:
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError(f"vexor holds {open_sockets(pid)} sockets, expected {expected}")
        await asyncio.sleep(0.01)


async def end_session(v: Vexor, conn) -> None:
    """Closes the tunnel; with every bridge ended, vexor exits with status 0."""
    await conn.close()
    assert await v.wait_exit() == 0, v.output()


# ---------------------------------------------------------------------------------------------
# Messages both ways


@scenario
async def test_messages_are_relayed_both_ways_byte_for_byte(vexor_bin, env):
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            local = await open_bridge(conn, app, "w1")

            # local -> server: text as the Base64 of its UTF-8 bytes, binary as is.
            for payload in ["héllo ✓ 😀", b"\x00\xff\x10binary"]:
                await local.send(payload)
                binary = isinstance(payload, bytes)
                raw = payload if binary else payload.encode()
                assert await conn.recv_json() == ws_message("w1", raw, binary)
            await local.send(b"")
            await local.send("")
            assert await conn.recv_frame() == (
                '{"type":"websocket_message","ws_id":"w1","message_b64":"","is_binary":true}')
            assert await conn.recv_frame() == (
                '{"type":"websocket_message","ws_id":"w1","message_b64":"","is_binary":false}')

            # server -> local, including text that is not valid UTF-8.
            cases = [
                (b"gr\xc3\xbc\xc3\x9fe \xe2\x9c\x93", False, "grüße ✓"),
                (b"\x00\xff\x10binary", True, b"\x00\xff\x10binary"),
                (b"", True, b""),
                (b"", False, ""),
                (b"a\xffb\xe2\x82", False, "a\ufffdb\ufffd"),
                (b"a\xffb\xe2\x82", True, b"a\xffb\xe2\x82"),
            ]
            for raw, binary, expected in cases:
                await conn.send_json(ws_message("w1", raw, binary))
                assert await recv(local) == expected

            # Order is kept in both directions under a burst.
            for i in range(200):
                await conn.send_json(ws_message("w1", f"s{i}".encode(), False))
            for i in range(200):
                assert await recv(local) == f"s{i}"
            for i in range(200):
                await local.send(f"l{i}")
            for i in range(200):
                assert await conn.recv_json() == ws_message("w1", f"l{i}".encode(), False)

            # A large binary message, both ways.
            big = bytes(range(256)) * 4096
            await local.send(big)
            assert await conn.recv_json() == ws_message("w1", big, True)
            await conn.send_json(ws_message("w1", big, True))
            assert await recv(local) == big

            await local.close()
            assert await conn.recv_json() == ws_close("w1")
            await end_session(v, conn)


@scenario
async def test_pings_from_the_application_are_answered_and_not_relayed(vexor_bin, env):
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            local = await open_bridge(conn, app, "w1")
            pong = await local.ping(b"are you there")
            await asyncio.wait_for(pong, TIMEOUT)
            await local.pong(b"unsolicited")
            await local.send("after")
            # The next frame for the server is the message: neither ping nor pong was relayed.
            assert await conn.recv_json() == ws_message("w1", b"after", False)
            await local.close()
            assert await conn.recv_json() == ws_close("w1")
            await end_session(v, conn)


# ---------------------------------------------------------------------------------------------
# The local URL and the handshake


@scenario
async def test_local_url_is_port_path_and_query_as_given(vexor_bin, env):
    cases = [
        # (path, query, path the application sees, URL suffix in the progress line)
        ("/ws", "", "/ws", "/ws"),
        ("/ws", "a=1", "/ws?a=1", "/ws?a=1"),
        ("/ws", "?x", "/ws??x", "/ws??x"),
        ("/chat/room%201", "a=1&b=%20", "/chat/room%201?a=1&b=%20", "/chat/room%201?a=1&b=%20"),
        ("", "", "/", ""),
        ("", "q=1", "/?q=1", "?q=1"),
    ]
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            for i, (path, query, seen, suffix) in enumerate(cases):
                ws_id = f"u{i}"
                local = await open_bridge(conn, app, ws_id, path=path, query=query)
                assert local.path == seen
                await v.wait_line(
                    "err", f"Connecting to local WebSocket: ws://localhost:{app.port}{suffix}")
                await local.close()
                assert await conn.recv_json() == ws_close(ws_id)
            assert [p for p, _ in app.requests] == [seen for _, _, seen, _ in cases]
            await end_session(v, conn)


@scenario
async def test_visitor_headers_never_reach_the_application(vexor_bin, env):
    visitor_headers = [("cookie", "session=secret"), ("authorization", "Bearer token"),
                       ("origin", "https://visitor.example"), ("x-forwarded-for", "203.0.113.9"),
                       ("sec-websocket-protocol", "chat"),
                       ("sec-websocket-extensions", "permessage-deflate")]
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            local = await open_bridge(conn, app, "w1", headers=visitor_headers)
            names = {name.lower() for name in local.request_headers.keys()}
            for name, _ in visitor_headers:
                assert name not in names
            assert names <= {"host", "upgrade", "connection", "sec-websocket-key",
                             "sec-websocket-version"}, names
            assert local.request_headers["host"] == f"localhost:{app.port}"
            assert local.subprotocol is None
            await local.close()
            assert await conn.recv_json() == ws_close("w1")
            await end_session(v, conn)


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
@scenario
async def test_application_on_either_loopback_address_is_reached(vexor_bin, env, host):
    """The hosts file may name only one of the two loopback addresses for localhost; the other
    is tried as well."""
    async with TunnelServer() as server, LocalApp(host=host) as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            local = await open_bridge(conn, app, "w1")
            assert local.local_address[0] == host
            await conn.send_json(ws_message("w1", b"to the application", False))
            assert await recv(local) == "to the application"
            await local.close()
            assert await conn.recv_json() == ws_close("w1")
            assert not any("Error handling WebSocket upgrade" in line for line in v.err)
            await end_session(v, conn)


@pytest.mark.parametrize("host", LOOPBACK_ADDRESSES)
@scenario
async def test_the_applications_port_is_held_on_the_other_loopback_address(host):
    """vexor also tries the address the application does not listen on: there, no server of a
    test running beside this one may take the port and answer in the application's place, and a
    connection is refused at once."""
    other = next(address for address in LOOPBACK_ADDRESSES if address != host)
    family = socket.AF_INET6 if ":" in other else socket.AF_INET
    async with LocalApp(host=host) as app:
        with socket.socket(family, socket.SOCK_STREAM) as stranger:
            stranger.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as asyncio's servers
            with pytest.raises(OSError) as taken:
                stranger.bind((other, app.port))
            assert taken.value.errno == errno.EADDRINUSE
        with pytest.raises(ConnectionRefusedError):
            await asyncio.open_connection(other, app.port)


# ---------------------------------------------------------------------------------------------
# How a bridge ends


@scenario
async def test_close_from_the_application_reaches_the_server_without_code_or_reason(
        vexor_bin, env):
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            base = open_sockets(v.pid)
            local = await open_bridge(conn, app, "w1")
            await local.send("last words")
            await local.close(4001, "going away")
            assert await conn.recv_frame() == '{"type":"websocket_message","ws_id":"w1",' \
                '"message_b64":"bGFzdCB3b3Jkcw==","is_binary":false}'
            assert await conn.recv_frame() == '{"type":"websocket_close","ws_id":"w1"}'
            # The bridge has forgotten the ws_id: a late message is dropped, and the local
            # connection is released.
            await conn.send_json(ws_message("w1", b"too late", False))
            await round_trip(conn)
            await wait_for_sockets(v.pid, base)
            assert not any("WebSocket error from local server" in line for line in v.err)
            await end_session(v, conn)


@scenario
async def test_close_from_the_server_reaches_the_application_and_its_answer_comes_back(
        vexor_bin, env):
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            base = open_sockets(v.pid)
            local = await open_bridge(conn, app, "w1")
            await conn.send_json(ws_message("w1", b"before close", False))
            await conn.send_json(ws_close("w1"))
            await conn.send_json(ws_message("w1", b"after close", False))
            assert await recv(local) == "before close"
            await expect_local_close(local)
            assert local.close_code == 1005  # a close frame without status code
            assert local.close_reason == ""
            # The application answered the close (websockets does so by itself).
            assert await conn.recv_frame() == '{"type":"websocket_close","ws_id":"w1"}'
            await wait_for_sockets(v.pid, base)
            await end_session(v, conn)


@scenario
async def test_reset_by_the_application_prints_an_error_and_sends_no_close(vexor_bin, env):
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            base = open_sockets(v.pid)
            local = await open_bridge(conn, app, "w1")
            sock = local.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            local.transport.abort()  # with a zero linger time: RST, not FIN
            await v.wait_line("err", "WebSocket error from local server: ")
            await wait_for_sockets(v.pid, base)
            # No websocket_close was sent: the next frame is the answer to this ping.
            await round_trip(conn)
            await end_session(v, conn)


@scenario
async def test_end_of_stream_from_the_application_is_silent(vexor_bin, env):
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            base = open_sockets(v.pid)
            local = await open_bridge(conn, app, "w1")
            local.transport.close()  # FIN without a close frame
            await wait_for_sockets(v.pid, base)
            await round_trip(conn)
            assert not any("WebSocket error from local server" in line for line in v.err)
            await end_session(v, conn)


# ---------------------------------------------------------------------------------------------
# Failures to open, and messages without a bridge


@scenario
async def test_nothing_listening_prints_both_lines_and_sends_nothing(vexor_bin, env,
                                                                    refused_port):
    port = refused_port
    async with TunnelServer() as server:
        async with vexor_for(vexor_bin, env, server, port) as v:
            conn = await session(server, v)
            await conn.send_json(upgrade("w1", "/ws"))
            await v.wait_line("err", f"Connecting to local WebSocket: ws://localhost:{port}/ws")
            line = await v.wait_line("err", "Error handling WebSocket upgrade: ")
            assert len(line) > len("Error handling WebSocket upgrade: ")
            # Nothing about w1 reaches the server: the next frame answers this ping.
            await conn.send_json(ws_message("w1", b"nobody", False))
            await round_trip(conn)
            await end_session(v, conn)


@scenario
async def test_paths_that_could_leave_the_local_application_are_refused_before_connecting(
        vexor_bin, env):
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            refused = [
                # (ws_id, path, query, the URL as the progress line shows it)
                ("bad1", "abc", "", "abc"),
                ("bad2", "@elsewhere.example", "", "@elsewhere.example"),
                ("bad3", "/a\r\nx-injected: 1", "", "/a\\x0d\\x0ax-injected: 1"),
                ("bad4", "/ws", "a=1 HTTP/1.1\r\nx: 1", "/ws?a=1 HTTP/1.1\\x0d\\x0ax: 1"),
            ]
            for ws_id, path, query, shown in refused:
                await conn.send_json(upgrade(ws_id, path, query))
                await v.wait_line(
                    "err", f"Connecting to local WebSocket: ws://localhost:{app.port}{shown}")
            await v.wait_line("err", "Error handling WebSocket upgrade: ", count=4)
            # The next connection the application sees is the good one.
            local = await open_bridge(conn, app, "good", path="/fine")
            assert [p for p, _ in app.requests] == ["/fine"]
            await local.close()
            assert await conn.recv_json() == ws_close("good")
            await end_session(v, conn)


@scenario
async def test_replaced_id_goes_to_the_newer_bridge_only(vexor_bin, env):
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            base = open_sockets(v.pid)
            older = await open_bridge(conn, app, "w1")
            newer = await open_bridge(conn, app, "w1")
            await conn.send_json(ws_message("w1", b"to the newer", False))
            assert await recv(newer) == "to the newer"

            # The older bridge's writer has ended, but its reader still relays.
            await older.send("from the older")
            assert await conn.recv_json() == ws_message("w1", b"from the older", False)
            await older.close()
            assert await conn.recv_json() == ws_close("w1")
            await expect_local_close(older)  # nothing from the server ever reached it

            # The older bridge's clean-up has left the newer registration in place.
            await conn.send_json(ws_message("w1", b"still the newer", False))
            assert await recv(newer) == "still the newer"
            await newer.close()
            assert await conn.recv_json() == ws_close("w1")
            await wait_for_sockets(v.pid, base)
            await end_session(v, conn)


# ---------------------------------------------------------------------------------------------
# What arrives while a bridge connects to the application
#
# The server accepts a visitor's upgrade before it sends websocket_upgrade, so a visitor may speak
# at once; the gated application holds the bridge in its local handshake meanwhile.


@scenario
async def test_messages_while_connecting_are_delivered_in_order_before_later_ones(vexor_bin, env):
    gate = asyncio.Event()
    async with TunnelServer() as server, LocalApp(gate) as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            # Never opened: dropped, and nothing is held for it.
            await conn.send_json(ws_message("never-opened", b"x", False))
            await conn.send_json(ws_close("never-opened"))

            await conn.send_json(upgrade("w1"))
            assert await app.requested() == "/ws"  # the bridge is connecting now
            held = [(b"first", False, "first"), (b"\x00second\xff", True, b"\x00second\xff"),
                    (b"th\xffird", False, "th\ufffdird")]
            for raw, binary, _ in held:
                await conn.send_json(ws_message("w1", raw, binary))
            await round_trip(conn)  # all three were handled while the handshake waits
            gate.set()
            local = await app.accept()
            await conn.send_json(ws_message("w1", b"after the handshake", False))
            for _, _, expected in held:
                assert await recv(local) == expected
            assert await recv(local) == "after the handshake"

            await local.send("answer")
            assert await conn.recv_json() == ws_message("w1", b"answer", False)
            await local.close()
            assert await conn.recv_json() == ws_close("w1")
            await end_session(v, conn)


@pytest.mark.parametrize("held", [[], [b"last words"]], ids=["nothing-held", "message-held"])
@scenario
async def test_close_while_connecting_closes_the_local_connection_once_open(vexor_bin, env,
                                                                          held):
    gate = asyncio.Event()
    async with TunnelServer() as server, LocalApp(gate) as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            base = open_sockets(v.pid)
            await conn.send_json(upgrade("w1"))
            await app.requested()
            for payload in held:
                await conn.send_json(ws_message("w1", payload, False))
            await conn.send_json(ws_close("w1"))
            await conn.send_json(ws_message("w1", b"after close", False))
            await round_trip(conn)
            gate.set()
            local = await app.accept()
            # What came before the close, then the close; nothing after it.
            for payload in held:
                assert await recv(local) == payload.decode()
            await expect_local_close(local)
            assert local.close_code == 1005
            # The application answered the close; its answer is the bridge's last word.
            assert await conn.recv_json() == ws_close("w1")
            await wait_for_sockets(v.pid, base)
            await round_trip(conn)
            await end_session(v, conn)


@scenario
async def test_failed_local_handshake_discards_what_waited_and_sends_nothing(vexor_bin, env):
    gate = asyncio.Event()
    async with TunnelServer() as server, LocalApp(gate, refused=("/refused",)) as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            await conn.send_json(upgrade("w1", "/refused"))
            await app.requested()
            await conn.send_json(ws_message("w1", b"held in vain", False))
            await round_trip(conn)
            gate.set()
            await v.wait_line("err", "Error handling WebSocket upgrade: ")
            # Nothing about w1 reaches the server: the next frame answers this ping.
            await conn.send_json(ws_message("w1", b"nobody", False))
            await round_trip(conn)

            # The same ws_id opened again starts from an empty queue.
            await conn.send_json(upgrade("w1", "/again"))
            await conn.send_json(ws_message("w1", b"fresh", False))
            local = await app.accept()
            assert await recv(local) == "fresh"
            await local.close()
            assert await conn.recv_json() == ws_close("w1")
            await end_session(v, conn)


@scenario
async def test_upgrade_again_while_connecting_gives_each_bridge_its_own_messages(vexor_bin,
                                                                                 env):
    gate = asyncio.Event()
    async with TunnelServer() as server, LocalApp(gate) as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            await conn.send_json(upgrade("w1", "/older"))
            assert await app.requested() == "/older"
            await conn.send_json(ws_message("w1", b"to the older", False))
            await conn.send_json(upgrade("w1", "/newer"))
            assert await app.requested() == "/newer"
            await conn.send_json(ws_message("w1", b"to the newer", False))
            await round_trip(conn)
            gate.set()
            by_path = {}
            for _ in range(2):
                local = await app.accept()
                by_path[local.path] = local
            assert await recv(by_path["/older"]) == "to the older"
            assert await recv(by_path["/newer"]) == "to the newer"
            # The older registration was replaced: later messages go to the newer bridge only.
            await conn.send_json(ws_message("w1", b"later", False))
            assert await recv(by_path["/newer"]) == "later"
            for path in ("/newer", "/older"):
                await by_path[path].close()
                assert await conn.recv_json() == ws_close("w1")
            await end_session(v, conn)


# ---------------------------------------------------------------------------------------------
# Many bridges


def vm_rss_kib(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def sanitized(pid: int) -> bool:
    """True when vexor runs under a sanitizer, whose allocator keeps freed memory on purpose."""
    maps = pathlib.Path(f"/proc/{pid}/maps").read_text()
    return any(name in maps for name in ("libasan", "libtsan", "libubsan"))


def raise_fd_limit(needed: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            pytest.skip(f"needs {needed} file descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


async def many_bridges(conn, app: LocalApp, count: int, prefix: str) -> None:
    """Opens `count` bridges at once, relays one message each way on every one, and closes
    them all from the server side."""
    ids = [f"{prefix}{i}" for i in range(count)]
    for ws_id in ids:
        await conn.send_json(upgrade(ws_id, f"/{ws_id}"))
    locals_by_id = {}
    for _ in ids:
        local = await app.accept()
        locals_by_id[local.path[1:]] = local
    assert sorted(locals_by_id) == sorted(ids)

    for ws_id, local in locals_by_id.items():
        await local.send(f"hello from {ws_id}")
    relayed = set()
    for _ in ids:
        message = await conn.recv_json()
        assert message == ws_message(message["ws_id"], f"hello from {message['ws_id']}".encode(),
                                     False)
        relayed.add(message["ws_id"])
    assert relayed == set(ids)

    for ws_id in ids:
        await conn.send_json(ws_message(ws_id, f"hello to {ws_id}".encode(), False))
    received = await asyncio.gather(*(recv(locals_by_id[ws_id]) for ws_id in ids))
    assert received == [f"hello to {ws_id}" for ws_id in ids]

    for ws_id in ids:
        await conn.send_json(ws_close(ws_id))
    await asyncio.gather(*(expect_local_close(local) for local in locals_by_id.values()))
    closed = set()
    for _ in ids:
        message = await conn.recv_json()
        assert message["type"] == "websocket_close", message
        closed.add(message["ws_id"])
    assert closed == set(ids)


@scenario
async def test_a_thousand_bridges_relay_and_give_their_memory_back(vexor_bin, env):
    count = 1000
    raise_fd_limit(2 * count + 256)
    async with TunnelServer() as server, LocalApp() as app:
        async with vexor_for(vexor_bin, env, server, app.port) as v:
            conn = await session(server, v)
            base_sockets = open_sockets(v.pid)
            await many_bridges(conn, app, count, "a")
            await wait_for_sockets(v.pid, base_sockets)
            # Under a sanitizer the allocator keeps freed memory on purpose: there, the
            # relaying and the release of every connection are what is checked.
            if not sanitized(v.pid):
                # glibc keeps freed memory resident (about 20 KiB per bridge of the first
                # round, measured), so the first round sets the working size and two more show
                # whether rounds leave anything behind. Between rounds RSS wanders by up to
                # about 2 MiB as threads switch malloc arenas; it does not add up. A leaked
                # bridge costs about 17 KiB (its resident size while open); 5 KiB per bridge
                # over two rounds still catches a leak of 2.5 KiB per bridge.
                after_first = vm_rss_kib(v.pid)
                for prefix in ("b", "c"):
                    await many_bridges(conn, app, count, prefix)
                    await wait_for_sockets(v.pid, base_sockets)
                after_third = vm_rss_kib(v.pid)
                assert after_third - after_first < 5 * count, (after_first, after_third)
            await end_session(v, conn)
