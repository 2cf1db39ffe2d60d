"""Request bodies at the public edge: memory grows with what arrives and every byte of it is
counted against --max-buffered; a body that trickles gets 408 once it falls behind
--min-body-rate, giving its room back; one visitor address may be held to a share."""

from __future__ import annotations

import asyncio
import json

from edge_rig import exchange, parse_replies, public_edge
from harness import DEFAULT_TIMEOUT, raise_own_fd_limit, scenario, status_kib
from server_rig import MIB, visit


async def health(port: int) -> dict:
    (status, _, body), = await exchange(port, b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n"
                                              b"Connection: close\r\n\r\n")
    assert status == 200
    return json.loads(body)


async def until_full(port: int, room: int) -> None:
    """Waits until the budget has less than `room` bytes free: no other body fits."""
    async def poll() -> None:
        while True:
            counts = await health(port)
            if counts["max_buffered_bytes"] - counts["buffered_bytes"] < room:
                return
            await asyncio.sleep(0.02)
    await asyncio.wait_for(poll(), 60)


def announcing(host: bytes, length: int) -> bytes:
    return (b"POST /up HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n"
            b"Content-Length: " + str(length).encode() + b"\r\n\r\n")


CONNECTIONS = 300
ANNOUNCED = 256 * 1024
BUDGET_MIB = 64


@scenario
async def test_bodies_that_never_come_take_no_memory(vexor_bin, server_bin, env, tmp_path):
    raise_own_fd_limit(CONNECTIONS + 1000)
    async with public_edge(vexor_bin, server_bin, env, tmp_path, "--threads", "1",
                           "--max-buffered", f"{BUDGET_MIB}MiB") as edge:
        port = edge.server.port
        for _ in range(20):
            assert (await visit(edge.server, edge.names[0], path="/warm")).status == 200
        idle = status_kib(edge.server.pid, "VmRSS")
        # Each announces a body and sends one byte of it.
        opened = [await asyncio.open_connection("127.0.0.1", port) for _ in range(CONNECTIONS)]
        try:
            for _, writer in opened:
                writer.write(announcing(edge.host(), ANNOUNCED) + b"x")
            await until_full(port, 4 * MIB)
            # The server has read what came before these on its one thread.
            for _ in range(5):
                assert (await visit(edge.server, edge.names[0], path="/during")).status == 200
            attacked = status_kib(edge.server.pid, "VmRSS")
            print(f"\nvexor-server VmRSS: {idle} KiB idle, {attacked} KiB with {CONNECTIONS} "
                  f"bodies of {ANNOUNCED} bytes announced and one byte sent, "
                  f"--max-buffered {BUDGET_MIB}MiB")
            assert attacked - idle < (BUDGET_MIB + 64) * 1024
        finally:
            for _, writer in opened:
                writer.close()
        assert not edge.received(b"/up")


async def trickle(port: int, host: bytes, length: int) -> int:
    """Announces a body of `length` bytes and sends it a byte at a time, four a second, until
    the server answers: the answer's status."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    answer = asyncio.ensure_future(reader.read())
    try:
        writer.write(announcing(host, length))
        for _ in range(length):
            await asyncio.wait([answer], timeout=0.25)
            if answer.done():
                break
            writer.write(b"x")
        (status, _, _), = parse_replies(await asyncio.wait_for(answer, DEFAULT_TIMEOUT))
        return status
    finally:
        answer.cancel()
        writer.close()


@scenario
async def test_trickled_bodies_get_408_and_their_room_serves_others(vexor_bin, server_bin, env,
                                                                    tmp_path):
    # One second before the minimum rate counts; a reply to a waiting upload within five.
    async with public_edge(vexor_bin, server_bin, env, tmp_path, "--head-timeout", "1",
                           "--request-timeout", "5", "--max-buffered", "1MiB") as edge:
        port = edge.server.port
        trickling = [asyncio.ensure_future(trickle(port, edge.host(), 64 * 1024))
                     for _ in range(16)]
        await until_full(port, 1024)
        upload = await visit(edge.server, edge.names[0], "POST", "/small", body=b"u" * 1024,
                             timeout=DEFAULT_TIMEOUT)
        assert upload.status == 200, upload.body
        assert [r.body for r in edge.received(b"/small")] == [b"u" * 1024]
        assert await asyncio.gather(*trickling) == [408] * len(trickling)
        assert not edge.received(b"/up")
        assert (await health(port))["buffered_bytes"] == 0


@scenario
async def test_one_address_holds_at_most_its_share(vexor_bin, server_bin, env, tmp_path):
    async with public_edge(vexor_bin, server_bin, env, tmp_path,
                           "--max-buffered-per-address", "300KiB") as edge:
        port = edge.server.port
        host = edge.host()
        # A body that holds 100 KiB and a read buffer, about half the share, and keeps coming.
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(announcing(host, 100 * 1024) + b"x")
        try:
            await until_held(port)
            # A second one from the same address is turned away at once; another address has a
            # share of its own.
            second = announcing(host, 100 * 1024) + b"y" * 100 * 1024
            (status, headers, _), = await exchange(port, second)
            assert status == 503 and ("Retry-After", "1") in headers
            elsewhere = await exchange_from("127.0.0.2", port, second)
            assert [status for status, _, _ in elsewhere] == [200]
            writer.write(b"z" * (100 * 1024 - 1))
            (status, _, _), = parse_replies(await asyncio.wait_for(reader.read(), DEFAULT_TIMEOUT))
            assert status == 200
        finally:
            writer.close()
        assert [len(r.body) for r in edge.received(b"/up")] == [100 * 1024] * 2


async def until_held(port: int) -> None:
    async def poll() -> None:
        while (await health(port))["buffered_bytes"] == 0:
            await asyncio.sleep(0.02)
    await asyncio.wait_for(poll(), DEFAULT_TIMEOUT)


async def exchange_from(address: str, port: int, data: bytes) -> list:
    """exchange() from a connection whose own address is `address` (any of 127.0.0.0/8)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(address, 0))
    try:
        writer.write(data)
        return parse_replies(await asyncio.wait_for(reader.read(), DEFAULT_TIMEOUT))
    finally:
        writer.close()
