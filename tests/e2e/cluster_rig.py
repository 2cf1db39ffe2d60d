"""End-to-end rig for a vexor-server cluster on loopback: Redis, cluster nodes and an HAProxy in
front of them, each a child process with its output captured and ended by PID."""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
from typing import Optional

import aiohttp

from harness import DEFAULT_TIMEOUT, Vexor
from haproxy_local import haproxy_config
from server_rig import Server

REDIS_SERVER = "redis-server"
REDIS_CLI = "redis-cli"
HAPROXY = "haproxy"


def missing_tools() -> list[str]:
    """The programs a cluster needs that are not installed."""
    return [tool for tool in (REDIS_SERVER, REDIS_CLI, HAPROXY) if shutil.which(tool) is None]


# Ports handed out below the kernel's ephemeral range (32768 and up here): one taken from that
# range could meanwhile go to another test's listener or outgoing connection, and a check that
# "something listens" would then be fooled by a stranger.
_PORTS_FROM, _PORTS_TO = 20000, 32767


def free_port() -> int:
    """A loopback port that was free a moment ago, for a program that cannot pick its own and
    tell it, nor take a socket bound for it, and must keep its port across a restart (Redis).
    Another test may pick the same one before the program binds it: the program then fails to
    start, saying so."""
    while True:
        port = random.randint(_PORTS_FROM, _PORTS_TO)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


class Daemon(Vexor):
    """A long-running child process. Leaving the context ends it with SIGTERM and fails the test
    if it did not then exit with one of `clean_exits`, or if it had exited on its own before."""

    clean_exits: tuple[int, ...] = (0,)

    async def stop(self) -> int:
        """SIGTERM, then the exit status."""
        os.kill(self.proc.pid, signal.SIGTERM)
        return await self.wait_exit()

    async def __aexit__(self, exc_type, exc, tb) -> None:
        if exc_type is None and not self._ended_by_test and self.proc.returncode is not None:
            # Nothing in a test stops a daemon silently: an exit of its own is a crash.
            await super().__aexit__(exc_type, exc, tb)
            raise AssertionError(f"{self._argv[0]} (pid {self.proc.pid}) exited on its own with "
                                 f"status {self.proc.returncode}\n{self.output()}")
        try:
            if self.proc.returncode is None and not self._ended_by_test:
                code = await self.stop()
                if exc_type is None:
                    assert code in self.clean_exits, f"{self._argv[0]} exited with {code}\n" \
                                                     f"{self.output()}"
        finally:
            # Whatever failed above, nothing outlives the test.
            await end_by_pid(self)
        await super().__aexit__(exc_type, exc, tb)


async def end_by_pid(process: Vexor) -> None:
    """SIGKILL for a process that is still running, then reaps it."""
    if process.proc is not None and process.proc.returncode is None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(process.proc.pid, signal.SIGKILL)
        await process.proc.wait()


# ---------------------------------------------------------------------------------------------
# Redis


