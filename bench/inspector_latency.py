#!/usr/bin/python3
"""How soon a finished exchange reaches an open inspector page: vexor-server with --inspect, a
real vexor client in front of bench/echo_app, and a reader of /inspect/api/events; for each of
--requests small GET requests, the time from the visitor having read its whole reply to the
stream's "exchange" event of that exchange, finished.

    /usr/bin/python3 bench/inspector_latency.py --build build/release [--requests 500]
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from request_instructions import TOKEN, start_tunnel  # noqa: E402


def next_event(stream: http.client.HTTPResponse) -> tuple[str, dict]:
    """The next event of the stream, keep-alive comments skipped."""
    name, data = "", None
    while True:
        line = stream.fp.readline().decode().rstrip("\n")
        if line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            data = json.loads(line[6:])
        elif line == "" and name:
            return name, data


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--requests", type=int, default=500)
    args = parser.parse_args()
    build = args.build.resolve()
    work = pathlib.Path(tempfile.mkdtemp(prefix="inspector-latency-"))
    processes = []
    try:
        port, host = start_tunnel(build, work, processes, ["--inspect"])

        events = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        events.request("GET", "/inspect/api/events", headers={
            "Host": f"localhost:{port}", "Authorization": f"Bearer {TOKEN}"})
        stream = events.getresponse()
        if stream.status != 200:
            raise RuntimeError(f"the event stream answered {stream.status}")
        visitor = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        delays = []
        for _ in range(args.requests):
            visitor.request("GET", "/small?v=3", headers={"Host": host})
            reply = visitor.getresponse()
            reply.read()
            replied = time.perf_counter()
            while True:
                name, data = next_event(stream)
                if name == "exchange" and data["outcome"] != "in_flight":
                    break
            delays.append((time.perf_counter() - replied) * 1000)
        delays.sort()
        p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
        print(f"exchange in the open page after its reply: median {statistics.median(delays):.3f} "
              f"ms, p99 {p99:.3f} ms, most {delays[-1]:.3f} ms over {len(delays)} requests "
              f"({os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f})")
    finally:
        for process in reversed(processes):
            process.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
