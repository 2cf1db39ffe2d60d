#!/usr/bin/python3
"""The whole tunnel measured against the direct path and an nginx reverse proxy, on loopback,
and vexor-server as a cluster (Redis, nodes, HAProxy).

    /usr/bin/python3 bench/run_bench.py --build build/release [--quick] [--rounds N]

Runs every case `rounds` times (three by default, one short round with --quick), prints one
markdown table of medians, and writes it to bench/results.md with the targets and the run's
conditions, and the small-request chart to bench/results.svg (with --quick, to
BUILD/bench-quick/ instead). scripts/bench installs what this
needs and builds the programs first.

Every ratio is formed inside one round, from figures measured minutes apart at most, and the
table shows the median of those per-round ratios, so that a machine that slows down between
rounds shifts both sides of a ratio together.
"""

from __future__ import annotations

import argparse
import datetime
import http.client
import math
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The cluster's HAProxy configuration is the one the tests use (a module without their harness).
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from haproxy_local import haproxy_config  # noqa: E402

MIB = 1024 * 1024
TICKS = os.sysconf("SC_CLK_TCK")
BIG = 32 * MIB
SMALL = 100
CONNECTIONS = (1, 4, 16, 64, 256)
WS_CONNECTIONS = (1, 64)
WS_WINDOW = 16
HELD_WEBSOCKETS = 1000
PATHS = ("direct", "proxy", "tunnel")


@dataclass
class Timing:
    wrk_seconds: int
    ws_seconds: float
    idle_seconds: float
    codec_min_time: float


FULL = Timing(wrk_seconds=10, ws_seconds=5, idle_seconds=30, codec_min_time=0.5)
QUICK = Timing(wrk_seconds=1, ws_seconds=1, idle_seconds=3, codec_min_time=0.05)


# ---------------------------------------------------------------------------------------------
# Processes and /proc

def cpu_us(pid: int) -> float:
    """utime + stime of `pid` (all its threads), in microseconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e6 / TICKS


def run_ns(pid: int) -> int:
    """Nanoseconds that the threads of `pid` have run, from the scheduler's own accounting."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def status_kib(pid: int, key: str) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def output_of(argv: list[str], **kwargs) -> str:
    """Standard output of a program that must succeed; its standard error explains a failure."""
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with {done.returncode}:\n{done.stderr}")
    return done.stdout


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A program started for the benchmark, its output in a log file; stop() ends it."""

    def __init__(self, work: pathlib.Path, name: str, argv: list[str], env: dict | None = None):
        self.name = name
        self.log = work / f"{name}.log"
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env)

    @property
    def pid(self) -> int:
        return self.proc.pid

    def wait_line(self, pattern: str, timeout: float = 30) -> re.Match:
        """Waits for a line of output matching `pattern` and returns its match."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern, re.MULTILINE)
        while time.monotonic() < deadline:
            found = regex.search(self.log.read_text(errors="replace"))
            if found:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError(f"{self.name}: no line matching {pattern!r}:\n" +
                           self.log.read_text(errors="replace"))

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------------------------------------
# The applications, the reverse proxy and the tunnel

NGINX_COMMON = """
worker_processes 1;
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
daemon off;
{user}
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
{body}
}}
"""

NGINX_APP = """
    server {{
        listen 127.0.0.1:{port} reuseport;
        root {root};
        sendfile on;
        tcp_nopush on;
    }}
"""

# The best single hop: keep-alive connections to the application, nothing buffered on disk.
NGINX_PROXY = """
    upstream application {{
        server 127.0.0.1:{app_port};
        keepalive 512;
    }}
    upstream echo {{
        server 127.0.0.1:{echo_port};
        keepalive 64;
    }}
    server {{
        listen 127.0.0.1:{port} reuseport;
        client_max_body_size 64m;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_max_temp_file_size 0;
        proxy_request_buffering off;
        location /upload {{ proxy_pass http://echo; }}
        location / {{ proxy_pass http://application; }}
    }}
"""


def start_nginx(work: pathlib.Path, name: str, body: str) -> Process:
    prefix = work / name
    prefix.mkdir()
    # Workers of an nginx started by root run as nobody unless told otherwise; the files here
    # belong to the caller.
    user = "user root root;" if os.geteuid() == 0 else ""
    conf = prefix / "nginx.conf"
    conf.write_text(NGINX_COMMON.format(prefix=prefix, user=user, body=body))
    process = Process(work, name, ["nginx", "-p", str(prefix), "-c", str(conf)])
    return process


def wait_listening(port: int, process: Process, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.proc.poll() is not None:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{process.name} is not listening on {port}:\n" +
                       process.log.read_text(errors="replace"))


# The public URL in a connected client's banner; group 1 is the Host a visitor sends.
TUNNEL_URL = r"^\s+https?://([a-z0-9-]+\.localhost)(:\d+)?\s*$"


@dataclass
class Tunnel:
    server: Process
    client: Process
    port: int
    host: str

    def stop(self) -> None:
        self.client.stop()
        self.server.stop()


class Bench:
    def __init__(self, build: pathlib.Path, work: pathlib.Path, timing: Timing,
                 server_args: tuple[str, ...] = ()):
        self.build = build
        self.server_args = server_args
        self.work = work
        self.timing = timing
        self.vexor = build / "src/client/vexor"
        self.server = build / "src/server/vexor-server"
        self.echo_app_bin = build / "bench/echo_app"
        self.ws_load = build / "bench/ws_load"
        self.protocol_bench = build / "bench/protocol_bench"
        self.processes: list[Process] = []
        self.tunnels = 0
        self.clusters = 0

        root = work / "www"
        root.mkdir()
        (root / "small").write_bytes(b"s" * (SMALL - 1) + b"\n")
        self.big_file = root / "big"
        self.big_file.write_bytes(os.urandom(BIG))
        root.chmod(0o755)

        self.app_port = free_port()
        app = start_nginx(work, "app", NGINX_APP.format(port=self.app_port, root=root))
        self.processes.append(app)
        wait_listening(self.app_port, app)

        echo, self.echo_port = self.echo_app("echo_app")
        self.processes.append(echo)

        self.proxy_port = free_port()
        proxy = start_nginx(work, "proxy", NGINX_PROXY.format(
            port=self.proxy_port, app_port=self.app_port, echo_port=self.echo_port))
        self.processes.append(proxy)
        wait_listening(self.proxy_port, proxy)

    def stop(self) -> None:
        for process in reversed(self.processes):
            process.stop()

    def echo_app(self, name: str, wrapper: tuple[str, ...] = ()) -> tuple[Process, int]:
        """A bench/echo_app of its own, listening: (the process, its port). The caller stops it."""
        echo = Process(self.work, name, [*wrapper, str(self.echo_app_bin)])
        try:
            found = echo.wait_line(r"echo application on 127\.0\.0\.1:(\d+)")
        except RuntimeError:
            echo.stop()
            raise
        return echo, int(found.group(1))

    def open_tunnel(self, local_port: int, wrapper: tuple[str, ...] = (),
                    client_wrapper: tuple[str, ...] | None = None) -> Tunnel:
        """A fresh vexor-server and vexor, connected, relaying to `local_port`; `wrapper` runs
        each program (a profiler, taskset), `client_wrapper` the client instead if given."""
        server, port = self.start_server(wrapper)
        try:
            client, host = self.connect_client(port, local_port, wrapper if client_wrapper is None
                                               else client_wrapper)
        except RuntimeError:
            server.stop()
            raise
        return Tunnel(server, client, port, host)

    def start_server(self, wrapper: tuple[str, ...] = ()) -> tuple[Process, int]:
        """A fresh vexor-server, listening: (the process, its port). The caller stops it."""
        self.tunnels += 1
        port = free_port()
        server = Process(self.work, f"t{self.tunnels}-vexor-server",
                         [*wrapper, str(self.server), "--listen", f"127.0.0.1:{port}",
                          "--domain", "localhost", *self.server_args])
        try:
            server.wait_line("listening on")
        except RuntimeError:
            server.stop()
            raise
        return server, port

    def connect_client(self, server_port: int, local_port: int,
                       wrapper: tuple[str, ...] = ()) -> tuple[Process, str]:
        """A vexor client of the server at `server_port` relaying to `local_port`, once
        connected: (the client, its tunnel's Host). The caller stops it."""
        self.tunnels += 1
        tag = f"t{self.tunnels}"
        argv, env = self.client_command(tag, local_port, f"ws://127.0.0.1:{server_port}",
                                        wrapper)
        client = Process(self.work, f"{tag}-vexor", argv, env=env)
        try:
            found = client.wait_line(TUNNEL_URL)
        except RuntimeError:
            client.stop()
            raise
        return client, found.group(1)

    def client_command(self, tag: str, local_port: int, server_url: str,
                       wrapper: tuple[str, ...] = ()) -> tuple[list[str], dict]:
        """The command line and environment of a vexor client relaying to `local_port` through
        `server_url`, with a home of its own (so a token of its own, kept across restarts)."""
        home = self.work / f"{tag}-home"
        home.mkdir(exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k != "PERSIST_SERVER_URL"}
        env["HOME"] = str(home)
        return [*wrapper, str(self.vexor), "start", str(local_port), "--server", server_url], env

    def endpoint(self, path: str, tunnel: Tunnel | None) -> tuple[int, str]:
        """The port and Host header that reach the application by `path`."""
        if path == "direct":
            return self.app_port, "localhost"
        if path == "proxy":
            return self.proxy_port, "localhost"
        assert tunnel is not None
        return tunnel.port, tunnel.host


