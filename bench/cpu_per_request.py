#!/usr/bin/python3
"""CPU per small relayed request of vexor and vexor-server in a few variants taken in one run: two
builds (before and after a change), or one build with each of a few allocators preloaded.

    /usr/bin/python3 bench/cpu_per_request.py --build build/release [--rounds 5] [--seconds 5]
        [--connections 64] [--variant NAME=BUILD[:LIBRARY] ...]

Each variant is a build directory, optionally with an allocator preloaded (LD_PRELOAD); without
--variant they are --build as it is and with Debian's jemalloc and mimalloc where installed (for
a build on the system's allocator: -DVEXOR_ALLOCATOR=system). For each variant it starts
bench/echo_app and both programs, and measures the CPU time (user and system, every thread) each
program spends per request over one wrk run. The variants take turns round after round, so that
a change in the machine's load falls on all of them alike; the medians are printed, with each as
a ratio of the first variant's.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from request_instructions import start_tunnel  # noqa: E402
from run_bench import cpu_us, wrk  # noqa: E402

DEBIAN = {"jemalloc": "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2",
          "mimalloc": "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=pathlib.Path, default=pathlib.Path("build/release"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--variant", action="append", default=[],
                        help="NAME=BUILD[:LIBRARY]: a build directory, and an allocator to preload")
    args = parser.parse_args()
    variants = {}
    for variant in args.variant:
        name, _, where = variant.partition("=")
        build, _, preload = where.partition(":")
        variants[name] = (pathlib.Path(build).resolve(), preload or None)
    if not variants:
        build = args.build.resolve()
        variants = {"as built": (build, None), **{
            name: (build, path) for name, path in DEBIAN.items() if pathlib.Path(path).exists()}}

    work = pathlib.Path(tempfile.mkdtemp(prefix="cpu-per-request-"))
    processes = []  # every variant's, to stop
    tunnels = {}  # by variant: the port, the Host and the pids of vexor and vexor-server
    figures = {name: {"vexor": [], "vexor-server": [], "rps": []} for name in variants}
    try:
        for index, (name, (build, preload)) in enumerate(variants.items()):
            (work / str(index)).mkdir()
            env = dict(os.environ, LD_PRELOAD=preload) if preload else None
            own = []
            try:
                port, host = start_tunnel(build, work / str(index), own, [], env=env)
            finally:
                processes += own
            tunnels[name] = (port, host, {"vexor": own[2].pid, "vexor-server": own[1].pid})
            wrk(port, host, args.connections, 1)  # warm-up
        for _ in range(args.rounds):
            for name, (port, host, pids) in tunnels.items():
                before = {side: cpu_us(pid) for side, pid in pids.items()}
                result = wrk(port, host, args.connections, args.seconds)
                for side, pid in pids.items():
                    figures[name][side].append((cpu_us(pid) - before[side]) / result["requests"])
                figures[name]["rps"].append(result["rps"])
    finally:
        for process in reversed(processes):
            process.stop()

    print(f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; medians of {args.rounds} "
          f"rounds of {args.seconds} s at {args.connections} connections")
    first = next(iter(figures.values()))
    base = {key: statistics.median(values) for key, values in first.items()}
    for name, by_key in figures.items():
        medians = {key: statistics.median(values) for key, values in by_key.items()}
        sides = "  ".join(f"{side} {medians[side]:5.1f} us ({medians[side] / base[side]:.2f})"
                          for side in ("vexor", "vexor-server"))
        print(f"  {name:12} {sides}  {medians['rps']:8.0f} requests/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