class Redis:
    """redis-server on 127.0.0.1 with an ephemeral port and a unix socket in its own directory,
    persisting nothing. `kill()` ends it with SIGKILL; `restart()` starts it again, empty, on the
    same port and socket. Leaving the context stops a running server with SIGTERM."""

    def __init__(self, env: dict, password: Optional[str] = None):
        self._env = env
        self.password = password
        self.port = 0
        self._dir: Optional[tempfile.TemporaryDirectory] = None
        self._proc: Optional[Daemon] = None
        self._ended: list[Daemon] = []

    @property
    def directory(self) -> pathlib.Path:
        return pathlib.Path(self._dir.name)

    @property
    def socket_path(self) -> str:
        return str(self.directory / "redis.sock")

    @property
    def url(self) -> str:
        """redis://[:password@]127.0.0.1:PORT"""
        auth = f":{self.password}@" if self.password else ""
        return f"redis://{auth}127.0.0.1:{self.port}"

    @property
    def unix_url(self) -> str:
        return f"unix:{self.socket_path}"

    @property
    def running(self) -> bool:
        return self._proc is not None and self._proc.proc.returncode is None

    def output(self) -> str:
        return self._proc.output() if self._proc else ""

    async def _start(self) -> None:
        args = ["--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                "no", "--dir", str(self.directory), "--unixsocket", self.socket_path,
                "--unixsocketperm", "700", "--daemonize", "no", "--logfile", ""]
        if self.password:
            args += ["--requirepass", self.password]
        self._proc = Daemon(REDIS_SERVER, self._env, *args)
        await self._proc.__aenter__()
        await self._proc.wait_line("out", "Ready to accept connections")

    async def __aenter__(self) -> "Redis":
        self._dir = tempfile.TemporaryDirectory(prefix="vexor-redis-")
        self.port = free_port()
        await self._start()
        return self

    async def kill(self) -> None:
        """SIGKILL: the nodes lose it as in a crash, with nothing said on the connection."""
        await self._proc.kill()
        await self._proc.__aexit__(None, None, None)
        self._ended.append(self._proc)
        self._proc = None

    async def restart(self) -> None:
        """Starts it again, with nothing in it, on the same port and socket."""
        assert self._proc is None, "restart() follows kill()"
        # A dead server leaves its socket file behind.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.socket_path)
        await self._start()

    async def __aexit__(self, exc_type, exc, tb) -> None:
        try:
            if self._proc is not None:
                await self._proc.__aexit__(exc_type, exc, tb)
        finally:
            self._dir.cleanup()

    async def cli(self, *args: str, db: int = 0) -> str:
        """One redis-cli command against this server; its output without the final line break."""
        argv = [REDIS_CLI, "-h", "127.0.0.1", "-p", str(self.port), "-n", str(db)]
        env = dict(self._env)
        if self.password:
            env["REDISCLI_AUTH"] = self.password
        proc = await asyncio.create_subprocess_exec(*argv, *args, env=env,
                                                    stdin=subprocess.DEVNULL,
                                                    stdout=subprocess.PIPE,
                                                    stderr=subprocess.PIPE)
        out, err = await asyncio.wait_for(proc.communicate(), DEFAULT_TIMEOUT)
        assert proc.returncode == 0, f"redis-cli {' '.join(args)}: {err.decode()}"
        return out.decode().removesuffix("\n")

    async def tunnel_owner(self, name: str, db: int = 0) -> str:
        """The node id the registry holds for tunnel `name` ("" when there is none)."""
        return await self.cli("HGET", f"vexor:tunnel:{name}", "node", db=db)


# ---------------------------------------------------------------------------------------------
# Cluster nodes


# Keep-alive pings and takeover probes in a second, so tests see clients go and come quickly.
QUICK_TIMERS = ("--ping-interval", "1", "--probe-timeout", "1")


class Node(Server):
    """A vexor-server in cluster mode on 127.0.0.1: its public port (`port`), its internal
    listener (`internal_port`), Redis at `redis_url`, and `timers` (short ones by default).
    The secret is written to `secret_file` (first line) unless that file exists already."""

    def __init__(self, server_bin: str, env: dict, redis_url: str, node_id: str,
                 secret_file: pathlib.Path, *args: str, secret: str = "cluster-test-secret",
                 listen: str = "127.0.0.1:0", timers: tuple[str, ...] = QUICK_TIMERS):
        if not secret_file.exists():
            secret_file.write_text(secret + "\n")
            secret_file.chmod(0o600)
        super().__init__(server_bin, env, "--redis", redis_url, "--internal-listen",
                         "127.0.0.1:0", "--node-id", node_id, "--cluster-secret-file",
                         str(secret_file), *timers, *args, listen=listen)
        self.node_id = node_id
        self.secret = secret_file.read_text().splitlines()[0]
        self.internal_port = 0

    async def __aenter__(self) -> "Node":
        await super().__aenter__()
        line = await self.wait_line("out", "Internal listener on ")
        found = re.search(r"Internal listener on 127\.0\.0\.1:(\d+) \(node (.+)\)$", line)
        assert found, line
        self.internal_port = int(found.group(1))
        assert found.group(2) == self.node_id, line
        return self

    async def __aexit__(self, exc_type, exc, tb) -> None:
        if exc_type is None and not self._ended_by_test and self.proc.returncode is not None:
            await super().__aexit__(exc_type, exc, tb)
            raise AssertionError(f"node {self.node_id} exited on its own with status "
                                 f"{self.proc.returncode}\n{self.output()}")
        try:
            await super().__aexit__(exc_type, exc, tb)
        finally:
            # A node that does not stop on SIGTERM fails the test above; it is ended all the same.
            await end_by_pid(self)

    @property
    def internal_url(self) -> str:
        return f"http://127.0.0.1:{self.internal_port}"


# ---------------------------------------------------------------------------------------------
# HAProxy


def rig_checks(interval_ms: int = 200) -> str:
    """Health checks quick enough for a test: a node is out after one failed check."""
    return (f"inter {interval_ms}ms fastinter {interval_ms}ms downinter {interval_ms}ms "
            "fall 1 rise 1")


