"""End-to-end harness: a fake tunnel server, a test certificate authority and a vexor process
driver, all on plain asyncio over loopback.

Each test is a sync function that runs its scenario with `asyncio.run`, or an `async def`
decorated with `@scenario`, which does the same.
"""

from __future__ import annotations

import asyncio
import collections
import errno
import functools
import json
import os
import pathlib
import resource
import signal
import socket
import ssl
import subprocess
from typing import Callable, Optional, Union

import websockets
import websockets.server

DEFAULT_TIMEOUT = 20.0


def scenario(fn):
    """Turns `async def test_x(...)` into a sync test that runs it in a fresh event loop."""

    @functools.wraps(fn)
    def run(*args, **kwargs):
        return asyncio.run(fn(*args, **kwargs))

    return run


# ---------------------------------------------------------------------------------------------
# Test certificate authority


class TestCA:
    """A CA certificate (for SSL_CERT_FILE) and two server certificates it signed: one valid for
    "localhost" and 127.0.0.1, one for OTHER_HOST only."""

    __test__ = False  # not a pytest test class

    OTHER_HOST = "other.example"

    def __init__(self, ca_file: str, cert_file: str, key_file: str, other_cert_file: str,
                 other_key_file: str):
        self.ca_file = ca_file
        self.cert_file = cert_file
        self.key_file = key_file
        self.other_cert_file = other_cert_file
        self.other_key_file = other_key_file

    def server_context(self, other_host: bool = False) -> ssl.SSLContext:
        """A TLS server context presenting the localhost certificate, or with `other_host` the
        certificate for OTHER_HOST."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if other_host:
            context.load_cert_chain(self.other_cert_file, self.other_key_file)
        else:
            context.load_cert_chain(self.cert_file, self.key_file)
        return context


def _openssl(*args: str, cwd: pathlib.Path) -> None:
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{result.stderr}")


_EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _issue(d: pathlib.Path, stem: str, common_name: str, alt_names: str) -> None:
    """Has the CA in `d` sign a server certificate <stem>.pem with key <stem>.key."""
    _openssl("req", *_EC_KEY, "-keyout", f"{stem}.key", "-out", f"{stem}.csr",
             "-subj", f"/CN={common_name}", cwd=d)
    (d / f"{stem}.ext").write_text(
        f"subjectAltName={alt_names}\n"
        "basicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", f"{stem}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2",
             "-extfile", f"{stem}.ext", "-out", f"{stem}.pem", cwd=d)


def make_test_ca(directory) -> TestCA:
    """Generates a fresh CA and its two server certificates in `directory`."""
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", *_EC_KEY, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=vexor test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    _issue(d, "server", "localhost", "DNS:localhost,IP:127.0.0.1")
    _issue(d, "other", TestCA.OTHER_HOST, f"DNS:{TestCA.OTHER_HOST}")
    return TestCA(str(d / "ca.pem"), str(d / "server.pem"), str(d / "server.key"),
                  str(d / "other.pem"), str(d / "other.key"))


# ---------------------------------------------------------------------------------------------
# Loopback ports


LOOPBACK_ADDRESSES = ("127.0.0.1", "::1")


class LoopbackPort:
    """One port bound on both loopback addresses, listening on neither until a server takes one
    of the sockets. vexor tries both addresses of localhost, so a test's port must be its own on
    both: a port that bind(0) picked on one address is still free on the other, where another
    test's server may take it and answer vexor instead (or the other way round). The socket a
    server does not take refuses connections for as long as the port is held."""

    def __init__(self):
        while True:
            first = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            first.bind((LOOPBACK_ADDRESSES[0], 0))
            self.port: int = first.getsockname()[1]
            second = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            try:
                second.bind((LOOPBACK_ADDRESSES[1], self.port))
            except OSError as error:
                first.close()
                second.close()
                if error.errno != errno.EADDRINUSE:
                    raise
                continue  # taken on ::1: pick another port
            break
        self._sockets = dict(zip(LOOPBACK_ADDRESSES, (first, second)))

    def take(self, host: str) -> socket.socket:
        """The socket bound on `host` (one of LOOPBACK_ADDRESSES), for a server to listen on and
        close; the port stays held on the other address until close()."""
        return self._sockets.pop(host)

    def close(self) -> None:
        for held in self._sockets.values():
            held.close()
        self._sockets.clear()

    def __enter__(self) -> "LoopbackPort":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# ---------------------------------------------------------------------------------------------
# Fake tunnel server


class TunnelConnection:
    """The server side of one client connection."""

    def __init__(self, ws: websockets.server.WebSocketServerProtocol):
        self._ws = ws
        self.path: str = ws.path
        self.request_headers = ws.request_headers

    async def recv_frame(self, timeout: float = DEFAULT_TIMEOUT) -> Union[str, bytes]:
        """The next data frame: str for a text frame, bytes for a binary one."""
        try:
            return await asyncio.wait_for(self._ws.recv(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"no frame from the client within {timeout} s") from None

    async def recv_json(self, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """The next frame, which must be a text frame holding JSON."""
        frame = await self.recv_frame(timeout)
        assert isinstance(frame, str), f"expected a text frame, got binary {frame!r}"
        return json.loads(frame)

    async def send_json(self, obj) -> None:
        await self._ws.send(json.dumps(obj, separators=(",", ":"), ensure_ascii=False))

    async def send_text(self, text: str) -> None:
        await self._ws.send(text)

    async def send_bytes(self, data: bytes) -> None:
        await self._ws.send(data)

    async def send_raw(self, data: bytes) -> None:
        """Writes bytes straight to the connection, bypassing WebSocket framing (for frames the
        library would refuse to build, such as a header without its payload)."""
        self._ws.transport.write(data)

    async def close(self, code: int = 1000) -> None:
        """Runs the WebSocket closing handshake from the server side."""
        await self._ws.close(code)

    async def wait_closed(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        """Waits until the connection has ended (closed by either side)."""
        try:
            await asyncio.wait_for(self._ws.wait_closed(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"connection still open after {timeout} s") from None

    @property
    def closed(self) -> bool:
        return self._ws.closed

    async def expect_no_frame(self, within: float) -> None:
        """Asserts that the client sends nothing for `within` seconds. Only for checking silence
        after an event that should have produced nothing."""
        try:
            frame = await asyncio.wait_for(self._ws.recv(), within)
        except asyncio.TimeoutError:
            return
        raise AssertionError(f"unexpected frame from the client: {frame!r}")

    async def handshake(self, public_url: str = "https://demo.example") -> dict:
        """Receives the client_hello, answers with a server_hello and returns the hello."""
        hello = await self.recv_json()
        assert hello.get("type") == "client_hello", f"first message was {hello!r}"
        await self.send_json({"type": "server_hello", "public_url": public_url})
        return hello


class TunnelServer:
    """A WebSocket server on `host` (127.0.0.1 unless told otherwise; a LoopbackPort) that hands
    each client connection to the test."""

    def __init__(self, ssl_context: Optional[ssl.SSLContext] = None, host: str = "127.0.0.1"):
        self._ssl = ssl_context
        self._host = host
        self._server = None
        self._held: Optional[LoopbackPort] = None
        self._accepted: asyncio.Queue = asyncio.Queue()
        self._port = 0

    @property
    def port(self) -> int:
        return self._port

    @property
    def url(self) -> str:
        """The server URL as vexor takes it (without "/ws")."""
        if self._ssl is not None:
            return f"wss://localhost:{self._port}"
        host = f"[{self._host}]" if ":" in self._host else self._host
        return f"ws://{host}:{self._port}"

    async def _handle(self, ws, _path=None):
        await self._accepted.put(TunnelConnection(ws))
        # The connection lives until either side closes it; returning would close it.
        await ws.wait_closed()

    async def __aenter__(self) -> "TunnelServer":
        self._held = LoopbackPort()
        self._server = await websockets.serve(
            self._handle, sock=self._held.take(self._host), ssl=self._ssl,
            ping_interval=None,  # no keep-alive pings of the server's own in the middle of a test
            max_size=None,
            max_queue=None)
        self._port = self._held.port
        return self

    async def __aexit__(self, *exc) -> None:
        self._server.close()
        await self._server.wait_closed()
        self._held.close()

    @property
    def waiting(self) -> int:
        """Client connections that completed the WebSocket handshake and were not accepted yet."""
        return self._accepted.qsize()

    async def accept(self, timeout: float = DEFAULT_TIMEOUT) -> TunnelConnection:
        """The next client connection that completed the WebSocket handshake."""
        try:
            return await asyncio.wait_for(self._accepted.get(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"no client connected within {timeout} s") from None


# ---------------------------------------------------------------------------------------------
# The vexor process


LineMatch = Union[str, Callable[[str], bool]]


class Vexor:
    """One vexor process with its output captured line by line into `.out` and `.err`.

    Leaving the context kills a process that is still running and fails the test, unless the
    test ended it with `kill()` or saw it exit. Left with an exception, it prints what the
    process said, which pytest shows with the failure."""

    # With True, the process gets a session of its own, so that a terminal's Ctrl-C reaches only
    # the program that started it, which then stops it by PID.
    own_session = False

    def __init__(self, vexor_bin: str, env: dict, *args: str):
        self._argv = [vexor_bin, *args]
        self._env = env
        self.proc: Optional[asyncio.subprocess.Process] = None
        self.out: list[str] = []
        self.err: list[str] = []
        self._eof = {"out": False, "err": False}
        self._changed = asyncio.Condition()
        self._readers: list[asyncio.Task] = []
        self._ended_by_test = False
        # Descriptors the process inherits, under the same numbers.
        self.pass_fds: tuple[int, ...] = ()

    @property
    def pid(self) -> int:
        return self.proc.pid

    async def __aenter__(self) -> "Vexor":
        self.proc = await asyncio.create_subprocess_exec(
            *self._argv, env=self._env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=self.own_session,
            pass_fds=self.pass_fds)
        self._readers = [asyncio.create_task(self._pump(self.proc.stdout, "out")),
                         asyncio.create_task(self._pump(self.proc.stderr, "err"))]
        return self

    async def _pump(self, stream: asyncio.StreamReader, name: str) -> None:
        lines = self.out if name == "out" else self.err
        while True:
            raw = await stream.readline()
            if not raw:
                break
            async with self._changed:
                lines.append(raw.decode("utf-8", errors="replace").rstrip("\n"))
                self._changed.notify_all()
        async with self._changed:
            self._eof[name] = True
            self._changed.notify_all()

    def output(self) -> str:
        """Everything captured so far, for failure messages."""
        return ("--- stdout ---\n" + "\n".join(self.out) +
                "\n--- stderr ---\n" + "\n".join(self.err))

    async def follow(self, stream: str):
        """Yields every line of `stream` ("out" or "err"), those captured so far first, until the
        stream ends."""
        assert stream in ("out", "err")
        lines = self.out if stream == "out" else self.err
        seen = 0
        while True:
            async with self._changed:
                await self._changed.wait_for(lambda: len(lines) > seen or self._eof[stream])
                fresh = lines[seen:]
                ended = self._eof[stream]
            seen += len(fresh)
            for line in fresh:
                yield line
            if ended and not fresh:
                return

    @staticmethod
    def _matches(match: LineMatch, line: str) -> bool:
        return match(line) if callable(match) else match in line

    async def wait_line(self, stream: str, match: LineMatch,
                        timeout: float = DEFAULT_TIMEOUT, count: int = 1) -> str:
        """Waits until `count` lines of `stream` ("out" or "err") contain `match` (or satisfy it,
        for a predicate) and returns the last of them. Fails at once if the stream ends first."""
        assert stream in ("out", "err")
        lines = self.out if stream == "out" else self.err

        def found():
            hits = [line for line in lines if self._matches(match, line)]
            return hits[count - 1] if len(hits) >= count else None

        async def wait():
            async with self._changed:
                await self._changed.wait_for(lambda: found() is not None or self._eof[stream])
                return found()

        try:
            line = await asyncio.wait_for(wait(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(
                f"no {stream} line matching {match!r} within {timeout} s\n{self.output()}") from None
        if line is None:
            raise AssertionError(
                f"{stream} ended without a line matching {match!r}\n{self.output()}")
        return line

    async def wait_exit(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Waits for the process to exit on its own and for its output to be read; returns the
        exit status."""
        try:
            code = await asyncio.wait_for(self.proc.wait(), timeout)
            await asyncio.wait_for(asyncio.gather(*self._readers), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"vexor still running after {timeout} s\n{self.output()}") from None
        self._ended_by_test = True
        return code

    async def kill(self) -> None:
        """Ends the process with SIGKILL (by PID) and reaps it."""
        self._ended_by_test = True
        if self.proc.returncode is None:
            try:
                os.kill(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        await self.proc.wait()
        await asyncio.gather(*self._readers, return_exceptions=True)

    async def _has_exited(self) -> bool:
        if self.proc.returncode is not None:
            return True
        if self._eof["out"] and self._eof["err"]:
            # Both pipes are closed: the process is on its way out; let it finish.
            try:
                await asyncio.wait_for(self.proc.wait(), 5)
                return True
            except asyncio.TimeoutError:
                return False
        # The exit may not have been collected yet: an unreaped child is a zombie.
        try:
            stat = pathlib.Path(f"/proc/{self.proc.pid}/stat").read_text()
        except FileNotFoundError:
            return True
        return stat.rsplit(")", 1)[1].split()[0] == "Z"

    async def __aexit__(self, exc_type, exc, tb) -> None:
        left_running = not self._ended_by_test and not await self._has_exited()
        if self.proc.returncode is None:
            if left_running:
                try:
                    os.kill(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            await self.proc.wait()
        await asyncio.gather(*self._readers, return_exceptions=True)
        if exc_type is not None:
            # A failure far from this process (a visitor's request, say) may be explained by it.
            print(f"\n=== {' '.join(self._argv)} (pid {self.proc.pid}) ===\n{self.output()}")
        if left_running and exc_type is None:
            raise AssertionError(
                f"vexor (pid {self.proc.pid}) was still running at the end of the test\n"
                f"{self.output()}")


# ---------------------------------------------------------------------------------------------
# What /proc says of a running program


def status_kib(pid: int, key: str) -> int:
    """A kiB figure of /proc/PID/status, such as VmRSS or VmHWM."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def raise_own_fd_limit(needed: int) -> None:
    """Raises this process's soft descriptor limit (the servers it starts inherit it)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return
    assert hard == resource.RLIM_INFINITY or hard >= needed, (
        f"the hard descriptor limit ({hard}) is below the {needed} this test needs")
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def fd_count(pid: int) -> int:
    """The number of descriptors `pid` has open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def fd_kinds(pid: int) -> collections.Counter:
    """The descriptors `pid` has open, counted by kind: "socket", "pipe", "file" (anything with a
    path) and the kernel's anonymous ones by name ("eventpoll", "eventfd", "timerfd", ...)."""
    kinds = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:  # closed since the listing
            continue
        if target.startswith("/"):
            kinds["file"] += 1
        elif target.startswith("anon_inode:"):
            kinds[target.removeprefix("anon_inode:").strip("[]")] += 1
        else:
            kinds[target.partition(":")[0]] += 1
    return kinds


def thread_count(pid: int) -> int:
    """The number of threads `pid` runs."""
    return len(os.listdir(f"/proc/{pid}/task"))


def cpu_seconds(pid: int) -> float:
    """utime + stime of `pid`, all its threads, in seconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
