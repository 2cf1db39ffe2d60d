#!/usr/bin/python3
"""Instructions per relayed request of vexor-server and of vexor, counted by callgrind: a figure
that a busy machine does not change, for comparing two builds of the request path.

    /usr/bin/python3 bench/request_instructions.py --build build/release [--requests 3000]
        [--tenants 10000] [--server-args "--inspect"]
        [--preload /usr/lib/x86_64-linux-gnu/libmimalloc.so.2]

Starts bench/echo_app and both programs under callgrind, relays a warm-up of small GET requests
over one keep-alive connection, zeroes both programs' counts, relays --requests more and prints
each program's instructions divided by that number (user space only: system calls and the
kernel's work are not counted), and the calls it made to the allocator's entry points (malloc,
calloc, realloc, the aligned ones and operator new, but not one of them calling another) per
request. --preload runs both programs with another allocator (LD_PRELOAD).

With --tenants N the server runs with a tenants file of N tenants, the tunnel's own among them
with basic auth (its visitor sends the credentials), address rules and a rate limit that the
requests stay under: the policy step's cost next to a run with --credentials alone (the same
requests, no tenants file).
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import http.client
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from run_bench import Process, TUNNEL_URL, free_port  # noqa: E402

WARM_UP = 300


TOKEN = "0c3e0f55-7a1d-4b2a-9d43-5f1e2d3c4b5a"
PASSWORD = "bench-password"


def tenants_file(path: pathlib.Path, count: int, password_hash: str) -> None:
    """`count` tenants: the bench client's token first, with basic auth, address rules and a rate
    far above what one connection sends; the others with a name and a rate each."""
    lines = [
        "[[tenant]]",
        f'token_sha256 = "{hashlib.sha256(TOKEN.encode()).hexdigest()}"',
        f'basic_auth = ["bench:{password_hash}"]',
        'allow = ["127.0.0.0/8", "::1"]',
        'deny = ["127.0.0.66", "203.0.113.0/24"]',
        "requests_per_second = 1000000",
    ]
    for i in range(1, count):
        digest = hashlib.sha256(f"bench-tenant-{i}".encode()).hexdigest()
        lines += ["[[tenant]]", f'token_sha256 = "{digest}"', f'name = "tenant-{i}"',
                  "requests_per_second = 50"]
    path.write_text("\n".join(lines) + "\n")


CREDENTIALS = "Basic " + base64.b64encode(f"bench:{PASSWORD}".encode()).decode()


def policy_file(build: pathlib.Path, work: pathlib.Path, count: int) -> pathlib.Path:
    """A tenants file of `count` tenants (tenants_file) in `work`, the password hashed by the
    server's own command."""
    hashed = subprocess.run([str(build / "src/server/vexor-server"), "hash-password"],
                            input=PASSWORD.encode(), capture_output=True, check=True)
    path = work / "tenants.toml"
    tenants_file(path, count, hashed.stdout.decode().strip())
    return path


def start_tunnel(build: pathlib.Path, work: pathlib.Path, processes: list[Process],
                 server_args: list[str], wrapper=lambda name: [],
                 env: dict | None = None) -> tuple[int, str]:
    """bench/echo_app, vexor-server with `server_args` and a vexor client holding TOKEN, each
    appended to `processes` once started (`wrapper(name)` goes before a program: a profiler;
    `env`, the environment by default, is the programs'); returns the server's port and the
    tunnel's Host."""
    env = dict(os.environ) if env is None else env
    app_port, port = free_port(), free_port()
    app = Process(work, "app", [str(build / "bench/echo_app"), str(app_port)])
    processes.append(app)
    app.wait_line("echo application on")
    server = Process(work, "server", wrapper("server") + [
        str(build / "src/server/vexor-server"), "--listen", f"127.0.0.1:{port}",
        "--domain", "localhost", *server_args], env=env)
    processes.append(server)
    server.wait_line("listening on", timeout=120)
    home = work / "home"
    (home / ".vexor").mkdir(parents=True)
    (home / ".vexor" / "config.json").write_text(
        json.dumps({"token": TOKEN, "server_url": f"ws://127.0.0.1:{port}"}))
    client = Process(work, "client", wrapper("client") + [
        str(build / "src/client/vexor"), "start", str(app_port),
        "--server", f"ws://127.0.0.1:{port}"], env=dict(env, HOME=str(home)))
    processes.append(client)
    return port, client.wait_line(TUNNEL_URL, timeout=120).group(1)


def relay(port: int, host: str, count: int, connection: http.client.HTTPConnection,
          extra: dict | None = None) -> None:
    for _ in range(count):
        connection.request("GET", "/small?v=3",
                           headers={"Host": host, "Accept": "*/*", **(extra or {})})
        reply = connection.getresponse()
        reply.read()
        if reply.status != 200:
            raise RuntimeError(f"request through the tunnel on port {port}: status {reply.status}")


ALLOCATING = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign"}
# glibc's own paths between those entry points (memalign calls malloc): not counted twice.
INTERNAL = re.compile(r"^(_mid_memalign|_int_|__libc_)")


def allocating(function: str) -> bool:
    """An entry point of the allocator: ALLOCATING, or operator new, which mimalloc serves
    itself rather than through malloc."""
    return function in ALLOCATING or function.startswith(("operator new(", "operator new[]("))


# A function as a dump names it: "(id) name" the first time, "(id)" after that.
NAMED = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")


def counts(work: pathlib.Path, name: str, pid: int) -> tuple[int, int]:
    """Dumps the counts of `pid`; the instructions and the allocations (`allocating`) in that dump."""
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
        elif (line.startswith("calls=") and allocating(callee) and not allocating(caller)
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
    parser.add_argument("--tenants", type=int, default=0)
    parser.add_argument("--credentials", action="store_true",
                        help="send the basic-auth credentials without a tenants file too: "
                             "the same requests as with --tenants, for comparing with it")
    parser.add_argument("--server-args", default="",
                        help="more options for vexor-server (say \"--inspect\")")
    parser.add_argument("--preload", help="a shared library both programs run with")
    args = parser.parse_args()
    build = args.build.resolve()
    work = pathlib.Path(tempfile.mkdtemp(prefix="request-instructions-"))

    def callgrind(name: str) -> list[str]:
        return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={work}/{name}.cg"]

    policy, extra = [], {}
    if args.tenants:
        policy = ["--tenants", str(policy_file(build, work, args.tenants))]
    if args.tenants or args.credentials:
        extra = {"Authorization": CREDENTIALS}
    processes = []
    try:
        env = dict(os.environ, LD_PRELOAD=args.preload) if args.preload else None
        port, host = start_tunnel(build, work, processes,
                                  policy + args.server_args.split(), callgrind, env)
        server, client = processes[1], processes[2]

        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        relay(port, host, WARM_UP, connection, extra)
        for process in (server, client):
            subprocess.run(["callgrind_control", "--zero", str(process.pid)], check=True,
                           capture_output=True)
        relay(port, host, args.requests, connection, extra)
        for name, process in (("vexor-server", server), ("vexor", client)):
            total, allocations = counts(work, process.name, process.pid)
            print(f"{name}: {total / args.requests:,.0f} instructions and "
                  f"{allocations / args.requests:.1f} allocations per request")
    finally:
        for process in reversed(processes):
            process.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