def balancer_socket(port: int = 0) -> socket.socket:
    """A TCP socket bound to 127.0.0.1:`port` (0: a port the system picks), not listening, for
    an HAProxy to inherit. Bound by the test, the port is the test's from the moment it is known:
    a port merely seen free could go to another test's program (a Redis, say) before the
    balancer bound it, and the visitors meant for the balancer would then reach that stranger.
    Raises OSError when another program holds the port."""
    listener = socket.socket()
    try:
        listener.bind(("127.0.0.1", port))
    except BaseException:
        listener.close()
        raise
    return listener


class HAProxy(Daemon):
    """haproxy in the foreground on the port of `listener` (see balancer_socket), in front of
    `nodes` (see haproxy_config); it takes the socket over and closes the test's copy once it
    listens. Like a Server, it has `port` and `host(name)`, so server_rig.visit works through
    it."""

    # In the foreground HAProxy leaves SIGTERM (a hard stop) to the default action.
    clean_exits = (0, -signal.SIGTERM)

    def __init__(self, env: dict, nodes: list[tuple[str, int]], listener: socket.socket,
                 directory: Optional[pathlib.Path] = None, proxy_protocol: bool = False):
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._dir = tempfile.TemporaryDirectory(prefix="vexor-haproxy-", dir=directory)
        self.config_file = pathlib.Path(self._dir.name) / "haproxy.cfg"
        self.config_file.write_text(haproxy_config(self.port, nodes, rig_checks(),
                                                   bind=f"fd@{listener.fileno()}",
                                                   proxy_protocol=proxy_protocol))
        super().__init__(HAPROXY, env, "-db", "-f", str(self.config_file))
        self.pass_fds = (listener.fileno(),)

    async def __aenter__(self) -> "HAProxy":
        try:
            await super().__aenter__()
            # The socket refuses connections until haproxy listens on it; nobody else can.
            await wait_for_port(self.port, self)
        finally:
            # Once haproxy has gone, its port refuses connections rather than queue them.
            self._listener.close()
        assert self.proc.returncode is None, self.output()
        return self

    async def __aexit__(self, exc_type, exc, tb) -> None:
        try:
            await super().__aexit__(exc_type, exc, tb)
        finally:
            self._dir.cleanup()

    @property
    def url(self) -> str:
        """The server URL a client is given: a host under the domain, which HAProxy routes."""
        return f"ws://localhost:{self.port}"

    def host(self, name: str) -> str:
        return f"{name}.localhost:{self.port}"


async def wait_for_port(port: int, process: Vexor, timeout: float = DEFAULT_TIMEOUT) -> None:
    """Waits until something accepts connections on 127.0.0.1:`port`, failing early if `process`
    exits. For programs that announce nothing when they listen."""
    async def attempt() -> None:
        while True:
            if process.proc.returncode is not None:
                raise AssertionError(f"{process._argv[0]} exited with {process.proc.returncode}"
                                     f"\n{process.output()}")
            try:
                _, writer = await asyncio.open_connection("127.0.0.1", port)
            except OSError:
                await asyncio.sleep(0.02)
                continue
            writer.close()
            return

    try:
        await asyncio.wait_for(attempt(), timeout)
    except asyncio.TimeoutError:
        raise AssertionError(f"nothing listens on port {port} after {timeout} s\n"
                             f"{process.output()}") from None