# ---------------------------------------------------------------------------------------------
# The cases. Each returns {figure key: value} for one round.

WRK_LATENCY = re.compile(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", re.MULTILINE)
UNIT_MS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk_command(port: int, host: str, connections: int, seconds: int,
                wrapper: tuple[str, ...] = ()) -> list[str]:
    threads = min(2, connections)
    return [*wrapper, "wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
            "-H", f"Host: {host}", f"http://127.0.0.1:{port}/small"]


def wrk(port: int, host: str, connections: int, seconds: int,
        wrapper: tuple[str, ...] = ()) -> dict:
    out = output_of(wrk_command(port, host, connections, seconds, wrapper))
    return wrk_result(out, port, host, connections)


def wrk_result(out: str, port: int, host: str, connections: int) -> dict:
    """The figures of one wrk run from its output; failed requests fail the benchmark."""
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
              "requests": int(re.search(r"(\d+) requests in", out).group(1))}
    for pct, value, unit in WRK_LATENCY.findall(out):
        result[f"p{pct}"] = float(value) * UNIT_MS[unit]
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if bad or errors:
        raise RuntimeError(f"wrk against {host}:{port} with {connections} connections saw "
                           f"failures:\n{out}")
    return result


def small_requests(bench: Bench) -> dict:
    figures = {}
    tunnel = bench.open_tunnel(bench.app_port)
    try:
        # One short warm-up per path: first connections, allocator pools, the page cache.
        for path in PATHS:
            port, host = bench.endpoint(path, tunnel)
            wrk(port, host, 16, 1)
        for connections in CONNECTIONS:
            for path in PATHS:
                port, host = bench.endpoint(path, tunnel)
                before = (cpu_us(tunnel.client.pid), cpu_us(tunnel.server.pid))
                result = wrk(port, host, connections, bench.timing.wrk_seconds)
                after = (cpu_us(tunnel.client.pid), cpu_us(tunnel.server.pid))
                for key in ("rps", "p50", "p99"):
                    figures[("small", connections, key, path)] = result[key]
                if path == "tunnel":
                    count = result["requests"]
                    figures[("small", connections, "cpu_vexor")] = (after[0] - before[0]) / count
                    figures[("small", connections, "cpu_server")] = (after[1] - before[1]) / count
    finally:
        tunnel.stop()
    return figures


def curl_seconds(argv: list[str], expect: str | None = None) -> float:
    out = output_of(["curl", "-sS", "--fail", "-H", "Expect:", *argv, "-w", "\n%{time_total}"])
    body, seconds = out.rsplit("\n", 1)
    if expect is not None and body.strip() != expect:
        raise RuntimeError(f"curl {argv}: unexpected answer {body!r}")
    return float(seconds)


TRANSFERS = 3


def large_bodies(bench: Bench) -> dict:
    figures = {}
    download = bench.open_tunnel(bench.app_port)
    upload = bench.open_tunnel(bench.echo_port)
    try:
        for name, tunnel in (("download", download), ("upload", upload)):
            figures[(name, "idle_vexor")] = status_kib(tunnel.client.pid, "VmRSS") * 1024
            figures[(name, "idle_server")] = status_kib(tunnel.server.pid, "VmRSS") * 1024
        def get(path: str) -> float:
            port, host = bench.endpoint(path, download)
            return curl_seconds(["-o", "/dev/null", "-H", f"Host: {host}",
                                 f"http://127.0.0.1:{port}/big"])

        def post(path: str) -> float:
            if path == "direct":
                port, host = bench.echo_port, "localhost"
            else:
                port, host = bench.endpoint(path, upload)
            return curl_seconds(["--data-binary", f"@{bench.big_file}", "-H",
                                 "Content-Type: application/octet-stream", "-H", f"Host: {host}",
                                 f"http://127.0.0.1:{port}/upload"], expect=str(BIG))

        # The first transfer of a fresh process pays for memory it has never touched; each
        # figure is the median of TRANSFERS in a row, for every path alike.
        for path in PATHS:
            figures[("download", path)] = statistics.median(get(path) for _ in range(TRANSFERS))
            figures[("upload", path)] = statistics.median(post(path) for _ in range(TRANSFERS))
        for name, tunnel in (("download", download), ("upload", upload)):
            figures[(name, "hwm_vexor")] = status_kib(tunnel.client.pid, "VmHWM") * 1024
            figures[(name, "hwm_server")] = status_kib(tunnel.server.pid, "VmHWM") * 1024
            for side in ("vexor", "server"):
                figures[(name, f"peak_{side}")] = (figures[(name, f"hwm_{side}")] -
                                                   figures[(name, f"idle_{side}")])
    finally:
        upload.stop()
        download.stop()
    return figures


CROWD = 64
CROWD_BUDGET = "256MiB"
CROWD_BUDGET_BYTES = 256 * MIB


def crowd(bench: Bench) -> dict:
    """CROWD uploads of the 32 MiB body at once through one tunnel whose server may hold
    CROWD_BUDGET of bodies, while one visitor keeps sending small requests: the server's peak
    memory above idle, what each upload got, and whether the small requests kept being served."""
    import concurrent.futures
    import threading
    saved = bench.server_args
    bench.server_args = (*saved, "--max-buffered", CROWD_BUDGET)
    try:
        tunnel = bench.open_tunnel(bench.echo_port)
    finally:
        bench.server_args = saved
    figures = {}
    try:
        idle = status_kib(tunnel.server.pid, "VmRSS") * 1024
        url = f"http://127.0.0.1:{tunnel.port}/upload"

        def upload(_: int) -> str:
            out = subprocess.run(
                ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:",
                 "--data-binary", f"@{bench.big_file}", "-H",
                 "Content-Type: application/octet-stream", "-H", f"Host: {tunnel.host}", url],
                capture_output=True, text=True, timeout=600)
            return out.stdout.strip() or "failed"

        done = threading.Event()
        small: list[tuple[str, float]] = []

        def small_requests() -> None:
            while not done.is_set():
                out = subprocess.run(
                    ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                     "--data-binary", "x", "-H", f"Host: {tunnel.host}", url],
                    capture_output=True, text=True, timeout=600)
                code, seconds = (out.stdout.split() + ["failed", "0"])[:2]
                small.append((code, float(seconds)))

        prober = threading.Thread(target=small_requests)
        prober.start()
        try:
            with concurrent.futures.ThreadPoolExecutor(CROWD) as pool:
                codes = list(pool.map(upload, range(CROWD)))
        finally:
            done.set()
            prober.join()
        figures[("crowd", "peak_server")] = status_kib(tunnel.server.pid, "VmHWM") * 1024 - idle
        figures[("crowd", "ok")] = codes.count("200")
        figures[("crowd", "busy")] = codes.count("503")
        figures[("crowd", "other")] = CROWD - codes.count("200") - codes.count("503")
        figures[("crowd", "small")] = len(small)
        figures[("crowd", "small_failed")] = sum(1 for code, _ in small if code != "200")
        figures[("crowd", "small_slowest")] = max((t for _, t in small), default=0.0)
    finally:
        tunnel.stop()
    return figures


