#!/usr/bin/python3
"""Reloading a tenants file of 10,000 entries under a visitor load: how long each reading takes
(the server's own figure) and the visitors' p99 while the server reloads every --every seconds
(default 0.1), next to
the p99 of the same load without reloads.

    /usr/bin/python3 bench/tenants_reload.py --build build/release [--rounds 3] [--seconds 5] [--every 0.1]

The tunnel is the one request_instructions.py --tenants measures: basic auth (the visitor sends
the credentials), address rules and a rate limit the load stays under. Prints the CPUs and the
load average, which a shared machine needs beside its figures.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from request_instructions import CREDENTIALS, policy_file, start_tunnel  # noqa: E402
from run_bench import UNIT_MS, WRK_LATENCY  # noqa: E402

READ_IN = re.compile(r"^Tenants .*\(read in (\d+) ms\)$")


def wrk_p99(port: int, host: str, seconds: int, authorization: str) -> float:
    out = subprocess.run(
        ["wrk", "-t", "2", "-c", "8", "-d", f"{seconds}s", "--latency", "-H", f"Host: {host}",
         "-H", f"Authorization: {authorization}", f"http://127.0.0.1:{port}/small"],
        capture_output=True, text=True, check=True).stdout
    if re.search(r"Non-2xx or 3xx responses|Socket errors", out):
        raise RuntimeError(f"wrk saw failures:\n{out}")
    latency = dict((pct, float(value) * UNIT_MS[unit])
                   for pct, value, unit in WRK_LATENCY.findall(out))
    return latency["99"]


def reading_times(log: pathlib.Path) -> list[int]:
    return [int(m.group(1)) for line in log.read_text().splitlines()
            if (m := READ_IN.match(line))]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--tenants", type=int, default=10000)
    parser.add_argument("--every", type=float, default=0.1, help="seconds between reloads")
    args = parser.parse_args()
    build = args.build.resolve()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tenants-reload-"))
    tenants = policy_file(build, work, args.tenants)
    authorization = CREDENTIALS
    processes = []
    try:
        port, host = start_tunnel(build, work, processes, ["--tenants", str(tenants)])
        server = processes[1]
        wrk_p99(port, host, 1, authorization)  # warm-up

        quiet, reloading = [], []
        for _ in range(args.rounds):
            quiet.append(wrk_p99(port, host, args.seconds, authorization))
            stop = threading.Event()

            def reload_often() -> None:
                while not stop.wait(args.every):
                    os.kill(server.pid, signal.SIGHUP)

            sender = threading.Thread(target=reload_often)
            sender.start()
            try:
                reloading.append(wrk_p99(port, host, args.seconds, authorization))
            finally:
                stop.set()
                sender.join()
        times = reading_times(server.log)
    finally:
        for process in reversed(processes):
            process.stop()

    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; "
          f"{args.tenants} tenants, {args.rounds} rounds of {args.seconds} s")
    print(f"reading the file: median {statistics.median(times)} ms, "
          f"max {max(times)} ms over {len(times)} readings")
    p_quiet, p_reloading = statistics.median(quiet), statistics.median(reloading)
    print(f"visitors' p99: {p_quiet:.2f} ms without reloads, {p_reloading:.2f} ms reloading "
          f"every {args.every * 1000:.0f} ms ({p_reloading / p_quiet:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
