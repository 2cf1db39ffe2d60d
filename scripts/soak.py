#!/usr/bin/python3
"""Fault soak: relays many requests through vexor-server and vexor to an application that
misbehaves at random (scripts/soak_app.py), kills the client with SIGKILL and restarts it, lets
some visitors walk away mid-request, and then checks that

  - every visitor request got exactly one answer: the application's own (matched to the request
    by its body), or the server's 502 or 504; a 404 "No tunnel" only while the client was being
    restarted; visitors that disconnected on purpose are excepted and counted;
  - no process crashed, and the server and the last client exit with status 0 at the end;
  - the open descriptors of the server and the client (/proc/PID/fd) are back to their count
    before the traffic, and their resident memory (VmRSS) within the tolerance of its settled
    value, taken once a tenth of the requests had been answered.

Run through scripts/soak, which builds the programs; this file takes their paths:

    soak.py --server-bin PATH --client-bin PATH [--quick] [--requests N] [--restarts N] ...

Prints the counts and exits 1 if a check failed.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import contextlib
import os
import pathlib
import random
import re
import signal
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from typing import Optional

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import Vexor, fd_count, status_kib  # noqa: E402
from server_rig import Server  # noqa: E402

PYTHON = "/usr/bin/python3"

# What the application is asked to do, with weights out of 1000.
FAULTS = (("none", 820), ("slow", 50), ("reset", 40), ("malformed", 40), ("close", 50))
LONGEST_SLOW = 2.0
# Out of 1000 requests, this many are walked away from on purpose.
ABANDON_PER_MILLE = 10
# The server's time limit for a reply from the tunnel: slow replies fall on both sides of it, and
# a request the client cannot answer (it sends nothing then) is a 504 after it.
REQUEST_TIMEOUT = 1
# Longest wait for an answer before the request counts as unanswered.
ANSWER_TIMEOUT = 30.0
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                   "ThreadSanitizer", "runtime error:")


def rss_kib(pid: int) -> int:
    return status_kib(pid, "VmRSS")


@dataclass
class Restart:
    killed_at: float
    connected_at: float = float("inf")


@dataclass
class Tally:
    """What the visitors saw."""
    total: int
    issued: int = 0
    answered: int = 0
    abandoned: collections.Counter = field(default_factory=collections.Counter)
    by_status: collections.Counter = field(default_factory=collections.Counter)
    by_fault: dict = field(default_factory=lambda: collections.defaultdict(collections.Counter))
    unanswered: int = 0  # requests that got no answer
    failures: list = field(default_factory=list)
    failure_count: int = 0
    done: bool = False  # every visitor has finished
    progress: asyncio.Event = field(default_factory=asyncio.Event)

    def fail(self, text: str, unanswered: bool = False) -> None:
        """Records a failed check: a request that did not get exactly one acceptable answer (none
        at all when `unanswered`)."""
        self.failure_count += 1
        if unanswered:
            self.unanswered += 1
        if len(self.failures) < 20:
            self.failures.append(text)

    def take(self) -> Optional[int]:
        """The number of the next request to send, or None once all are issued."""
        if self.issued >= self.total:
            return None
        self.issued += 1
        return self.issued

    @property
    def finished(self) -> int:
        return self.answered + sum(self.abandoned.values()) + self.unanswered


class Rig:
    """The programs under test and what is known about them."""

    def __init__(self, args):
        self.args = args
        self.server: Optional[Server] = None
        self.client: Optional[Vexor] = None
        self.app: Optional[Vexor] = None
        self.app_port = 0
        self.name = ""
        self.home = ""
        self.env = {k: v for k, v in os.environ.items() if k != "PERSIST_SERVER_URL"}
        self.restarts: list[Restart] = []
        self.crashes: list[str] = []
        self.clients: list[Vexor] = []

    @property
    def host(self) -> str:
        return self.server.host(self.name)

    async def start_client(self) -> None:
        env = dict(self.env, HOME=self.home)
        self.client = Vexor(self.args.client_bin, env, "start", str(self.app_port),
                            "--server", self.server.url)
        await self.client.__aenter__()
        self.clients.append(self.client)
        await self.client.wait_line("out", "Tunnel connected", timeout=60)
        url = (await self.client.wait_line("out", lambda l: l.startswith("   http://"))).strip()
        name = re.match(r"http://([0-9a-f]+)\.", url).group(1)
        if self.name and name != self.name:
            self.crashes.append(f"the restarted client has another tunnel name: {name}")
        self.name = name

    def alive(self, what: str, process: Vexor) -> bool:
        if process.proc.returncode is None:
            return True
        self.crashes.append(f"{what} (pid {process.pid}) exited with status "
                            f"{process.proc.returncode}\n{tail(process)}")
        return False


def tail(process: Vexor, lines: int = 15) -> str:
    return "\n".join(["  | " + l for l in (process.out[-lines:] + process.err[-lines:])])


# ---------------------------------------------------------------------------------------------
# Visitors


class Closed(Exception):
    """The server closed the connection before a whole answer came."""


async def read_answer(reader: asyncio.StreamReader):
    """(status, headers as a lower-case dict, body) of one answer framed by Content-Length."""
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), ANSWER_TIMEOUT)
        lines = head[:-4].decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        body = await asyncio.wait_for(
            reader.readexactly(int(headers.get("content-length", "0"))), ANSWER_TIMEOUT)
    except (asyncio.IncompleteReadError, ConnectionError) as e:
        raise Closed(str(e)) from None
    return status, headers, body


def choose_fault(rng: random.Random) -> str:
    pick = rng.randrange(1000)
    for fault, weight in FAULTS:
        if pick < weight:
            return fault
        pick -= weight
    return "none"


async def one_connection(rig: Rig, tally: Tally, rng: random.Random) -> None:
    """Opens a connection and sends up to a few requests on it, one at a time; the last asks for
    the connection to be closed, or is walked away from."""
    planned = rng.choice((1, 1, 2, 3, 5, 8))
    reader, writer = await asyncio.open_connection("127.0.0.1", rig.server.port)
    try:
        for i in range(planned):
            number = tally.take()
            if number is None:
                return
            last = i == planned - 1 or tally.issued >= tally.total
            fault = choose_fault(rng)
            target = f"/r/{number}?f={fault}"
            if fault == "slow":
                target += f"&d={rng.uniform(0, LONGEST_SLOW):.3f}"
            method = "POST" if rng.random() < 0.3 else "GET"
            body = rng.randbytes(rng.choice((0, 10, 700, 3000, 20000))) if method == "POST" else b""
            head = (f"{method} {target} HTTP/1.1\r\nHost: {rig.host}\r\n"
                    f"User-Agent: vexor-soak\r\n")
            if method == "POST":
                head += f"Content-Length: {len(body)}\r\n"
            if last:
                head += "Connection: close\r\n"
            request = head.encode() + b"\r\n" + body

            if rng.randrange(1000) < ABANDON_PER_MILLE:
                # Walks away: part of the head, part of the body, or all of the request but
                # without waiting for the answer.
                how = rng.choice(("head", "body", "answer")) if body else rng.choice(
                    ("head", "answer"))
                cut = {"head": len(head) // 2, "body": len(head) + 2 + len(body) // 2,
                       "answer": len(request)}[how]
                tally.abandoned[how] += 1
                writer.write(request[:cut])
                with contextlib.suppress(ConnectionError):
                    await writer.drain()
                return

            sent_at = time.monotonic()
            try:
                writer.write(request)
                await writer.drain()
                status, headers, answer = await read_answer(reader)
            except asyncio.TimeoutError:
                tally.fail(f"request {number} ({fault}): no answer within {ANSWER_TIMEOUT} s",
                           unanswered=True)
                return
            except (Closed, ConnectionError) as e:
                tally.fail(f"request {number} ({fault}): connection closed without an answer "
                           f"({e})", unanswered=True)
                return
            answered_at = time.monotonic()
            tally.answered += 1
            tally.by_status[status] += 1
            tally.by_fault[fault][status] += 1
            expected = f"{number} {method} {len(body)} {zlib.crc32(body):08x}".encode()
            if status == 200:
                if answer != expected:
                    tally.fail(f"request {number}: 200 with {answer[:80]!r}, "
                               f"expected {expected!r}")
                    return
            elif status == 404 and b"No tunnel" in answer:
                if not any(r.killed_at <= answered_at and sent_at <= r.connected_at
                           for r in rig.restarts):
                    tally.fail(f"request {number}: 404 (no tunnel) outside a client restart")
            elif status not in (502, 504):
                tally.fail(f"request {number} ({fault}): status {status}: {answer[:200]!r}")
                return
            if last or headers.get("connection", "").lower() == "close":
                # Nothing may follow: a second answer would show here.
                try:
                    extra = await asyncio.wait_for(reader.read(), ANSWER_TIMEOUT)
                except ConnectionError:
                    extra = b""
                if extra:
                    tally.fail(f"request {number}: bytes after the answer: {extra[:80]!r}")
                return
    finally:
        writer.close()


async def visitor(rig: Rig, tally: Tally, seed: int) -> None:
    rng = random.Random(seed)
    while tally.issued < tally.total:
        try:
            await one_connection(rig, tally, rng)
        except ConnectionError as e:
            # Before any request was taken: the connection itself failed.
            tally.fail(f"visitor connection failed: {e}")
        tally.progress.set()


async def probe(rig: Rig) -> None:
    """One plain request through the tunnel, which must be answered by the application."""
    reader, writer = await asyncio.open_connection("127.0.0.1", rig.server.port)
    try:
        writer.write(f"GET /r/0 HTTP/1.1\r\nHost: {rig.host}\r\nConnection: close\r\n\r\n"
                     .encode())
        status, _, body = await read_answer(reader)
        if (status, body) != (200, b"0 GET 0 00000000"):
            raise RuntimeError(f"the probe got {status} {body[:200]!r}")
    finally:
        writer.close()


# ---------------------------------------------------------------------------------------------
# The run


@dataclass
class Sample:
    fds: int = 0
    rss: int = 0  # KiB


async def wait_progress(tally: Tally, finished: int) -> None:
    """Until at least `finished` requests are finished (answered, abandoned or failed), or every
    visitor is done."""
    while tally.finished < finished and not tally.done:
        tally.progress.clear()
        await tally.progress.wait()


async def restarter(rig: Rig, tally: Tally, settled: dict) -> None:
    """Kills the client with SIGKILL and starts it again at even steps through the run; takes
    the settled memory of the server, and of each client, once it has seen a tenth of the
    requests."""
    warmup = max(1, tally.total // 10)
    started = 0
    for i in range(1, rig.args.restarts + 2):
        await wait_progress(tally, started + warmup)
        if tally.done:
            return
        if i == 1:
            settled["server"] = rss_kib(rig.server.pid)
        if rig.alive("vexor", rig.client):
            settled["client"] = rss_kib(rig.client.pid)
        if i > rig.args.restarts:
            return
        await wait_progress(tally, tally.total * i // (rig.args.restarts + 1))
        if tally.done or not rig.alive("vexor", rig.client):
            return
        restart = Restart(time.monotonic())
        rig.restarts.append(restart)
        await rig.client.kill()
        await rig.start_client()
        restart.connected_at = time.monotonic()
        started = tally.finished


async def wait_fds(pid: int, target: int, seconds: float) -> int:
    """The descriptor count of `pid` once it is at most `target`, or after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        count = fd_count(pid)
        if count <= target or time.monotonic() > deadline:
            return count
        await asyncio.sleep(0.1)


