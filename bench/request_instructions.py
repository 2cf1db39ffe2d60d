#!/usr/bin/python3
"""Instructions per relayed request of vexor-server and of vexor, counted by callgrind: a figure
that a busy machine does not change, for comparing two builds of the request path.

    /usr/bin/python3 bench/request_instructions.py --build build/release [--requests 3000]
        [--server-args "--inspect"] [--preload /usr/lib/x86_64-linux-gnu/libmimalloc.so.2]

Starts bench/echo_app and both programs under callgrind, relays a warm-up of small GET requests
over one keep-alive connection, zeroes both programs' counts, relays --requests more and prints
each program's instructions divided by that number (user space only: system calls and the
kernel's work are not counted), and the calls it made to the allocator's entry points (malloc,
calloc, realloc and the aligned ones; operator new reaches them too) per request. --preload runs
both programs with another allocator (LD_PRELOAD); the allocation count is glibc's names only.
"""

from __future__ import annotations

import argparse
import http.client
import os
import pathlib
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from echo_tunnel import EchoTunnel  # noqa: E402

WARM_UP = 300


def relay(port: int, host: str, count: int, connection: http.client.HTTPConnection) -> None:
    for _ in range(count):
        connection.request("GET", "/small?v=3", headers={"Host": host, "Accept": "*/*"})
        reply = connection.getresponse()
        reply.read()
        if reply.status != 200:
            raise RuntimeError(f"request through the tunnel on port {port}: status {reply.status}")


ALLOCATING = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign"}
# glibc's own paths between those entry points (memalign calls malloc): not counted twice.
INTERNAL = re.compile(r"^(_mid_memalign|_int_|__libc_)")
# A function as a dump names it: "(id) name" the first time, "(id)" after that.
NAMED = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")


def counts(work: pathlib.Path, name: str, pid: int) -> tuple[int, int]:
    """Dumps the counts of `pid`; the instructions and the calls to ALLOCATING in that dump."""
    before = set(work.glob(f"{name}.cg.*"))
    subprocess.run(["callgrind_control", "--dump", str(pid)], check=True, capture_output=True)
    (dump,) = set(work.glob(f"{name}.cg.*")) - before
    total, allocations = None, 0
    names: dict[str, str] = {}
    caller = callee = ""
    for line in dump.read_text().splitlines():
        named = NAMED.match(line)
        if named:
            if named.group(2):
                names[named.group(1)] = named.group(2)
            if line.startswith("cfn="):
                callee = names.get(named.group(1), "")
            else:
                caller = names.get(named.group(1), "")
        elif (line.startswith("calls=") and callee in ALLOCATING and caller not in ALLOCATING
              and not INTERNAL.match(caller)):
            allocations += int(line.split("=")[1].split()[0])
        elif line.startswith(("summary:", "totals:")):
            total = int(line.split()[1])
    if total is None:
        raise RuntimeError(f"{dump}: no total")
    return total, allocations


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--requests", type=int, default=3000)
    parser.add_argument("--server-args", default="",
                        help="more options for vexor-server (say \"--inspect\")")
    parser.add_argument("--preload", help="a shared library both programs run with")
    args = parser.parse_args()
    build = args.build.resolve()
    work = pathlib.Path(tempfile.mkdtemp(prefix="request-instructions-"))

    def callgrind(name: str) -> list[str]:
        return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={work}/{name}.cg"]

    env = dict(os.environ)
    if args.preload:
        env["LD_PRELOAD"] = args.preload

    tunnel = EchoTunnel(build, work, env, callgrind, timeout=120,
                        server_args=args.server_args.split())
    try:
        port, host, server, client = tunnel.port, tunnel.host, tunnel.server, tunnel.client
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        relay(port, host, WARM_UP, connection)
        for process in (server, client):
            subprocess.run(["callgrind_control", "--zero", str(process.pid)], check=True,
                           capture_output=True)
        relay(port, host, args.requests, connection)
        for name, process in (("vexor-server", server), ("vexor", client)):
            total, allocations = counts(work, process.name, process.pid)
            print(f"{name}: {total / args.requests:,.0f} instructions and "
                  f"{allocations / args.requests:.1f} allocations per request")
    finally:
        tunnel.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
