#!/usr/bin/python3
"""CPU per small relayed request of vexor and vexor-server with each of a few allocators, taken in
one run: for deciding whether an allocator other than glibc's buys a measured share.

    /usr/bin/python3 bench/allocator_cpu.py --build build/release [--rounds 5] [--seconds 5]
        [--connections 64] [--allocator NAME=LIBRARY ...]

For each allocator (glibc's own, and by default Debian's jemalloc and mimalloc where installed)
it starts bench/echo_app and both programs with that allocator preloaded, and measures the CPU
time (user and system, every thread) each program spends per request over one wrk run. The
allocators take turns round after round, so that a change in the machine's load falls on all of
them alike; the medians are printed, with each as a ratio of glibc's.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from run_bench import Process, TUNNEL_URL, cpu_us, free_port, wrk  # noqa: E402

DEBIAN = {"jemalloc": "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2",
          "mimalloc": "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"}


class Tunnel:
    """The echo application, the server and the client, all with `preload` (or none)."""

    def __init__(self, build: pathlib.Path, work: pathlib.Path, preload: str | None):
        env = dict(os.environ)
        if preload:
            env["LD_PRELOAD"] = preload
        app_port, self.port = free_port(), free_port()
        self.processes = []
        self.app = self.start(work, "app", [str(build / "bench/echo_app"), str(app_port)], env)
        self.app.wait_line("echo application on")
        self.server = self.start(work, "server", [
            str(build / "src/server/vexor-server"), "--listen", f"127.0.0.1:{self.port}",
            "--domain", "localhost"], env)
        self.server.wait_line("listening on")
        home = work / "home"
        home.mkdir(exist_ok=True)
        self.client = self.start(work, "client", [
            str(build / "src/client/vexor"), "start", str(app_port), "--server",
            f"ws://127.0.0.1:{self.port}"], dict(env, HOME=str(home)))
        self.host = self.client.wait_line(TUNNEL_URL).group(1)

    def start(self, work: pathlib.Path, name: str, argv: list[str], env: dict) -> Process:
        process = Process(work, name, argv, env=env)
        self.processes.append(process)
        return process

    def stop(self) -> None:
        for process in reversed(self.processes):
            process.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--allocator", action="append", default=[],
                        help="NAME=LIBRARY, instead of the Debian ones")
    args = parser.parse_args()
    build = args.build.resolve()
    chosen = dict(a.split("=", 1) for a in args.allocator) or {
        name: path for name, path in DEBIAN.items() if pathlib.Path(path).exists()}
    allocators = {"glibc": None, **chosen}

    work = pathlib.Path(tempfile.mkdtemp(prefix="allocator-cpu-"))
    tunnels = {}
    figures = {name: {"vexor": [], "vexor-server": [], "rps": []} for name in allocators}
    try:
        for name, preload in allocators.items():
            (work / name).mkdir()
            tunnels[name] = Tunnel(build, work / name, preload)
            wrk(tunnels[name].port, tunnels[name].host, args.connections, 1)  # warm-up
        for _ in range(args.rounds):
            for name, tunnel in tunnels.items():
                pids = {"vexor": tunnel.client.pid, "vexor-server": tunnel.server.pid}
                before = {side: cpu_us(pid) for side, pid in pids.items()}
                result = wrk(tunnel.port, tunnel.host, args.connections, args.seconds)
                for side, pid in pids.items():
                    figures[name][side].append((cpu_us(pid) - before[side]) / result["requests"])
                figures[name]["rps"].append(result["rps"])
    finally:
        for tunnel in tunnels.values():
            tunnel.stop()

    print(f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; medians of {args.rounds} "
          f"rounds of {args.seconds} s at {args.connections} connections")
    base = {key: statistics.median(values) for key, values in figures["glibc"].items()}
    for name, by_key in figures.items():
        medians = {key: statistics.median(values) for key, values in by_key.items()}
        print(f"  {name:9} vexor {medians['vexor']:5.1f} us ({medians['vexor'] / base['vexor']:.2f})"
              f"  vexor-server {medians['vexor-server']:5.1f} us "
              f"({medians['vexor-server'] / base['vexor-server']:.2f})"
              f"  {medians['rps']:8.0f} requests/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
