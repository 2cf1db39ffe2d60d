#!/usr/bin/python3
"""System calls per relayed request of vexor-server and of vexor, by name: what each program asks
of the kernel for one small GET, for comparing two builds of the request path.

    /usr/bin/python3 bench/request_syscalls.py --build build/release [--connections 1,64]

Starts bench/echo_app and both programs, warms the tunnel up with wrk, then for each number of
connections counts every system call of each program (all threads) with `perf stat` on the
kernel's syscall tracepoints over one wrk run, and prints the counts divided by the requests wrk
made, with the reads that found nothing (EAGAIN) apart. Counting in the kernel does not slow the
programs down, so what batches under load still batches (`strace -c` stops them at every call).
Needs `perf` with access to tracepoints (root, or perf_event_paranoid at -1).
"""

from __future__ import annotations

import argparse
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from request_instructions import start_tunnel  # noqa: E402
from run_bench import wrk  # noqa: E402

EAGAIN = 11
COUNT = re.compile(r"^\s*([\d,]+)\s+syscalls:sys_(enter|exit)_(\w+)", re.MULTILINE)


def count(pids: dict[str, int], work: pathlib.Path, run) -> tuple[dict, dict]:
    """Runs `run()` while counting the system calls of each of `pids`: the counts by program and
    name (under "name EAGAIN" the calls of that name that failed with EAGAIN), and what `run()`
    returned."""
    counters = {}
    for side, pid in pids.items():
        out = work / f"syscalls-{side}.txt"
        events = ["-e", "syscalls:sys_enter_*"]
        for call in ("recvfrom", "read", "recvmsg"):
            events += ["-e", f"syscalls:sys_exit_{call}", "--filter", f"ret == -{EAGAIN}"]
        counters[side] = (subprocess.Popen(["perf", "stat", *events, "-o", str(out),
                                            "-p", str(pid)],
                                           stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL), out)
    time.sleep(1)  # perf opens a few hundred events per thread before it counts
    result = run()
    figures = {}
    for side, (counter, out) in counters.items():
        counter.send_signal(signal.SIGINT)
        counter.wait(timeout=60)
        calls = {}
        for number, kind, name in COUNT.findall(out.read_text()):
            value = int(number.replace(",", ""))
            if value:
                calls[name if kind == "enter" else f"{name} EAGAIN"] = value
        if not calls:
            raise RuntimeError(f"perf stat of {side} counted nothing:\n{out.read_text()}")
        figures[side] = calls
    return figures, result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--connections", default="1,64")
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    build = args.build.resolve()
    work = pathlib.Path(tempfile.mkdtemp(prefix="request-syscalls-"))

    processes = []
    try:
        port, host = start_tunnel(build, work, processes, [])
        pids = {"vexor-server": processes[1].pid, "vexor": processes[2].pid}
        for connections in (int(c) for c in args.connections.split(",")):
            wrk(port, host, connections, 1)  # warm-up: the pools hold their connections
            figures, result = count(pids, work,
                                    lambda: wrk(port, host, connections, args.seconds))
            requests = result["requests"]
            print(f"{connections} connections, {requests} requests:")
            for side, calls in figures.items():
                total = sum(v for k, v in calls.items() if not k.endswith("EAGAIN"))
                parts = ", ".join(f"{name} {value / requests:.2f}"
                                  for name, value in sorted(calls.items(), key=lambda kv: -kv[1])
                                  if value / requests >= 0.01)
                print(f"  {side}: {total / requests:.2f} per request ({parts})")
    finally:
        for process in reversed(processes):
            process.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
