"""Request framing at the public edge: a request whose Transfer-Encoding does not say where its
body ends in one way only is answered 400 (501 for a coding the server does not decode) and its
connection closed, so that no body is ever read as a request of its own, for the tunnel it was
sent to or for another."""

from __future__ import annotations

from edge_rig import exchange, public_edge
from harness import scenario


def hidden(host: str, marker: str, close: bool = True) -> str:
    """The request a body carries, which must never reach an application."""
    return (f"GET /{marker}/SMUGGLED HTTP/1.1\r\nHost: {host}\r\n" +
            ("Connection: close\r\n" if close else "") + "\r\n")


def coded(marker: str, host: str, coding: str, inside: str) -> str:
    """A request with Transfer-Encoding `coding` whose body is the request `inside`."""
    return (f"POST /{marker}/a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: {coding}\r\n\r\n" +
            inside)


def behind_a_length(marker: str, host: str, hidden_host: str) -> str:
    """A chunked body, behind a coding that is not chunked, that a Content-Length would cut
    short: the request it hides, for `hidden_host`, would be read as the next one."""
    return (f"POST /{marker}/a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: xchunked\r\n"
            f"Content-Length: 4\r\n\r\n43\r\n{hidden(hidden_host, marker, close=False)}\r\n"
            "0\r\n\r\n")


# (case, the bytes for markers m and hosts a (the tunnel written to) and b (another tunnel), the
# statuses the visitor gets before the server closes, the targets the application receives)
CASES = [
    ("xchunked-with-length", lambda m, a, b: behind_a_length(m, a, a), [400], []),
    ("xchunked-for-another-tunnel", lambda m, a, b: behind_a_length(m, a, b), [400], []),
    ("chunked-then-identity", lambda m, a, b: coded(m, a, "chunked, identity", hidden(a, m)),
     [400], []),
    ("xchunked", lambda m, a, b: coded(m, a, "xchunked", hidden(a, m)), [400], []),
    ("chunkedx", lambda m, a, b: coded(m, a, "chunkedx", hidden(b, m)), [400], []),
    ("quoted", lambda m, a, b: coded(m, a, '"chunked"', hidden(a, m)), [400], []),
    ("gzip", lambda m, a, b: coded(m, a, "gzip", hidden(a, m)), [400], []),
    ("non-ascii-before", lambda m, a, b: coded(m, a, "\xffchunked", hidden(a, m)), [400], []),
    ("chunked-twice",
     lambda m, a, b: coded(m, a, "chunked, chunked", "3\r\nabc\r\n0\r\n\r\n" + hidden(a, m)),
     [400], []),
    ("unknown-coding-first",
     lambda m, a, b: coded(m, a, "gzip, chunked", "3\r\nabc\r\n0\r\n\r\n" + hidden(a, m)),
     [501], []),
    ("with-content-length",
     lambda m, a, b: (f"POST /{m}/a HTTP/1.1\r\nHost: {a}\r\nTransfer-Encoding: chunked\r\n"
                      f"Content-Length: 5\r\n\r\n0\r\n\r\n{hidden(a, m)}"),
     [400], []),
    ("http-1.0",
     lambda m, a, b: (f"POST /{m}/a HTTP/1.0\r\nHost: {a}\r\nTransfer-Encoding: chunked\r\n"
                      f"Connection: keep-alive\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                      f"GET /{m}/SMUGGLED HTTP/1.0\r\nHost: {a}\r\n\r\n"),
     [400], []),
    # Sound framing, for comparison: both requests are served, in order.
    ("chunked",
     lambda m, a, b: (coded(m, a, "chunked", "3\r\nabc\r\n0\r\n\r\n") +
                      f"GET /{m}/next HTTP/1.1\r\nHost: {a}\r\nConnection: close\r\n\r\n"),
     [200, 200], ["a", "next"]),
]


@scenario
async def test_ambiguous_framing_is_refused_and_nothing_after_it_is_read(vexor_bin, server_bin,
                                                                         env, tmp_path):
    async with public_edge(vexor_bin, server_bin, env, tmp_path, tunnels=2) as edge:
        a, b = (edge.host(i).decode() for i in range(2))
        outcomes = {}
        for i, (case, make, _, _) in enumerate(CASES):
            marker = f"m{i}"
            replies = await exchange(edge.server.port, make(marker, a, b).encode("latin-1"))
            # Every reply has come back: whatever was relayed has reached the application.
            received = [r.target.decode().split("/", 2)[2]
                        for r in edge.received(f"/{marker}/".encode())]
            outcomes[case] = ([status for status, _, _ in replies], received)
        expected = {case: (statuses, targets) for case, _, statuses, targets in CASES}
        wrong = {case: got for case, got in outcomes.items() if got != expected[case]}
        assert not wrong, f"(statuses, targets the application received): {wrong}"
        # The body of the sound one arrived de-chunked.
        assert edge.received(f"/m{len(CASES) - 1}/a".encode())[0].body == b"abc"