def ws_run(bench: Bench, port: int, host: str, connections: int) -> dict:
    out = output_of(
        [str(bench.ws_load), "127.0.0.1", str(port), host, "--connections", str(connections),
         "--window", str(WS_WINDOW), "--seconds", str(bench.timing.ws_seconds)])
    words = out.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def websocket_relay(bench: Bench) -> dict:
    figures = {}
    tunnel = bench.open_tunnel(bench.echo_port)
    try:
        for connections in WS_CONNECTIONS:
            for path in ("direct", "tunnel"):
                port, host = ((bench.echo_port, "localhost") if path == "direct"
                              else (tunnel.port, tunnel.host))
                result = ws_run(bench, port, host, connections)
                figures[("ws", connections, "rate", path)] = result["messages_per_second"]
                figures[("ws", connections, "p99", path)] = result["p99_us"] / 1000
    finally:
        tunnel.stop()
    return figures


def footprint(bench: Bench) -> dict:
    figures = {}
    tunnel = bench.open_tunnel(bench.echo_port)
    try:
        pids = {"vexor": tunnel.client.pid, "server": tunnel.server.pid}
        # Idle means connected, nothing relayed, timers only.
        time.sleep(1)
        before = {side: (cpu_us(pid), run_ns(pid)) for side, pid in pids.items()}
        time.sleep(bench.timing.idle_seconds)
        for side, pid in pids.items():
            figures[("idle_cpu", side)] = cpu_us(pid) - before[side][0]
            figures[("idle_run", side)] = (run_ns(pid) - before[side][1]) / 1000
            figures[("idle_rss", side)] = status_kib(pid, "VmRSS") * 1024

        holder = Process(bench.work, f"hold-{bench.tunnels}",
                         [str(bench.ws_load), "127.0.0.1", str(tunnel.port), tunnel.host,
                          "--hold", str(HELD_WEBSOCKETS)])
        try:
            holder.wait_line(rf"^open {HELD_WEBSOCKETS}$", timeout=120)
            time.sleep(0.5)
            for side, pid in pids.items():
                held = status_kib(pid, "VmRSS") * 1024
                figures[("per_ws", side)] = (held - figures[("idle_rss", side)]) / HELD_WEBSOCKETS
        finally:
            holder.stop()
    finally:
        tunnel.stop()
    return figures


PERF_SYSCALLS = re.compile(r"^\s*([\d,]+)\s+raw_syscalls:sys_enter", re.MULTILINE)


def syscalls(bench: Bench) -> dict:
    """System calls per small relayed request in each program at 64 connections. They are
    counted in the kernel (`perf stat -e raw_syscalls:sys_enter`, every thread) over one wrk
    run: `strace -c -f` stops the program at each call, slowing it so much that nothing
    batches any more, which would count a different program."""
    figures = {}
    tunnel = bench.open_tunnel(bench.app_port)
    try:
        wrk(tunnel.port, tunnel.host, 16, 1)  # warm-up
        counters = {}
        for side, pid in (("vexor", tunnel.client.pid), ("server", tunnel.server.pid)):
            out = bench.work / f"syscalls-{side}-{bench.tunnels}.txt"
            counters[side] = (subprocess.Popen(["perf", "stat", "-e", "raw_syscalls:sys_enter",
                                                "-o", str(out), "-p", str(pid)],
                                               stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL), out)
        time.sleep(0.5)
        result = wrk(tunnel.port, tunnel.host, 64, bench.timing.wrk_seconds)
        for side, (counter, out) in counters.items():
            counter.send_signal(signal.SIGINT)
            counter.wait(timeout=30)
            total = PERF_SYSCALLS.search(out.read_text())
            if total is None:
                raise RuntimeError(f"perf stat of {side} counted nothing:\n{out.read_text()}")
            figures[("syscalls", side)] = int(total.group(1).replace(",", "")) / result["requests"]
    finally:
        tunnel.stop()
    return figures


CODEC_SIZES = {1 << 10: "1 KiB", 1 << 20: "1 MiB", 32 << 20: "32 MiB"}
CODEC_FUNCTIONS = ("encode_message_proxy_response", "encode_proxy_response_body",
                   "decode_message_proxy_response", "base64_encode_bytes", "base64_decode_bytes",
                   "base64_decode_in_place", "memcpy_bytes")


def codec(bench: Bench) -> dict:
    import json
    pattern = "|".join(f"^{name}/" for name in CODEC_FUNCTIONS)
    argv = [str(bench.protocol_bench), f"--benchmark_filter={pattern}",
            f"--benchmark_min_time={bench.timing.codec_min_time}", "--benchmark_format=json"]
    out = output_of(argv)
    figures = {}
    for entry in json.loads(out)["benchmarks"]:
        name, size = entry["name"].split("/")[:2]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[entry["time_unit"]]
        # CPU time, not wall time: the benchmark is one thread, and other programs on a busy
        # machine stretch its wall time but not its CPU time.
        figures[("codec", name, int(size))] = entry["cpu_time"] * scale
    return figures


# ---------------------------------------------------------------------------------------------
# The cluster: Redis, vexor-server nodes sharing it, and HAProxy in front of them

CLUSTER_CONNECTIONS = (1, 16)
# Connections of each of the three wrk processes that load three tunnels at once.
SPREAD_CONNECTIONS = 16
SPREAD_NODES = 3
FAILOVER_POLL = 0.05
FAILOVER_DEADLINE = 60
# The balancer's health checks as in docs/haproxy.cfg, so that the failover time is the one a
# deployment of that sample sees: a dead node stays in rotation for up to two intervals, and
# its refused connections are retried on another node meanwhile.
HAPROXY_CHECKS = "inter 2s fall 2 rise 2"

# HAProxy with its defaults as the hop in front of one node: the reference for what a node that
# relays to another adds.
HOP_CONFIG = """\
defaults
    mode http
    timeout connect 1s
    timeout client 120s
    timeout server 120s
    http-reuse always

frontend hop
    bind 127.0.0.1:{port}
    default_backend holder

backend holder
    server holder 127.0.0.1:{holder_port}
"""


class Supervised:
    """A program started again as soon as it exits, as systemd's Restart=always would; each run
    logs to a file of its own. stop() ends the loop, then the run in progress, by its PID."""

    def __init__(self, work: pathlib.Path, name: str, argv: list[str], env: dict | None = None):
        self.work, self.name, self.argv, self.env = work, name, argv, env
        self.runs: list[Process] = []
        self._lock = threading.Lock()
        self._stopping = False
        self._start()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    @property
    def current(self) -> Process:
        return self.runs[-1]

    def count(self, pattern: str) -> int:
        """Lines matching `pattern` in the output of every run so far."""
        regex = re.compile(pattern, re.MULTILINE)
        return sum(len(regex.findall(run.log.read_text(errors="replace"))) for run in self.runs)

    def _start(self) -> None:
        self.runs.append(Process(self.work, f"{self.name}-{len(self.runs) + 1}", self.argv,
                                 self.env))

    def _watch(self) -> None:
        while True:
            self.current.proc.wait()
            # Under the lock, so that stop() never races a start it would not see.
            with self._lock:
                if self._stopping:
                    return
                self._start()

    def stop(self) -> None:
        with self._lock:
            self._stopping = True
        self.current.stop()
        self._watcher.join(timeout=30)


@dataclass
class Node:
    process: Process
    node_id: str
    port: int


