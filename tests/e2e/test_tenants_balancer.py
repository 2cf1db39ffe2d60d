"""The tenants file behind a real HAProxy and across a cluster: the visitor's address from a
PROXY protocol v2 header (what the rules and the application see), and two nodes reading one
file (the reserved name claimed in Redis, the owner's policy for visitors of either node)."""

from __future__ import annotations

import asyncio

import aiohttp
import pytest

from cluster_rig import Cluster, HAProxy, balancer_socket, missing_tools
from harness import scenario
from server_rig import Server, new_token, visit
from tenants_rig import Application, basic, digest, last_forwarded, password_hash, write_file

pytestmark = pytest.mark.skipif(
    bool(missing_tools()),
    reason=f"these tests need {', '.join(missing_tools())}: not installed")


async def visit_from(source: str, port: int, name: str) -> int:
    """The status of GET / on tunnel `name` through 127.0.0.1:`port`, from address `source`."""
    connector = aiohttp.TCPConnector(local_addr=(source, 0))
    async with aiohttp.ClientSession(connector=connector) as session:
        async with session.get(f"http://127.0.0.1:{port}/",
                               headers={"Host": f"{name}.localhost:{port}"}) as reply:
            return reply.status


@scenario
async def test_proxy_protocol_v2_from_haproxy_gives_the_visitor_address(server_bin, env,
                                                                       tmp_path):
    token = new_token()
    tenants = tmp_path / "tenants.toml"
    write_file(tenants, f'''
[[tenant]]
token_sha256 = "{digest(token)}"
name = "proxied"
allow = ["127.0.0.2"]
''')
    listener = balancer_socket()
    port = listener.getsockname()[1]
    async with Server(server_bin, env, "--tenants", str(tenants), "--proxy-protocol",
                      "--public-port", str(port)) as server, \
            HAProxy(env, [("node1", server.port)], listener, tmp_path,
                    proxy_protocol=True) as balancer:
        # A connection without the header is not the balancer's: closed, nothing answered.
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(f"GET / HTTP/1.1\r\nHost: proxied.localhost:{port}\r\n\r\n".encode())
        try:
            received = await asyncio.wait_for(reader.read(), 10)
        except ConnectionResetError:  # closed with the request unread
            received = b""
        assert received == b""
        writer.close()

        app = Application(server)
        app.client._uri = f"ws://localhost:{balancer.port}/ws"
        async with app:
            assert await app.hello(token) == f"http://proxied.localhost:{port}"
            assert [await visit_from(a, balancer.port, "proxied")
                    for a in ("127.0.0.2", "127.0.0.3")] == [200, 403]
            assert len(app.requests) == 1
            # The server's own hop names the address the PROXY header gave, not HAProxy's.
            assert last_forwarded(app.requests[0]) == "127.0.0.2"
        # The access log names the same visitors.
        await server.wait_line("out", lambda l: " proxied GET / 200 " in l and
                               l.endswith(" 127.0.0.2"))
        await server.wait_line("out", lambda l: " proxied GET / 403 " in l and
                               l.endswith(" 127.0.0.3"))


@scenario
async def test_two_cluster_nodes_read_one_file(server_bin, env, tmp_path):
    token, unlisted = new_token(), new_token()
    tenants = tmp_path / "tenants.toml"
    write_file(tenants, f'''
[[tenant]]
token_sha256 = "{digest(token)}"
name = "shared"
basic_auth = ["ann:{password_hash(server_bin, env, "pass-1")}"]
''')
    async with Cluster(server_bin, env, tmp_path, count=2, balancer=False,
                       node_args=("--tenants", str(tenants))) as cluster:
        first, second = cluster.nodes
        async with Application(first) as app:
            await app.hello(token)
            assert await cluster.redis.tunnel_owner("shared") == "node1"
            # A visitor of the other node is relayed to the owner, whose policy answers.
            refused = await visit(second, "shared", path="/across")
            assert refused.status == 401
            assert refused.header("WWW-Authenticate") == 'Basic realm="shared"'
            served = await visit(second, "shared", path="/across",
                                 headers=[basic("ann", "pass-1")])
            assert (served.status, served.body) == (200, b"/across")
            assert [r["path"] for r in app.requests] == ["/across"]
        for node in cluster.nodes:
            async with Application(node) as stranger:
                assert await stranger.refused_hello(unlisted) == "Token not allowed"
