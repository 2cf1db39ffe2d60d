"""The soak's descriptor check (scripts/soak.py): what each thread's event loop opens once for
itself is no leak, however many threads a machine gives the programs; one socket more is."""

import collections
import os
import pathlib
import socket
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
from soak import Sample, descriptor_leaks  # noqa: E402

from harness import fd_kinds, thread_count


def server_fds(sockets=2, pipes=4, files=1, loops=3, **others) -> collections.Counter:
    """A server's descriptors: its listener and a tunnel, standard streams and signal pipe, and
    `loops` event loops of three descriptors each."""
    return collections.Counter(socket=sockets, pipe=pipes, file=files, eventpoll=loops,
                               eventfd=loops, timerfd=loops, **others)


# A vexor-server with 15 worker threads before a soak, when only 3 of its 16 event loops had been
# needed; at the end of a run that once failed this check, every one had been.
BEFORE = Sample(server_fds(loops=3), threads=16)


@pytest.mark.parametrize("after,leaks", [
    (Sample(server_fds(loops=16), threads=16), []),
    (Sample(server_fds(loops=3), threads=16), []),
    (Sample(server_fds(sockets=1, loops=16), threads=16), []),
    (Sample(server_fds(sockets=3, loops=16), threads=16), ["3 socket after, 2 before"]),
    (Sample(server_fds(pipes=5, files=2), threads=16),
     ["2 file after, 1 before", "5 pipe after, 4 before"]),
    (Sample(server_fds(inotify=1), threads=16), ["1 inotify after, 0 before"]),
    (Sample(server_fds(loops=16) + collections.Counter(eventfd=1), threads=16),
     ["17 eventfd for 16 threads"]),
    (Sample(server_fds(loops=3), threads=2),
     ["3 eventfd for 2 threads", "3 eventpoll for 2 threads", "3 timerfd for 2 threads"]),
], ids=["every loop opened", "as before", "a connection closing at the first count",
        "one socket left open", "a pipe and a file left open", "a kind not seen before",
        "an event loop's descriptor more", "more loops than threads"])
def test_leaks_are_what_the_traffic_left_open(after, leaks):
    assert descriptor_leaks(BEFORE, after) == leaks


def test_a_socket_left_open_by_a_live_process_is_found():
    def now() -> Sample:
        return Sample(fd_kinds(os.getpid()), thread_count(os.getpid()))

    before = now()
    with socket.socket() as left_open:
        left_open.bind(("127.0.0.1", 0))
        held = now()
    sockets = before.fds["socket"]
    assert descriptor_leaks(before, held) == [f"{sockets + 1} socket after, {sockets} before"]
    assert descriptor_leaks(before, now()) == []