def check_haproxy_config(path: pathlib.Path) -> None:
    """Fails unless `haproxy -c` accepts the configuration file."""
    result = subprocess.run([HAPROXY, "-c", "-f", str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


# ---------------------------------------------------------------------------------------------
# A whole cluster


class Cluster:
    """Redis, `count` nodes named node1, node2, ... and, with `balancer`, HAProxy in front of
    them on `balancer_port` (0: one the system picks), which is bound before anything starts.
    Behind a balancer the nodes' public URLs carry the balancer's port. Leaving the context
    stops what is still running, the balancer first and Redis last."""

    def __init__(self, server_bin: str, env: dict, directory: pathlib.Path, count: int = 3,
                 balancer: bool = True, node_args: tuple[str, ...] = (),
                 redis_password: Optional[str] = None, balancer_port: int = 0,
                 timers: tuple[str, ...] = QUICK_TIMERS):
        self._server_bin = server_bin
        self._env = env
        self._directory = pathlib.Path(directory)
        self._count = count
        self._balancer = balancer
        self._balancer_port = balancer_port
        self._node_args = node_args
        self._timers = timers
        self._stack = contextlib.AsyncExitStack()
        self.redis = Redis(env, password=redis_password)
        self.nodes: list[Node] = []
        self.haproxy: Optional[HAProxy] = None

    @property
    def secret_file(self) -> pathlib.Path:
        return self._directory / "cluster-secret"

    async def __aenter__(self) -> "Cluster":
        await self._stack.__aenter__()
        try:
            listener = None
            if self._balancer:
                listener = self._stack.enter_context(balancer_socket(self._balancer_port))
            await self._stack.enter_async_context(self.redis)
            port = listener.getsockname()[1] if listener else 0
            public = ("--public-port", str(port)) if self._balancer else ()
            for i in range(1, self._count + 1):
                node = Node(self._server_bin, self._env, self.redis.url, f"node{i}",
                            self.secret_file, *public, *self._node_args,
                            timers=self._timers)
                self.nodes.append(await self._stack.enter_async_context(node))
            for node in self.nodes:
                await until_health(node, 200)
            if self._balancer:
                self.haproxy = await self._stack.enter_async_context(
                    HAProxy(self._env, [(n.node_id, n.port) for n in self.nodes], listener,
                            self._directory))
        except BaseException:
            await self._stack.__aexit__(None, None, None)
            raise
        return self

    async def __aexit__(self, exc_type, exc, tb) -> None:
        await self._stack.__aexit__(exc_type, exc, tb)

    def node(self, node_id: str) -> Node:
        return next(n for n in self.nodes if n.node_id == node_id)

    @property
    def entrances(self) -> list:
        """Everywhere a visitor may come in: each node's public port, then the balancer's."""
        return [*self.nodes, *([self.haproxy] if self.haproxy else [])]


# ---------------------------------------------------------------------------------------------
# What a node says about itself


async def health(node: Server) -> tuple[int, dict]:
    """GET /healthz on the bare domain: (status, JSON body)."""
    async with aiohttp.ClientSession() as session:
        async with session.get(f"http://127.0.0.1:{node.port}/healthz",
                               headers={"Host": f"localhost:{node.port}"}) as response:
            return response.status, json.loads(await response.read())


async def until(fetch, accepted, timeout: float, failure):
    """Asks `fetch()` every 50 ms until `accepted` takes its answer, and returns that answer;
    after `timeout` seconds, fails with the message `failure` makes of the last one."""
    last = None

    async def poll():
        nonlocal last
        while True:
            last = await fetch()
            if accepted(last):
                return last
            await asyncio.sleep(0.05)

    try:
        return await asyncio.wait_for(poll(), timeout)
    except asyncio.TimeoutError:
        raise AssertionError(failure(last)) from None


async def until_health(node: Server, status: int, timeout: float = 30) -> dict:
    """Waits until the node's /healthz answers `status` and returns its body. A node announces
    nothing when it loses or regains Redis, so this asks."""
    answer = await until(lambda: health(node), lambda got: got[0] == status, timeout,
                         lambda last: f"/healthz still answers {last} after {timeout} s, not "
                                      f"{status}\n{node.output()}")
    return answer[1]


async def internal_get(node: Node, path: str, authorization: Optional[str] = None):
    """A request to the node's internal listener: (status, headers, body)."""
    headers = {"Authorization": authorization} if authorization is not None else {}
    async with aiohttp.ClientSession() as session:
        async with session.get(node.internal_url + path, headers=headers) as response:
            return response.status, response.headers, await response.read()


_SAMPLE = re.compile(r"^([A-Za-z_:][A-Za-z0-9_:]*)(?:\{(.*)\})?\s+(\S+)(?:\s+\d+)?$")
_LABEL = re.compile(r'\s*([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?')


def parse_metrics(text: str) -> dict[tuple[str, frozenset], float]:
    """Prometheus text format: {(name, frozenset of (label, value)): value}. Fails on a line that
    is neither a comment nor a sample."""
    samples = {}
    for line in text.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        found = _SAMPLE.match(line)
        assert found, f"not a sample line: {line!r}"
        name, labels, value = found.groups()
        pairs = frozenset(_LABEL.findall(labels or ""))
        samples[(name, pairs)] = float(value)
    return samples


def metric(samples: dict, name: str, **labels: str) -> float:
    """The sum of the samples of `name` that carry `labels` (and maybe others); fails if there is
    none."""
    wanted = set(labels.items())
    values = [v for (n, pairs), v in samples.items() if n == name and wanted <= pairs]
    assert values, f"no sample {name}{labels or ''} in {sorted({n for n, _ in samples})}"
    return sum(values)


async def node_metrics(node: Node) -> dict:
    status, headers, body = await internal_get(node, "/metrics", f"Bearer {node.secret}")
    assert status == 200, body
    return parse_metrics(body.decode())
