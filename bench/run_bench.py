#!/usr/bin/python3
"""The whole tunnel measured against the direct path and an nginx reverse proxy, on loopback.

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
import os
import pathlib
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

ROOT = pathlib.Path(__file__).resolve().parent.parent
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

        echo = Process(work, "echo_app", [str(self.echo_app_bin)])
        self.processes.append(echo)
        self.echo_port = int(echo.wait_line(r"echo application on 127\.0\.0\.1:(\d+)").group(1))

        self.proxy_port = free_port()
        proxy = start_nginx(work, "proxy", NGINX_PROXY.format(
            port=self.proxy_port, app_port=self.app_port, echo_port=self.echo_port))
        self.processes.append(proxy)
        wait_listening(self.proxy_port, proxy)

    def stop(self) -> None:
        for process in reversed(self.processes):
            process.stop()

    def open_tunnel(self, local_port: int, wrapper: tuple[str, ...] = ()) -> Tunnel:
        """A fresh vexor-server and vexor, connected, relaying to `local_port`; `wrapper` runs
        each program (a profiler)."""
        self.tunnels += 1
        tag = f"t{self.tunnels}"
        port = free_port()
        server = Process(self.work, f"{tag}-vexor-server",
                         [*wrapper, str(self.server), "--listen", f"127.0.0.1:{port}",
                          "--domain", "localhost", *self.server_args])
        server.wait_line("listening on")
        home = self.work / f"{tag}-home"
        home.mkdir()
        env = {k: v for k, v in os.environ.items() if k != "PERSIST_SERVER_URL"}
        env["HOME"] = str(home)
        client = Process(self.work, f"{tag}-vexor",
                         [*wrapper, str(self.vexor), "start", str(local_port),
                          "--server", f"ws://127.0.0.1:{port}"], env=env)
        found = client.wait_line(r"^\s+https?://([a-z0-9-]+\.localhost)(:\d+)?\s*$")
        return Tunnel(server, client, port, found.group(1))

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


def wrk(port: int, host: str, connections: int, seconds: int) -> dict:
    threads = min(2, connections)
    out = output_of(
        ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
         "-H", f"Host: {host}", f"http://127.0.0.1:{port}/small"])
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


CASES = (("small", "small requests", small_requests), ("syscalls", "system calls", syscalls),
         ("large", "large bodies", large_bodies), ("crowd", "concurrent uploads", crowd),
         ("ws", "websocket relay", websocket_relay),
         ("footprint", "footprint", footprint), ("codec", "codec", codec))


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
    return table


def targets(rounds: list[dict]) -> list[tuple[str, str, bool]]:
    """(target, measured figure, met) for each target the project has set itself."""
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
    return f"{os.cpu_count()} cores ({model})"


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
    target_lines = "\n".join(f"| {t} | {m} | {'met' if ok else '**missed**'} |"
                             for t, m, ok in targets(rounds))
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