async def run(args) -> int:
    rig = Rig(args)
    tally = Tally(args.requests)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vexor-soak-") as work:
        rig.home = os.path.join(work, "home")
        os.mkdir(rig.home)
        rig.app = Vexor(PYTHON, rig.env, str(ROOT / "scripts" / "soak_app.py"), "0")
        await rig.app.__aenter__()
        rig.app_port = int((await rig.app.wait_line("out", "soak application on")).split()[-1])
        rig.server = Server(args.server_bin, rig.env, "--request-timeout", str(REQUEST_TIMEOUT))
        await rig.server.__aenter__()
        await rig.start_client()

        # The server's count holds the listener and the tunnel; the client's, after one request,
        # also the connection to the application that it keeps for the next.
        server_before = Sample(fd_count(rig.server.pid), rss_kib(rig.server.pid))
        await probe(rig)
        before = {"server": server_before,
                  "client": Sample(fd_count(rig.client.pid), rss_kib(rig.client.pid))}
        settled: dict = {}
        restarts = asyncio.create_task(restarter(rig, tally, settled))
        peak_server_rss = 0

        async def watch() -> None:
            nonlocal peak_server_rss
            while True:
                peak_server_rss = max(peak_server_rss, rss_kib(rig.server.pid))
                await asyncio.sleep(0.5)

        watcher = asyncio.create_task(watch())
        rng = random.Random(args.seed)
        await asyncio.gather(*[visitor(rig, tally, rng.randrange(1 << 62))
                               for _ in range(args.concurrency)])
        tally.done = True
        tally.progress.set()
        watcher.cancel()
        try:
            await restarts
        except Exception as e:  # noqa: BLE001 - reported as a failed check
            rig.crashes.append(f"restarting the client failed: {e}")
        elapsed = time.monotonic() - started

        server_alive = rig.alive("vexor-server", rig.server)
        client_alive = rig.alive("vexor", rig.client)
        after = {}
        if server_alive and client_alive:
            # Quiet again: the application closes its idle connections once none is busy, and
            # one more request lets the client drop the ones it kept.
            os.kill(rig.app.pid, signal.SIGUSR1)
            await rig.app.wait_line("out", "closed", timeout=60)
            await probe(rig)
            after = {"server": Sample(await wait_fds(rig.server.pid, before["server"].fds, 10),
                                      rss_kib(rig.server.pid)),
                     "client": Sample(await wait_fds(rig.client.pid, before["client"].fds, 10),
                                      rss_kib(rig.client.pid))}
            # The server closes its tunnels on SIGTERM; the client's session ends with that.
            server_status = await rig.server.stop()
            client_status = await rig.client.wait_exit(timeout=30)
            if server_status != 0:
                rig.crashes.append(f"vexor-server exited with {server_status}\n{tail(rig.server)}")
            if client_status != 0:
                rig.crashes.append(f"vexor exited with {client_status}\n{tail(rig.client)}")
        for process in (rig.server, *rig.clients):
            if process.proc.returncode is None:
                await process.kill()
            for line in process.err:
                if any(mark in line for mark in SANITIZER_MARKS):
                    rig.crashes.append(f"sanitizer report from pid {process.pid}: {line}")
                    break
        await rig.app.kill()

    return report(args, rig, tally, before, settled, after, peak_server_rss, elapsed)