class Cluster:
    """Redis, vexor-server nodes registered in it, and whatever else a case starts against them.
    stop() ends every process started here by its PID, newest first, however far the start
    got."""

    def __init__(self, bench: Bench, tag: str):
        self.bench = bench
        self.tag = tag
        self.processes: list[Process | Supervised] = []
        self.nodes: list[Node] = []
        self.redis_port = 0
        self.clients = 0
        self.secret_file = bench.work / f"{tag}-cluster-secret"
        self.secret_file.write_text(os.urandom(16).hex() + "\n")
        self.secret_file.chmod(0o600)

    def start(self, name: str, argv: list[str], env: dict | None = None) -> Process:
        process = Process(self.bench.work, f"{self.tag}-{name}", argv, env=env)
        self.processes.append(process)
        return process

    def stop(self) -> None:
        for process in reversed(self.processes):
            process.stop()

    def start_redis(self) -> None:
        """redis-server on an ephemeral loopback port, persisting nothing."""
        directory = self.bench.work / f"{self.tag}-redis"
        directory.mkdir()
        self.redis_port = free_port()
        redis = self.start("redis", ["redis-server", "--port", str(self.redis_port), "--bind",
                                     "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                     str(directory), "--daemonize", "no", "--logfile", ""])
        redis.wait_line("Ready to accept connections")

    def add_node(self, public_port: int | None = None) -> Node:
        """A node with the default timers, once it has registered in Redis. `public_port` is
        the port of its public URLs (a balancer's), by default its own."""
        node_id = f"node{len(self.nodes) + 1}"
        public = ("--public-port", str(public_port)) if public_port else ()
        process = self.start(node_id, [
            str(self.bench.server), "--listen", "127.0.0.1:0", "--domain", "localhost",
            "--redis", f"redis://127.0.0.1:{self.redis_port}", "--internal-listen",
            "127.0.0.1:0", "--node-id", node_id, "--cluster-secret-file", str(self.secret_file),
            *public, *self.bench.server_args])
        port = int(process.wait_line(r"listening on 127\.0\.0\.1:(\d+) ").group(1))
        process.wait_line(rf"^Internal listener on 127\.0\.0\.1:\d+ \(node {node_id}\)$")
        process.wait_line(rf"^Redis at .* reached; node {node_id} holds")
        node = Node(process, node_id, port)
        self.nodes.append(node)
        return node

    def add_client(self, node: Node, local_port: int) -> tuple[Process, str]:
        """A vexor client connected directly to `node`: (the client, its tunnel's Host)."""
        self.clients += 1
        name = f"vexor{self.clients}"
        argv, env = self.bench.client_command(f"{self.tag}-{name}", local_port,
                                              f"ws://127.0.0.1:{node.port}")
        client = self.start(name, argv, env)
        return client, client.wait_line(TUNNEL_URL).group(1)

    def owner(self, host: str) -> str:
        """The node id the registry holds for the tunnel at `host` ("" for none)."""
        name = host.split(".", 1)[0]
        cli = ["redis-cli", "-h", "127.0.0.1", "-p", str(self.redis_port)]
        key = f"vexor:tunnel:{name}"
        # A hash of the node and its token's digest; builds before that kept the node id alone,
        # and the bench still compares with them.
        if output_of([*cli, "TYPE", key]).strip() == "hash":
            return output_of([*cli, "HGET", key, "node"]).strip()
        return output_of([*cli, "GET", key]).strip()


def wrk_together(targets: list[tuple[int, str]], connections: int, seconds: int) -> list[dict]:
    """wrk against every (port, Host) of `targets` at the same time; each run's figures."""
    runs = [subprocess.Popen(wrk_command(port, host, connections, seconds),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for port, host in targets]
    try:
        outputs = [run.communicate(timeout=seconds + 60) for run in runs]
    finally:
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait()
    results = []
    for run, (out, err), (port, host) in zip(runs, outputs, targets):
        if run.returncode != 0:
            raise RuntimeError(f"wrk against {host}:{port} exited with {run.returncode}:\n{err}")
        results.append(wrk_result(out, port, host, connections))
    return results


def visit_status(port: int, host: str, timeout: float = 5) -> int | str:
    """The status of GET /small on a connection of its own to 127.0.0.1:`port` for `host`, or
    the name of the error that ended it."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", "/small", headers={"Host": host})
        response = connection.getresponse()
        response.read()
        return response.status
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__
    finally:
        connection.close()


def cluster_relay(bench: Bench) -> dict:
    """Small requests to the node that holds the tunnel and to another one, which relays them:
    latency, and CPU per request over both nodes and the client."""
    figures = {}
    bench.clusters += 1
    cluster = Cluster(bench, f"c{bench.clusters}")
    try:
        cluster.start_redis()
        holder, other = cluster.add_node(), cluster.add_node()
        client, host = cluster.add_client(holder, bench.echo_port)
        # For reference, the same second hop made by HAProxy: what a proxy hop costs here.
        hop_port = free_port()
        hop_config = bench.work / f"{cluster.tag}-hop-haproxy.cfg"
        hop_config.write_text(HOP_CONFIG.format(port=hop_port, holder_port=holder.port))
        hop = cluster.start("hop-haproxy", ["haproxy", "-db", "-f", str(hop_config)])
        wait_listening(hop_port, hop)
        entrances = {"owner": holder.port, "relayed": other.port, "haproxy": hop_port}
        # Warm-up: the other node learns the holder and opens its connections to it.
        for port in entrances.values():
            wrk(port, host, 16, 1)
        if cluster.owner(host) != holder.node_id:
            raise RuntimeError(f"{host} is not registered to {holder.node_id}")
        # Idle processes add nothing: each entrance is charged for every process of the set.
        pids = [holder.process.pid, other.process.pid, client.pid, hop.pid]
        for connections in CLUSTER_CONNECTIONS:
            for entrance, port in entrances.items():
                before = sum(cpu_us(pid) for pid in pids)
                result = wrk(port, host, connections, bench.timing.wrk_seconds)
                after = sum(cpu_us(pid) for pid in pids)
                for key in ("rps", "p50", "p99"):
                    figures[("cluster", connections, key, entrance)] = result[key]
                figures[("cluster", connections, "cpu", entrance)] = \
                    (after - before) / result["requests"]
            figures[("cluster", connections, "p50_added")] = (
                figures[("cluster", connections, "p50", "relayed")] -
                figures[("cluster", connections, "p50", "owner")])
    finally:
        cluster.stop()
    return figures


def cluster_spread(bench: Bench) -> dict:
    """Three tunnels loaded at once, all held by one node, then one per node with each wrk
    sending to a node that does not hold its tunnel: total requests/s of each."""
    figures = {}
    for layout in ("one", "three"):
        bench.clusters += 1
        cluster = Cluster(bench, f"c{bench.clusters}")
        try:
            cluster.start_redis()
            nodes = [cluster.add_node() for _ in range(1 if layout == "one" else SPREAD_NODES)]
            hosts = [cluster.add_client(nodes[i % len(nodes)], bench.echo_port)[1]
                     for i in range(SPREAD_NODES)]
            # The tunnel of the client on node i is visited at node i + 1: every request is
            # relayed once, and each node takes a third of the visitors.
            targets = [(nodes[(i + 1) % len(nodes)].port, host) for i, host in enumerate(hosts)]
            wrk_together(targets, SPREAD_CONNECTIONS, 1)  # warm-up
            results = wrk_together(targets, SPREAD_CONNECTIONS, bench.timing.wrk_seconds)
            figures[("spread", layout)] = sum(r["rps"] for r in results)
        finally:
            cluster.stop()
    return figures


def cluster_failover(bench: Bench) -> dict:
    """A client through HAProxy under a supervisor; the node holding its tunnel is killed:
    seconds until the client is connected again and until a visitor gets 200 again through the
    balancer."""
    figures = {}
    bench.clusters += 1
    cluster = Cluster(bench, f"c{bench.clusters}")
    try:
        cluster.start_redis()
        balancer_port = free_port()
        nodes = [cluster.add_node(public_port=balancer_port) for _ in range(3)]
        config = bench.work / f"{cluster.tag}-haproxy.cfg"
        config.write_text(haproxy_config(balancer_port, [(n.node_id, n.port) for n in nodes],
                                         HAPROXY_CHECKS))
        haproxy = cluster.start("haproxy", ["haproxy", "-db", "-f", str(config)])
        wait_listening(balancer_port, haproxy)

        # The bare domain, not 127.0.0.1: the balancer serves only the domain and its tunnels.
        argv, env = bench.client_command(f"{cluster.tag}-vexor", bench.echo_port,
                                         f"ws://localhost:{balancer_port}")
        client = Supervised(bench.work, f"{cluster.tag}-vexor", argv, env)
        cluster.processes.append(client)
        host = client.current.wait_line(TUNNEL_URL).group(1)
        # Every node has seen the tunnel once (round robin), so the survivors relay from cache.
        answered = [visit_status(balancer_port, host) for _ in range(2 * len(nodes))]
        if any(status != 200 for status in answered):
            raise RuntimeError(f"visitors of {host} through HAProxy got {answered}")
        victim = next((n for n in nodes if n.node_id == cluster.owner(host)), None)
        if victim is None:
            raise RuntimeError(f"no node holds {host}: {cluster.owner(host)!r}")

        killed = time.monotonic()
        victim.process.proc.kill()
        client_back = None
        failures = []
        while True:
            tick = time.monotonic()
            status = visit_status(balancer_port, host)
            now = time.monotonic()
            if client_back is None and client.count(TUNNEL_URL) > 1:
                client_back = now - killed
            if status == 200:
                break
            failures.append(status)
            if now - killed > FAILOVER_DEADLINE:
                raise RuntimeError(
                    f"{host} not served {FAILOVER_DEADLINE} s after {victim.node_id} was "
                    f"killed; answers: {sorted(set(map(str, failures)))}; the client ran "
                    f"{len(client.runs)} times:\n" +
                    client.current.log.read_text(errors="replace"))
            time.sleep(max(0.0, tick + FAILOVER_POLL - time.monotonic()))
        figures[("failover", "visitor")] = now - killed
        if client_back is None:
            # The tunnel answers before its client has printed its banner: the client is back
            # as the visitor is answered, give or take the time to print.
            deadline = time.monotonic() + 10
            while client.count(TUNNEL_URL) < 2:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{host} is served again, but its client shows no "
                                       "new session:\n" +
                                       client.current.log.read_text(errors="replace"))
                time.sleep(0.02)
            client_back = now - killed
        figures[("failover", "client")] = client_back
        figures[("failover", "restarts")] = len(client.runs) - 1
        owner = cluster.owner(host)
        if owner not in {n.node_id for n in nodes if n is not victim}:
            raise RuntimeError(f"{host} is served again but registered to {owner!r}")
    finally:
        cluster.stop()
    return figures


def cluster(bench: Bench) -> dict:
    return {**cluster_relay(bench), **cluster_spread(bench), **cluster_failover(bench)}


# ---------------------------------------------------------------------------------------------
# One tunnel with every program on CPUs of its own, and several tunnels on one server

PINNED_CONNECTIONS = (1, 32)
PINNED_PROGRAMS = ("vexor-server", "vexor", "echo_app", "wrk")


def pinned_cpus() -> dict[str, list[int]] | None:
    """CPUs of its own for each program of the pinned case, from those this run may use (the
    highest numbers, away from the CPU that takes most interrupts); wrk, which runs two threads,
    gets two where there are enough. None with fewer CPUs than programs."""
    cpus = sorted(os.sched_getaffinity(0), reverse=True)
    if len(cpus) < len(PINNED_PROGRAMS):
        return None
    layout = {program: [cpu] for program, cpu in zip(PINNED_PROGRAMS, cpus)}
    if len(cpus) > len(PINNED_PROGRAMS):
        layout["wrk"].append(cpus[len(PINNED_PROGRAMS)])
    return layout


def children_cpu_us() -> float:
    """utime + stime of this process's children that have ended and been waited for."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (usage.ru_utime + usage.ru_stime) * 1e6


def pinned(bench: Bench) -> dict:
    """One busy tunnel, vexor-server, vexor, the application and wrk each on CPUs of its own
    (taskset; every program sizes its threads by its affinity): requests/s and each program's
    CPU per request. With fewer than four CPUs, the same unpinned."""
    layout = pinned_cpus()
    wrappers = {program: ("taskset", "-c", ",".join(map(str, layout[program])))
                if layout else () for program in PINNED_PROGRAMS}
    figures = {("pinned", "layout"): " / ".join(
        ",".join(map(str, layout[p])) for p in PINNED_PROGRAMS) if layout else None}
    echo, echo_port = bench.echo_app(f"pinned-echo-{bench.tunnels}", wrappers["echo_app"])
    try:
        tunnel = bench.open_tunnel(echo_port, wrappers["vexor-server"],
                                   client_wrapper=wrappers["vexor"])
        try:
            wrk(tunnel.port, tunnel.host, 16, 1, wrappers["wrk"])  # warm-up
            pids = {"vexor-server": tunnel.server.pid, "vexor": tunnel.client.pid,
                    "echo_app": echo.pid}
            for connections in PINNED_CONNECTIONS:
                before = {program: cpu_us(pid) for program, pid in pids.items()}
                before["wrk"] = children_cpu_us()
                result = wrk(tunnel.port, tunnel.host, connections, bench.timing.wrk_seconds,
                             wrappers["wrk"])
                spent = {program: cpu_us(pid) - before[program] for program, pid in pids.items()}
                spent["wrk"] = children_cpu_us() - before["wrk"]
                figures[("pinned", connections, "rps")] = result["rps"]
                figures[("pinned", connections, "p99")] = result["p99"]
                for program, us in spent.items():
                    figures[("pinned", connections, "cpu", program)] = us / result["requests"]
        finally:
            tunnel.stop()
    finally:
        echo.stop()
    return figures


TUNNEL_COUNTS = (1, 4, 8)
TUNNELS_CONNECTIONS = 32


def tunnels(bench: Bench) -> dict:
    """1, 4 and 8 tunnels loaded at once on one vexor-server, each with an echo application
    and a wrk of its own: requests/s in all and the server's CPU per request. The tunnels stay
    connected from one count to the next; an idle one costs nothing."""
    figures = {}
    server, port = bench.start_server()
    started: list[Process] = []
    hosts: list[str] = []
    try:
        for count in TUNNEL_COUNTS:
            while len(hosts) < count:
                echo, echo_port = bench.echo_app(f"tunnels-echo-{bench.tunnels}")
                started.append(echo)
                client, host = bench.connect_client(port, echo_port)
                started.append(client)
                hosts.append(host)
            targets = [(port, host) for host in hosts[:count]]
            wrk_together(targets, TUNNELS_CONNECTIONS, 1)  # warm-up
            before = cpu_us(server.pid)
            results = wrk_together(targets, TUNNELS_CONNECTIONS, bench.timing.wrk_seconds)
            requests = sum(r["requests"] for r in results)
            figures[("tunnels", count, "rps")] = sum(r["rps"] for r in results)
            figures[("tunnels", count, "cpu")] = (cpu_us(server.pid) - before) / requests
    finally:
        for process in reversed(started):
            process.stop()
        server.stop()
    return figures


CASES = (("small", "small requests", small_requests), ("syscalls", "system calls", syscalls),
         ("large", "large bodies", large_bodies), ("crowd", "concurrent uploads", crowd),
         ("ws", "websocket relay", websocket_relay),
         ("footprint", "footprint", footprint), ("codec", "codec", codec),
         ("cluster", "cluster", cluster), ("pinned", "one tunnel on CPUs of its own", pinned),
         ("tunnels", "several tunnels", tunnels))


# ---------------------------------------------------------------------------------------------
# The table

def median(rounds: list[dict], key) -> float | None:
    values = [r[key] for r in rounds if key in r]
    return statistics.median(values) if values else None


def median_ratio(rounds: list[dict], top, bottom) -> float | None:
    values = [r[top] / r[bottom] for r in rounds if top in r and bottom in r and r[bottom]]
    return statistics.median(values) if values else None


def scaled(value: float | None, divisor: float) -> float | None:
    return None if value is None else value / divisor


def fmt(value: float | None, digits: int = 1) -> str:
    if value is None:
        return ""
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def ratio(value: float | None) -> str:
    return "" if value is None else f"{value:.2f}×"


class Table:
    HEADER = ("| Case | Figure | Direct | nginx proxy | Tunnel | Tunnel ÷ direct | "
              "Tunnel ÷ proxy |\n|---|---|--:|--:|--:|--:|--:|")

    def __init__(self, rounds: list[dict]):
        self.rounds = rounds
        self.rows: list[str] = []

    def row(self, case: str, figure: str, cells: list[str]) -> None:
        if not any(c.replace("/", "").strip() for c in cells):
            return  # a case that did not run
        self.rows.append(f"| {case} | {figure} | " + " | ".join(cells) + " |")

    def compared(self, case: str, figure: str, key, paths=PATHS, digits: int = 1) -> None:
        """A figure on every path, with the tunnel's ratios to the others from the same round."""
        values = {p: median(self.rounds, (*key, p)) for p in paths}
        cells = [fmt(values.get(p), digits) for p in PATHS]
        cells.append(ratio(median_ratio(self.rounds, (*key, "tunnel"), (*key, "direct"))))
        cells.append(ratio(median_ratio(self.rounds, (*key, "tunnel"), (*key, "proxy")))
                     if "proxy" in paths else "")
        self.row(case, figure, cells)

    def single(self, case: str, figure: str, text: str) -> None:
        self.row(case, figure, ["", "", text, "", ""])

    def text(self) -> str:
        return self.HEADER + "\n" + "\n".join(self.rows)


def build_table(rounds: list[dict], timing: Timing) -> Table:
    table = Table(rounds)
    for c in CONNECTIONS:
        case = f"1. small GET, {c} conn"
        table.compared(case, "requests/s", ("small", c, "rps"))
        table.compared(case, "p50 latency, ms", ("small", c, "p50"), digits=2)
        table.compared(case, "p99 latency, ms", ("small", c, "p99"), digits=2)
        table.single(case, "CPU µs/request: vexor / vexor-server",
                     f"{fmt(median(rounds, ('small', c, 'cpu_vexor')))} / "
                     f"{fmt(median(rounds, ('small', c, 'cpu_server')))}")
        if c == 64:
            table.single(case, "system calls/request (`perf stat`): vexor / vexor-server",
                         f"{fmt(median(rounds, ('syscalls', 'vexor')))} / "
                         f"{fmt(median(rounds, ('syscalls', 'server')))}")
    for name, verb in (("download", "32 MiB download"), ("upload", "32 MiB upload")):
        case = f"2. {verb}"
        table.compared(case, "seconds", (name,), digits=3)
        mbs = {p: median(rounds, (name, p)) for p in PATHS}
        table.row(case, "MB/s", [fmt(BIG / 1e6 / mbs[p], 0) if mbs[p] else "" for p in PATHS] +
                  ["", ""])
        for side, program in (("vexor", "vexor"), ("server", "vexor-server")):
            hwm = median(rounds, (name, f"hwm_{side}"))
            table.single(case, f"{program} peak resident (VmHWM), MiB (× body)",
                         f"{fmt(hwm / MIB)} ({hwm / BIG:.2f}×)" if hwm else "")
            peak = median(rounds, (name, f"peak_{side}"))
            table.single(case, f"{program} peak above idle, MiB (× body)",
                         f"{fmt(peak / MIB)} ({peak / BIG:.2f}×)" if peak else "")
    case = f"2b. {CROWD} concurrent 32 MiB uploads, --max-buffered {CROWD_BUDGET}"
    peak = median(rounds, ("crowd", "peak_server"))
    table.single(case, "vexor-server peak above idle, MiB",
                 fmt(peak / MIB) if peak is not None else "")
    table.single(case, "uploads answered 200 / 503 / otherwise",
                 " / ".join(fmt(median(rounds, ("crowd", k)), 0)
                            for k in ("ok", "busy", "other")))
    table.single(case, "small requests meanwhile: answered / failed / slowest s",
                 f"{fmt(median(rounds, ('crowd', 'small')), 0)} / "
                 f"{fmt(median(rounds, ('crowd', 'small_failed')), 0)} / "
                 f"{fmt(median(rounds, ('crowd', 'small_slowest')), 3)}")
    for c in WS_CONNECTIONS:
        case = f"3. WebSocket echo, {c} conn × {WS_WINDOW} in flight"
        table.compared(case, "messages/s", ("ws", c, "rate"), paths=("direct", "tunnel"))
        table.compared(case, "p99 round trip, ms", ("ws", c, "p99"), paths=("direct", "tunnel"),
                       digits=2)
    case = "4. footprint"
    for side, program in (("vexor", "vexor"), ("server", "vexor-server")):
        table.single(case, f"{program} idle resident, MiB",
                     fmt(scaled(median(rounds, ("idle_rss", side)), MIB)))
    for side, program in (("vexor", "vexor"), ("server", "vexor-server")):
        table.single(case, f"{program} resident per open WebSocket, KiB",
                     fmt(scaled(median(rounds, ("per_ws", side)), 1024)))
    for side, program in (("vexor", "vexor"), ("server", "vexor-server")):
        table.single(case, f"{program} idle CPU, µs over {timing.idle_seconds:g} s "
                     "(utime+stime / scheduler)",
                     f"{fmt(median(rounds, ('idle_cpu', side)), 0)} / "
                     f"{fmt(median(rounds, ('idle_run', side)), 0)}")
    for size, label in CODEC_SIZES.items():
        case = f"5. codec, {label}"
        for name, baseline in (("encode_message_proxy_response", "base64_encode_bytes"),
                               ("encode_proxy_response_body", "base64_encode_bytes"),
                               ("decode_message_proxy_response", "base64_decode_bytes"),
                               ("base64_decode_in_place", "base64_decode_bytes")):
            key = ("codec", name, size)
            table.row(case, f"`{name}`, µs (memcpy · Base64 · this)",
                      [fmt(median(rounds, ("codec", "memcpy_bytes", size)), 2),
                       fmt(median(rounds, ("codec", baseline, size)), 2),
                       fmt(median(rounds, key), 2),
                       ratio(median_ratio(rounds, key, ("codec", "memcpy_bytes", size))),
                       ratio(median_ratio(rounds, key, ("codec", baseline, size)))])
    for c in CLUSTER_CONNECTIONS:
        case = f"6. cluster, small GET, {c} conn"

        def both(key, digits: int = 1) -> str:
            return (f"{fmt(median(rounds, ('cluster', c, key, 'owner')), digits)} / "
                    f"{fmt(median(rounds, ('cluster', c, key, 'relayed')), digits)}")

        table.single(case, "requests/s: at the holder / at another node (relayed)", both("rps"))
        added = median(rounds, ("cluster", c, "p50_added"))
        table.single(case, "p50 latency, ms: at the holder / relayed (added)",
                     f"{both('p50', 2)} ({added:+.2f})" if added is not None else "")
        table.single(case, "p99 latency, ms: at the holder / relayed", both("p99", 2))
        cpu = median_ratio(rounds, ("cluster", c, "cpu", "relayed"), ("cluster", c, "cpu", "owner"))
        table.single(case, "CPU µs/request, both nodes and vexor: at the holder / relayed (×)",
                     f"{both('cpu')} ({ratio(cpu)})" if cpu is not None else "")
        hop = median_ratio(rounds, ("cluster", c, "cpu", "haproxy"),
                           ("cluster", c, "cpu", "owner"))
        table.single(case, "for reference, the second hop made by HAProxy instead: CPU "
                     "µs/request with the holder and vexor (×)",
                     f"{fmt(median(rounds, ('cluster', c, 'cpu', 'haproxy')))} ({ratio(hop)})"
                     if hop is not None else "")
    case = f"7. cluster, {SPREAD_NODES} tunnels × {SPREAD_CONNECTIONS} conn at once"
    table.single(case, f"requests/s in all: 1 node holding all / {SPREAD_NODES} nodes, one each, "
                 "visited at another", f"{fmt(median(rounds, ('spread', 'one')))} / "
                 f"{fmt(median(rounds, ('spread', 'three')))}")
    case = "8. cluster failover through HAProxy"
    table.single(case, "seconds from SIGKILL of the tunnel's node: client connected again / "
                 "visitor answered 200",
                 f"{fmt(median(rounds, ('failover', 'client')), 2)} / "
                 f"{fmt(median(rounds, ('failover', 'visitor')), 2)}")
    table.single(case, "client restarts by its supervisor",
                 fmt(median(rounds, ("failover", "restarts")), 0))
    pinned_rows(table, rounds)
    case = f"10. {' / '.join(map(str, TUNNEL_COUNTS))} tunnels at once, one vexor-server, " \
        f"{TUNNELS_CONNECTIONS} conn each"
    table.single(case, "requests/s in all", " / ".join(
        fmt(median(rounds, ("tunnels", n, "rps"))) for n in TUNNEL_COUNTS))
    growth = median_ratio(rounds, ("tunnels", TUNNEL_COUNTS[-1], "cpu"), ("tunnels", 1, "cpu"))
    table.single(case, f"vexor-server CPU µs/request ({TUNNEL_COUNTS[-1]} ÷ 1 tunnel)",
                 " / ".join(fmt(median(rounds, ("tunnels", n, "cpu"))) for n in TUNNEL_COUNTS) +
                 (f" ({ratio(growth)})" if growth is not None else ""))
    return table


def pinned_rows(table: Table, rounds: list[dict]) -> None:
    ran = [r for r in rounds if ("pinned", "layout") in r]
    if not ran:
        return
    layout = ran[0][("pinned", "layout")]
    case = "9. one tunnel, each program on CPUs of its own" if layout else \
        f"9. one tunnel, unpinned: {len(os.sched_getaffinity(0))} CPUs, fewer than " \
        f"{len(PINNED_PROGRAMS)}"
    if layout:
        table.single(case, "CPUs (taskset): " + " / ".join(PINNED_PROGRAMS), layout)
    for c in PINNED_CONNECTIONS:
        table.single(case, f"{c} conn: requests/s, p99 ms",
                     f"{fmt(median(rounds, ('pinned', c, 'rps')))}, "
                     f"{fmt(median(rounds, ('pinned', c, 'p99')), 2)}")
        table.single(case, f"{c} conn: CPU µs/request: " + " / ".join(PINNED_PROGRAMS),
                     " / ".join(fmt(median(rounds, ("pinned", c, "cpu", p)))
                                for p in PINNED_PROGRAMS))
    table.single(case, "OpenSSH `ssh -R` on the same CPUs", NO_SSHD)


NO_SSHD = "not measured (OpenSSH's sshd is not installed here)"


def targets(rounds: list[dict]) -> list[tuple[str, str, bool | None]]:
    """(target, measured figure, met) for each target the project has set itself; met is None
    for a figure reported but not judged (this machine cannot run what the target assumes)."""
    out = []

    def add(text: str, value: float | None, limit: float, shown: str, at_most: bool = True):
        if value is None:
            out.append((text, "not measured", False))
        else:
            out.append((text, shown, value <= limit if at_most else value >= limit))

    for c in (1, 64):
        r = median_ratio(rounds, ("small", c, "rps", "tunnel"), ("small", c, "rps", "proxy"))
        add(f"requests/s through the tunnel at {c} connection{'s' if c > 1 else ''} ≥ 0.5 × "
            "nginx proxy", r, 0.5, ratio(r), at_most=False)
    for c, limit in ((1, 60), (64, 15)):
        v = median(rounds, ("small", c, "cpu_vexor"))
        add(f"vexor CPU per small relayed request at {c} connection{'s' if c > 1 else ''} "
            f"≤ {limit} µs", v, limit, f"{fmt(v)} µs")
    v = median(rounds, ("small", 64, "cpu_server"))
    add("vexor-server CPU per small relayed request at 64 connections ≤ 20 µs", v, 20,
        f"{fmt(v)} µs")
    for side, program in (("vexor", "vexor"), ("server", "vexor-server")):
        v = median(rounds, ("syscalls", side))
        add(f"{program} system calls per small relayed request at 64 connections ≤ 6", v, 6,
            fmt(v))
    r = median_ratio(rounds, ("ws", 64, "rate", "tunnel"), ("ws", 64, "rate", "direct"))
    add("WebSocket echo through the tunnel, 64 connections: messages/s ≥ 0.5 × direct", r, 0.5,
        ratio(r), at_most=False)
    r = median_ratio(rounds, ("ws", 64, "p99", "tunnel"), ("ws", 64, "p99", "direct"))
    add("WebSocket echo through the tunnel, 64 connections: p99 ≤ 5 × direct", r, 5, ratio(r))
    for name in ("download", "upload"):
        r = median_ratio(rounds, (name, "tunnel"), (name, "proxy"))
        add(f"32 MiB {name} through the tunnel ≤ 2 × the nginx proxy's time", r, 2, ratio(r))
    for side, program in (("vexor", "vexor"), ("server", "vexor-server")):
        peaks = [median(rounds, (name, f"peak_{side}")) for name in ("download", "upload")]
        worst = max((p for p in peaks if p is not None), default=None)
        add(f"{program} peak memory above idle ≤ 1.4 × the 32 MiB body (worse of download and "
            "upload)", scaled(worst, BIG), 1.4,
            f"{worst / BIG:.2f}× ({fmt(worst / MIB)} MiB)" if worst else "")
    peak = median(rounds, ("crowd", "peak_server"))
    add(f"{CROWD} concurrent 32 MiB uploads, --max-buffered {CROWD_BUDGET}: vexor-server peak "
        f"above idle < {CROWD_BUDGET} + 64 MiB", peak, CROWD_BUDGET_BYTES + 64 * MIB - 1,
        f"{fmt(peak / MIB)} MiB" if peak is not None else "")
    others = median(rounds, ("crowd", "other"))
    small_failed = median(rounds, ("crowd", "small_failed"))
    answered = median(rounds, ("crowd", "small"))
    add(f"{CROWD} concurrent uploads: each answered 200 or 503, small requests still served",
        None if None in (others, small_failed, answered) else
        others + small_failed + (0 if answered else 1), 0,
        f"{fmt(others, 0)} other answers, {fmt(answered, 0)} small requests, "
        f"{fmt(small_failed, 0)} failed")
    seconds = median(rounds, ("codec", "base64_decode_in_place", 32 << 20))
    rate = BIG / (seconds * 1e-6) / 1e9 if seconds else None
    add("Base64 decoded in place ≥ 8 GB/s (32 MiB)", rate, 8, f"{fmt(rate)} GB/s",
        at_most=False)
    for side, program in (("vexor", "vexor"), ("server", "vexor-server")):
        v = scaled(median(rounds, ("per_ws", side)), 1024)
        add(f"{program} resident memory per idle relayed WebSocket ≤ 12 KiB", v, 12,
            f"{fmt(v)} KiB")
    for side, program in (("vexor", "vexor"), ("server", "vexor-server")):
        v = median(rounds, ("idle_cpu", side))
        add(f"{program} idle and connected: no measurable CPU (utime+stime, 10 ms ticks)", v, 0,
            f"{fmt(v, 0)} µs")
    worst = {name: max((median_ratio(rounds, ("codec", name, s),
                                      ("codec", "base64_encode_bytes", s)) or 0)
                       for s in CODEC_SIZES) or None
             for name in ("encode_proxy_response_body", "encode_message_proxy_response")}
    add("encoding a message ≤ 1.5 × Base64 alone (worst size; `encode_proxy_response` from the "
        "raw body / `encode_message` of a decoded message)",
        None if None in worst.values() else max(worst.values()), 1.5,
        f"{ratio(worst['encode_proxy_response_body'])} / "
        f"{ratio(worst['encode_message_proxy_response'])}")
    v = median(rounds, ("cluster", 1, "p50_added"))
    add("cluster, small GET at 1 connection: p50 through a node that relays to the holder ≤ "
        "0.2 ms above the holder's own", v, 0.2, f"{v:+.3f} ms" if v is not None else "")
    ratios = [median_ratio(rounds, ("cluster", c, "cpu", "relayed"), ("cluster", c, "cpu", "owner"))
              for c in CLUSTER_CONNECTIONS]
    worst_ratio = None if None in ratios else max(ratios)
    add("cluster, small GET: CPU per request over both nodes and vexor, relayed ≤ 1.3 × at the "
        f"holder (worse of {' and '.join(map(str, CLUSTER_CONNECTIONS))} connections)",
        worst_ratio, 1.3, ratio(worst_ratio))
    v = median(rounds, ("failover", "visitor"))
    # Strictly under the limit.
    add("cluster failover: from SIGKILL of the tunnel's node until a visitor through HAProxy "
        "gets 200 < 3 s", v, math.nextafter(3.0, 0.0), f"{fmt(v, 2)} s")
    pinned_layout = next((r[("pinned", "layout")] for r in rounds if ("pinned", "layout") in r),
                         None)
    for program in ("vexor", "vexor-server"):
        text = (f"{program} CPU per small relayed request, each program on a CPU of its own, 32 "
                "connections ≤ 20 µs")
        v = median(rounds, ("pinned", 32, "cpu", program))
        if v is not None and pinned_layout is None:
            out.append((text, f"{fmt(v)} µs, unpinned (fewer than {len(PINNED_PROGRAMS)} CPUs)",
                        None))
        else:
            add(text, v, 20, f"{fmt(v)} µs")
    for c in PINNED_CONNECTIONS:
        out.append((f"one tunnel, each program on a CPU of its own, {c} connection"
                    f"{'s' if c > 1 else ''}: requests/s ≥ 1.0 × `ssh -R`", NO_SSHD, None))
    many = TUNNEL_COUNTS[-1]
    growth = median_ratio(rounds, ("tunnels", many, "cpu"), ("tunnels", 1, "cpu"))
    text = f"vexor-server CPU per request at {many} tunnels ≤ 1.2 × one tunnel"
    cpus = len(os.sched_getaffinity(0))
    if growth is not None and cpus < many:
        out.append((text, f"{ratio(growth)}, reported, not judged ({cpus} CPUs, fewer than "
                    f"{many})", None))
    else:
        add(text, growth, 1.2, ratio(growth))
    return out


# ---------------------------------------------------------------------------------------------
# Output

def chart(rounds: list[dict], work: pathlib.Path, svg: pathlib.Path) -> None:
    if median(rounds, ("small", CONNECTIONS[0], "rps", "tunnel")) is None:
        return  # the small-request case did not run
    data = work / "small.dat"
    lines = ["# connections " + " ".join(f"{p}_rps {p}_p99" for p in PATHS)]
    for c in CONNECTIONS:
        cells = []
        for p in PATHS:
            cells += [f"{median(rounds, ('small', c, 'rps', p)):.1f}",
                      f"{median(rounds, ('small', c, 'p99', p)):.3f}"]
        lines.append(f"{c} " + " ".join(cells))
    data.write_text("\n".join(lines) + "\n")
    titles = {"direct": "direct to the application", "proxy": "nginx reverse proxy",
              "tunnel": "vexor-server + vexor"}
    rps_plot = ", ".join(f"'{data}' using 1:{2 + 2 * i} with linespoints title '{titles[p]}'"
                         for i, p in enumerate(PATHS))
    p99_plot = ", ".join(f"'{data}' using 1:{3 + 2 * i} with linespoints title '{titles[p]}'"
                         for i, p in enumerate(PATHS))
    script = f"""
set terminal svg size 960,420 dynamic font 'sans,11' background '#ffffff'
set output '{svg}'
set multiplot layout 1,2 title 'Small HTTP requests on loopback (100-byte file, medians)'
set logscale x 2
set xrange [0.8:320]
set xtics (1, 4, 16, 64, 256)
set xlabel 'connections'
set grid
set key top left
set ylabel 'requests per second'
set yrange [0:*]
plot {rps_plot}
set logscale y 10
set yrange [*:*]
set ylabel 'p99 latency (ms)'
plot {p99_plot}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def describe_machine() -> str:
    model = ""
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    # The CPUs this run may use (taskset narrows them), not the host's.
    usable, host = len(os.sched_getaffinity(0)), os.cpu_count()
    return f"{usable} cores" + (f" of {host}" if usable != host else "") + f" ({model})"


def commit() -> str:
    head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return head + (" (with uncommitted changes)" if dirty else "")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build/release"))
    parser.add_argument("--quick", action="store_true", help="one short round of each case")
    parser.add_argument("--rounds", type=int, help="rounds of each case (default 3, quick 1)")
    parser.add_argument("--cases", help="comma-separated cases to run (default all): " +
                        ", ".join(key for key, _, _ in CASES))
    parser.add_argument("--server-args", default="",
                        help="more options for every vexor-server started (say \"--threads 1\")")
    parser.add_argument("--out", help="where results.md and results.svg go (default bench/, "
                        "for --quick the build directory, so a smoke check leaves the "
                        "committed results alone)")
    args = parser.parse_args()
    timing = QUICK if args.quick else FULL
    rounds_wanted = args.rounds or (1 if args.quick else 3)
    wanted = set(args.cases.split(",")) if args.cases else {key for key, _, _ in CASES}
    unknown = wanted - {key for key, _, _ in CASES}
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")

    # A terminated run still stops the servers, tunnels and nginx it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    load_before = os.getloadavg()
    work = pathlib.Path(tempfile.mkdtemp(prefix="vexor-bench-"))
    work.chmod(0o755)
    rounds: list[dict] = [{} for _ in range(rounds_wanted)]
    bench = Bench(pathlib.Path(args.build).resolve(), work, timing,
                  tuple(args.server_args.split()))
    try:
        for index in range(rounds_wanted):
            for key, name, case in CASES:
                if key not in wanted:
                    continue
                print(f"round {index + 1}/{rounds_wanted}: {name} "
                      f"({time.monotonic() - started:.0f} s)", flush=True)
                rounds[index].update(case(bench))
    finally:
        bench.stop()
    load_after = os.getloadavg()

    table = build_table(rounds, timing).text()
    out = pathlib.Path(args.out) if args.out else (
        pathlib.Path(args.build) / "bench-quick" if args.quick else ROOT / "bench")
    out.mkdir(parents=True, exist_ok=True)
    chart(rounds, work, out / "results.svg")
    elapsed = time.monotonic() - started
    mode = ("quick: one short round" if args.quick else f"{rounds_wanted} rounds, medians")
    verdicts = {True: "met", False: "**missed**", None: "not judged"}
    target_lines = "\n".join(f"| {t} | {m} | {verdicts[ok]} |" for t, m, ok in targets(rounds))
    report = f"""# vexor benchmarks

Run of `scripts/bench{' --quick' if args.quick else ''}` on \
{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, commit {commit()}, \
{describe_machine()}; {mode}; {elapsed / 60:.1f} minutes. Load average \
{load_before[0]:.2f} before and {load_after[0]:.2f} after: every program here (wrk, nginx, \
the tunnel, the drivers) shares these cores.

All on loopback. *Direct* is the application itself (nginx, one worker, for the 100-byte file and
the download; `bench/echo_app` for the upload and the WebSocket echo); *nginx proxy* is nginx, one
worker, with keep-alive upstreams; *Tunnel* is `vexor-server` and `vexor` between the client and
the application. Ratios are formed within each round, then their median is shown. wrk runs
{timing.wrk_seconds} s per point; the WebSocket driver keeps {WS_WINDOW} messages of 64 bytes in
flight per connection for {timing.ws_seconds:g} s. A 32 MiB transfer's time is the median of
{TRANSFERS} in a row within the round. Resident memory per WebSocket is the growth of
VmRSS with {HELD_WEBSOCKETS:,} relayed WebSockets open, divided by their number. Idle CPU is
measured over {timing.idle_seconds:g} s. For the codec rows the three value columns are `memcpy`
of the body, Base64 alone, and the function named, in CPU microseconds per call.

The cluster rows run vexor-server nodes sharing a Redis, with default timers and
`bench/echo_app` as the application. Relayed requests are the small case's, sent to a node that
does not hold the tunnel, next to the same sent to the one that does; their CPU is summed over
both nodes and vexor. For reference, the same requests also go through HAProxy 2.6 (its default
settings, `http-reuse always`) in front of the holder, CPU summed with HAProxy's.
{SPREAD_NODES} wrk processes load {SPREAD_NODES} tunnels at once, first all held by one node,
then one per node with each wrk at a node that relays. For the failover,
a vexor client connects through HAProxy (health checks `{HAPROXY_CHECKS}`, `retries` and
`option redispatch`) under a loop that starts it again when it exits; the node holding its
tunnel is killed with SIGKILL and a visitor asks through HAProxy every
{FAILOVER_POLL * 1000:.0f} ms, on a connection of its own, until it gets 200.

Case 9 is one tunnel to `bench/echo_app` with vexor-server, vexor, the application and wrk each
on CPUs of its own (`taskset`, from the CPUs this run may use; wrk's two threads get two where
there are enough; with fewer than {len(PINNED_PROGRAMS)} CPUs it runs unpinned and says so); CPU
per request is each program's utime + stime over the wrk run. Case 10 loads
{' / '.join(map(str, TUNNEL_COUNTS))} tunnels of one vexor-server at once, each with an echo
application and a wrk of {TUNNELS_CONNECTIONS} connections of its own, nothing pinned.

{table}

![Small HTTP requests: requests per second and p99 latency against connections](results.svg)

## Targets

Where the time and memory go for each target missed: [profiles.md](profiles.md).

| Target | Measured | |
|---|--:|---|
{target_lines}
"""
    (out / "results.md").write_text(report)
    print(table)
    print()
    print(f"Targets:\n{target_lines}")
    print(f"\nwrote {out / 'results.md'} and {out / 'results.svg'} in {elapsed:.0f} s")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