def report(args, rig: Rig, tally: Tally, before, settled, after, peak_server_rss,
           elapsed) -> int:
    failed: list[str] = []
    mib = lambda kib: f"{kib / 1024:.1f} MiB"  # noqa: E731
    abandoned = sum(tally.abandoned.values())
    print(f"soak: {tally.issued} requests in {elapsed:.0f} s, {args.concurrency} visitors at "
          f"a time, seed {args.seed}")
    print("answers by status: " + ", ".join(f"{s}: {n}" for s, n in sorted(tally.by_status.items()))
          + f" (total {tally.answered})")
    for fault, _ in FAULTS:
        counts = tally.by_fault.get(fault, {})
        print(f"  asked '{fault}': " + ", ".join(f"{s}: {n}" for s, n in sorted(counts.items())))
    print(f"visitors that walked away on purpose: {abandoned} (" +
          ", ".join(f"during the {k}: {n}" if k != "answer" else f"before the answer: {n}"
                    for k, n in sorted(tally.abandoned.items())) + ")")
    print(f"client restarts (SIGKILL): {len(rig.restarts)}" + "".join(
        f"\n  restart {i + 1}: connected again after {r.connected_at - r.killed_at:.2f} s"
        for i, r in enumerate(rig.restarts)))
    print(f"crashes: {len(rig.crashes)}")
    for crash in rig.crashes:
        print("  " + crash)
    if rig.crashes:
        failed.append("a process crashed")
    if len(rig.restarts) != args.restarts:
        failed.append(f"{len(rig.restarts)} restarts instead of {args.restarts}")

    if tally.failure_count:
        failed.append(f"{tally.failure_count} failures: requests without exactly one acceptable "
                      f"answer ({tally.unanswered} without any)")
        for line in tally.failures:
            print("  " + line)
    if tally.answered + abandoned + tally.unanswered != tally.issued or \
            tally.issued != args.requests:
        failed.append("requests went missing from the count")

    for who, program in (("server", "vexor-server"), ("client", "vexor")):
        if who not in after:
            failed.append(f"{program}: no figures at the end")
            continue
        b, s, a = before[who], settled.get(who), after[who]
        growth = (a.rss - s) / s * 100 if s else float("nan")
        runs = f" (the last of {len(rig.clients)} runs)" if who == "client" else ""
        print(f"{program}{runs}: fds {b.fds} before, {a.fds} after; VmRSS {mib(b.rss)} at the "
              f"start, {mib(s) if s else '?'} settled, {mib(a.rss)} after ({growth:+.1f}%)")
        # Fewer than before is no leak: the first count can catch a connection on its way out.
        if a.fds > b.fds:
            failed.append(f"{program}: {a.fds} descriptors open after, {b.fds} before")
        if not s:
            failed.append(f"{program}: no settled memory figure")
        elif a.rss > s * (1 + args.rss_tolerance / 100) and not args.no_rss_check:
            failed.append(f"{program}: VmRSS grew {growth:.1f}% over its settled value "
                          f"(tolerance {args.rss_tolerance}%)")
    print(f"vexor-server peak VmRSS: {mib(peak_server_rss)}" +
          (" (memory not checked: --no-rss-check)" if args.no_rss_check else ""))

    if failed:
        print("SOAK FAILED: " + "; ".join(failed))
        return 1
    print("soak passed")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server-bin", required=True)
    parser.add_argument("--client-bin", required=True)
    parser.add_argument("--quick", action="store_true",
                        help="10,000 requests and one restart (instead of 100,000 and two)")
    parser.add_argument("--requests", type=int)
    parser.add_argument("--restarts", type=int)
    parser.add_argument("--concurrency", type=int, default=64,
                        help="visitors at a time (default 64)")
    parser.add_argument("--rss-tolerance", type=float, default=10.0,
                        help="allowed growth of VmRSS over its settled value, in percent")
    parser.add_argument("--no-rss-check", action="store_true",
                        help="report VmRSS without checking it (for sanitizer builds, whose "
                             "quarantine of freed memory keeps it resident)")
    parser.add_argument("--seed", type=int, default=random.randrange(1 << 31))
    args = parser.parse_args()
    if args.requests is None:
        args.requests = 10_000 if args.quick else 100_000
    if args.restarts is None:
        args.restarts = 1 if args.quick else 2
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
